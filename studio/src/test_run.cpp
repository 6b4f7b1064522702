// The test run: the edited place is copied through the binary format, the copy's scripts run
// in a script host and its parts move in a physics world; the edited place is never touched.
// Stepping happens in the frame; this file starts and stops a run.
#include "studio.h"

#include "tessaline/serialization/place_file.h"

#include <cstdio>

namespace tessaline::studio {

void Studio::start_run() {
    if (run_place_) {
        paused_ = false; // a running run goes on; a paused one resumes
        return;
    }
    Result<std::shared_ptr<Instance>> parsed = parse_place(serialize_place(*place_, false));
    if (!parsed) {
        status_ = "Could not start: " + parsed.error();
        return;
    }
    std::shared_ptr<DataModel> copy = std::dynamic_pointer_cast<DataModel>(parsed.value());
    if (!copy) {
        status_ = "Could not start: bad place";
        return;
    }
    run_place_ = copy;
    script_vm_ = std::make_unique<ScriptVM>(run_place_, 0, ScriptVM::Options{});
    // Installed before any script runs, so a print before the first yield is seen too.
    script_vm_->set_log_sink([studio = this](LogLevel level, const std::string& message) {
        bool error = level == LogLevel::ERROR;
        std::FILE* stream = error ? stderr : stdout;
        // Written whole: a script's text may hold NUL bytes.
        std::string line = "[script] " + message + "\n";
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
        studio->status_ = error ? "Script error: " + message : message;
    });
    script_vm_->run_all_scripts(*run_place_);
    // After the scripts' first resumptions: code before a script's first yield sees no world.
    physics_ = std::make_unique<physics::PhysicsWorld>(run_place_);
    run_accumulator_ = 0;
    paused_ = false;
    selection_.reset();
    expanded_.insert(run_place_.get());
    expanded_.insert(run_place_->get_service<Workspace>().get());
    status_ = "Running";
}

void Studio::stop_run() {
    script_vm_.reset(); // disconnects the scripts' connections before the state closes
    physics_.reset();   // leaves the copy's Workspace without a spatial query
    run_place_.reset();
    paused_ = false;
    selection_.reset();
    status_ = "Stopped";
}

} // namespace tessaline::studio

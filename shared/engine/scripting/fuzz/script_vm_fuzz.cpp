// Any bytes as the source of a script, run over a small place for a few
// frames under the default limits: the host must not crash or leak, and no
// step (the start or one frame) may hold the editor longer than the bound.
#include "tessaline/datamodel/classes.h"
#include "tessaline/scripting/script_vm.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace tessaline;

constexpr int kFrames = 5;
constexpr double kFrameSeconds = 1.0 / 60;
// The per-update budget plus one resumption's limit, with room for a slow
// (sanitized) build.
constexpr double kStepBoundSeconds = 4.0;

std::shared_ptr<DataModel> make_place() {
    auto place = create_instance<DataModel>();
    auto workspace = place->get_service<Workspace>();
    auto part = create_instance<Part>();
    part->set_name("P");
    part->set_parent(workspace.get());
    auto folder = create_instance<Folder>();
    folder->set_name("F");
    folder->set_parent(workspace.get());
    return place;
}

template <class F> void bounded(const char* what, F&& step) {
    auto t0 = std::chrono::steady_clock::now();
    step();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > kStepBoundSeconds) {
        std::fprintf(stderr, "%s took %.2f s\n", what, s);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string source(reinterpret_cast<const char*>(data), size);
    auto place = make_place();
    {
        ScriptVM vm(place, 0, ScriptVM::Options{});
        vm.set_log_sink([](LogLevel, const std::string&) {});
        bounded("the start", [&] { vm.run_source(source, "Fuzz"); });
        for (int i = 0; i < kFrames; ++i) bounded("a frame", [&] { vm.update(kFrameSeconds); });
        if (vm.memory_used() > ScriptVM::Options{}.memory_limit) std::abort();
    }
    // Teardown disconnected every handler: changes now reach no script.
    place->get_service<Workspace>()->set_name("after");
    return 0;
}

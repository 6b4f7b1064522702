// The script host's cost per 60 Hz step of a test run:
// - 1,000 scripts, each connected to Changed of its own part, while the
//   physics world moves the 1,000 parts (each step fires 1,000 handlers);
//   the same scene without the host gives the physics share;
// - 10,000 threads in task.wait: all resumed every step, and all waiting
//   longer than the run (the update only scans them);
// - member reads by a script, one of each kind the instance look-up serves.
#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/physics_world.h"
#include "tessaline/scripting/script_vm.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace tessaline {
namespace {

constexpr int kParts = 1000;

std::shared_ptr<DataModel> falling_parts(bool with_scripts) {
    auto place = create_instance<DataModel>();
    auto ws = place->get_service<Workspace>();
    for (int i = 0; i < kParts; ++i) {
        auto part = create_instance<Part>();
        part->set_name("P" + std::to_string(i));
        part->set_size({1, 1, 1});
        // Spread out so that they fall freely and never touch.
        part->set_position({static_cast<float>(i % 32) * 4, 100, static_cast<float>(i / 32) * 4});
        part->set_parent(ws.get());
        if (with_scripts) {
            auto script = create_instance<Script>();
            script->set_source(
                "local n = 0 script.Parent.Changed:Connect(function(name) n += 1 end)");
            script->set_parent(part.get());
        }
    }
    return place;
}

void silent(LogLevel, const std::string&) {}

void BM_PhysicsOnly(benchmark::State& state) {
    auto place = falling_parts(false);
    physics::PhysicsWorld world(place);
    for (auto _ : state) world.step_fixed();
    state.counters["parts"] = kParts;
}
BENCHMARK(BM_PhysicsOnly)->Iterations(600)->Unit(benchmark::kMillisecond);

void BM_ChangedHandlers(benchmark::State& state) {
    auto place = falling_parts(true);
    ScriptVM vm(place, 0, ScriptVM::Options{});
    vm.set_log_sink(silent);
    vm.run_all_scripts(*place);
    physics::PhysicsWorld world(place);
    for (auto _ : state) {
        world.step_fixed();
        vm.update(1.0 / 60);
    }
    state.counters["handlers"] = kParts;
}
BENCHMARK(BM_ChangedHandlers)->Iterations(600)->Unit(benchmark::kMillisecond);

void BM_WaitingThreads(benchmark::State& state) {
    bool every_step = state.range(0) != 0;
    auto place = create_instance<DataModel>();
    ScriptVM vm(place, 0, ScriptVM::Options{});
    vm.set_log_sink(silent);
    const char* body = every_step ? "while true do task.wait() end" : "task.wait(1e9)";
    std::string source =
        std::string("for i = 1, 10000 do task.spawn(function() ") + body + " end) end";
    vm.run_source(source, "Spawner");
    if (vm.thread_count() != 10000) state.SkipWithError("threads did not start");
    for (auto _ : state) vm.update(1.0 / 60);
    state.counters["threads"] = static_cast<double>(vm.thread_count());
}
BENCHMARK(BM_WaitingThreads)->Arg(1)->Arg(0)->Iterations(600)->Unit(benchmark::kMillisecond);

// 20,000 rounds of five reads: a property, a method, an event, a class's own
// event and a child.
void BM_MemberReads(benchmark::State& state) {
    auto place = create_instance<DataModel>();
    auto part = create_instance<Part>();
    part->set_name("Target");
    part->set_parent(place->get_service<Workspace>().get());
    ScriptVM vm(place, 0, ScriptVM::Options{});
    vm.set_log_sink(silent);
    const char* source = "local p = workspace.Target "
                         "for i = 1, 20000 do "
                         "local _ = p.Name, p.FindFirstChild, p.ChildAdded, p.Touched, "
                         "workspace.Target end";
    for (auto _ : state)
        if (vm.run_source(source, "Reads")) state.SkipWithError("the script failed");
    state.counters["reads"] = 100000;
}
BENCHMARK(BM_MemberReads)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tessaline

BENCHMARK_MAIN();

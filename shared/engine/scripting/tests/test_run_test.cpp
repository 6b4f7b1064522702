// A headless test run: a place copied through the binary place format, its
// scripts started, then a physics world stepped at 60 Hz with one host
// update after each step, as the editor does.
#include "host_fixture.h"

#include "tessaline/physics/physics_world.h"
#include "tessaline/serialization/place_file.h"

namespace tessaline::testing {
namespace {

// A small place with a fixed slab, a falling ball and two scripts is built, written to bytes and
// parsed back, and the whole run happens on that copy. The scripts start first, then the physics
// world is created, and each physics step is followed by one host update of the same length.
// Script output is gathered in one log, whose order shows what ran inside a step and what ran in
// the update after it.
std::shared_ptr<DataModel> make_place() {
    auto place = new_place();
    auto ws = place->get_service<Workspace>();
    auto base = add<Part>(ws, "Baseplate");
    base->set_anchored(true);
    base->set_size({100, 1, 100});
    base->set_position({0, 0, 0});
    auto ball = add<Part>(ws, "Ball");
    ball->set_size({2, 2, 2});
    // The ball stands at x = 10 and is 2 wide, so the scripts' ray straight down at x = 0 misses
    // it and can only hit the slab.
    ball->set_position({10, 20, 0});
    add_script(ws, "Main", R"(
        print("start")
        print("ray before physics", workspace:Raycast(Vector3.new(0, 50, 0), Vector3.new(0, -100, 0)))
        workspace.Ball.Touched:Connect(function(other)
            if not landed then
                landed = true
                print("landed on", other.Name, workspace.Ball.Position.Y < 5)
            end
        end)
        local waited = task.wait(1)
        local hit = workspace:Raycast(Vector3.new(0, 50, 0), Vector3.new(0, -100, 0))
        print("ray after wait", hit and hit.Instance.Name, waited >= 1)
    )");
    add_script(ws, "Watcher", R"(
        local seen = false
        workspace.Ball.Changed:Connect(function(name)
            if name == "CFrame" and not seen then
                seen = true
                print("ball moved")
            end
        end)
    )");
    return place;
}

TEST(TestRun, ScriptsAndPhysicsInTheEditorsOrder) {
    std::string bytes = serialize_place(*make_place(), false);
    Result<std::shared_ptr<Instance>> parsed = parse_place(bytes);
    // This has to come before value() is used, and it shows the parser's message on failure.
    ASSERT_TRUE(parsed) << parsed.error();
    auto copy = std::dynamic_pointer_cast<DataModel>(parsed.value());
    ASSERT_NE(copy, nullptr);

    std::vector<std::string> log;
    auto vm = std::make_unique<ScriptVM>(copy, 0, ScriptVM::Options{});
    // The sink holds a reference to log, so log has to outlive the VM.
    vm->set_log_sink([&](LogLevel level, const std::string& text) {
        log.push_back(std::string(log_level_name(level)) + " " + text);
    });
    EXPECT_EQ(vm->run_all_scripts(*copy), 2);
    auto physics = std::make_unique<physics::PhysicsWorld>(copy);
    // The first ray gives nil because the scripts have started before a physics world exists for
    // this place.
    EXPECT_EQ(log, (std::vector<std::string>{"INFO start", "INFO ray before physics\tnil"}));

    int moved_in_step = -1;
    for (int step = 0; step < 180; ++step) {
        // Only lines added between here and the update are searched, so a message logged by the
        // update would leave moved_in_step at -1.
        std::size_t before = log.size();
        physics->step_fixed();
        // Write-back and touch handlers run inside the step, before the update.
        for (std::size_t i = before; i < log.size(); ++i)
            if (log[i] == "INFO ball moved") moved_in_step = step;
        vm->update(1.0 / 60);
    }
    EXPECT_EQ(moved_in_step, 0);
    // The order also shows that the ball lands within the first second, before Main's wait ends.
    EXPECT_EQ(log, (std::vector<std::string>{"INFO start", "INFO ray before physics\tnil",
                                             "INFO ball moved", "INFO landed on\tBaseplate\ttrue",
                                             "INFO ray after wait\tBaseplate\ttrue"}));
    // Both scripts have ended. Their connected handlers are not counted as threads.
    EXPECT_EQ(vm->thread_count(), 0u);

    // The editor drops the host first, then the world, then the copy.
    vm.reset();
    physics.reset();
    auto ball = copy->get_service<Workspace>()->find_first_child("Ball");
    ASSERT_NE(ball, nullptr);
    // The copy outlives the host and the world, so their connections to the ball must be gone by
    // now.
    EXPECT_EQ(ball->Changed.size(), 0u);
}

} // namespace
} // namespace tessaline::testing

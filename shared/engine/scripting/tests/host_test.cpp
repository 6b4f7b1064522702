// Host creation, the sandbox, the memory and time limits, and teardown.
#include "host_fixture.h"

#include "../src/script_vm_impl.h"

#include <chrono>

namespace tessaline::testing {
namespace {

class Host : public HostTest {};

TEST_F(Host, StartsEmptyAndAttachesAWorkspaceToAPlaceWithout) {
    place = create_instance<DataModel>();
    ASSERT_EQ(place->find_first_child_of_class("Workspace"), nullptr);
    start(ScriptVM::Options{});
    auto ws = place->find_first_child_of_class("Workspace");
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(vm->thread_count(), 0u);
    EXPECT_EQ(vm->clock(), 0.0);
    EXPECT_GT(vm->memory_used(), 0u);
    EXPECT_EQ(run("print(workspace == game:FindFirstChildOfClass('Workspace'), "
                  "workspace.ClassName)"),
              std::nullopt);
    EXPECT_EQ(texts(), std::vector<std::string>{"true\tWorkspace"});
}

TEST_F(Host, GlobalsAndMetatablesAreLocked) {
    struct Case {
        const char* source;
        const char* expected; // printed text
    };
    const Case cases[] = {
        {"print(typeof(game), typeof(workspace))", "Instance\tInstance"},
        {"print(getmetatable(game))", "The metatable is locked"},
        {"print(getmetatable(CFrame.new()))", "The metatable is locked"},
        {"print(typeof(CFrame.new()), typeof(Vector3.new()))", "CFrame\tvector"},
        {"print(typeof(game.Changed), typeof(game.Changed:Connect(function() end)))",
         "Signal\tConnection"},
        {"print(pcall(function() task.wait = print end))", "false"},
        {"print(pcall(function() Instance.new = print end))", "false"},
        {"print(pcall(function() rawset(task, 'spawn', print) end))", "false"},
        {"print(pcall(function() string.len = print end))", "false"},
        {"print(pcall(setmetatable, game, {}))", "false"},
        {"print(pcall(function() getmetatable(game).__index = nil end))", "false"},
        {"print(io, os.execute, require, dofile)", "nil\tnil\tnil\tnil"},
    };
    for (const Case& c : cases) {
        lines.clear();
        EXPECT_EQ(run(c.source), std::nullopt) << c.source;
        ASSERT_EQ(lines.size(), 1u) << c.source;
        // pcall results carry the error text after the boolean.
        EXPECT_EQ(lines[0].text.substr(0, std::string(c.expected).size()), c.expected)
            << c.source << " gave " << lines[0].text;
    }
    // The library tables kept their functions.
    lines.clear();
    run("print(task.wait == task.wait, type(task.spawn), type(Instance.new))");
    EXPECT_EQ(texts(), std::vector<std::string>{"true\tfunction\tfunction"});
}

TEST(HostAllocator, ReachingTheLimitExactlyIsAllowedAndOneByteMoreIsRefused) {
    ScriptVM::Impl s;
    s.options.memory_limit = 1000;
    void* a = ScriptVM::allocate(&s, nullptr, 7, 600);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(s.memory_used, 600u);
    EXPECT_EQ(ScriptVM::allocate(&s, nullptr, 0, 401), nullptr);
    EXPECT_EQ(s.memory_used, 600u);
    void* b = ScriptVM::allocate(&s, nullptr, 0, 400);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(s.memory_used, 1000u);
    // Growing past the limit keeps the old block; shrinking always works.
    EXPECT_EQ(ScriptVM::allocate(&s, b, 400, 401), nullptr);
    EXPECT_EQ(s.memory_used, 1000u);
    b = ScriptVM::allocate(&s, b, 400, 100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(s.memory_used, 700u);
    // A request so large that the sum would wrap is refused, not granted.
    EXPECT_EQ(ScriptVM::allocate(&s, nullptr, 0, SIZE_MAX), nullptr);
    EXPECT_EQ(ScriptVM::allocate(&s, a, 600, 0), nullptr);
    EXPECT_EQ(ScriptVM::allocate(&s, b, 100, 0), nullptr);
    EXPECT_EQ(s.memory_used, 0u);
}

TEST_F(Host, GrowingTablesEndsWithTheMemoryErrorAndTheHostGoesOn) {
    ScriptVM::Options options;
    options.memory_limit = 8 << 20;
    start(options);
    std::optional<std::string> error = run(R"(
        local keep = {}
        local i = 0
        while true do
            i += 1
            keep[i] = table.create(1000, i)
        end
    )");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(first_line(*error).find("not enough memory"), std::string::npos) << *error;
    EXPECT_LE(vm->memory_used(), options.memory_limit);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::ERROR);
    lines.clear();
    EXPECT_EQ(run("local t = {} for i = 1, 1000 do t[i] = i end print(#t)"), std::nullopt);
    EXPECT_EQ(texts(), std::vector<std::string>{"1000"});
    EXPECT_LE(vm->memory_used(), options.memory_limit);
}

TEST_F(Host, DefaultMemoryLimitHoldsAgainstStringDoubling) {
    std::optional<std::string> error = run(R"(
        local s = "x"
        while true do s = s .. s end
    )");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(first_line(*error).find("not enough memory"), std::string::npos) << *error;
    EXPECT_LE(vm->memory_used(), 67108864u);
    lines.clear();
    run("print('still here')");
    EXPECT_EQ(texts(), std::vector<std::string>{"still here"});
}

TEST_F(Host, AnEndlessLoopEndsShortlyAfterTheLimitAndOthersGoOn) {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> error = run(R"(
        task.spawn(function() print("spawned before the loop") end)
        while true do end
    )",
                                           "Looper");
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(first_line(*error), "Looper:3: script exceeded the execution time limit");
    EXPECT_NE(error->find('\n'), std::string::npos) << "no traceback";
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(vm->thread_count(), 0u);

    // A later resumption of a waiting thread gets a fresh budget.
    lines.clear();
    run("local n = 0 task.wait() for i = 1, 100000 do n += 1 end print('resumed', n)");
    step(1);
    EXPECT_EQ(texts(), std::vector<std::string>{"resumed\t100000"});
}

TEST_F(Host, ANonPositiveTimeLimitNeverStopsALongScript) {
    for (double limit : {0.0, -1.0}) {
        ScriptVM::Options options;
        options.time_limit = limit;
        start(options);
        lines.clear();
        EXPECT_EQ(run("local t = os.clock() while os.clock() - t < 0.35 do end print('done')"),
                  std::nullopt)
            << limit;
        EXPECT_EQ(texts(), std::vector<std::string>{"done"});
    }
}

TEST_F(Host, TeardownLeavesNoHandlerInThePlace) {
    auto part = add<Part>(workspace(), "P");
    auto script = add_script(workspace(), "S", R"(
        local part = workspace.P
        part.Changed:Connect(function(name) print("changed", name) end)
        part.Touched:Connect(function() print("touched") end)
        workspace.ChildAdded:Connect(function() print("added") end)
        task.delay(5, function() print("late") end)
        task.wait(10)
        print("never")
    )");
    EXPECT_EQ(vm->run_all_scripts(*place), 1);
    EXPECT_EQ(vm->thread_count(), 2u); // the waiting script and the delay
    part->set_name("Q");
    EXPECT_EQ(texts(), std::vector<std::string>{"changed\tName"});
    vm.reset();
    lines.clear();
    part->set_name("R");
    part->Touched.fire(part);
    add<Part>(workspace(), "New");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(part->Changed.size(), 0u);
    EXPECT_EQ(part->Touched.size(), 0u);
    EXPECT_EQ(workspace()->ChildAdded.size(), 0u);
}

TEST_F(Host, TeardownReleasesTheInstancesScriptsHeld) {
    run(R"(
        held = Instance.new("Folder", workspace)
        held.Name = "Held"
        task.wait()
        held.Parent = nil
        task.wait(10)
    )");
    std::weak_ptr<Instance> held = workspace()->find_first_child("Held");
    ASSERT_FALSE(held.expired());
    step(1);
    EXPECT_EQ(workspace()->find_first_child("Held"), nullptr);
    EXPECT_FALSE(held.expired()) << "the script's global still holds it";
    vm.reset();
    EXPECT_TRUE(held.expired());
}

} // namespace
} // namespace tessaline::testing

// Scripts written to break the host: deep native nesting across resumptions,
// instance trees grown past the memory limit, many spinning threads in one
// update, and a host torn down at its limit.
#include "host_fixture.h"

#include <chrono>

namespace tessaline::testing {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Hostile : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        part = add<Part>(workspace(), "P");
    }

    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const LogLine& l : lines)
            if (l.level == LogLevel::ERROR) out.push_back(first_line(l.text));
        return out;
    }

    void expect_usable() {
        lines.clear();
        EXPECT_EQ(run("print('usable')"), std::nullopt);
        EXPECT_EQ(texts(), std::vector<std::string>{"usable"});
    }

    std::shared_ptr<Part> part;
};

bool any_contains(const std::vector<std::string>& texts, const std::string& fragment) {
    for (const std::string& t : texts)
        if (t.find(fragment) != std::string::npos) return true;
    return false;
}

TEST_F(Hostile, NativeNestingIsCountedAcrossHostResumptions) {
    // Each chain nests coroutines inside threads the host resumes (spawned or
    // handler threads); counted per resumption, they would nest far deeper
    // than the native stack holds.
    const char* chains[] = {
        "local function chain(n, k) if n == 0 then if k > 0 then task.spawn(chain, 190, k - 1) "
        "end return end coroutine.wrap(chain)(n - 1, k) end chain(190, 99)",
        "local p = workspace.P local left = 99 "
        "local function deep(n) if n == 0 then if left > 0 then left -= 1 p.Name = 'x' end "
        "return end coroutine.wrap(deep)(n - 1) end "
        "p.Changed:Connect(function() deep(190) end) p.Name = 'go'",
    };
    for (const char* source : chains) {
        lines.clear();
        auto t0 = Clock::now();
        run(source);
        step(2);
        EXPECT_LT(seconds_since(t0), 20.0) << source;
        EXPECT_TRUE(any_contains(errors(), "C stack overflow")) << source;
        expect_usable();
    }
}

TEST_F(Hostile, HandlersRunWithTheirScriptsGlobals) {
    add_script(workspace(), "A", R"(
        workspace.P.Changed:Connect(function(name)
            count = (count or 0) + 1
            loadstring("lastName = ...")(name)
        end)
        workspace.P.Name = "Renamed"
        print("A", count, lastName)
        task.wait()
        print("A later", count)
    )");
    add_script(workspace(), "B", "print('B', count, lastName)");
    vm->run_all_scripts(*place);
    // A firing from outside any script (the editor, the physics step).
    part->set_anchored(true);
    step(1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"A\t1\tName", "B\tnil\tnil", "A later\t2"}));
}

TEST_F(Hostile, ScriptMadeInstancesCountAgainstTheMemoryLimit) {
    // Each case grows what scripts made outside the Luau state; it must end
    // in the out-of-memory error long before the process runs short.
    const char* cases[] = {
        // Doubling a tree every frame.
        "local f = Instance.new('Folder', workspace) "
        "for i = 1, 40 do local c = f:Clone() c.Parent = f task.wait() end",
        // Many instances kept in the tree, none held by the script.
        "for i = 1, 1e7 do Instance.new('Part', workspace) end",
        // Large texts stored in properties, the script's copies let go.
        "for i = 1, 1e5 do local f = Instance.new('Folder', workspace) "
        "f.Name = string.rep('n', 2^20) .. i end",
    };
    // Only the memory limit ends these: the time limit, reached first in slow builds, is off.
    ScriptVM::Options options;
    options.time_limit = 0;
    for (const char* source : cases) {
        place = nullptr;
        start(options);
        auto t0 = Clock::now();
        run(source);
        step(40);
        EXPECT_LT(seconds_since(t0), 30.0) << source;
        std::vector<std::string> errs = errors();
        ASSERT_EQ(errs.size(), 1u) << source;
        EXPECT_NE(errs[0].find("not enough memory"), std::string::npos) << errs[0];
        // Far below what the loops asked for: the limit held.
        EXPECT_LT(workspace()->get_descendants().size(), 70000u) << source;
        expect_usable();
    }
}

TEST_F(Hostile, FreedInstancesGiveTheirShareBack) {
    // Making and dropping instances for a long time never runs out (150,000
    // instances are more than twice the limit); neither do texts written over
    // and over.
    ScriptVM::Options options;
    options.time_limit = 0;
    start(options);
    EXPECT_EQ(run(R"(
        for i = 1, 150000 do
            local f = Instance.new("Folder", workspace)
            f:Destroy()
        end
        local keep = Instance.new("Folder", workspace)
        for i = 1, 200 do keep.Name = string.rep("k", 2^20) .. i end
        print("done")
    )"),
              std::nullopt);
    EXPECT_EQ(texts(), std::vector<std::string>{"done"});
}

TEST_F(Hostile, UpdateEndsDueThreadsPastItsBudget) {
    ScriptVM::Options options;
    options.time_limit = 0.1;
    start(options);
    // 200 threads that each spin to their own limit: 20 s at one limit each.
    EXPECT_EQ(run("for i = 1, 200 do task.spawn(function() task.wait() while true do end end) end"),
              std::nullopt);
    ASSERT_EQ(vm->thread_count(), 200u);
    auto t0 = Clock::now();
    step(1);
    EXPECT_LT(seconds_since(t0), 10.0);
    std::vector<std::string> errs = errors();
    ASSERT_EQ(errs.size(), 200u);
    for (const std::string& e : errs)
        EXPECT_TRUE(e.ends_with("script exceeded the execution time limit")) << e;
    EXPECT_EQ(vm->thread_count(), 0u);
    expect_usable();
}

TEST_F(Hostile, EachDueThreadStillGetsItsOwnLimitWithinTheBudget) {
    ScriptVM::Options options;
    options.time_limit = 0.05;
    start(options);
    run(R"(
        task.spawn(function() task.wait() while true do end end)
        task.spawn(function() task.wait() while true do end end)
        task.spawn(function() task.wait() print("third ran") end)
    )");
    step(1);
    std::vector<std::string> errs = errors();
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[0], "Test:2: script exceeded the execution time limit");
    EXPECT_EQ(errs[1], "Test:3: script exceeded the execution time limit");
    EXPECT_EQ(lines.back(), info("third ran"));
}

TEST_F(Hostile, NoLoopLibraryCallOrHandlerOutlastsTheTimeLimit) {
    ScriptVM::Options options;
    options.time_limit = 0.05;
    start(options);
    const char* endless = "while true do pcall(function() while true do end end) end";
    const std::string cases[] = {
        "while true do local s = string.rep('x', 100000) end",
        "for i = 1, 2000 do Instance.new('Folder', workspace) end local n = 0 "
        "while true do n = n + #workspace:GetChildren() end",
        std::string("table.sort({3, 2, 1}, function(a, b) ") + endless + " end)",
        std::string("string.gsub('abc', '.', function() ") + endless + " end)",
        std::string("tostring(setmetatable({}, {__tostring = function() ") + endless + " end}))",
        std::string("local t = setmetatable({}, {__index = function() ") + endless +
            " end}) local x = t.y",
        "while true do xpcall(function() error('x') end, function() while true do end end) end",
        "string.rep('a', 3000):find('.-.-.-b')",
        "table.move({}, 1, 2^31 - 1, 1, {})",
        "local t = table.create(2000000, 0) for i = 1, #t do t[i] = (i * 7919) % 1000003 end "
        "table.sort(t)",
    };
    for (const std::string& source : cases) {
        lines.clear();
        std::optional<std::string> error = run(source);
        ASSERT_TRUE(error.has_value()) << source;
        EXPECT_TRUE(first_line(*error).ends_with("script exceeded the execution time limit"))
            << source << ": " << *error;
    }
    expect_usable();
}

TEST_F(Hostile, TeardownAtTheMemoryLimitReleasesEverything) {
    // Only the memory limit ends the filling: the time limit, reached first in slow builds, is off.
    ScriptVM::Options options;
    options.time_limit = 0;
    start(options);
    auto script = add_script(workspace(), "Filler", R"(
        held = Instance.new("Folder", workspace)
        held.Name = "Held"
        workspace.P.Changed:Connect(function() end)
        task.wait()
        held.Parent = nil
        -- A list, so that no single large block is needed: the state ends
        -- within a few bytes of its limit.
        -- Each string differs: equal strings share one block.
        local head, n = nil, 0
        local function fill(make) while true do head = {head, make()} end end
        pcall(fill, function() n += 1 return string.rep("x", 4096) .. n end)
        pcall(fill, function() return {} end)
        pcall(fill, function() return true end)
        task.wait(1e9)
    )");
    vm->run_all_scripts(*place);
    std::weak_ptr<Instance> held = workspace()->find_first_child("Held");
    ASSERT_FALSE(held.expired());
    step(1);
    ASSERT_EQ(held.lock()->parent(), nullptr);
    // Within a few bytes of the limit, the held folder's share included.
    ASSERT_GT(vm->memory_used() + 2048, ScriptVM::Options{}.memory_limit);
    ASSERT_GT(script.use_count(), 2);
    vm.reset();
    // Only the test's own references are left.
    EXPECT_EQ(place.use_count(), 1);
    EXPECT_EQ(script.use_count(), 2); // the test's and its parent's
    EXPECT_TRUE(held.expired());
}

} // namespace
} // namespace tessaline::testing

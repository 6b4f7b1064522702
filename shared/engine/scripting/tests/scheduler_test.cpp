// task.wait, task.spawn, task.delay and the host clock.
#include "host_fixture.h"

namespace tessaline::testing {
namespace {

// These tests start scripts that wait, spawn or delay, then move the host clock by hand with step
// and check which lines appear at which update. A step is 1/60 s unless a test passes another
// length, and no time passes without one. Taking the lines also empties them, so successive checks
// see only what the latest updates printed. The thread count tells whether something is still
// scheduled, and should fall to zero once the work is done.
class Scheduler : public HostTest {};

TEST_F(Scheduler, WaitArgumentsResumeAtTheRightUpdate) {
    struct Case {
        const char* call;
        int updates_before; // updates that pass without resuming
    };
    // Zero, negative, NaN and nil all mean the next update. For 0.05, two steps give 0.033, which
    // is too early, and the third reaches it.
    const Case cases[] = {
        {"task.wait()", 0},
        {"task.wait(0)", 0},
        {"task.wait(-1)", 0},
        {"task.wait(0/0)", 0},
        {"task.wait(nil)", 0},
        // Thirty steps of 1/60 add up to just under 0.5.
        {"task.wait(0.5)", 30},
        {"task.wait(0.05)", 2},
    };
    for (const Case& c : cases) {
        // A new VM puts the clock back to zero, which the clock check below relies on.
        start(ScriptVM::Options{});
        lines.clear();
        run(std::string("local dt = ") + c.call + " print(string.format('%.6f', dt))");
        step(c.updates_before);
        EXPECT_TRUE(lines.empty()) << c.call;
        step(1);
        ASSERT_EQ(lines.size(), 1u) << c.call;
        double dt = std::stod(lines[0].text);
        // The script prints six decimals, so its value can be off by 5e-7. The clock is read
        // directly and can be held to a tighter bound.
        EXPECT_NEAR(dt, (c.updates_before + 1) / 60.0, 1e-6) << c.call;
        EXPECT_NEAR(vm->clock(), (c.updates_before + 1) / 60.0, 1e-9) << c.call;
        EXPECT_EQ(vm->thread_count(), 0u) << c.call;
    }
}

TEST_F(Scheduler, WaitGivesAtLeastTheTimeAsked) {
    run("local dt = task.wait(0.5) print(dt >= 0.5, dt)");
    // The first step reaches 0.3 and is too short. The second reaches 0.6, and the script is given
    // that elapsed time, not the 0.5 it asked for.
    step(2, 0.3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.substr(0, 5), "true\t");
    EXPECT_DOUBLE_EQ(std::stod(lines[0].text.substr(5)), 0.6);
}

TEST_F(Scheduler, EqualWaitsInCallOrderShorterFirst) {
    add_script(workspace(), "A", "task.wait(0.1) print('A 0.1')");
    add_script(workspace(), "B", "task.wait(0.2) print('B 0.2')");
    add_script(workspace(), "C", "task.wait(0.1) print('C 0.1')");
    add_script(workspace(), "D", "task.wait(0.05) print('D 0.05')");
    vm->run_all_scripts(*place);
    // One long step makes all four due at once, so the order comes from the due times, and from
    // the order of the calls where those are equal, as for A and C.
    step(1, 0.5);
    EXPECT_EQ(texts(), (std::vector<std::string>{"D 0.05", "A 0.1", "C 0.1", "B 0.2"}));
}

TEST_F(Scheduler, AThreadThatWaitsAgainIsNotResumedTwiceInOneUpdate) {
    run(R"(
        for i = 1, 3 do
            task.wait()
            print("tick", i)
            task.wait(0)
            print("tock", i)
        end
    )");
    step(1);
    EXPECT_EQ(take(), std::vector<std::string>{"tick\t1"});
    step(1);
    // The wait(0) was called during the first update, so it has to hold until the second.
    EXPECT_EQ(take(), std::vector<std::string>{"tock\t1"});
    // A delay scheduled during an update waits for the next one even when due.
    run("task.wait() task.delay(0, function() print('delayed') end) print('scheduled')");
    step(1);
    // The loop called its second task.wait() during the previous update, before the new chunk
    // called its own, so tick 2 comes first.
    EXPECT_EQ(take(), (std::vector<std::string>{"tick\t2", "scheduled"}));
    step(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"tock\t2", "delayed"}));
}

TEST_F(Scheduler, SpawnRunsAtOnceWithItsArguments) {
    run(R"(
        print("before")
        task.spawn(function(a, b, ...) print("spawned", a, b, select("#", ...)) end, 1, 2)
        task.spawn(function() error("inner") end)
        task.spawn(function() task.wait() print("spawned later") end)
        print("after")
    )");
    // The failing spawned function logs its own error and does not stop the script that spawned
    // it, so "after" is still printed.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "before");
    EXPECT_EQ(lines[1].text, "spawned\t1\t2\t0");
    EXPECT_EQ(lines[2].level, LogLevel::ERROR);
    EXPECT_NE(first_line(lines[2].text).find("inner"), std::string::npos);
    EXPECT_EQ(lines[3].text, "after");
    // Only the spawned function that waits is left. The others ended inside the spawn call.
    EXPECT_EQ(vm->thread_count(), 1u);
    lines.clear();
    step(1);
    EXPECT_EQ(texts(), std::vector<std::string>{"spawned later"});
}

TEST_F(Scheduler, SpawnAndDelayWithManyArguments) {
    // spread adds one 7 per recursion, so spread(200) passes 200 values. That is more than the 20
    // free stack slots Lua guarantees by default, so handing them to another thread needs the
    // stack to grow.
    run(R"(
        local function spread(n, ...)
            if n == 0 then return ... end
            return spread(n - 1, 7, ...)
        end
        task.spawn(function(...) print("spawn", select("#", ...)) end, spread(200))
        task.delay(0, function(...) print("delay", select("#", ...)) end, spread(200))
    )");
    step(1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"spawn\t200", "delay\t200"}));
}

TEST_F(Scheduler, DelayRunsAtTheFirstUpdatePastItsDelay) {
    run("task.delay(1, function(a, b) print('delayed', a, b) end, 'x', 'y') print('scheduled')");
    EXPECT_EQ(take(), std::vector<std::string>{"scheduled"});
    EXPECT_EQ(vm->thread_count(), 1u);
    // 59 steps come to about 0.983 s, and the sixtieth reaches the full second.
    step(59);
    EXPECT_TRUE(lines.empty());
    step(1);
    EXPECT_EQ(take(), std::vector<std::string>{"delayed\tx\ty"});
    EXPECT_EQ(vm->thread_count(), 0u);
}

TEST_F(Scheduler, ArgumentErrors) {
    struct Case {
        const char* source;
        const char* fragment;
    };
    // The first four are bad arguments, and the message has to name the function. In the others
    // task.wait is called from a sort comparator or an __index function, where the running thread
    // cannot be suspended.
    const Case cases[] = {
        {"task.spawn(1)", "spawn"},
        {"task.delay(1)", "delay"},
        {"task.delay('soon', print)", "delay"},
        {"task.wait('x')", "wait"},
        {"table.sort({3, 2, 1}, function(a, b) task.wait() return a < b end)",
         "cannot wait outside of a script thread"},
        {"setmetatable({}, {__index = function() task.wait() end}).x = nil local _ = "
         "setmetatable({}, {__index = function() task.wait() end}).y",
         "cannot wait outside of a script thread"},
    };
    for (const Case& c : cases) {
        lines.clear();
        std::optional<std::string> error = run(c.source);
        ASSERT_TRUE(error.has_value()) << c.source;
        // Only the first line is searched, so a function name in the traceback does not count as a
        // match.
        EXPECT_NE(first_line(*error).find(c.fragment), std::string::npos)
            << c.source << " gave " << *error;
    }
    // A refused wait or delay must not leave an entry behind that a later update would try to
    // resume.
    EXPECT_EQ(vm->thread_count(), 0u);
}

TEST_F(Scheduler, AWaitInsideAScriptCoroutineKeepsItAlive) {
    run(R"(
        local co = coroutine.create(function()
            print("in coroutine")
            local dt = task.wait(0.1)
            print("coroutine resumed", dt > 0)
        end)
        coroutine.resume(co)
        co = nil
        print("dropped")
    )");
    EXPECT_EQ(take(), (std::vector<std::string>{"in coroutine", "dropped"}));
    EXPECT_EQ(vm->thread_count(), 1u);
    // The script has dropped its last reference to the coroutine, so only the scheduler can keep
    // it alive through this collection.
    run("local t = {} for i = 1, 20000 do t[i] = {} end t = nil collectgarbage()");
    step(10);
    EXPECT_EQ(take(), std::vector<std::string>{"coroutine resumed\ttrue"});
    EXPECT_EQ(vm->thread_count(), 0u);
}

TEST_F(Scheduler, AWaitingThreadResumedByTheScriptIsNotResumedAgainWhenFinished) {
    run(R"(
        local waiting
        task.spawn(function()
            waiting = coroutine.running()
            task.wait(0.5)
            print("woken early")
        end)
        coroutine.resume(waiting)
        print("main done")
    )");
    EXPECT_EQ(take(), (std::vector<std::string>{"woken early", "main done"}));
    // 60 steps pass the 0.5 s the thread first asked for. By then it has run to its end through
    // coroutine.resume, so the old wait must neither resume it nor report an error.
    step(60);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(vm->thread_count(), 0u);
}

TEST_F(Scheduler, PausingMeansNoUpdates) {
    run("task.wait(0.05) print('done')");
    // No update: no time passes however long the caller waits.
    EXPECT_TRUE(lines.empty());
    // The comparison is exact because nothing has been added to the clock yet.
    EXPECT_EQ(vm->clock(), 0.0);
    step(3);
    EXPECT_EQ(texts(), std::vector<std::string>{"done"});
}

} // namespace
} // namespace tessaline::testing

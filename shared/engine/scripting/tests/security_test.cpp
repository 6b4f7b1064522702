// Scripts are outside input: whatever they do ends in a script error within
// the limits, and the host and the other scripts go on.
#include "host_fixture.h"

#include <chrono>

namespace tessaline::testing {
namespace {

class Hostile : public HostTest {
protected:
    // Runs the source and gives its error's first line, or "" when none.
    std::string error_of(const std::string& source) {
        std::optional<std::string> error = run(source);
        return error ? first_line(*error) : std::string();
    }

    void expect_usable() {
        lines.clear();
        EXPECT_EQ(run("local t = {} for i = 1, 100 do t[i] = tostring(i) end print(#t, t[100])"),
                  std::nullopt);
        EXPECT_EQ(texts(), std::vector<std::string>{"100\t100"});
        EXPECT_LE(vm->memory_used(), ScriptVM::Options{}.memory_limit);
    }
};

TEST_F(Hostile, RunawayScriptsEndInAnError) {
    struct Case {
        const char* source;
        const char* fragment; // expected in the error's first line
    };
    const Case cases[] = {
        {"local t = setmetatable({}, {}) getmetatable(t).__index = function(s, k) return s[k] end "
         "print(t.x)",
         "stack overflow"},
        {"local s = string.rep('x', 2^30)", ""},
        {"local s = string.rep('ab', 2^24, string.rep(',', 2^10))", ""},
        {"local t = {} for i = 1, 2^40 do t[i] = i end", ""},
        {"local s = string.rep('x', 2^24) print(s, s, s, s, s)", "not enough memory"},
        {"local t = {} for i = 1, 30 do t[i] = string.rep('y', 2^21) end "
         "print(table.concat(t, string.rep('z', 2^21)))",
         "not enough memory"},
        {"print(setmetatable({}, {__tostring = function() while true do end end}))",
         "script exceeded the execution time limit"},
        {"local function f() task.spawn(f) task.spawn(f) end f()", ""},
        // Catching the time-limit error does not buy more time.
        {"while true do pcall(function() while true do end end) end",
         "script exceeded the execution time limit"},
        {"local function f() while true do end end while true do pcall(f) end",
         "script exceeded the execution time limit"},
    };
    for (const Case& c : cases) {
        lines.clear();
        auto t0 = std::chrono::steady_clock::now();
        std::string error = error_of(c.source);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(seconds, 5.0) << c.source;
        if (*c.fragment) {
            EXPECT_NE(error.find(c.fragment), std::string::npos) << c.source << " gave " << error;
        } else {
            EXPECT_FALSE(error.empty() && lines.empty()) << c.source << " raised nothing";
        }
        expect_usable();
    }
}

TEST_F(Hostile, ScriptsCannotReachEachOthersGlobalsOrChangeSharedValues) {
    add_script(workspace(), "A", R"(
        secret = "from A"
        print(pcall(function() _G.leak = secret end))
        print(pcall(function() getmetatable("").__index = {upper = function() return "hijacked" end} end))
        print(pcall(function() string.upper = function() return "hijacked" end end))
        print(pcall(function() setmetatable(_G, {__index = function() return "hijacked" end}) end))
        print(pcall(rawset, math, "pi", 3))
    )");
    add_script(workspace(), "B", R"(
        print(secret, _G.leak, _G.secret, ("x"):upper(), string.upper("y"), nowhere, math.pi > 3.14)
    )");
    vm->run_all_scripts(*place);
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i].text.substr(0, 6), "false\t") << lines[i];
    EXPECT_EQ(lines[5].text, "nil\tnil\tnil\tX\tY\tnil\ttrue");
}

TEST_F(Hostile, YieldsInOddPlaces) {
    struct Case {
        const char* source;
        std::vector<std::string> printed; // after one update
    };
    const Case cases[] = {
        // pcall can yield: the wait completes and pcall returns true.
        {"print(pcall(task.wait))", {"true\t0.016666666666666666"}},
        {"print(pcall(function() task.wait() return 'ok' end))", {"true\tok"}},
        // A yield where the thread cannot yield is refused, not a crash.
        {"print(pcall(print, setmetatable({}, {__tostring = function() task.wait() return '' "
         "end})))",
         {}},
        {"print(pcall(string.gsub, 'abc', '%w', function() task.wait() end))", {}},
        // A coroutine that waits and is then resumed by the script as well.
        {"local co = coroutine.create(function() task.wait() print('co') end) "
         "coroutine.resume(co) coroutine.resume(co)",
         {"co"}},
        // Yielding the handler thread of an event drops it; the firing goes on.
        {"workspace.Changed:Connect(function() coroutine.yield() print('never') end) "
         "workspace.Changed:Connect(function() print('second handler') end) "
         "workspace.Name = 'W2'",
         {"second handler"}},
        // Waiting in the main thread of a coroutine wrapped inside a comparator.
        {"print(pcall(table.sort, {2, 1}, function(a, b) coroutine.wrap(task.wait)() return a < b "
         "end))",
         {"true"}},
    };
    for (const Case& c : cases) {
        start(ScriptVM::Options{});
        lines.clear();
        run(c.source);
        step(1);
        std::vector<std::string> printed;
        for (const LogLine& l : lines)
            if (l.level != LogLevel::ERROR) printed.push_back(l.text);
        if (c.printed.empty()) {
            // Whatever pcall reported, it was a refusal.
            ASSERT_EQ(printed.size(), 1u) << c.source;
            EXPECT_EQ(printed[0].rfind("false\t", 0), 0u) << c.source << " printed " << printed[0];
            EXPECT_NE(printed[0].find("cannot wait outside of a script thread"), std::string::npos)
                << printed[0];
        } else {
            EXPECT_EQ(printed, c.printed) << c.source;
        }
        step(3);
        expect_usable();
    }
}

TEST_F(Hostile, AFailingOrLoopingHandlerDoesNotStopTheEditor) {
    auto part = add<Part>(workspace(), "P");
    run(R"(
        workspace.P.Changed:Connect(function() while true do end end)
        workspace.P.Changed:Connect(function() print("next handler ran") end)
    )");
    auto t0 = std::chrono::steady_clock::now();
    part->set_name("Q"); // from the editor side: an outermost resumption
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 2.0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogLevel::ERROR);
    EXPECT_NE(lines[0].text.find("script exceeded the execution time limit"), std::string::npos);
    EXPECT_EQ(lines[1].text, "next handler ran");
    expect_usable();
}

TEST_F(Hostile, TheMemoryLimitReachedByTheHostItselfIsAnError) {
    // The script fills the state up to the limit and then waits, so that the
    // host's own bookkeeping (a handler thread, a new chunk) finds no room;
    // some headroom is given back to hit the failure at different points.
    for (int headroom : {0, 1, 4, 16, 64}) {
        ScriptVM::Options options;
        options.memory_limit = 4 << 20;
        start(options);
        auto part = workspace()->find_first_child("Hog");
        if (!part) part = add<Part>(workspace(), "Hog");
        lines.clear();
        run(R"(
            workspace.Hog.Changed:Connect(function(name) print("handler", name) end)
            local hog = {}
            pcall(function()
                while true do hog[#hog + 1] = table.create(16, 0) end
            end)
            for i = 1, )" +
            std::to_string(headroom) + R"( do hog[#hog] = nil end
            task.wait()
            hog = nil
            collectgarbage()
            print("recovered")
        )");
        part->set_name("Full" + std::to_string(headroom));
        run("print('chunk ran')", "Chunk");
        std::vector<std::string> errors;
        for (const LogLine& l : lines) {
            if (l.level != LogLevel::ERROR) continue;
            errors.push_back(l.text);
            EXPECT_TRUE(l.text.find("out of memory") != std::string::npos ||
                        l.text.find("not enough memory") != std::string::npos)
                << l;
        }
        // With nothing given back, both of the host's own operations fail.
        if (headroom == 0) {
            EXPECT_EQ(errors,
                      (std::vector<std::string>{"failed to start event handler (out of memory?)",
                                                "failed to start script (out of memory?)"}));
        }
        EXPECT_LE(vm->memory_used(), options.memory_limit);
        lines.clear();
        step(1);
        part->set_name("After" + std::to_string(headroom));
        EXPECT_EQ(texts(), (std::vector<std::string>{"recovered", "handler\tName"})) << headroom;
        EXPECT_LE(vm->memory_used(), options.memory_limit);
    }
}

} // namespace
} // namespace tessaline::testing

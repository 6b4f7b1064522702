// The dispatch loop's shortcuts against what scripts must still see: the line an error names
// when the failing instruction follows others, loops that the interrupt suspends and resumes
// at every kind of back edge and call, and # on lists that grow and shrink.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

using tessaline::luau::test::Host;

using Case = tessaline::luau::test::ScriptCase;

// Each error comes on a later line than the work before it, so a stale position shows.
const Case kErrorLines[] = {
    {"field of nil", "local t = {a = 1}\nlocal n = t.a + 1\nlocal u = nil\nreturn u.field",
     "error: test:4: attempt to index nil with 'field'"},
    {"index by a value", "local t = {1, 2}\nlocal i = t[1]\nlocal u\nreturn u[i]",
     "error: test:4: attempt to index nil with number"},
    {"store into nil", "local n = 1\nn = n * 2\nlocal u\nu.x = n",
     "error: test:4: attempt to index nil with 'x'"},
    {"arithmetic on a table", "local x = 1\nx = x + 1\nlocal t = {}\nreturn t + x",
     "error: test:4: attempt to perform arithmetic (add) on table and number"},
    {"arithmetic with a constant", "local x = 1\nx = x + 1\nlocal t = {}\nreturn t * 2",
     "error: test:4: attempt to perform arithmetic (mul) on table and number"},
    {"negating a table", "local x = 1\nx = -x\nlocal t = {}\nreturn -t",
     "error: test:4: attempt to perform arithmetic (unm) on table"},
    {"comparison", "local a = 1\nlocal b = a < 2\nlocal t = {}\nreturn a < t",
     "error: test:4: attempt to compare number < table"},
    {"comparison with a constant", "local a = 1\nlocal b = a < 2\nlocal t = {}\nreturn t < 2",
     "error: test:4: attempt to compare table < number"},
    {"branch on a constant comparison",
     "local a = 1\nif a <= 2 then a = 3 end\nlocal s = 'x'\n"
     "if s <= 2 then end",
     "error: test:4: attempt to compare string <= number"},
    {"concatenation", "local s = 'a'\ns = s .. 'b'\nlocal t = {}\nreturn s .. t",
     "error: test:4: attempt to concatenate string with table"},
    {"length of nil", "local t = {1}\nlocal n = #t\nlocal u\nreturn #u",
     "error: test:4: attempt to get length of a nil value"},
    {"calling nil", "local x = 1\nx = x + 1\nlocal f\nf()",
     "error: test:4: attempt to call a nil value"},
    {"calling a missing global", "local x = 1\nx = x + 1\nlocal y = x\nnothere(y)",
     "error: test:4: attempt to call a nil value"},
    {"missing method", "local t = {}\nt.x = 1\nlocal n = t.x\nt:go(n)",
     "error: test:4: attempt to call missing method 'go' of table"},
    {"for with a bad start", "local s = 'x'\nlocal n = 1\nn = n + 1\nfor i = s, 2 do end",
     "error: test:4: invalid 'for' initial value (number expected, got string)"},
    {"error in a callee names the callee's line",
     "local function f(t)\n  local n = 1\n  return t.x + n\nend\nlocal a = 1\nreturn f({})",
     "error: test:3: attempt to perform arithmetic (add) on nil and number"},
    {"error level 2 names the caller's line",
     "local function f()\n  error('bad', 2)\nend\nlocal a = 1\na = a + 1\nf()",
     "error: test:6: bad"},
    {"after a loop", "local s = 0\nfor i = 1, 3 do s = s + i end\nlocal u\nreturn u.v",
     "error: test:4: attempt to index nil with 'v'"},
};

TEST(VmDispatch, ErrorsNameTheLineOfTheFailingInstruction) {
    Host host;
    for (const Case& c : kErrorLines) EXPECT_EQ(host.run(c.script), c.expected) << c.name;
}

// An interrupt that yields whenever it may, every `period`-th time it runs.
struct YieldingHost : Host {
    int period = 1;
    int calls = 0;
    int yields = 0;

    static void interrupt(lua_State* L, int gc) {
        auto* h = static_cast<YieldingHost*>(lua_callbacks(L)->userdata);
        if (gc >= 0 || !lua_isyieldable(L) || ++h->calls % h->period != 0) return;
        ++h->yields;
        lua_yield(L, 0);
    }

    YieldingHost() { lua_callbacks(L)->interrupt = interrupt; }

    // Runs the script, resuming it after every yield; gives what it emitted.
    std::string run_to_end(const char* src) {
        out.clear();
        std::string error;
        lua_State* T = load(src, &error);
        if (!T) return "load error: " + error;
        int status;
        int guard = 0;
        while ((status = lua_resume(T, L, 0)) == LUA_YIELD && ++guard < 1000000) {}
        if (status != LUA_OK) out += std::string("error: ") + lua_tostring(T, -1);
        lua_pop(L, 1);
        return out;
    }
};

const Case kSuspended[] = {
    {"numeric for", "local s = 0 for i = 1, 100 do s = s + i end emit(s)", "5050\n"},
    {"numeric for, falling", "local s = 0 for i = 100, 1, -3 do s = s + i end emit(s)", "1717\n"},
    {"one-add body", "local s = 0 for i = 1, 100 do s = s + 3 end emit(s)", "300\n"},
    {"one-add body, falling", "local s = 1 for i = 10, 1, -1 do s = s + 0.5 end emit(s)", "6\n"},
    {"one-add body on a numeric string", "local s = '1' for i = 1, 30 do s = s + 1 end emit(s)",
     "31\n"},
    {"one-add body into another local",
     "local s, t = 0, 0 for i = 1, 9 do t = s + 1 end emit(s, t)", "0\t1\n"},
    {"while", "local i, s = 0, 0 while i < 50 do i = i + 1 s = s + i end emit(i, s)", "50\t1275\n"},
    {"repeat", "local i = 0 repeat i = i + 2 until i >= 30 emit(i)", "30\n"},
    {"pairs over a list",
     "local t = {} for i = 1, 20 do t[i] = i end local s = 0 "
     "for _, v in pairs(t) do s = s + v end emit(s)",
     "210\n"},
    {"iterator function",
     "local function it(n, i) if i < n then return i + 1 end end local s = 0 "
     "for i in it, 25, 0 do s = s + i end emit(s)",
     "325\n"},
    {"calls in a loop",
     "local function sq(x) return x * x end local s = 0 for i = 1, 10 do s = s + sq(i) end "
     "emit(s)",
     "385\n"},
    {"recursion",
     "local function f(n) if n == 0 then return 0 end return n + f(n - 1) end emit(f(40))",
     "820\n"},
    {"nested loops",
     "local s = 0 for i = 1, 5 do local j = 0 while j < i do j = j + 1 s = s + j end end emit(s)",
     "35\n"},
};

TEST(VmDispatch, LoopsSuspendedByTheInterruptGoOnWhereTheyWere) {
    for (int period : {1, 2, 7, 8, 9}) {
        YieldingHost host;
        host.period = period;
        for (const Case& c : kSuspended) {
            int before = host.yields;
            EXPECT_EQ(host.run_to_end(c.script), c.expected) << c.name << ", period " << period;
            EXPECT_GT(host.yields, before) << c.name << " never suspended, period " << period;
        }
    }
}

// A one-add body and the same loop written so that it can't take the one-add path: the same
// result and the interrupt reached as often, whatever the step count (around the steps worked
// out ahead) and the direction.
struct LoopPair {
    const char* one_add;
    const char* general;
};
const LoopPair kLoopPairs[] = {
    {"local s = 0 for i = 1, 0 do s = s + 1 end emit(s)",
     "local s, k = 0, 1 for i = 1, 0 do s = s + k end emit(s)"},
    {"local s = 0 for i = 1, 1 do s = s + 1 end emit(s)",
     "local s, k = 0, 1 for i = 1, 1 do s = s + k end emit(s)"},
    {"local s = 0 for i = 1, 8 do s = s + 0.1 end emit(s)",
     "local s, k = 0, 0.1 for i = 1, 8 do s = s + k end emit(s)"},
    {"local s = 0 for i = 1, 9 do s = s + 0.1 end emit(s)",
     "local s, k = 0, 0.1 for i = 1, 9 do s = s + k end emit(s)"},
    {"local s = 0 for i = 1, 1000 do s = s + 0.1 end emit(s)",
     "local s, k = 0, 0.1 for i = 1, 1000 do s = s + k end emit(s)"},
    {"local s = 1 for i = 17, 1, -0.5 do s = s + 1e-3 end emit(s)",
     "local s, k = 1, 1e-3 for i = 17, 1, -0.5 do s = s + k end emit(s)"},
    {"local s = 0 for i = 0.1, 1.7, 0.1 do s = s + 1 end emit(s)",
     "local s, k = 0, 1 for i = 0.1, 1.7, 0.1 do s = s + k end emit(s)"},
};

int g_loop_interrupts = 0;

TEST(VmDispatch, AOneAddLoopReachesTheInterruptAtEveryBackEdge) {
    Host host;
    lua_callbacks(host.L)->interrupt = [](lua_State*, int gc) {
        if (gc < 0) ++g_loop_interrupts;
    };
    for (const LoopPair& p : kLoopPairs) {
        g_loop_interrupts = 0;
        std::string one_add = host.run(p.one_add);
        int one_add_calls = g_loop_interrupts;
        g_loop_interrupts = 0;
        EXPECT_EQ(one_add, host.run(p.general)) << p.one_add;
        EXPECT_EQ(one_add_calls, g_loop_interrupts) << p.one_add;
    }
}

// The line the innermost frame of a thread's traceback names, 0 when there is none.
int traced_line(lua_State* T) {
    std::string trace = lua_debugtrace(T);
    size_t at = trace.find("test:");
    return at == std::string::npos ? 0 : std::atoi(trace.c_str() + at + 5);
}

TEST(VmDispatch, ASuspendedLoopIsAtItsOwnLine) {
    // Lines 3 to 5 are the loop; the lines before it ran once, long ago.
    YieldingHost host;
    std::string error;
    lua_State* T = host.load("local s = 0\nlocal i = 0\nwhile true do\n  i = i + 1\nend", &error);
    ASSERT_NE(T, nullptr) << error;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(lua_resume(T, host.L, 0), LUA_YIELD);
        int line = traced_line(T);
        EXPECT_TRUE(line >= 3 && line <= 5) << "round " << round << ": line " << line;
    }
    lua_pop(host.L, 1);
}

const Case kLength[] = {
    {"appending with #", "local t = {} for i = 1, 100 do t[#t + 1] = i end emit(#t, t[#t])",
     "100\t100\n"},
    {"table.insert", "local t = {} for i = 1, 70 do table.insert(t, i) end emit(#t)", "70\n"},
    {"removing from the end",
     "local t = {} for i = 1, 64 do t[i] = i end for i = 1, 40 do t[#t] = nil end emit(#t)",
     "24\n"},
    {"growing and shrinking in turn",
     "local t, out = {}, {} for r = 1, 3 do for i = 1, 20 do t[#t + 1] = i end "
     "for i = 1, 15 do t[#t] = nil end out[r] = #t end emit(table.concat(out, ' '))",
     "5 10 15\n"},
    {"table.remove", "local t = {1, 2, 3, 4, 5, 6} table.remove(t) table.remove(t, 1) emit(#t)",
     "4\n"},
    {"emptied and refilled",
     "local t = {} for i = 1, 33 do t[i] = i end table.clear(t) emit(#t) "
     "for i = 1, 9 do t[#t + 1] = i end emit(#t)",
     "0\n9\n"},
    {"a constructor with trailing nils, then filled",
     "local t = {1, 2, 3, nil, nil, nil, nil, nil} emit(#t) for i = 4, 6 do t[i] = i end emit(#t)",
     "3\n6\n"},
    {"emptied from the end down to nothing",
     "local t = {1, 2, 3} t[3] = nil t[2] = nil t[1] = nil emit(#t) t[1] = 'a' emit(#t)", "0\n1\n"},
};

TEST(VmDispatch, LengthFollowsListsThatGrowAndShrink) {
    Host host;
    for (const Case& c : kLength) EXPECT_EQ(host.run(c.script), c.expected) << c.name;
}

// A comparison with a literal takes its own instructions; it must answer as the comparison
// of two registers does, in values and in branches, NaN and infinities included.
TEST(VmDispatch, ComparisonsWithALiteralAgreeWithComparisonsOfRegisters) {
    struct Operand {
        const char* text;
        double value;
    };
    const Operand xs[] = {{"-1", -1}, {"0", 0},     {"0.5", 0.5},
                          {"2", 2},   {"0/0", NAN}, {"1/0", INFINITY}};
    const Operand ks[] = {{"2", 2}, {"-1", -1}, {"0.5", 0.5}, {"1e308", 1e308}, {"-0", -0.0}};
    struct Compare {
        const char* text;
        bool (*holds)(double, double);
    };
    const Compare ops[] = {
        {"<", [](double a, double b) { return a < b; }},
        {"<=", [](double a, double b) { return a <= b; }},
        {">", [](double a, double b) { return a > b; }},
        {">=", [](double a, double b) { return a >= b; }},
    };
    Host host;
    for (const Operand& x : xs)
        for (const Operand& k : ks)
            for (const Compare& op : ops) {
                std::string cmp = std::string("x ") + op.text + " " + k.text;
                std::string src = std::string("local x = ") + x.text + " emit(" + cmp + ") if " +
                                  cmp + " then emit('then') else emit('else') end if not (" + cmp +
                                  ") then emit('not') end";
                bool r = op.holds(x.value, k.value);
                std::string expected = std::string(r ? "true\nthen\n" : "false\nelse\nnot\n");
                EXPECT_EQ(host.run(src.c_str()), expected) << src;
            }
}

} // namespace

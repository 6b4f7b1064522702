// Small scripts and what they emit, run on our compiler and VM: language behaviour and
// Luau's runtime error texts.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using tessaline::luau::test::Host;

using Case = tessaline::luau::test::ScriptCase;
using tessaline::luau::test::run_cases;

const Case kLanguage[] = {
    {"locals, arithmetic and precedence",
     "local a, b = 7, 2 emit(a + b * 3, (a + b) * 3, a / b, a // b, a % b, -a % b, a ^ b, -b ^ 2)",
     "13\t27\t3.5\t3\t1\t1\t49\t-4\n"},
    {"string coercion in arithmetic", "emit('10' + 1, '0x10' * 2, 10 .. 20)", "11\t32\t1020\n"},
    {"comparisons and logic",
     "local x = 3 emit(x < 4, x <= 2, x == 3, x ~= 3, not x, nil or 'd', false and 1, x > 1 and "
     "'big' or 'small', 'a' < 'b', 'abc' < 'abd')",
     "true\tfalse\ttrue\tfalse\tfalse\td\tfalse\tbig\ttrue\ttrue\n"},
    {"multiple assignment swaps",
     "local a, b, c = 1, 2 a, b = b, a emit(a, b, c) local t = {} t.x, t.y = 1 emit(t.x, t.y)",
     "2\t1\tnil\n1\tnil\n"},
    {"a local assigned a table that reads it", "local x = 1 x = {x, x + 1} emit(x[1], x[2])",
     "1\t2\n"},
    {"a local assigned an and/or that reads it",
     "local x = 5 x = x > 3 and x * 2 or 0 local y = false y = y or 'set' emit(x, y)", "10\tset\n"},
    {"compound assignment",
     "local n, s, t = 1, 'a', {v = 2} n += 4 n *= 2 n -= 1 n //= 2 s ..= 'b' t.v ^= 3 "
     "t['v'] %= 5 emit(n, s, t.v)",
     "4\tab\t3\n"},
    {"if-else expressions and interpolation",
     "local n = 5 emit(if n > 3 then 'big' elseif n > 1 then 'mid' else 'small', `n={n} "
     "twice={n * 2}%`)",
     "big\tn=5 twice=10%\n"},
    {"numeric for, steps and fresh loop variables",
     "local fs = {} for i = 1, 3 do fs[i] = function() return i end end local s = '' for i = 10, "
     "1, -4 do s ..= i .. ' ' end for i = 1, 0 do s ..= 'never' end emit(fs[1](), fs[3](), s)",
     "1\t3\t10 6 2 \n"},
    {"generic for over pairs, ipairs and tables",
     "local t = {10, 20, 30, x = 1} local n = 0 for k, v in pairs(t) do n += v end local m = 0 "
     "for i, v in ipairs(t) do m += i * v end local c = 0 for k, v in t do c += 1 end emit(n, m, "
     "c)",
     "61\t140\t4\n"},
    {"generic for with a stateful closure and __iter",
     "local function range(n) local i = 0 return function() i += 1 if i <= n then return i end "
     "end end local s = 0 for v in range(4) do s += v end local it = setmetatable({}, {__iter = "
     "function() return next, {a = 1, b = 2} end}) local c = 0 for k, v in it do c += v end "
     "emit(s, c)",
     "10\t3\n"},
    {"while, repeat, break and continue",
     "local i, s = 0, 0 while true do i += 1 if i % 2 == 0 then continue end if i > 9 then break "
     "end s += i end local r = 0 repeat local k = r r += 1 until k >= 3 emit(s, r)",
     "25\t4\n"},
    {"upvalues are shared and survive their scope",
     "local function counter() local n = 0 return function() n += 1 return n end, function() "
     "return n end end local inc, get = counter() inc() inc() emit(get())",
     "2\n"},
    {"closures in loops capture each iteration",
     "local fs = {} local i = 1 while i <= 3 do local j = i fs[i] = function() return j end i += "
     "1 end emit(fs[1](), fs[2](), fs[3]())",
     "1\t2\t3\n"},
    {"varargs, select and multiple returns",
     "local function f(...) return select('#', ...), ... end local function g() return 1, 2, 3 "
     "end emit(f(nil, nil)) emit(f(g())) emit((g())) emit(select(-1, g())) local t = {g(), g()} "
     "emit(#t)",
     "2\tnil\tnil\n3\t1\t2\t3\n1\n3\n4\n"},
    {"methods and self",
     "local Account = {} Account.__index = Account function Account.new(b) return "
     "setmetatable({balance = b}, Account) end function Account:deposit(v) self.balance += v "
     "return self end emit(Account.new(5):deposit(3):deposit(2).balance)",
     "10\n"},
    {"recursion",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) "
     "end emit(fib(20))",
     "6765\n"},
    {"table constructors with many items and a multi-value tail",
     "local function three() return 7, 8, 9 end local t = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, "
     "13, 14, 15, 16, 17, 18, three()} emit(#t, t[17], t[21], t.x)",
     "21\t17\t9\tnil\n"},
    {"vectors are values",
     "local a, b = vector.create(1, 2, 3), vector.create(1, 2, 3) local t = {} t[a] = 'x' "
     "emit(a == b, t[b], a + b, a * 2, a // 2, -a, a.x + a.Y)",
     "true\tx\t2, 4, 6\t2, 4, 6\t0, 1, 1\t-1, -2, -3\t3\n"},
    {"__eq, __lt, __le, __len, __concat, __call, __unm",
     "local mt = {__eq = function() return true end, __lt = function(a, b) return a.v < b.v end, "
     "__le = function(a, b) return a.v <= b.v end, __len = function() return 42 end, __concat = "
     "function(a, b) return 'cat' end, __call = function(self, x) return x * 2 end, __unm = "
     "function() return 'neg' end} local a, b = setmetatable({v = 1}, mt), setmetatable({v = 2}, "
     "mt) emit(a == b, a < b, b <= a, #a, a .. 'x', a(21), -a, a ~= b)",
     "true\ttrue\tfalse\t42\tcat\t42\tneg\tfalse\n"},
    {"__eq needs the same metamethod on both sides",
     "local a = setmetatable({}, {__eq = function() return true end}) local b = setmetatable({}, "
     "{__eq = function() return true end}) emit(a == b, a == a)",
     "false\ttrue\n"},
    {"__index chains and __newindex",
     "local base = {x = 1} local mid = setmetatable({}, {__index = base}) local top = "
     "setmetatable({}, {__index = mid}) local log = {} local w = setmetatable({}, {__newindex = "
     "function(t, k, v) rawset(t, k, v * 10) end}) w.a = 2 emit(top.x, top.y, w.a)",
     "1\tnil\t20\n"},
};

TEST(VmScripts, LanguageBehavesAsLuau) {
    run_cases(kLanguage, std::size(kLanguage));
}

const Case kErrors[] = {
    {"index nil with a field", "local t = nil local x = t.field",
     "error: test:1: attempt to index nil with 'field'"},
    {"index a number with a number key", "local n = 5 local x = n[1]",
     "error: test:1: attempt to index number with number"},
    {"assign into nil", "local t t.x = 1", "error: test:1: attempt to index nil with 'x'"},
    {"arithmetic on a string and a number", "local s = 'a' local x = s + 1",
     "error: test:1: attempt to perform arithmetic (add) on string and number"},
    {"arithmetic on two nils", "local a, b local x = a * b",
     "error: test:1: attempt to perform arithmetic (mul) on nil"},
    {"unary minus on a table", "local x = -{}",
     "error: test:1: attempt to perform arithmetic (unm) on table"},
    {"compare number < string", "local x = 1 < 'x'",
     "error: test:1: attempt to compare number < string"},
    {"compare tables <=", "local x = {} <= {}", "error: test:1: attempt to compare table <= table"},
    {"call a nil value", "local f f()", "error: test:1: attempt to call a nil value"},
    {"call a missing method", "local t = {} t:m()",
     "error: test:1: attempt to call missing method 'm' of table"},
    {"concatenate string with table", "local x = 'a' .. {}",
     "error: test:1: attempt to concatenate string with table"},
    {"length of a number", "local x = #5",
     "error: test:1: attempt to get length of a number value"},
    {"for initial value", "for i = 'a', 2 do end",
     "error: test:1: invalid 'for' initial value (number expected, got string)"},
    {"for limit", "for i = 1, nil do end",
     "error: test:1: invalid 'for' limit (number expected, got nil)"},
    {"for step", "for i = 1, 2, {} do end",
     "error: test:1: invalid 'for' step (number expected, got table)"},
    {"iterate over a number", "for k in 5 do end",
     "error: test:1: attempt to iterate over a number value"},
    {"error lines follow the code", "local a = 1\nlocal b = 2\nlocal c = a .. {}\n",
     "error: test:3: attempt to concatenate number with table"},
    {"library argument errors", "string.rep()",
     "error: test:1: missing argument #1 to 'rep' (string expected)"},
    {"library type errors", "math.floor({})",
     "error: test:1: invalid argument #1 to 'floor' (number expected, got table)"},
    {"a readonly table", "local t = table.freeze({}) t.x = 1",
     "error: test:1: attempt to modify a readonly table"},
    {"error with a table value", "error({})", "error: (not a string)"},
    {"error with level 0", "error('plain', 0)", "error: plain"},
    {"error with level 2",
     "local function check(v) if not v then error('bad value', 2) end end\ncheck(false)",
     "error: test:2: bad value"},
};

TEST(VmScripts, RuntimeErrorsUseLuausTexts) {
    run_cases(kErrors, std::size(kErrors));
}

const Case kProtected[] = {
    {"pcall returns the results or the error",
     "emit(pcall(function(a) return a, 2 end, 1)) emit(pcall(error, 'x')) emit(pcall(error)) "
     "emit(pcall(nil))",
     "true\t1\t2\nfalse\tx\nfalse\tnil\nfalse\tattempt to call a nil value\n"},
    {"nested pcalls and errors after a caught one",
     "local ok, e = pcall(function() local ok2, e2 = pcall(error, 'inner') error('outer: ' .. e2, "
     "0) end) emit(ok, e) emit(pcall(function() return 'fine' end))",
     "false\touter: inner\ntrue\tfine\n"},
    {"xpcall calls the handler with the error before unwinding",
     "emit(xpcall(function() error('boom') end, function(m) return 'handled: ' .. m end)) "
     "emit(xpcall(function(a, b) return a + b end, print, 2, 3))",
     "false\thandled: test:1: boom\ntrue\t5\n"},
    {"an error in the handler", "emit(xpcall(error, function() error('again', 0) end, 'x'))",
     "false\tagain\n"},
    {"pcall across a yield",
     "local co = coroutine.create(function() local ok, v = pcall(function() local got = "
     "coroutine.yield('y1') error('after ' .. got, 0) end) coroutine.yield(tostring(ok) .. ' ' .. "
     "v) return 'done' end) emit(coroutine.resume(co)) emit(coroutine.resume(co, 'resume')) "
     "emit(coroutine.resume(co)) emit(coroutine.status(co), coroutine.resume(co))",
     "true\ty1\ntrue\tfalse after resume\ntrue\tdone\ndead\tfalse\tcannot resume dead "
     "coroutine\n"},
    {"yield inside a generic for iterator",
     "local co = coroutine.wrap(function() local function it(_, i) i += 1 "
     "coroutine.yield(i) if i < 3 then return i end end for i in it, nil, 0 do end return 'end' "
     "end) emit(co(), co(), co(), co())",
     "1\t2\t3\tend\n"},
    {"yield across a metamethod is refused",
     "local t = setmetatable({}, {__index = function() coroutine.yield() end}) local co = "
     "coroutine.create(function() return t.x end) emit(coroutine.resume(co))",
     "false\ttest:1: attempt to yield across metamethod/C-call boundary\n"},
    {"wrap passes values both ways",
     "local gen = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
     "emit(gen(1), gen(10))",
     "2\t20\n"},
    {"error inside a coroutine",
     "local co = coroutine.create(function() local x = nil + 1 end) "
     "emit(coroutine.resume(co))",
     "false\ttest:1: attempt to perform arithmetic (add) on nil and number\n"},
};

TEST(VmScripts, ProtectedCallsAndCoroutines) {
    run_cases(kProtected, std::size(kProtected));
}

const Case kLibraries[] = {
    {"string patterns",
     "emit(('hello world'):find('o w'), ('key=val'):match('(%w+)=(%w+)'), ('abc'):gsub('%w', "
     "'%0%0'), ('  trim  '):match('^%s*(.-)%s*$'))",
     "5\tkey\taabbcc\ttrim\n"},
    {"gmatch and gsub with a function and a table",
     "local s = '' for w in ('one two three'):gmatch('%a+') do s ..= w:upper() .. '.' end "
     "emit(s, ('$a $b'):gsub('%$(%w+)', {a = 1, b = 'B'}), ('x'):gsub('x', function() return "
     "nil end))",
     "ONE.TWO.THREE.\t1 B\tx\t1\n"},
    {"string.rep refuses huge results", "emit(pcall(string.rep, 'xx', 2^30))",
     "false\tresulting string too large\n"},
    {"table.insert checks its position",
     "emit(pcall(table.insert, {}, -2^31, 1)) emit(pcall(table.insert, {1}, 3, 1))",
     "false\tinvalid argument #2 to 'insert' (position out of bounds)\nfalse\tinvalid argument #2 "
     "to 'insert' (position out of bounds)\n"},
    {"table.create with and without a value",
     "local a, b = table.create(3), table.create(2, 'v') emit(#a, a[1], #b, b[1], b[2])",
     "0\tnil\t2\tv\tv\n"},
    {"unpack refuses huge ranges", "emit(pcall(unpack, {}, 1, 1e7))",
     "false\ttoo many results to unpack\n"},
    {"table.sort with and without a comparator",
     "local t = {5, 2, 8, 1, 9, 3} table.sort(t) local u = {5, 2, 8, 1} table.sort(u, "
     "function(a, b) return a > b end) emit(table.concat(t, ','), table.concat(u, ','))",
     "1,2,3,5,8,9\t8,5,2,1\n"},
    {"tostring and tonumber",
     "emit(tostring(nil), tostring(1e100), tonumber('  12  '), tonumber('z', 36), tonumber('1e'), "
     "tonumber('0x1F'))",
     "nil\t1e+100\t12\t35\tnil\t31\n"},
};

TEST(VmScripts, LibrariesCheckTheirArguments) {
    run_cases(kLibraries, std::size(kLibraries));
}

TEST(VmScripts, TracebacksKeepEveryFrame) {
    // No tail calls are eliminated: b's frame stays although it returns a's call.
    Host host;
    std::string error;
    lua_State* T = host.load("local function a() error('x') end\n"
                             "local function b() return a() end\n"
                             "b()\n",
                             &error);
    ASSERT_NE(T, nullptr) << error;
    ASSERT_EQ(lua_resume(T, host.L, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(T, -1), "test:1: x");
    EXPECT_STREQ(lua_debugtrace(T),
                 "[C] function error\ntest:1 function a\ntest:2 function b\ntest:3\n");
}

int g_interrupts = 0;

void count_interrupt(lua_State* L, int gc) {
    if (gc >= 0) return;
    if (++g_interrupts > 1000) luaL_errorL(L, "budget spent");
}

TEST(VmScripts, TheInterruptReachesLoopsAndCalls) {
    Host host;
    lua_callbacks(host.L)->interrupt = count_interrupt;
    const char* loops[] = {
        "while true do end",
        "repeat until false",
        "for i = 1, math.huge do end",
        "local function f() return f() + 1 end f()",
        ("local t = setmetatable({}, {__iter = function() return function() return 1 end end}) "
         "for v in t do end"),
    };
    for (const char* src : loops) {
        g_interrupts = 0;
        EXPECT_EQ(host.run(src).rfind("error: ", 0), 0u) << src;
        EXPECT_GT(g_interrupts, 1000) << src;
    }
}

} // namespace

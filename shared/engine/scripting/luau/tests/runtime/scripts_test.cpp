// Small scripts and what they emit, run in sandboxed threads of one state.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using tessaline::luau::test::Host;

using Case = tessaline::luau::test::ScriptCase;
using tessaline::luau::test::run_cases;

const Case kNumbers[] = {
    {"shortest round trip", "emit(0.1 + 0.2, 1/3, 2^53, 2^63, 1e21, 1e20, 123.5, -7)",
     "0.30000000000000004\t0.3333333333333333\t9007199254740992\t9223372036854776000\t1e+21\t"
     "100000000000000000000\t123.5\t-7\n"},
    {"small magnitudes", "emit(0.0001, 0.00001, 1.5e-300, 5e-324)",
     "0.0001\t1e-05\t1.5e-300\t5e-324\n"},
    {"specials", "emit(0/0, 1/0, -1/0, -0, 0)", "nan\tinf\t-inf\t-0\t0\n"},
    {"tostring and format %s",
     "emit(tostring(0.1 + 0.2), string.format('%s|%5.1f|%d|%x', 2^53, 3.14159, 42.9, 255))",
     "0.30000000000000004\t9007199254740992|  3.1|42|ff\n"},
    {"format %q and %*", "emit(string.format('%q %* %*', 'a\\n\"b', 0.1 + 0.2, true))",
     "\"a\\\n\\\"b\" 0.30000000000000004 true\n"},
    {"table.concat formats numbers", "emit(table.concat({0.1 + 0.2, 2^53, 'x'}, ','))",
     "0.30000000000000004,9007199254740992,x\n"},
    {"concatenation formats numbers",
     "local s = 'a' s ..= 1/3 emit('x' .. 0.1 + 0.2, 2^53 .. '', s, 1 .. 2, -0 .. '')",
     "x0.30000000000000004\t9007199254740992\ta0.3333333333333333\t12\t-0\n"},
    {"concatenation keeps __concat",
     "local t = setmetatable({}, {__concat = function(a, b) return type(a) .. type(b) end}) "
     "emit(t .. 'x', 'x' .. t, t .. t)",
     "tablestring\tstringtable\ttabletable\n"},
};

TEST(Scripts, NumbersPrintAsLuauPrintsThem) {
    run_cases(kNumbers, std::size(kNumbers));
}

const Case kLibraries[] = {
    {"typeof and type",
     "emit(typeof(1), typeof('s'), typeof({}), typeof(print), typeof(vector.create(1, 2, 3)), "
     "type(vector.zero))",
     "number\tstring\ttable\tfunction\tvector\tvector\n"},
    {"table.create/find/clear",
     "local t = table.create(3, 'x') emit(#t, t[3], table.find(t, 'x'), table.find({1, 2, 3}, 3), "
     "table.find(t, 'y')) table.clear(t) emit(#t, next(t))",
     "3\tx\t1\t3\tnil\n0\tnil\n"},
    {"table.move/pack/unpack",
     "local t = table.move({1, 2, 3}, 1, 3, 2) emit(t[1], t[2], t[3], t[4]) local p = "
     "table.pack(1, nil, 3) emit(p.n, table.unpack({4, 5, 6}, 2))",
     "1\t1\t2\t3\n3\t5\t6\n"},
    {"table.insert/remove/sort",
     "local t = {5, 1, 4} table.insert(t, 2) table.insert(t, 1, 9) emit(table.concat(t, ' ')) "
     "emit(table.remove(t), table.remove(t, 1)) table.sort(t) emit(table.concat(t, ' ')) "
     "table.sort(t, function(a, b) return a > b end) emit(table.concat(t, ' '))",
     "9 5 1 4 2\n2\t9\n1 4 5\n5 4 1\n"},
    {"table.sort of many values",
     "local t = {} for i = 1, 200 do t[i] = (i * 7919) % 211 end table.sort(t) local ok = true for "
     "i = 2, 200 do ok = ok and t[i-1] <= t[i] end emit(ok, #t)",
     "true\t200\n"},
    {"table.sort with an inconsistent comparator",
     "local ok, e = pcall(table.sort, {3, 1, 2, 5, 4, 9, 8, 7, 6, 10, 11, 12}, function() return "
     "true end) emit(ok, e)",
     "false\tinvalid order function for sorting\n"},
    {"table.clone keeps the metatable",
     "local mt = {} local c = table.clone(setmetatable({1, 2}, mt)) emit(#c, getmetatable(c) == "
     "mt, table.isfrozen(c))",
     "2\ttrue\tfalse\n"},
    {"string.split",
     "local p = ('a,b,,c'):split(',') emit(#p, p[1], p[3], p[4]) emit(#('abc'):split(''), "
     "#string.split('x', ','))",
     "4\ta\t\tc\n3\t1\n"},
    {"string.pack/unpack/packsize",
     "local s = string.pack('<i4 d z', -2, 0.5, 'hi') emit(#s, string.unpack('<i4 d z', s)) "
     "emit(string.packsize('i4 i8 !8 d'), string.unpack('>I2', '\\1\\2'))",
     "15\t-2\t0.5\thi\t16\n24\t258\t3\n"},
    {"string methods through the metatable",
     "emit(('abc'):upper(), ('x'):rep(3), ('hello'):sub(2, 3), ('a1b2'):gsub('%d', '#'))",
     "ABC\txxx\tel\ta#b#\t2\n"},
    {"math additions",
     "emit(math.clamp(5, 1, 3), math.clamp(-1, 0, 2), math.sign(-3), math.sign(0), "
     "math.round(2.5), math.round(-2.5), math.log(8, 2), math.noise(1, 2, 3))",
     "3\t0\t-1\t0\t3\t-3\t3\t0\n"},
    {"math.noise varies between lattice points",
     "local a, b = math.noise(0.3, 0.7, 0.1), math.noise(1.3, 0.2, 0.9) emit(a ~= 0, a ~= b, a > "
     "-1 and a < 1)",
     "true\ttrue\ttrue\n"},
    {"bit32 additions",
     "emit(bit32.countlz(1), bit32.countlz(0), bit32.countrz(8), bit32.countrz(0), "
     "bit32.byteswap(0x01020304) == 0x04030201, bit32.band(0xff, 0x0f))",
     "31\t32\t3\t32\ttrue\t15\n"},
    {"utf8",
     "local s = utf8.char(72, 228, 8364, 128512) emit(#s, utf8.len(s), utf8.codepoint(s, 2), "
     "utf8.offset(s, 3)) for p, c in utf8.codes('a\\u{e4}') do emit(p, c) end "
     "emit(utf8.len('\\xff'))",
     "10\t4\t228\t4\n1\t97\n2\t228\nnil\t1\n"},
    {"buffer",
     "local b = buffer.create(8) buffer.writei32(b, 0, -5) buffer.writef32(b, 4, 1.5) "
     "emit(buffer.len(b), buffer.readi32(b, 0), buffer.readu8(b, 0), buffer.readf32(b, 4), "
     "typeof(b)) emit(pcall(buffer.readi32, b, 6))",
     "8\t-5\t251\t1.5\tbuffer\nfalse\tbuffer access out of bounds\n"},
    {"buffer strings",
     "local b = buffer.fromstring('hello') buffer.writestring(b, 1, 'EL') emit(buffer.tostring(b), "
     "buffer.readstring(b, 3, 2)) local c = buffer.create(3) buffer.copy(c, 0, b, 2, 3) "
     "buffer.fill(c, 2, 33) emit(buffer.tostring(c))",
     "hELlo\tlo\nLl!\n"},
    {"os is trimmed",
     "emit(type(os.clock()), type(os.time()), os.date('!%Y', 0), os.difftime(5, 2), os.execute, "
     "os.remove, os.getenv, os.exit)",
     "number\tnumber\t1970\t3\tnil\tnil\tnil\tnil\n"},
    {"debug is trimmed",
     "local n = 0 for k in pairs(debug) do n = n + 1 end emit(n, type(debug.info), "
     "type(debug.traceback), debug.getinfo, debug.sethook)",
     "2\tfunction\tfunction\tnil\tnil\n"},
    {"debug.info",
     "local function f(a, b, ...) return debug.info(1, 'sln') end emit(f()) emit(debug.info(f, "
     "'a'))",
     "test\t1\tf\n2\ttrue\n"},
    {"coroutine additions",
     "local co = coroutine.create(function() coroutine.yield(1) end) coroutine.resume(co) "
     "emit(coroutine.status(co), coroutine.close(co), coroutine.status(co), coroutine.resume(co))",
     "suspended\ttrue\tdead\tfalse\tcannot resume dead coroutine\n"},
    {"coroutine.wrap and running",
     "local f = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
     "emit(f(1), f(5), type(coroutine.running()))",
     "2\t10\tthread\n"},
    {"base without file and bytecode loading",
     "emit(dofile, loadfile, load, require, package, io, module, string.dump, newproxy)",
     "nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\n"},
    {"collectgarbage subset", "emit(type(collectgarbage('count')), pcall(collectgarbage, 'stop'))",
     "number\tfalse\tcollectgarbage must be called with 'count' or 'collect'\n"},
    {"loadstring runs source", "local f = loadstring('return 1 + ...') emit(f(2), _VERSION)",
     "3\tLuau\n"},
};

TEST(Scripts, LibrariesOfferLuausFunctions) {
    run_cases(kLibraries, std::size(kLibraries));
}

const Case kVectors[] = {
    {"other operands' metamethods",
     "local v = vector.create(1, 2, 3) "
     "local t = setmetatable({}, {__mul = function(a, b) return typeof(a) .. '*' .. typeof(b) "
     "end}) "
     "emit(v * t, t * v, pcall(function() return v * {} end))",
     "vector*table\ttable*vector\tfalse\ttest:1: attempt to perform arithmetic (mul) on vector and "
     "table\n"},
    {"components and text", "local v = vector.create(1, 2, 3) emit(v.x, v.Y, v.z, tostring(v), v)",
     "1\t2\t3\t1, 2, 3\t1, 2, 3\n"},
    {"float components", "emit(vector.create(0.1, 0, 0).x)", "0.10000000149011612\n"},
    {"arithmetic",
     "local a, b = vector.create(1, 2, 3), vector.create(4, 5, 6) emit(a + b, b - a, a * b, a * 2, "
     "2 * a, b / 2, 12 / b, -a)",
     "5, 7, 9\t3, 3, 3\t4, 10, 18\t2, 4, 6\t2, 4, 6\t2, 2.5, 3\t3, 2.4000000953674316, 2\t-1, -2, "
     "-3\n"},
    {"equality",
     "local a = vector.create(1, 2, 3) emit(a == vector.create(1, 2, 3), a == vector.create(1, 2, "
     "4), a == 1, vector.create(0, 0, 0) == vector.create(-0, 0, 0))",
     "true\tfalse\tfalse\ttrue\n"},
    {"errors",
     "local v = vector.one emit(pcall(function() return v + 1 end)) emit(pcall(function() return "
     "v.w end)) emit(pcall(function() v.x = 1 end)) emit(getmetatable(v))",
     "false\ttest:1: attempt to perform arithmetic (add) on vector and number\n"
     "false\ttest:1: attempt to index vector with 'w'\nfalse\ttest:1: attempt to index vector with "
     "'x'\nnil\n"},
    {"library",
     "local a, b = vector.create(3, 4, 0), vector.create(0, 0, 2) emit(vector.magnitude(a), "
     "vector.normalize(a), vector.dot(a, b), vector.cross(vector.create(1, 0, 0), vector.create(0, "
     "1, 0)))",
     "5\t0.6000000238418579, 0.800000011920929, 0\t0\t0, 0, 1\n"},
    {"library mapping",
     "local v = vector.create(-1.5, 2.5, 0) emit(vector.floor(v), vector.ceil(v), vector.abs(v), "
     "vector.sign(v), vector.max(v, vector.one), vector.min(v, vector.zero), vector.clamp(v, "
     "vector.zero, vector.one))",
     "-2, 2, 0\t-1, 3, 0\t1.5, 2.5, 0\t-1, 1, 0\t1, 2.5, 1\t-1.5, 0, 0\t0, 1, 0\n"},
    {"angle",
     "emit(math.floor(vector.angle(vector.create(1, 0, 0), vector.create(0, 1, 0)) * 1000), "
     "vector.angle(vector.create(1, 0, 0), vector.create(0, 1, 0), vector.create(0, 0, -1)) < 0)",
     "1570\ttrue\n"},
};

TEST(Scripts, VectorsBehaveAsNativeVectors) {
    run_cases(kVectors, std::size(kVectors));
}

const Case kReadonly[] = {
    {"frozen table reads",
     "local t = table.freeze({1, 2, x = 3}) local n = 0 for k, v in pairs(t) do n = n + v end "
     "local m = 0 for i, v in ipairs(t) do m = m + v end emit(t[1], t.x, #t, n, m, next(t) ~= nil, "
     "rawget(t, 'x'), table.isfrozen(t), table.concat(t, ','), table.unpack(t))",
     "1\t3\t2\t6\t3\ttrue\t3\ttrue\t1,2\t1\t2\n"},
    {"assignment",
     "local t = table.freeze({1, x = 3}) emit(pcall(function() t.x = 4 end)) emit(pcall(function() "
     "t.y = 4 end)) emit(pcall(function() t[1] = 0 end)) emit(t.x, t.y, t[1])",
     "false\ttest:1: attempt to modify a readonly table\nfalse\ttest:1: attempt to modify a "
     "readonly table\n"
     "false\ttest:1: attempt to modify a readonly table\n3\tnil\t1\n"},
    {"raw and library writes",
     "local t = table.freeze({3, 1, 2}) for _, f in ipairs({function() rawset(t, 1, 0) end, "
     "function() table.insert(t, 1) end, function() table.remove(t) end, function() table.sort(t) "
     "end, function() table.clear(t) end, function() setmetatable(t, {}) end, function() "
     "table.move({9}, 1, 1, 1, t) end}) do emit(pcall(f)) end emit(table.concat(t, ','))",
     "false\tattempt to modify a readonly table\nfalse\tattempt to modify a readonly "
     "table\nfalse\tattempt to modify a readonly table\n"
     "false\tattempt to modify a readonly table\nfalse\tattempt to modify a readonly "
     "table\nfalse\tattempt to modify a readonly table\n"
     "false\tattempt to modify a readonly table\n3,1,2\n"},
    {"freeze checks",
     "local t = table.freeze({}) emit(pcall(table.freeze, t)) emit(pcall(table.freeze, "
     "setmetatable({}, {__metatable = 'no'})))",
     "false\tinvalid argument #1 to 'freeze' (table is already frozen)\n"
     "false\tinvalid argument #1 to 'freeze' (table has a protected metatable)\n"},
    {"frozen metatable keeps working",
     "local mt = {__index = function(t, k) return k .. '!' end, __add = function() return 42 end} "
     "local o = setmetatable({}, mt) table.freeze(mt) emit(o.hi, o + o, getmetatable(o) == mt) "
     "local p = setmetatable({}, table.freeze({__index = {a = 1}})) emit(p.a)",
     "hi!\t42\ttrue\n1\n"},
    {"frozen table with a metatable",
     "local t = table.freeze(setmetatable({x = 1}, {__index = function(self, k) return "
     "rawget(self, 'x') * 10 end, __tostring = function() return 'T' end})) emit(t.x, t.y, "
     "tostring(t), pcall(function() t.y = 1 end))",
     "1\t10\tT\tfalse\ttest:1: attempt to modify a readonly table\n"},
    {"sandboxed libraries",
     "for _, f in ipairs({function() string.upper = nil end, function() math.pi = 3 end, "
     "function() _G.x = 1 end, function() rawset(table, 'x', 1) end, function() "
     "getmetatable('').__index = {} end, function() getmetatable('').__index.len = nil end}) do "
     "emit(pcall(f)) end emit(('a'):upper(), math.pi > 3)",
     "false\ttest:1: attempt to modify a readonly table\nfalse\ttest:1: attempt to modify a "
     "readonly table\nfalse\ttest:1: attempt to modify a readonly table\n"
     "false\tattempt to modify a readonly table\nfalse\ttest:1: attempt to modify a readonly "
     "table\nfalse\ttest:1: attempt to modify a readonly table\nA\ttrue\n"},
    {"script globals are private and shadow",
     "x = 5 print = 1 emit(x, print, _G.x, type(_G.print))", "5\t1\tnil\tfunction\n"},
    {"__gc on tables never runs",
     "local t = setmetatable({}, {__gc = function() emit('gc') end}) t = nil collectgarbage() "
     "collectgarbage() emit('done')",
     "done\n"},
};

TEST(Scripts, ReadOnlyTablesAreReallyReadOnly) {
    run_cases(kReadonly, std::size(kReadonly));
}

TEST(Scripts, GlobalsOfOneScriptAreInvisibleToAnother) {
    Host host;
    EXPECT_EQ(host.run("shared = 1 emit(shared)"), "1\n");
    EXPECT_EQ(host.run("emit(shared)"), "nil\n");
}

const Case kYieldable[] = {
    {"main body and pcall", "emit(coroutine.isyieldable(), pcall(coroutine.isyieldable))",
     "true\ttrue\ttrue\n"},
    {"generic for iterator",
     "for _ in function(_, i) if i == nil then emit(coroutine.isyieldable()) return 1 end end do "
     "end",
     "true\n"},
    {"metamethods",
     "local t = setmetatable({}, {__index = function() return coroutine.isyieldable() end, __add = "
     "function() return coroutine.isyieldable() end}) emit(t.x, t + 1)",
     "false\tfalse\n"},
    {"inside a call made by a metamethod",
     "local function probe() return coroutine.isyieldable() end local t = setmetatable({}, "
     "{__index = function() local r = probe() return r end}) emit(t.x)",
     "false\n"},
    {"sort comparator and gsub callback",
     "local r table.sort({2, 1}, function(a, b) r = coroutine.isyieldable() return a < b end) "
     "emit(r, (('a'):gsub('a', function() return tostring(coroutine.isyieldable()) end)))",
     "false\tfalse\n"},
    {"yield across a metamethod fails",
     "local co = coroutine.create(function() local t = setmetatable({}, {__index = function() "
     "coroutine.yield() end}) return t.x end) emit(coroutine.resume(co))",
     "false\ttest:1: attempt to yield across metamethod/C-call boundary\n"},
};

TEST(Scripts, YieldabilityFollowsLuau) {
    run_cases(kYieldable, std::size(kYieldable));
}

// Errors the state code raises itself, below the auxiliary library: the same position
// prefix and texts as the library's errors.
const Case kStateErrors[] = {
    {"indexing a buffer", "local b = buffer.create(1) emit(pcall(function() return b.x end))",
     "false\ttest:1: attempt to index buffer with 'x'\n"},
    {"__tostring that gives no string",
     "emit(pcall(function() return tostring(setmetatable({}, {__tostring = function() end})) end))",
     "false\ttest:1: '__tostring' must return a string\n"},
};

TEST(Scripts, StateErrorsNameTheirPosition) {
    run_cases(kStateErrors, std::size(kStateErrors));
}

TEST(Scripts, PrintWritesTabSeparatedLine) {
    Host host;
    testing::internal::CaptureStdout();
    host.run("print(1, 0.1 + 0.2, nil, true, 'x') print()");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1\t0.30000000000000004\tnil\ttrue\tx\n\n");
}

} // namespace

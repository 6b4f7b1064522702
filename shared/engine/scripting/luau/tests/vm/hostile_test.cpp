// Hostile scripts under a host's limits: an interrupt budget that keeps raising once spent, a
// memory limit that every library buffer counts against, and positions at the ends of the
// integer range.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "harness.h"

namespace {

using tessaline::luau::test::Host;

// The largest single operator new request: buffers a library builds outside the state show
// up here instead of in the state's allocator.
std::atomic<std::size_t> largest_new{0};

} // namespace

void* operator new(std::size_t n) {
    std::size_t seen = largest_new.load();
    while (n > seen && !largest_new.compare_exchange_weak(seen, n)) {}
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Out of line, so that the compiler sees no new/free pair across the replacement.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr long kBudget = 100;                               // interrupt calls once armed
constexpr std::size_t kMemoryLimit = std::size_t(96) << 20; // bytes the state may hold
constexpr std::size_t kLargestOutside = 1 << 20;            // bytes a library may take elsewhere

// A host whose interrupt starts counting when the script calls arm(); once the budget is
// spent every later interrupt raises again, so the error can't be caught forever.
struct LimitedHost : Host {
    long left = kBudget;
    bool armed = false;

    static LimitedHost* of(lua_State* L) {
        return static_cast<LimitedHost*>(static_cast<Host*>(lua_callbacks(L)->userdata));
    }
    static void interrupt(lua_State* L, int gc) {
        LimitedHost* h = of(L);
        if (gc >= 0 || !h->armed) return;
        if (h->left > 0) {
            --h->left;
            return;
        }
        luaL_errorL(L, "budget spent");
    }
    static int arm(lua_State* L) {
        of(L)->armed = true;
        return 0;
    }

    LimitedHost() : Host(false) {
        limit = kMemoryLimit;
        lua_callbacks(L)->interrupt = interrupt;
        lua_pushcfunction(L, arm, "arm");
        lua_setglobal(L, "arm");
        luaL_sandbox(L);
    }

    std::string run_limited(const char* src) {
        left = kBudget;
        armed = false;
        std::string r = run(src);
        armed = false;
        lua_gc(L, LUA_GCCOLLECT, 0);
        return r;
    }
};

struct Case {
    const char* name;
    const char* script;
    const char* expected;
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Endless {
    const char* name;
    const char* script;
};

// Each script must end through the interrupt, however it tries to outlast it.
const Endless kOutlast[] = {
    {"a costly call in a loop", "arm() while true do local s = string.rep('x', 100000) end"},
    {"deep recursion", "arm() local function f() return f() + 1 end f()"},
    {"pcall of an endless loop in a sort comparator",
     "arm() table.sort({3, 2, 1}, function(a, b) while true do pcall(function() while true do "
     "end end) end end)"},
    {"pcall of an endless loop in a gsub callback",
     "arm() string.gsub('abc', '.', function() while true do pcall(function() while true do end "
     "end) end end)"},
    {"pcall of an endless loop in __index",
     "local t = setmetatable({}, {__index = function() while true do pcall(function() while "
     "true do end end) end end}) arm() local x = t.y"},
    {"pcall of an endless loop in __tostring",
     "local t = setmetatable({}, {__tostring = function() while true do pcall(function() while "
     "true do end end) end end}) arm() tostring(t)"},
    {"xpcall whose handler loops",
     "arm() while true do xpcall(function() error('x') end, function() while true do end end) "
     "end"},
    {"coroutine.wrap around a caught endless loop",
     "arm() while true do pcall(coroutine.wrap(function() while true do end end)) end"},
    {"a lazy pattern that backtracks", "local s = string.rep('a', 3000) arm() s:find('.-.-.-b')"},
    {"table.move over the whole integer range",
     "local t = {} arm() table.move({}, 1, 2^31 - 1, 1, t)"},
    {"sorting two million items",
     "local t = table.create(2000000, 0) for i = 1, #t do t[i] = (i * 7919) % 1000003 end "
     "arm() table.sort(t)"},
    {"table.concat of many pieces",
     "local t = table.create(3000000, 'ab') arm() local s = table.concat(t, ',')"},
    {"a plain find of a long needle that almost matches everywhere",
     "local s = string.rep('a', 2^20) local p = string.rep('a', 2^19) .. 'b' arm() s:find(p, 1, "
     "true)"},
    {"split with a long separator that almost matches everywhere",
     "local s = string.rep('a', 2^20) local p = string.rep('a', 2^19) .. 'b' arm() s:split(p)"},
    {"gsub over a long subject", "local s = string.rep('ab', 4000000) arm() s:gsub('b', 'c')"},
};

TEST(VmHostile, EndlessScriptsEndThroughTheInterrupt) {
    LimitedHost host;
    for (const Endless& c : kOutlast) {
        std::string out = host.run_limited(c.script);
        EXPECT_TRUE(ends_with(out, "budget spent")) << c.name << ": " << out;
    }
}

// Library buffers grow inside the state's allocator: past the limit they fail with the
// state's own error, and nothing large is allocated outside it.
const Case kMemory[] = {
    {"table.concat of shared long strings",
     "local s = string.rep('x', 2^24) local t = table.create(64, s) local r = table.concat(t)",
     "error: not enough memory"},
    {"table.concat with a long separator",
     "local s = string.rep('x', 2^24) local r = table.concat(table.create(64, 'a'), s)",
     "error: not enough memory"},
    {"string.format of shared long strings",
     "local s = string.rep('x', 2^24) local r = string.format(string.rep('%s', 60), "
     "table.unpack(table.create(60, s)))",
     "error: not enough memory"},
    {"string.pack of a huge fixed field", "local r = string.pack('c1073741823', '')",
     "error: not enough memory"},
    {"string.rep up to the largest string", "local r = string.rep(string.rep('x', 2^24), 64)",
     "error: not enough memory"},
    {"gsub that multiplies its subject",
     "local s = string.rep('x', 2^24) local r = s:gsub('x', '%0%0%0%0')",
     "error: not enough memory"},
    {"string.rep past the largest string", "local r = string.rep('x', 2^30 + 1)",
     "error: test:1: resulting string too large"},
    {"string.rep with a separator past the largest string", "local r = string.rep('ab', 2^29, ',')",
     "error: test:1: resulting string too large"},
};

TEST(VmHostile, LibraryBuffersCountAgainstTheMemoryLimit) {
    LimitedHost host;
    for (const Case& c : kMemory) {
        largest_new = 0;
        EXPECT_EQ(host.run_limited(c.script), c.expected) << c.name;
        EXPECT_LT(largest_new.load(), kLargestOutside) << c.name;
        EXPECT_LE(host.used, kMemoryLimit) << c.name;
    }
    // The state still works at full size afterwards.
    EXPECT_EQ(host.run_limited("emit(#string.rep('y', 2^24))"), "16777216\n");
}

// Positions at the ends of the 32-bit range are refused or end the loop as Luau does, without
// overflowing on the way.
const Case kRange[] = {
    {"table.insert before the first position", "table.insert({}, -2^31, 1)",
     "error: test:1: invalid argument #2 to 'insert' (position out of bounds)"},
    {"table.insert past the end", "table.insert({}, 2^31, 1)",
     "error: test:1: invalid argument #2 to 'insert' (position out of bounds)"},
    {"table.move over more than the range", "table.move({}, -2^31, 2^31 - 1, 1)",
     "error: test:1: invalid argument #3 to 'move' (too many elements to move)"},
    {"table.move whose destination wraps", "table.move({1, 2}, 1, 2, 2^31 - 1)",
     "error: test:1: invalid argument #4 to 'move' (destination wrap around)"},
    {"table.create of a huge size", "table.create(2^31)",
     "error: test:1: invalid argument #1 to 'create' (size out of range)"},
    {"table.find from the last position",
     "local t = {[2^31 - 1] = 1} emit(table.find(t, 2, 2^31 - 1), table.find(t, 1, 2^31 - 1))",
     "nil\t2147483647\n"},
    {"unpack at the top of the range", "emit(select('#', unpack({}, 2^31 - 5, 2^31)))", "0\n"},
    {"unpack of the whole range", "unpack({}, -2^31, 2^31 - 1)",
     "error: test:1: too many results to unpack"},
    {"the ipairs iterator at the ends",
     "local f, t = ipairs({[-5] = 'a'}) emit(f(t, 2^31 - 1)) emit(f(t, 2^31)) emit(f(t, -2^31 - "
     "10)) emit(f(t, -6))",
     "\n\n\n-5\ta\n"},
    {"utf8.len from the most negative position", "utf8.len('abc', -2^31)",
     "error: test:1: invalid argument #2 to 'len' (initial position out of string)"},
    {"utf8.codepoint from the most negative position", "utf8.codepoint('abc', -2^31)",
     "error: test:1: invalid argument #2 to 'codepoint' (out of range)"},
    {"utf8.offset at the ends",
     "emit(utf8.offset('abc', -2^31), utf8.offset('abc', 2^31 - 1), utf8.offset('abc', 1, "
     "-3))",
     "nil\tnil\t1\n"},
    {"utf8.offset from the most negative position", "utf8.offset('abc', 1, -2^31)",
     "error: test:1: invalid argument #3 to 'offset' (position out of range)"},
    {"the utf8.codes iterator at the ends",
     "local f, s = utf8.codes('abc') emit(f(s, -2^31)) emit(f(s, 2^31 - 1))", "1\t97\n\n"},
    {"string.sub and string.byte at the ends",
     "emit(('abc'):sub(-2^31, 2^31 - 1), ('abc'):sub(2^31 - 1), ('abc'):byte(-2^31, 1))",
     "abc\t\t97\n"},
    {"string.rep with a count past the range", "emit(#string.rep('x', 2^31), #('x'):rep(-2^31))",
     "0\t0\n"},
};

TEST(VmHostile, PositionsAtTheEndsOfTheRangeAreChecked) {
    LimitedHost host;
    for (const Case& c : kRange) EXPECT_EQ(host.run_limited(c.script), c.expected) << c.name;
}

} // namespace

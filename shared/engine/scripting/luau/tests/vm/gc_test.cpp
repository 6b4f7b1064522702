// The incremental collector: object graphs built and changed while a cycle is under way keep
// everything reachable (ASan sees any use after free) and free everything else (the allocator's
// count comes back), weak entries go, destructors run once, lua_close frees all at any phase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gc.h"
#include "harness.h"
#include "lua.h"
#include "luacode.h"
#include "lualib.h"

namespace {

using namespace tessaline::luau::vm;

constexpr int kMaxUd = 4096; // userdata ids a test may use
int g_dtor_calls[kMaxUd];

void count_dtor(void* p) {
    ++g_dtor_calls[*static_cast<int*>(p)];
}
void count_tagged_dtor(lua_State*, void* p) {
    ++g_dtor_calls[*static_cast<int*>(p)];
}

// make_ud(id): a userdata whose destructor counts its id.
int make_ud(lua_State* L) {
    int id = int(luaL_checkinteger(L, 1));
    *static_cast<int*>(lua_newuserdatadtor(L, sizeof(int), count_dtor)) = id;
    return 1;
}

// A state over a counting allocator, with the collector's pace set by the test.
struct Heap : tessaline::luau::test::CountingAlloc {
    lua_State* L = nullptr;

    // Tiny steps and no pause between cycles: the program runs inside a cycle almost always.
    explicit Heap(int stepkib = 1, int stepmul = 5, int goal = 1) {
        std::memset(g_dtor_calls, 0, sizeof g_dtor_calls);
        L = lua_newstate(alloc, static_cast<CountingAlloc*>(this));
        luaL_openlibs(L);
        lua_pushcfunction(L, make_ud, "make_ud");
        lua_setglobal(L, "make_ud");
        lua_gc(L, LUA_GCSETSTEPSIZE, stepkib);
        lua_gc(L, LUA_GCSETSTEPMUL, stepmul);
        lua_gc(L, LUA_GCSETGOAL, goal);
    }
    ~Heap() {
        if (L) lua_close(L);
    }
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    void close() {
        lua_close(L);
        L = nullptr;
    }
    GlobalState* g() const { return L->G; }

    // Runs the chunk; gives its first result as text, or "error: " and the message. The stack is
    // left as it was.
    std::string run(const char* src) {
        int base = lua_gettop(L);
        std::size_t size = 0;
        char* bc = luau_compile(src, std::strlen(src), nullptr, &size);
        int status = luau_load(L, "=gc", bc, size, 0);
        std::free(bc);
        if (status == 0) status = lua_pcall(L, 0, 1, 0);
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        std::string out = s ? std::string(s, len) : "(no text)";
        lua_settop(L, base);
        return status ? "error: " + out : out;
    }

    // Steps until the collector reaches `phase` (at most `limit` steps); false if it never did.
    bool step_to(int phase, int limit = 1000000) {
        for (int i = 0; i < limit; ++i) {
            if (g()->gcphase == phase) return true;
            lua_gc(L, LUA_GCSTEP, 1);
        }
        return g()->gcphase == phase;
    }
    void finish_cycle() {
        while (!lua_gc(L, LUA_GCSTEP, 1)) {}
    }
};

struct ScriptCase {
    const char* name;
    const char* script;
    const char* expected;
};

const ScriptCase kGraphs[] = {
    {"list nodes relinked to fresh copies",
     "local head = nil for i = 1, 3000 do head = {v = i, next = head} end "
     "local n = head while n do local nx = n.next if nx then n.next = {v = nx.v, next = nx.next} "
     "end n = n.next end "
     "local s, c = 0, 0 n = head while n do s += n.v c += 1 n = n.next end return s .. ' ' .. c",
     "4501500 3000"},
    {"array slots overwritten with fresh tables",
     "local t = {} for i = 1, 2000 do t[i] = false end "
     "for r = 1, 5 do for i = 1, 2000 do t[i] = {i * r, tostring(i)} end end "
     "local s = 0 for i = 1, 2000 do s += t[i][1] + #t[i][2] end return s",
     "10011893"},
    {"closed upvalues set to fresh objects",
     "local fs = {} for i = 1, 500 do local box = nil "
     "fs[i] = {function(v) box = v end, function() return box end} end "
     "for r = 1, 4 do for i = 1, 500 do fs[i][1]({i, r, string.rep('u', i % 7)}) end end "
     "local s = 0 for i = 1, 500 do local b = fs[i][2]() s += b[1] + b[2] + #b[3] end return s",
     "128747"},
    {"metatables swapped for fresh ones",
     "local objs = {} for i = 1, 300 do objs[i] = {} end "
     "for r = 1, 5 do for i = 1, 300 do setmetatable(objs[i], {__index = {k = i * r}}) end end "
     "local s = 0 for i = 1, 300 do s += objs[i].k end return s",
     "225750"},
    {"suspended coroutines keep their stacks",
     "local cos = {} for i = 1, 200 do cos[i] = coroutine.wrap(function() local keep = {i} "
     "while true do local fresh = {keep[1], {}} coroutine.yield(fresh[1]) keep = fresh end end) "
     "end local s = 0 for r = 1, 10 do for i = 1, 200 do s += cos[i]() end end return s",
     "201000"},
    {"a closure outlives the coroutine whose local it reads",
     "local getters = {} for i = 1, 300 do local co = coroutine.create(function() local x = {i} "
     "coroutine.yield(function() return x[1] end) x = {0} coroutine.yield() end) "
     "local _, f = coroutine.resume(co) getters[i] = f end "
     "for k = 1, 20 do local junk = {} for j = 1, 200 do junk[j] = {j} end end collectgarbage() "
     "local s = 0 for i = 1, 300 do s += getters[i]() end return s",
     "45150"},
    {"strings interned again while the old ones are swept",
     "local t = {} for r = 1, 20 do for i = 1, 300 do t[i] = 's' .. (i * r % 97) .. 'x' end end "
     "local c = 0 for i = 1, 300 do c += #t[i] end return c",
     "1169"},
    {"table library moves fresh tables around",
     "local t = {} for i = 1, 400 do table.insert(t, 1, {v = i}) end "
     "for i = 1, 100 do table.remove(t, 1) end table.sort(t, function(a, b) return a.v < b.v end) "
     "local s = 0 for i, x in ipairs(t) do s += x.v * i end return #t .. ' ' .. s",
     "300 9045050"},
    {"open upvalues written by their frame, then closed",
     "local getters = {} for i = 1, 2000 do local x = {i} local f = function() return x[1] end "
     "for j = 1, 60 do local junk = {j} end x = {i * 2} getters[i] = f end "
     "local s = 0 for i = 1, 2000 do s += getters[i]() end return s",
     "4002000"},
    {"globals assigned fresh tables",
     "for r = 1, 3000 do Ga = {r} Gb = {Ga, r} end return Ga[1] + Gb[2] + Gb[1][1]", "9000"},
    {"constructors filled with fresh values",
     "local t = false for r = 1, 500 do t = {{r}, {r + 1}, 'k' .. r, t} end "
     "local s, d = 0, 0 while t do s += t[1][1] + t[2][1] + #t[3] d += 1 t = t[4] end "
     "return s .. ' ' .. d",
     "252892 500"},
};

TEST(VmGc, GraphsChangedMidCycleKeepWhatIsReachableAndFreeTheRest) {
    for (const ScriptCase& c : kGraphs) {
        Heap h;
        EXPECT_EQ(h.run(c.script), c.expected) << c.name;
        lua_gc(h.L, LUA_GCCOLLECT, 0);
        std::size_t after_first = h.used;
        // The same work again leaves the same heap: nothing of the first run stayed behind.
        EXPECT_EQ(h.run(c.script), c.expected) << c.name;
        lua_gc(h.L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(h.used, after_first) << c.name;
        h.close();
        EXPECT_EQ(h.used, 0u) << c.name;
    }
}

// A fresh object stored into an already black one, then dropped from the stack, must live
// through the end of the cycle: each case makes the parent black first, then stores.
struct BarrierCase {
    const char* name;
    // Pushes the parent; gives the object whose colour decides (the parent or its upvalue).
    GCObject* (*make_parent)(lua_State* L);
    // Stores the value on top into the parent at index 1 and pops it.
    void (*store)(lua_State* L);
    // Pushes the stored value back (the userdata) from the parent at index 1.
    void (*fetch)(lua_State* L);
};

int upvalue_keeper(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    return 1;
}
int upvalue_setter(lua_State* L) {
    lua_replace(L, lua_upvalueindex(1));
    return 0;
}

void call_script(lua_State* L, const char* src, int nargs, int nresults) {
    std::size_t size = 0;
    char* bc = luau_compile(src, std::strlen(src), nullptr, &size);
    ASSERT_EQ(luau_load(L, "=store", bc, size, 0), 0);
    std::free(bc);
    lua_insert(L, -(nargs + 1));
    ASSERT_EQ(lua_pcall(L, nargs, nresults, 0), 0) << lua_tostring(L, -1);
}

GCObject* top_object(lua_State* L) {
    return L->top[-1].gc;
}

GCObject* new_sized_table(lua_State* L) {
    lua_createtable(L, 4, 4);
    lua_pushboolean(L, 1);
    lua_rawseti(L, -2, 1);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "k");
    return top_object(L);
}

GCObject* new_luau_closure(lua_State* L) {
    call_script(L, "local box = false return function(v) if v then box = v end return box end", 0,
                1);
    return static_cast<Closure*>(top_object(L))->lupvals()[0];
}

// The value on top into a field of a new metatable of the object at 1, and back.
void store_in_metatable(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_insert(L, -2);
    lua_setfield(L, -2, "held");
    lua_setmetatable(L, 1);
}

void read_from_metatable(lua_State* L) {
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "held");
    lua_remove(L, -2);
}

const BarrierCase kBarriers[] = {
    {"lua_rawseti into a table", new_sized_table, [](lua_State* L) { lua_rawseti(L, 1, 1); },
     [](lua_State* L) { lua_rawgeti(L, 1, 1); }},
    {"lua_rawset of a new key", new_sized_table,
     [](lua_State* L) {
         lua_pushstring(L, "fresh");
         lua_insert(L, -2);
         lua_rawset(L, 1);
     },
     [](lua_State* L) {
         lua_pushstring(L, "fresh");
         lua_rawget(L, 1);
     }},
    {"lua_setfield", new_sized_table, [](lua_State* L) { lua_setfield(L, 1, "other"); },
     [](lua_State* L) { lua_getfield(L, 1, "other"); }},
    {"an array store in a script", new_sized_table,
     [](lua_State* L) {
         lua_pushvalue(L, 1);
         lua_insert(L, -2);
         call_script(L, "local t, v = ... t[1] = v", 2, 0);
     },
     [](lua_State* L) { lua_rawgeti(L, 1, 1); }},
    {"a store to an existing field in a script", new_sized_table,
     [](lua_State* L) {
         lua_pushvalue(L, 1);
         lua_insert(L, -2);
         call_script(L, "local t, v = ... t.k = v", 2, 0);
     },
     [](lua_State* L) { lua_getfield(L, 1, "k"); }},
    {"a table's metatable", new_sized_table, store_in_metatable, read_from_metatable},
    {"a userdata's metatable",
     [](lua_State* L) {
         lua_newuserdata(L, 8);
         return top_object(L);
     },
     store_in_metatable, read_from_metatable},
    {"a C closure's upvalue",
     [](lua_State* L) {
         lua_pushboolean(L, 0);
         lua_pushcclosure(L, upvalue_keeper, "keeper", 1);
         return top_object(L);
     },
     [](lua_State* L) { lua_setupvalue(L, 1, 1); }, [](lua_State* L) { lua_getupvalue(L, 1, 1); }},
    {"a C closure replacing its own upvalue",
     [](lua_State* L) {
         lua_pushboolean(L, 0);
         lua_pushcclosure(L, upvalue_setter, "setter", 1);
         return top_object(L);
     },
     [](lua_State* L) {
         lua_pushvalue(L, 1);
         lua_insert(L, -2);
         lua_call(L, 1, 0);
     },
     [](lua_State* L) { lua_getupvalue(L, 1, 1); }},
    {"a closed upvalue set through the API", new_luau_closure,
     [](lua_State* L) { lua_setupvalue(L, 1, 1); }, [](lua_State* L) { lua_getupvalue(L, 1, 1); }},
    {"a closed upvalue set by a script", new_luau_closure,
     [](lua_State* L) {
         lua_pushvalue(L, 1);
         lua_insert(L, -2);
         lua_call(L, 1, 0);
     },
     [](lua_State* L) { lua_getupvalue(L, 1, 1); }},
};

TEST(VmGc, StoresIntoBlackObjectsKeepTheStoredValue) {
    for (const BarrierCase& c : kBarriers) {
        Heap h(1, 100, 200);
        lua_State* L = h.L;
        lua_gc(L, LUA_GCSTOP, 0); // only the test's steps run
        GCObject* parent = c.make_parent(L);
        ASSERT_EQ(lua_gettop(L), 1) << c.name;
        ASSERT_TRUE(h.step_to(GCS_PROPAGATE)) << c.name;
        for (int i = 0; i < 100000 && !is_black(parent) && is_marking(h.g()); ++i)
            lua_gc(L, LUA_GCSTEP, 1);
        ASSERT_TRUE(is_black(parent)) << c.name;
        ASSERT_TRUE(is_marking(h.g())) << c.name;
        *static_cast<int*>(lua_newuserdatadtor(L, sizeof(int), count_dtor)) = 7;
        c.store(L);
        ASSERT_EQ(lua_gettop(L), 1) << c.name; // the parent alone holds the userdata now
        h.finish_cycle();
        EXPECT_EQ(g_dtor_calls[7], 0) << c.name << ": freed while reachable";
        c.fetch(L);
        ASSERT_EQ(lua_type(L, -1), LUA_TUSERDATA) << c.name;
        EXPECT_EQ(*static_cast<int*>(lua_touserdata(L, -1)), 7) << c.name;
        lua_settop(L, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(g_dtor_calls[7], 1) << c.name;
    }
}

struct WeakCase {
    const char* mode;
    int left; // entries left of 100, half of whose objects are kept elsewhere
};

const WeakCase kWeak[] = {{"k", 50}, {"v", 50}, {"kv", 50}, {"", 100}};

TEST(VmGc, WeakEntriesGoWithTheirObjectsAndStringsStay) {
    for (const WeakCase& c : kWeak) {
        Heap h;
        std::string src = std::string("local mode = '") + c.mode +
                          "' local w = setmetatable({}, {__mode = mode}) local kept = {} "
                          "for i = 1, 100 do local o = {i} if i % 2 == 0 then kept[#kept + 1] = o "
                          "end if mode == 'v' then w[i] = o elseif mode == 'k' then w[o] = true "
                          "else w[o] = o end end "
                          "local s = setmetatable({}, {__mode = mode}) "
                          "for i = 1, 100 do s[string.rep('k', i)] = string.rep('v', i) .. '!' "
                          "s[i] = string.rep('a', i) end "
                          "for r = 1, 30 do local junk = {} for j = 1, 100 do junk[j] = {} end end "
                          "collectgarbage() collectgarbage() "
                          "local n, bad = 0, 0 for k, v in pairs(w) do n += 1 "
                          "local o = type(k) == 'table' and k or v "
                          "if o[1] % 2 ~= 0 and mode ~= '' then bad += 1 end end "
                          "local chars = 0 for k, v in pairs(s) do "
                          "chars += (type(k) == 'string' and #k or 0) + #v end "
                          "return n .. ' ' .. bad .. ' ' .. chars .. ' ' .. #kept";
        EXPECT_EQ(h.run(src.c_str()), std::to_string(c.left) + " 0 15250 50") << c.mode;
    }
}

// Strings that died in this cycle but are not swept yet come back when made again.
TEST(VmGc, StringsMadeAgainBeforeTheirSweepSurvive) {
    constexpr int kCount = 3000;
    Heap h(1, 100, 200);
    lua_State* L = h.L;
    lua_gc(L, LUA_GCSTOP, 0);
    auto text = [](int i) { return "again " + std::to_string(i * 7919); };
    lua_createtable(L, kCount, 0);
    for (int i = 1; i <= kCount; ++i) {
        lua_pushstring(L, text(i).c_str());
        lua_rawseti(L, 1, i);
    }
    lua_settop(L, 0);
    ASSERT_TRUE(h.step_to(GCS_SWEEPSTRING));
    lua_createtable(L, kCount, 0);
    for (int i = 1; i <= kCount; ++i) {
        lua_pushstring(L, text(i).c_str());
        lua_rawseti(L, 1, i);
    }
    h.finish_cycle();
    lua_gc(L, LUA_GCCOLLECT, 0);
    int wrong = 0;
    for (int i = 1; i <= kCount; ++i) {
        lua_rawgeti(L, 1, i);
        wrong += text(i) != lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    EXPECT_EQ(wrong, 0);
}

using MakeUd = void (*)(lua_State* L, int id);

struct DtorCase {
    const char* name;
    MakeUd make;
};

const DtorCase kDtors[] = {
    {"lua_newuserdatadtor",
     [](lua_State* L, int id) {
         *static_cast<int*>(lua_newuserdatadtor(L, sizeof(int), count_dtor)) = id;
     }},
    {"a tag's destructor",
     [](lua_State* L, int id) {
         *static_cast<int*>(lua_newuserdatatagged(L, sizeof(int), 3)) = id;
     }},
};

TEST(VmGc, DestructorsRunOnceForTheDeadAndAtClose) {
    constexpr int kCount = 1000;
    for (const DtorCase& c : kDtors) {
        Heap h;
        lua_State* L = h.L;
        lua_setuserdatadtor(L, 3, count_tagged_dtor);
        lua_createtable(L, kCount, 0);
        for (int i = 0; i < kCount; ++i) {
            c.make(L, i);
            lua_rawseti(L, 1, i + 1);
            if (i % 3 == 0) h.run("local t = {} for i = 1, 50 do t[i] = {} end"); // steps
        }
        for (int i = 0; i < kCount; i += 2) {
            lua_pushnil(L);
            lua_rawseti(L, 1, i + 1);
        }
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
        int wrong = 0;
        for (int i = 0; i < kCount; ++i) wrong += g_dtor_calls[i] != (i % 2 == 0 ? 1 : 0);
        EXPECT_EQ(wrong, 0) << c.name;
        h.close();
        wrong = 0;
        for (int i = 0; i < kCount; ++i) wrong += g_dtor_calls[i] != 1;
        EXPECT_EQ(wrong, 0) << c.name;
        EXPECT_EQ(h.used, 0u) << c.name;
    }
}

// Random changes to a graph of tables, closures, metatables, weak tables and coroutines under
// the smallest steps; the script checks every node it can still reach.
const char* const kStress = R"(
local seed = ...
local function rnd(n) seed = (seed * 1103515245 + 12345) % 2147483648 return seed % n + 1 end
local slots, ids = {}, {}
local weak = setmetatable({}, {__mode = "k"})
local nextid = 0
local function fresh(ref)
    nextid += 1
    return {id = nextid, ref = ref, pad = "n" .. nextid}
end
for step = 1, 6000 do
    local a, b, op = rnd(64), rnd(64), rnd(8)
    local other = slots[b]
    if op == 1 then
        slots[a] = fresh(other)
        ids[a] = nextid
    elseif op == 2 and slots[a] then
        slots[a].ref = other
    elseif op == 3 then
        slots[a] = nil
        ids[a] = nil
    elseif op == 4 then
        local node = fresh(nil)
        local held = other
        node.f = function() return held end
        slots[a] = node
        ids[a] = nextid
    elseif op == 5 and slots[a] then
        setmetatable(slots[a], {__index = fresh(other)})
    elseif op == 6 and slots[a] then
        weak[slots[a]] = fresh(other)
    elseif op == 7 then
        local node = fresh(nil)
        node.co = coroutine.wrap(function(x) local keep = {x} while true do coroutine.yield(keep[1].id) end end)
        node.co(node)
        slots[a] = node
        ids[a] = nextid
    elseif op == 8 and slots[a] and slots[a].co then
        if slots[a].co() ~= ids[a] then return "coroutine lost its value" end
    end
end
local seen = 0
for i = 1, 64 do
    local n = slots[i]
    if n then
        if n.id ~= ids[i] or n.pad ~= "n" .. n.id then return "slot " .. i .. " broken" end
        local depth, r = 0, n.ref
        while type(r) == "table" and depth < 50 do
            if type(r.id) ~= "number" or r.pad ~= "n" .. r.id then return "chain broken" end
            r, depth = r.ref, depth + 1
        end
        if n.f then local held = n.f() if held and type(held.id) ~= "number" then return "closure broken" end end
        local m = getmetatable(n)
        if m and type(m.__index.id) ~= "number" then return "metatable broken" end
        seen += 1
    end
end
for k, v in pairs(weak) do
    if type(k.id) ~= "number" or type(v.id) ~= "number" then return "weak entry broken" end
end
return "ok"
)";

TEST(VmGc, RandomMutationUnderTinyStepsKeepsTheGraphWhole) {
    for (int seed : {1, 7, 4242, 99991}) {
        Heap h(1, 1, 1);
        std::size_t size = 0;
        char* bc = luau_compile(kStress, std::strlen(kStress), nullptr, &size);
        ASSERT_EQ(luau_load(h.L, "=stress", bc, size, 0), 0);
        std::free(bc);
        lua_pushinteger(h.L, seed);
        ASSERT_EQ(lua_pcall(h.L, 1, 1, 0), 0) << lua_tostring(h.L, -1);
        EXPECT_STREQ(lua_tostring(h.L, -1), "ok") << "seed " << seed;
        lua_settop(h.L, 0);
        h.close();
        EXPECT_EQ(h.used, 0u) << "seed " << seed;
    }
}

TEST(VmGc, CloseFreesEverythingInEveryPhase) {
    const int phases[] = {GCS_PAUSE, GCS_PROPAGATE, GCS_PROPAGATEAGAIN, GCS_SWEEPSTRING, GCS_SWEEP};
    for (int phase : phases) {
        Heap h(1, 100, 200);
        lua_gc(h.L, LUA_GCSTOP, 0);
        // Live and dead objects of every kind, the dead ones with destructors.
        EXPECT_EQ(h.run("keep = {} for i = 1, 300 do local u = make_ud(i) "
                        "if i % 2 == 0 then keep[i] = {u, function() return u end, "
                        "coroutine.create(function() return u end), 's' .. i} end end "
                        "local n = 0 for _ in pairs(keep) do n += 1 end return n"),
                  "150")
            << phase;
        lua_gc(h.L, LUA_GCCOLLECT, 0); // the odd ones die here
        h.run("for i = 1, 300 do keep[i] = i % 3 == 0 and {make_ud(1000 + i)} or keep[i] end");
        ASSERT_TRUE(h.step_to(phase)) << phase;
        h.close();
        EXPECT_EQ(h.used, 0u) << phase;
        int wrong = 0;
        for (int i = 1; i <= 300; ++i) wrong += g_dtor_calls[i] != 1;
        for (int i = 1003; i <= 1300; i += 3) wrong += g_dtor_calls[i] != 1;
        EXPECT_EQ(wrong, 0) << phase;
    }
}

// Allocation failing at many different points: each failure runs an emergency collection
// while something is half made; the script ends in "not enough memory", nothing breaks.
TEST(VmGc, EmergencyCollectionsAtEveryAllocationPointKeepTheStateSound) {
    const char* script =
        "local keep = {} local ok, err = pcall(function() for i = 1, 1e6 do "
        "local co = coroutine.create(function(x) coroutine.yield(x) end) coroutine.resume(co, {i}) "
        "keep[#keep + 1] = {co, function() return i end, 'k' .. i, make_ud(i % 4000)} end end) "
        "keep = nil return tostring(ok) .. ' ' .. tostring(err)";
    for (int extra = 0; extra < 4000; extra += 37) {
        Heap h;
        lua_gc(h.L, LUA_GCCOLLECT, 0);
        h.limit = h.used + 48 * 1024 + std::size_t(extra);
        std::string out = h.run(script);
        EXPECT_TRUE(out == "false not enough memory" || out == "error: not enough memory")
            << extra << ": " << out;
        h.limit = std::size_t(-1);
        h.close();
        EXPECT_EQ(h.used, 0u) << extra;
    }
}

TEST(VmGc, ControlOperationsAnswerAsDocumented) {
    Heap h(8, 200, 200);
    lua_State* L = h.L;
    struct Op {
        int what, data, expected;
    };
    const Op ops[] = {
        {LUA_GCSETGOAL, 150, 200},    {LUA_GCSETGOAL, 200, 150},  {LUA_GCSETSTEPMUL, 400, 200},
        {LUA_GCSETSTEPMUL, 200, 400}, {LUA_GCSETSTEPSIZE, 32, 8}, {LUA_GCSETSTEPSIZE, 8, 32},
        {LUA_GCISRUNNING, 0, 1},      {LUA_GCSTOP, 0, 0},         {LUA_GCISRUNNING, 0, 0},
        {LUA_GCRESTART, 0, 0},        {LUA_GCISRUNNING, 0, 1},
    };
    for (const Op& op : ops) EXPECT_EQ(lua_gc(L, op.what, op.data), op.expected) << op.what;
    // The count is the allocator's, to the byte.
    h.run("garbage = {} for i = 1, 1000 do garbage[i] = {i} end");
    EXPECT_EQ(std::size_t(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
                  std::size_t(lua_gc(L, LUA_GCCOUNTB, 0)),
              h.used);
    // Explicit steps finish a cycle after a while and say so once.
    int ended = 0, steps = 0;
    for (; steps < 100000 && ended == 0; ++steps) ended = lua_gc(L, LUA_GCSTEP, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_GT(steps, 1);
}

TEST(VmGc, StoppedCollectorFreesNothingUntilRestarted) {
    Heap h;
    lua_State* L = h.L;
    lua_gc(L, LUA_GCSTOP, 0);
    h.run("for i = 1, 2000 do make_ud(i) local t = {} for j = 1, 10 do t[j] = {} end end");
    int ran = 0;
    for (int i = 1; i <= 2000; ++i) ran += g_dtor_calls[i];
    EXPECT_EQ(ran, 0);
    lua_gc(L, LUA_GCRESTART, 0);
    h.run("for i = 1, 2000 do local t = {} for j = 1, 10 do t[j] = {} end end");
    ran = 0;
    for (int i = 1; i <= 2000; ++i) ran += g_dtor_calls[i];
    EXPECT_GT(ran, 0);
}

} // namespace

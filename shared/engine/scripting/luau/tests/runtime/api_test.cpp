#include <algorithm>
// The C API as a host uses it: allocator, interrupt, threads, userdata, messages, loading.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace {

using tessaline::luau::test::Host;

std::string top_string(lua_State* L) {
    const char* s = lua_tostring(L, -1);
    return s ? s : "(none)";
}

// Runs source in a new sandboxed thread of h and gives the status; the thread is left on h.L.
int start(Host& h, const std::string& src, lua_State** thread) {
    std::string error;
    *thread = h.load(src, &error);
    if (!*thread) {
        ADD_FAILURE() << error;
        return -1;
    }
    return lua_resume(*thread, h.L, 0);
}

TEST(Allocator, RefusedAllocationRaisesInScriptAndStateStaysUsable) {
    Host h;
    h.limit = h.used + 256 * 1024;
    EXPECT_EQ(h.run("local ok, e = pcall(function() local t = {} for i = 1, 1e7 do t[i] = i end "
                    "end) emit(ok, e)"),
              "false\tnot enough memory\n");
    EXPECT_LE(h.used, h.limit);
    EXPECT_EQ(h.run("local s = 0 for i = 1, 100 do s = s + i end emit(s)"), "5050\n");
    // Without a pcall the thread fails with the same message.
    EXPECT_EQ(h.run("local t = {} for i = 1, 1e7 do t[i] = {} end"), "error: not enough memory");
    EXPECT_EQ(h.run("emit('still fine')"), "still fine\n");
}

TEST(Allocator, EveryByteIsGivenBackAtClose) {
    size_t peak = 0;
    auto* h = new Host;
    h->run("local t = {} for i = 1, 1000 do t[i] = tostring(i) .. 'x' end emit(#t)");
    peak = h->used;
    lua_State* L = h->L;
    size_t* used = &h->used;
    EXPECT_GT(peak, 0u);
    // Close by hand to read the count afterwards.
    h->L = nullptr;
    lua_close(L);
    EXPECT_EQ(*used, 0u);
    h->L = luaL_newstate();
    delete h;
}

TEST(Allocator, StateCreationFailsCleanlyWhenTheLimitIsTooSmall) {
    for (size_t limit : {size_t(0), size_t(64), size_t(2000)}) {
        Host probe(false);
        struct Tiny {
            size_t used = 0, limit = 0;
        } tiny{0, limit};
        auto alloc = [](void* ud, void* ptr, size_t osize, size_t nsize) -> void* {
            auto* t = static_cast<Tiny*>(ud);
            size_t old = ptr ? osize : 0;
            if (nsize == 0) {
                std::free(ptr);
                t->used -= old;
                return nullptr;
            }
            if (nsize > old && t->used - old + nsize > t->limit) return nullptr;
            void* p = std::realloc(ptr, nsize);
            if (p) t->used = t->used - old + nsize;
            return p;
        };
        EXPECT_EQ(lua_newstate(alloc, &tiny), nullptr) << limit;
        EXPECT_EQ(tiny.used, 0u) << limit;
    }
}

struct Deadline {
    std::chrono::steady_clock::time_point at;
    int calls = 0;
    int gc_calls = 0;
};

Deadline* g_deadline = nullptr;

void raise_after_deadline(lua_State* L, int gc) {
    if (gc >= 0) {
        ++g_deadline->gc_calls;
        return;
    }
    ++g_deadline->calls;
    if (std::chrono::steady_clock::now() > g_deadline->at)
        luaL_errorL(L, "script exceeded the execution time limit");
}

TEST(Interrupt, StopsAnEndlessLoopSoonAfterTheDeadline) {
    Host h;
    Deadline d;
    g_deadline = &d;
    lua_callbacks(h.L)->interrupt = raise_after_deadline;
    auto begin = std::chrono::steady_clock::now();
    d.at = begin + std::chrono::milliseconds(20);
    std::string out = h.run("local n = 0\nwhile true do\n  n = n + 1\nend\n");
    auto late = std::chrono::steady_clock::now() - d.at;
    EXPECT_EQ(out.rfind("error: test:", 0), 0u) << out;
    EXPECT_NE(out.find(": script exceeded the execution time limit"), std::string::npos) << out;
    EXPECT_GT(d.calls, 0);
    EXPECT_EQ(d.gc_calls, 0);
    // Generous: the point is that the loop ends, and not long after the deadline.
    EXPECT_LT(late, std::chrono::seconds(1));
    lua_callbacks(h.L)->interrupt = nullptr;
    EXPECT_EQ(h.run("emit('after')"), "after\n");
    g_deadline = nullptr;
}

TEST(Interrupt, ErrorInsideInterruptIsCaughtByPcallAndHooksKeepRunning) {
    Host h;
    Deadline d;
    g_deadline = &d;
    d.at = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    lua_callbacks(h.L)->interrupt = raise_after_deadline;
    std::string out = h.run(
        "local ok, e = pcall(function() while true do end end) emit(ok, e) while true do end");
    EXPECT_EQ(out, "false\ttest:1: script exceeded the execution time limit\n"
                   "error: test:1: script exceeded the execution time limit");
    lua_callbacks(h.L)->interrupt = nullptr;
    g_deadline = nullptr;
}

struct Widget {
    int* destroyed;
    int value;
};

constexpr int kWidgetTag = 7;

void widget_dtor(lua_State*, void* p) {
    ++*static_cast<Widget*>(p)->destroyed;
}

int g_destroyed = 0;

int new_widget(lua_State* L) {
    int value = luaL_optinteger(L, 1, 0);
    auto* w =
        static_cast<Widget*>(lua_newuserdatataggedwithmetatable(L, sizeof(Widget), kWidgetTag));
    w->destroyed = &g_destroyed;
    w->value = value;
    return 1;
}

int widget_index(lua_State* L) {
    auto* w = static_cast<Widget*>(lua_touserdatatagged(L, 1, kWidgetTag));
    if (!w) luaL_typeerrorL(L, 1, "Widget");
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "Value") == 0) {
        lua_pushinteger(L, w->value);
        return 1;
    }
    luaL_errorL(L, "%s is not a valid member of Widget", key);
}

int sqr(lua_State* L) {
    double x = luaL_checknumber(L, 1);
    lua_pushnumber(L, x * x);
    return 1;
}

void register_widget(lua_State* L) {
    lua_setuserdatadtor(L, kWidgetTag, widget_dtor);
    lua_createtable(L, 0, 3);
    lua_pushcfunction(L, widget_index, "__index");
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, "Widget");
    lua_setfield(L, -2, "__type");
    lua_pushstring(L, "The metatable is locked");
    lua_setfield(L, -2, "__metatable");
    lua_setreadonly(L, -1, 1);
    lua_setuserdatametatable(L, kWidgetTag);
    lua_pushcfunction(L, new_widget, "new");
    lua_setglobal(L, "Widget");
    lua_pushcfunction(L, sqr, "sqr");
    lua_setglobal(L, "sqr");
}

struct WidgetHost : Host {
    WidgetHost() : Host(false) {
        register_widget(L);
        luaL_sandbox(L);
        lua_settop(L, 0);
    }
};

TEST(Userdata, TaggedMetatableDrivesTypeofMembersAndMessages) {
    WidgetHost h;
    g_destroyed = 0;
    EXPECT_EQ(h.run("local w = Widget(5) emit(typeof(w), type(w), w.Value, getmetatable(w))"),
              "Widget\tuserdata\t5\tThe metatable is locked\n");
    EXPECT_EQ(h.run("emit(pcall(function() return Widget().Nope end))"),
              "false\ttest:1: Nope is not a valid member of Widget\n");
    EXPECT_EQ(h.run("emit(pcall(function() return sqr(Widget()) end))"),
              "false\ttest:1: invalid argument #1 to 'sqr' (number expected, got Widget)\n");
    EXPECT_EQ(h.run("emit(pcall(function() return sqr() end))"),
              "false\ttest:1: missing argument #1 to 'sqr' (number expected)\n");
    EXPECT_EQ(
        h.run("emit(pcall(function() setmetatable(Widget(), {}) end))"),
        "false\ttest:1: invalid argument #1 to 'setmetatable' (table expected, got Widget)\n");

    new_widget(h.L);
    EXPECT_STREQ(luaL_typename(h.L, -1), "Widget");
    EXPECT_NE(lua_touserdatatagged(h.L, -1, kWidgetTag), nullptr);
    EXPECT_EQ(lua_touserdatatagged(h.L, -1, kWidgetTag + 1), nullptr);
    EXPECT_EQ(lua_userdatatag(h.L, -1), kWidgetTag);
    EXPECT_EQ(lua_type(h.L, -1), LUA_TUSERDATA);
    lua_pop(h.L, 1);
}

TEST(Userdata, DestructorsRunOnCollectionAndAtClose) {
    g_destroyed = 0;
    {
        WidgetHost h;
        h.run("for i = 1, 100 do Widget(i) end");
        lua_gc(h.L, LUA_GCCOLLECT, 0);
        lua_gc(h.L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(g_destroyed, 100);
        // Kept by a live thread's globals and by a suspended thread's stack.
        lua_State* T = nullptr;
        EXPECT_EQ(start(h, "keep = {} for i = 1, 5 do keep[i] = Widget(i) end", &T), LUA_OK);
        EXPECT_EQ(start(h, "local held = Widget(1) coroutine.yield()", &T), LUA_YIELD);
        lua_gc(h.L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(g_destroyed, 100);
    }
    EXPECT_EQ(g_destroyed, 106);
}

int wait_fn(lua_State* L) {
    if (!lua_isyieldable(L)) luaL_errorL(L, "cannot wait outside of a script thread");
    return lua_yield(L, 0);
}

TEST(Threads, YieldFromCAndResumeWithValues) {
    Host h(false);
    lua_pushcfunction(h.L, wait_fn, "wait");
    lua_setglobal(h.L, "wait");
    luaL_sandbox(h.L);
    lua_State* T = nullptr;
    ASSERT_EQ(start(h,
                    "local a, b = wait() emit(a + b) local t = setmetatable({}, {__index = "
                    "function() wait() end}) local _ = t.x",
                    &T),
              LUA_YIELD);
    EXPECT_FALSE(lua_isyieldable(h.L));
    lua_pushnumber(T, 2);
    lua_pushnumber(T, 3);
    int ref = lua_ref(h.L, -1);
    EXPECT_GT(ref, 0);
    EXPECT_EQ(lua_resume(T, h.L, 2), LUA_ERRRUN);
    EXPECT_EQ(h.out, "5\n");
    EXPECT_EQ(top_string(T), "test:1: cannot wait outside of a script thread");
    lua_unref(h.L, ref);
    lua_settop(h.L, 0);

    // On the main thread the same function refuses before yielding.
    lua_getglobal(h.L, "wait");
    EXPECT_EQ(lua_pcall(h.L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(top_string(h.L), "cannot wait outside of a script thread");
    lua_settop(h.L, 0);
}

TEST(Threads, EachSandboxedThreadHasItsOwnGlobalsAndChildThreadsShareThem) {
    Host h;
    std::string error;
    lua_State* A = h.load("emit(script, shared) shared = script", &error);
    ASSERT_NE(A, nullptr);
    lua_pushstring(A, "A");
    lua_setglobal(A, "script");
    lua_State* B = h.load("emit(script, shared)", &error);
    ASSERT_NE(B, nullptr);
    lua_pushstring(B, "B");
    lua_setglobal(B, "script");
    EXPECT_EQ(lua_resume(A, h.L, 0), LUA_OK);
    EXPECT_EQ(lua_resume(B, h.L, 0), LUA_OK);
    EXPECT_EQ(h.out, "A\tnil\nB\tnil\n");

    // A thread made from A (as a spawn would) sees A's globals.
    h.out.clear();
    lua_State* child = lua_newthread(A);
    lua_getglobal(child, "shared");
    EXPECT_EQ(top_string(child), "A");
    lua_settop(h.L, 0);

    // The state's own globals are read-only; outside a protected call that is a C++ exception.
    EXPECT_THROW(
        {
            lua_pushnumber(h.L, 1);
            lua_setglobal(h.L, "x");
        },
        std::exception);
    lua_settop(h.L, 0);
    EXPECT_EQ(h.run("emit(x)"), "nil\n");
}

int fail_fn(lua_State* L) {
    luaL_errorL(L, "boom %d", 7);
}

TEST(Messages, ErrorsCarryThePositionAndTracebacksLuausForm) {
    Host h(false);
    lua_pushcfunction(h.L, fail_fn, "fail");
    lua_setglobal(h.L, "fail");
    luaL_sandbox(h.L);
    lua_State* T = nullptr;
    ASSERT_EQ(start(h,
                    "local function inner()\n"
                    "  fail()\n"
                    "end\n"
                    "local function outer()\n"
                    "  inner()\n"
                    "end\n"
                    "outer()\n",
                    &T),
              LUA_ERRRUN);
    EXPECT_EQ(top_string(T), "test:2: boom 7");
    EXPECT_STREQ(lua_debugtrace(T),
                 "[C] function fail\ntest:2 function inner\ntest:5 function outer\ntest:7\n");
    lua_settop(h.L, 0);

    EXPECT_EQ(h.run("emit(debug.traceback('msg'))"), "msg\ntest:1\n\n");
    EXPECT_EQ(h.run("error({})"), "error: (not a string)");
    EXPECT_EQ(h.run("error('plain', 0)"), "error: plain");
    EXPECT_EQ(h.run("local x = nil + 1"),
              "error: test:1: attempt to perform arithmetic (add) on nil and number");
}

TEST(Messages, DeepRecursionReportsAStackOverflowWithAShortTrace) {
    Host h;
    lua_State* T = nullptr;
    ASSERT_EQ(start(h, "local function f() return f() + 1 end\nf()\n", &T), LUA_ERRRUN);
    EXPECT_EQ(top_string(T), "test:1: stack overflow");
    const int depth = lua_stackdepth(T);
    EXPECT_GT(depth, 1000);
    // The first and last ten levels, and the count of those left out.
    const std::string trace = lua_debugtrace(T);
    EXPECT_NE(trace.find("... (+" + std::to_string(depth - 20) + " frames)\n"), std::string::npos)
        << trace;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 21);
    lua_settop(h.L, 0);
}

TEST(Messages, StackFunctionsFormatNumbersLikeTostring) {
    Host h;
    lua_pushnumber(h.L, 0.1 + 0.2);
    EXPECT_STREQ(lua_tostring(h.L, -1), "0.30000000000000004");
    EXPECT_EQ(lua_type(h.L, -1), LUA_TSTRING);
    lua_pushnumber(h.L, 1e21);
    size_t len = 0;
    EXPECT_STREQ(luaL_tolstring(h.L, -1, &len), "1e+21");
    EXPECT_EQ(len, 5u);
    lua_pushnumber(h.L, 2);
    lua_pushstring(h.L, "^");
    lua_pushnumber(h.L, 0.5);
    lua_concat(h.L, 3);
    EXPECT_STREQ(lua_tostring(h.L, -1), "2^0.5");
    EXPECT_STREQ(lua_pushfstringL(h.L, "%s, %f, %d", "a", 1.5, 3), "a, 1.500000, 3");
    lua_pushvector(h.L, 1, 2.5f, -3);
    EXPECT_EQ(lua_type(h.L, -1), LUA_TVECTOR);
    EXPECT_STREQ(luaL_typename(h.L, -1), "vector");
    const float* v = lua_tovector(h.L, -1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[1], 2.5f);
    EXPECT_STREQ(luaL_tolstring(h.L, -1, nullptr), "1, 2.5, -3");
    EXPECT_EQ(lua_touserdata(h.L, -2), nullptr);
    lua_settop(h.L, 0);
}

TEST(Loading, SyntaxErrorsAndForeignChunksAreReported) {
    Host h;
    std::string error;
    EXPECT_EQ(h.load("local x = 1\nlocal = 2\n", &error), nullptr);
    EXPECT_EQ(error.rfind("test:2: ", 0), 0u) << error;

    // A compile error travels in the block.
    const char failed[] = "\0:3: something went wrong";
    lua_State* T = lua_newthread(h.L);
    EXPECT_EQ(luau_load(T, "=Workspace.Script", failed, sizeof failed - 1), 1);
    EXPECT_EQ(top_string(T), "Workspace.Script:3: something went wrong");
    // Precompiled chunks are refused, inside a compiled block or as raw bytes.
    const char raw[] = "\x1bLuaR\0\x01\x04\x08\x04\x08\0";
    EXPECT_EQ(luau_load(T, "=x", raw, sizeof raw - 1), 1);
    size_t size = 0;
    char* bc = luau_compile(raw, sizeof raw - 1, nullptr, &size);
    EXPECT_EQ(luau_load(T, "=x", bc, size), 1);
    std::free(bc);
    EXPECT_EQ(luau_load(T, "=x", "", 0), 1);
    lua_settop(h.L, 0);
}

TEST(Security, ScriptsReachNothingBeyondTheLibraries) {
    Host h;
    EXPECT_EQ(h.run("emit(loadstring('\\27LuaR\\0\\1\\4\\8\\4\\8\\0'))").rfind("nil\t", 0), 0u);
    EXPECT_EQ(
        h.run("emit(io, os.execute, os.remove, os.getenv, os.rename, os.tmpname, require, package, "
              "dofile, loadfile, load, debug.getregistry, debug.getinfo, debug.setmetatable, "
              "string.dump, getfenv, setfenv, rawlen({1}))"),
        "nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\t1\n");
    // The store behind a frozen table never reaches a script.
    EXPECT_EQ(h.run("local t = table.freeze({1}) emit(getmetatable(t), getmetatable(string), "
                    "rawequal(getmetatable(''), nil))"),
              "nil\tnil\tfalse\n");
    // A script's chunk environment cannot be swapped for the real globals table.
    EXPECT_EQ(h.run("local ok = pcall(function() _G.string = nil end) emit(ok, type(string))"),
              "false\ttable\n");
}

} // namespace

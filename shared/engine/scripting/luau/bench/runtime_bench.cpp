// Small programs through the layer (sandboxed thread, interrupt active as the script host sets
// it) and through plain Lua 5.2, interleaved in one run. Compare each pair's times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

namespace tessaline::luau::bench {
void* plain_open();
void plain_close(void* state);
bool plain_run(void* state, const char* src);
} // namespace tessaline::luau::bench

namespace {

using namespace tessaline::luau::bench;

constexpr int kCounterTag = 9;

struct HostData {
    unsigned interrupts = 0;
    std::chrono::steady_clock::time_point deadline;
};

void interrupt(lua_State* L, int gc) {
    if (gc >= 0) return;
    auto* h = static_cast<HostData*>(lua_callbacks(L)->userdata);
    if (++h->interrupts % 1024 != 0) return;
    if (std::chrono::steady_clock::now() > h->deadline)
        luaL_errorL(L, "script exceeded the execution time limit");
}

int counter_add(lua_State* L) {
    auto* c = static_cast<double*>(lua_touserdatatagged(L, 1, kCounterTag));
    if (!c) luaL_typeerrorL(L, 1, "Counter");
    *c += luaL_checknumber(L, 2);
    lua_pushnumber(L, *c);
    return 1;
}

int counter_new(lua_State* L) {
    *static_cast<double*>(lua_newuserdatataggedwithmetatable(L, sizeof(double), kCounterTag)) = 0;
    return 1;
}

void* alloc(void*, void* ptr, size_t, size_t nsize) {
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

struct Layer {
    HostData data;
    lua_State* L;
    Layer() {
        L = lua_newstate(alloc, &data);
        lua_callbacks(L)->userdata = &data;
        lua_callbacks(L)->interrupt = interrupt;
        luaL_openlibs(L);
        lua_createtable(L, 0, 3);
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, counter_add, "add");
        lua_setfield(L, -2, "add");
        lua_setreadonly(L, -1, 1);
        lua_setfield(L, -2, "__index");
        lua_pushstring(L, "Counter");
        lua_setfield(L, -2, "__type");
        lua_setreadonly(L, -1, 1);
        lua_setuserdatametatable(L, kCounterTag);
        lua_pushcfunction(L, counter_new, "Counter");
        lua_setglobal(L, "Counter");
        luaL_sandbox(L);
        lua_settop(L, 0);
    }
    ~Layer() { lua_close(L); }
    bool run(const char* src) {
        size_t size = 0;
        char* bc = luau_compile(src, std::strlen(src), nullptr, &size);
        lua_State* T = lua_newthread(L);
        luaL_sandboxthread(T);
        bool ok = luau_load(T, "=bench", bc, size) == 0;
        std::free(bc);
        data.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (ok) ok = lua_resume(T, L, 0) == LUA_OK;
        if (!ok) std::fprintf(stderr, "layer: %s\n", lua_tostring(T, -1));
        lua_settop(L, 0);
        return ok;
    }
};

const char* const kFib =
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "local r = fib(30)\n";
const char* const kFloat = "local x = 0.0 for i = 1, 10000000 do x = x + 0.5 end\n";
const char* const kInsert = "local t = {} for i = 1, 1000000 do table.insert(t, i) end\n";
const char* const kStrings =
    "local t = {} for i = 1, 200000 do t[#t + 1] = 'item' .. i .. ';' end\n"
    "local s = table.concat(t) local u = string.upper(s):sub(1, 100)\n";
const char* const kMethods =
    "local c = Counter() local s = 0 for i = 1, 5000000 do s = c:add(1) end\n";

void layer_program(benchmark::State& state, const char* src) {
    Layer layer;
    for (auto _ : state)
        if (!layer.run(src)) state.SkipWithError("script failed");
}

void plain_program(benchmark::State& state, const char* src) {
    void* L = plain_open();
    for (auto _ : state)
        if (!plain_run(L, src)) state.SkipWithError("script failed");
    plain_close(L);
}

#define PAIR(name, src)                                                                            \
    BENCHMARK_CAPTURE(layer_program, name, src)->Unit(benchmark::kMillisecond)->MinTime(1.0);      \
    BENCHMARK_CAPTURE(plain_program, name, src)->Unit(benchmark::kMillisecond)->MinTime(1.0);

PAIR(fib30, kFib)
PAIR(float_add_10M, kFloat)
PAIR(table_insert_1M, kInsert)
PAIR(string_build, kStrings)
PAIR(method_calls_5M, kMethods)

} // namespace

BENCHMARK_MAIN();

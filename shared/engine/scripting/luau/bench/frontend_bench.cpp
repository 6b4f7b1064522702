// Compiling a generated 10,000-line script: the front end alone, and the front
// end plus loading its output with Lua 5.2's luaL_loadbuffer.
#include "tessaline/luau/frontend.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdlib>
#include <string>

namespace {

// A script of 10,000 lines mixing the constructs that scripts use most, the
// Luau extensions included.
std::string make_script() {
    std::string s = "--!strict\nlocal Players: {[string]: number} = {}\nlocal M = {}\n";
    int line = 3;
    int i = 0;
    while (line < 10000) {
        std::string n = std::to_string(i++);
        s += "type T" + n + " = {x: number, y: string?, f: (number) -> ()}\n";
        s += "function M.step" + n + "(part: any, dt: number): number\n";
        s += "    local speed = part.Speed or 10\n";
        s += "    speed += dt * 2 // 1\n";
        s += "    for k, v in part do\n";
        s += "        if v == nil then continue end\n";
        s += "        Players[k] = (Players[k] or 0) + 1\n";
        s += "    end\n";
        s += "    local label = `step {speed} of {part.Name}`\n";
        s +=
            "    local mode = if speed > 5 then \"fast\" elseif speed > 1 then \"slow\" else nil\n";
        s += "    part.Position = part.Position + Vector3.new(0, speed * dt, 0)\n";
        s += "    return if mode then #label else 0\n";
        s += "end\n";
        line += 13;
    }
    return s;
}

const std::string& script() {
    static const std::string s = make_script();
    return s;
}

void BM_Translate(benchmark::State& state) {
    for (auto _ : state) {
        auto t = tessaline::luau::translate(script());
        if (!t.ok) std::abort();
        benchmark::DoNotOptimize(t.lua.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(script().size()));
}

void BM_TranslateAndLoad(benchmark::State& state) {
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        auto t = tessaline::luau::translate(script());
        if (!t.ok) std::abort();
        if (luaL_loadbuffer(L, t.lua.data(), t.lua.size(), "=bench") != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        lua_settop(L, 0);
    }
    lua_close(L);
}

} // namespace

BENCHMARK(BM_Translate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateAndLoad)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Compiling a generated 10,000-line script: parse and compile alone, and with loading the
// bytecode (which checks every instruction) into a state.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

namespace {

// A script of 10,000 lines mixing the constructs that scripts use most, the Luau extensions
// included.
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

void BM_Compile(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t size = 0;
        char* bc = luau_compile(script().data(), script().size(), nullptr, &size);
        if (!bc || size == 0 || bc[0] == '\0') std::abort();
        benchmark::DoNotOptimize(bc);
        std::free(bc);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(script().size()));
}

void BM_CompileAndLoad(benchmark::State& state) {
    lua_State* L = luaL_newstate();
    for (auto _ : state) {
        std::size_t size = 0;
        char* bc = luau_compile(script().data(), script().size(), nullptr, &size);
        int status = luau_load(L, "=bench", bc, size, 0);
        std::free(bc);
        if (status != 0) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        lua_settop(L, 0);
    }
    lua_close(L);
}

} // namespace

BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileAndLoad)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Collector pause times: a script grows a heap of about 100 MB and then keeps replacing parts of
// it. The longest gap between two allocations is the longest the script stood still, which is
// the longest single collector step (or full collection).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Meter {
    std::size_t used = 0, peak = 0;
    Clock::time_point last = Clock::now();
    double longest_ms = 0;
    bool on = false;
};

void* alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* m = static_cast<Meter*>(ud);
    std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        m->used -= old;
        return nullptr;
    }
    if (m->on) {
        Clock::time_point now = Clock::now();
        double gap = std::chrono::duration<double, std::milli>(now - m->last).count();
        if (gap > m->longest_ms) m->longest_ms = gap;
        m->last = now;
    }
    void* p = std::realloc(ptr, nsize);
    if (p) m->used = m->used - old + nsize;
    if (m->used > m->peak) m->peak = m->used;
    return p;
}

// About 100 MB live: 200k tables of a few fields and a string each, then churn that replaces
// an eighth of them per round.
const char* const kScript = R"(
local keep = {}
local n = 200000
for i = 1, n do
    keep[i] = {i, i * 2, name = "item" .. i, tag = {i}, pad = string.rep("x", 120)}
end
for round = 1, 8 do
    for i = round, n, 8 do
        keep[i] = {i, round, name = "again" .. i, tag = {round}, pad = string.rep("y", 120)}
    end
end
return #keep
)";

} // namespace

int main() {
    Meter m;
    lua_State* L = lua_newstate(alloc, &m);
    luaL_openlibs(L);
    std::size_t size = 0;
    char* bc = luau_compile(kScript, std::strlen(kScript), nullptr, &size);
    if (luau_load(L, "=gc_pause", bc, size, 0) != 0) {
        std::printf("load failed: %s\n", lua_tostring(L, -1));
        return 1;
    }
    std::free(bc);
    m.on = true;
    m.last = Clock::now();
    Clock::time_point start = m.last;
    int status = lua_pcall(L, 0, 1, 0);
    double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    m.on = false;
    if (status != 0) {
        std::printf("run failed: %s\n", lua_tostring(L, -1));
        return 1;
    }
    std::printf("gc_pause: peak heap %.1f MB, run %.0f ms, longest pause %.2f ms\n",
                double(m.peak) / (1024.0 * 1024.0), total, m.longest_ms);
    lua_close(L);
    return 0;
}

// Arbitrary source compiled and run on our VM under a memory limit and an instruction budget:
// it must end (error or not) without a crash, a leak or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

namespace {

constexpr std::size_t kMemoryLimit = 32u << 20; // bytes the state may hold
constexpr int kBudget = 20000;                  // interrupt calls before the script is stopped

struct Budget {
    std::size_t used = 0;
    int ticks = 0;
};

void* alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* b = static_cast<Budget*>(ud);
    std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        b->used -= old;
        return nullptr;
    }
    if (nsize > old && b->used - old + nsize > kMemoryLimit) return nullptr;
    void* p = std::realloc(ptr, nsize);
    if (p) b->used = b->used - old + nsize;
    return p;
}

void interrupt(lua_State* L, int gc) {
    if (gc >= 0) return;
    auto* b = static_cast<Budget*>(lua_callbacks(L)->userdata);
    // Once spent, the budget raises at every interrupt, as the host's time limit does.
    if (++b->ticks > kBudget) luaL_errorL(L, "budget spent");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Budget budget;
    lua_State* L = lua_newstate(alloc, &budget);
    if (!L) return 0;
    lua_callbacks(L)->userdata = &budget;
    luaL_openlibs(L);
    luaL_sandbox(L);
    std::size_t bcsize = 0;
    char* bc = luau_compile(reinterpret_cast<const char*>(data), size, nullptr, &bcsize);
    lua_State* T = lua_newthread(L);
    luaL_sandboxthread(T);
    int status = luau_load(T, "=fuzz", bc, bcsize, 0);
    std::free(bc);
    lua_callbacks(L)->interrupt = interrupt;
    if (status == 0) lua_resume(T, L, 0);
    lua_close(L);
    if (budget.used != 0) std::abort(); // every byte comes back at close
    return 0;
}

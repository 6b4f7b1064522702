// Arbitrary bytes to luau_load: anything but our compiler's blocks is refused with a message,
// never loaded or crashed on. A valid checksum in front of the bytes reaches the verifier too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lua.h"
#include "lualib.h"

namespace {

// FNV-1a, as the block's trailer holds it.
std::uint32_t fnv(const unsigned char* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    for (int sealed = 0; sealed < 2; ++sealed) {
        std::string block(reinterpret_cast<const char*>(data), size);
        if (sealed) {
            // Give the bytes a proper header and checksum so the body is what gets checked.
            block = std::string("TBC\x01", 4) + block;
            std::uint32_t sum =
                fnv(reinterpret_cast<const unsigned char*>(block.data()) + 4, block.size() - 4);
            block.append(reinterpret_cast<const char*>(&sum), 4);
        }
        lua_State* T = lua_newthread(L);
        if (luau_load(T, "=fuzz", block.data(), block.size(), 0) == 0) {
            // Loaded blocks passed the verifier; running them must be safe too.
            lua_resume(T, L, 0);
        } else if (!lua_isstring(T, -1)) {
            __builtin_trap();
        }
        lua_settop(L, 0);
    }
    lua_close(L);
    return 0;
}

// Arbitrary bytes through the parser and compiler: they must never crash and must answer in
// linear time with either bytecode that loads or an error naming a line of the input. Deep
// nesting is bounded by the parser's own limit, so the native stack stays small here too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* source = reinterpret_cast<const char*>(data);
    int lines = 1;
    for (std::size_t i = 0; i < size; ++i)
        if (source[i] == '\n') ++lines;
    std::size_t bcsize = 0;
    char* bc = luau_compile(source, size, nullptr, &bcsize);
    if (!bc || bcsize == 0) std::abort();
    lua_State* L = luaL_newstate();
    int status = luau_load(L, "=fuzz", bc, bcsize, 0);
    bool error_block = bc[0] == '\0';
    std::free(bc);
    if (status == 0) {
        if (error_block) std::abort();
    } else {
        // Only a compile error is refused, and it names a line of the input.
        std::string error = lua_tostring(L, -1);
        if (!error_block || error.compare(0, 5, "fuzz:") != 0) std::abort();
        int line = std::atoi(error.c_str() + 5);
        bool out_of_memory = error.find("not enough memory") != std::string::npos;
        if (!out_of_memory && (line < 1 || line > lines)) std::abort();
        if (error.find(": ", 5) == std::string::npos) std::abort();
    }
    lua_close(L);
    return 0;
}

// Arbitrary bytes through the Luau front end: it must never crash, answer in
// linear time, and any error must name a line of the input. Deep nesting is
// bounded by the parser's own limit, so the native stack stays small here too.
// Accepted input must come out as Lua 5.2 that loads.
#include "tessaline/luau/frontend.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    tessaline::luau::Translation t = tessaline::luau::translate(source);
    int lines = 1;
    for (char c : source)
        if (c == '\n') ++lines;
    if (t.ok) {
        // The output keeps the input's line count.
        int out_lines = 1;
        for (char c : t.lua)
            if (c == '\n') ++out_lines;
        if (out_lines != lines) std::abort();
        static lua_State* L = luaL_newstate();
        if (luaL_loadbuffer(L, t.lua.data(), t.lua.size(), "=fuzz") != LUA_OK) {
            // Lua's own size limits (nesting, locals, upvalues) are not syntax faults.
            std::string error = lua_tostring(L, -1);
            bool limit = error.find("too many") != std::string::npos ||
                         error.find("more than") != std::string::npos ||
                         error.find("overflow") != std::string::npos;
            if (!limit) std::abort();
        }
        lua_settop(L, 0);
    } else if (t.line < 1 || t.line > lines || t.message.empty() || !t.lua.empty()) {
        std::abort();
    }
    return 0;
}

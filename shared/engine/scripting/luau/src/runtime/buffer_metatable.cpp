// The buffer type's metatable in the Lua 5.2 base; the library itself is src/lib/lib_buffer.cpp.
#include <string>

#include "layer.h"

using namespace tessaline::luau::rt;

namespace {

int buffer_index(lua_State* L) {
    std::string message = "attempt to index buffer with '";
    message += push_tostring(L, 2, nullptr);
    message += "'";
    raise_located(L, message.c_str());
}

} // namespace

namespace tessaline::luau::rt {

void make_buffer_metatable(lua_State* L) {
    lua_createtable(L, 0, 4);
    l52_lua_pushstring(L, "buffer");
    l52_lua_setfield(L, -2, "__type");
    l52_lua_pushcclosure(L, buffer_index, 0);
    l52_lua_setfield(L, -2, "__index");
    l52_lua_pushcclosure(L, buffer_index, 0);
    l52_lua_setfield(L, -2, "__newindex");
    lua_pushboolean(L, 0);
    l52_lua_rawsetp(L, -2, &kUserMtKey);
}

} // namespace tessaline::luau::rt

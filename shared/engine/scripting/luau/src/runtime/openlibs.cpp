// Opening the standard libraries and sandboxing the state.
#include "layer.h"

using namespace tessaline::luau::rt;

void luaL_openlibs(lua_State* L) {
    static const luaL_Reg kLibs[] = {
        {"", luaopen_base},
        {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table},
        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_BITLIBNAME, luaopen_bit32},
        {LUA_BUFFERLIBNAME, luaopen_buffer},
        {LUA_UTF8LIBNAME, luaopen_utf8},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_DBLIBNAME, luaopen_debug},
        {LUA_VECLIBNAME, luaopen_vector},
        {nullptr, nullptr},
    };
    for (const luaL_Reg* lib = kLibs; lib->func; ++lib) {
        lua_pushcclosurek(L, lib->func, nullptr, 0, nullptr);
        lua_pushstring(L, lib->name);
        lua_call(L, 1, 0);
    }
}

void luaL_sandbox(lua_State* L) {
    push_globals(L);
    int g = lua_gettop(L);
    // Collect first: freezing moves a table's keys, which must not happen during the walk.
    lua_createtable(L, 16, 0);
    int list = lua_gettop(L);
    int n = 0;
    lua_pushnil(L);
    while (l52_lua_next(L, g)) {
        if (l52_lua_type(L, -1) == l52::TTABLE && !lua_rawequal(L, -1, g))
            l52_lua_rawseti(L, list, ++n);
        else
            lua_settop(L, -2);
    }
    for (int i = 1; i <= n; ++i) {
        l52_lua_rawgeti(L, list, i);
        ro_freeze(L, -1);
        lua_settop(L, -2);
    }
    // Scripts see the frozen string metatable; the VM keeps using a private copy, so the visible
    // one can hold all its keys in the store where nothing can write them.
    l52_lua_pushstring(L, "");
    if (l52_lua_getmetatable(L, -1)) {
        int mt = lua_gettop(L);
        lua_createtable(L, 0, 2);
        lua_pushnil(L);
        while (l52_lua_next(L, mt)) {
            l52_lua_pushvalue(L, -2);
            lua_insert(L, -2);
            l52_lua_rawset(L, -4);
        }
        l52_lua_setmetatable(L, mt - 1);
        ro_freeze(L, mt, false);
        l52_lua_pushvalue(L, mt);
        l52_lua_rawsetp(L, l52::REGISTRYINDEX, &kStringMtKey);
    }
    lua_settop(L, g);
    ro_freeze(L, g);
    lua_settop(L, g - 1);
}

void luaL_sandboxthread(lua_State* L) {
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    push_globals(L);
    l52_lua_setfield(L, -2, "__index");
    ro_freeze(L, -1);
    l52_lua_setmetatable(L, -2);
    set_thread_globals(L);
}

// The same programs on plain Lua 5.2, for comparison in the same run.
#include <lua.hpp>

#include <cstdio>

namespace tessaline::luau::bench {

namespace {

int counter_add(lua_State* L) {
    double* c = static_cast<double*>(luaL_checkudata(L, 1, "Counter"));
    *c += luaL_checknumber(L, 2);
    lua_pushnumber(L, *c);
    return 1;
}

int counter_new(lua_State* L) {
    *static_cast<double*>(lua_newuserdata(L, sizeof(double))) = 0;
    luaL_setmetatable(L, "Counter");
    return 1;
}

} // namespace

void* plain_open() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_newmetatable(L, "Counter");
    lua_newtable(L);
    lua_pushcfunction(L, counter_add);
    lua_setfield(L, -2, "add");
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    lua_register(L, "Counter", counter_new);
    return L;
}

void plain_close(void* state) {
    lua_close(static_cast<lua_State*>(state));
}

bool plain_run(void* state, const char* src) {
    auto* L = static_cast<lua_State*>(state);
    if (luaL_loadstring(L, src) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        std::fprintf(stderr, "plain: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return true;
}

} // namespace tessaline::luau::bench

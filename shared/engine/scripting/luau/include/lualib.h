// Luau's auxiliary library and standard libraries over this layer.
#pragma once

#include "lua.h"

#define luaL_error(L, fmt, ...) luaL_errorL(L, fmt, ##__VA_ARGS__)
#define luaL_typeerror(L, narg, tname) luaL_typeerrorL(L, narg, tname)
#define luaL_argerror(L, narg, extramsg) luaL_argerrorL(L, narg, extramsg)

struct luaL_Reg {
    const char* name;
    lua_CFunction func;
};
typedef struct luaL_Reg luaL_Reg;

LUALIB_API void luaL_register(lua_State* L, const char* libname, const luaL_Reg* l);
LUALIB_API int luaL_getmetafield(lua_State* L, int obj, const char* e);
LUALIB_API int luaL_callmeta(lua_State* L, int obj, const char* e);
// "invalid argument #N to 'name' (X expected, got Y)", naming the running C function's debug name.
LUALIB_API l_noret luaL_typeerrorL(lua_State* L, int narg, const char* tname);
LUALIB_API l_noret luaL_argerrorL(lua_State* L, int narg, const char* extramsg);
LUALIB_API const char* luaL_checklstring(lua_State* L, int narg, size_t* l);
LUALIB_API const char* luaL_optlstring(lua_State* L, int narg, const char* def, size_t* l);
LUALIB_API double luaL_checknumber(lua_State* L, int narg);
LUALIB_API double luaL_optnumber(lua_State* L, int narg, double def);
LUALIB_API int luaL_checkboolean(lua_State* L, int narg);
LUALIB_API int luaL_optboolean(lua_State* L, int narg, int def);
LUALIB_API int luaL_checkinteger(lua_State* L, int narg);
LUALIB_API int luaL_optinteger(lua_State* L, int narg, int def);
LUALIB_API unsigned luaL_checkunsigned(lua_State* L, int narg);
LUALIB_API unsigned luaL_optunsigned(lua_State* L, int narg, unsigned def);
LUALIB_API const float* luaL_checkvector(lua_State* L, int narg);
LUALIB_API const float* luaL_optvector(lua_State* L, int narg, const float* def);
LUALIB_API void luaL_checkstack(lua_State* L, int sz, const char* msg);
LUALIB_API void luaL_checktype(lua_State* L, int narg, int t);
LUALIB_API void luaL_checkany(lua_State* L, int narg);
LUALIB_API int luaL_newmetatable(lua_State* L, const char* tname);
LUALIB_API void* luaL_checkudata(lua_State* L, int ud, const char* tname);
LUALIB_API void* luaL_checkbuffer(lua_State* L, int narg, size_t* len);
LUALIB_API void luaL_where(lua_State* L, int lvl);
// Raises the formatted message prefixed by "chunkname:line: " of the running script code.
LUALIB_API LUA_PRINTF_ATTR(2, 3) l_noret luaL_errorL(lua_State* L, const char* fmt, ...);
LUALIB_API int luaL_checkoption(lua_State* L, int narg, const char* def, const char* const lst[]);
// Pushes the value's text as tostring gives it (honouring __tostring) and returns it.
LUALIB_API const char* luaL_tolstring(lua_State* L, int idx, size_t* len);
LUALIB_API lua_State* luaL_newstate(void);
LUALIB_API const char* luaL_findtable(lua_State* L, int idx, const char* fname, int szhint);
// The value's type name for messages: a userdata's "__type" when its metatable has one.
LUALIB_API const char* luaL_typename(lua_State* L, int idx);
LUALIB_API int luaL_callyieldable(lua_State* L, int nargs, int nresults);

#define luaL_argcheck(L, cond, arg, extramsg)                                                      \
    ((void)((cond) ? (void)0 : luaL_argerror(L, arg, extramsg)))
#define luaL_argexpected(L, cond, arg, tname)                                                      \
    ((void)((cond) ? (void)0 : luaL_typeerror(L, arg, tname)))
#define luaL_checkstring(L, n) (luaL_checklstring(L, (n), NULL))
#define luaL_optstring(L, n, d) (luaL_optlstring(L, (n), (d), NULL))
#define luaL_getmetatable(L, n) (lua_getfield(L, LUA_REGISTRYINDEX, (n)))
#define luaL_opt(L, f, n, d) (lua_isnoneornil(L, (n)) ? (d) : f(L, (n)))

#define LUA_COLIBNAME "coroutine"
#define LUA_TABLIBNAME "table"
#define LUA_OSLIBNAME "os"
#define LUA_STRLIBNAME "string"
#define LUA_BITLIBNAME "bit32"
#define LUA_BUFFERLIBNAME "buffer"
#define LUA_UTF8LIBNAME "utf8"
#define LUA_MATHLIBNAME "math"
#define LUA_DBLIBNAME "debug"
#define LUA_VECLIBNAME "vector"

LUALIB_API int luaopen_base(lua_State* L);
LUALIB_API int luaopen_coroutine(lua_State* L);
LUALIB_API int luaopen_table(lua_State* L);
LUALIB_API int luaopen_os(lua_State* L);
LUALIB_API int luaopen_string(lua_State* L);
LUALIB_API int luaopen_bit32(lua_State* L);
LUALIB_API int luaopen_buffer(lua_State* L);
LUALIB_API int luaopen_utf8(lua_State* L);
LUALIB_API int luaopen_math(lua_State* L);
LUALIB_API int luaopen_debug(lua_State* L);
LUALIB_API int luaopen_vector(lua_State* L);

// Opens every library above into the globals.
LUALIB_API void luaL_openlibs(lua_State* L);
// Makes the globals, every table stored in them and the string metatable read-only.
LUALIB_API void luaL_sandbox(lua_State* L);
// Gives the thread its own globals table, which reads through to the sandboxed globals.
LUALIB_API void luaL_sandboxthread(lua_State* L);

// The base library and the coroutine library.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "luacode.h"
#include "lualib.h"
#include "object.h"

using namespace tessaline::luau::vm;

namespace tessaline::luau::vm {

// next(t, k): the entry after k.
int base_next(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 2);
    if (lua_next(L, 1)) return 2;
    lua_pushnil(L);
    return 1;
}

} // namespace tessaline::luau::vm

namespace {

int base_print(lua_State* L) {
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        size_t len;
        const char* s = luaL_tolstring(L, i, &len);
        if (i > 1) std::fputc('\t', stdout);
        std::fwrite(s, 1, len, stdout);
        lua_pop(L, 1);
    }
    std::fputc('\n', stdout);
    return 0;
}

int base_type(lua_State* L) {
    luaL_checkany(L, 1);
    lua_pushstring(L, lua_typename(L, lua_type(L, 1)));
    return 1;
}

int base_typeof(lua_State* L) {
    luaL_checkany(L, 1);
    lua_pushstring(L, luaL_typename(L, 1));
    return 1;
}

int base_tostring(lua_State* L) {
    luaL_checkany(L, 1);
    luaL_tolstring(L, 1, nullptr);
    return 1;
}

int base_tonumber(lua_State* L) {
    int base = luaL_optinteger(L, 2, 10);
    if (base == 10) {
        int ok = 0;
        double d = lua_tonumberx(L, 1, &ok);
        luaL_checkany(L, 1);
        if (ok) {
            lua_pushnumber(L, d);
            return 1;
        }
        lua_pushnil(L);
        return 1;
    }
    size_t len;
    const char* s = luaL_checklstring(L, 1, &len);
    luaL_argcheck(L, base >= 2 && base <= 36, 2, "base out of range");
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    double n = 0;
    bool any = false;
    for (; *p; ++p) {
        int c = *p;
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'z' ? c - 'a' + 10
                : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                       : 99;
        if (d >= base) break;
        n = n * base + d;
        any = true;
    }
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (!any || p != s + len)
        lua_pushnil(L);
    else
        lua_pushnumber(L, neg ? -n : n);
    return 1;
}

int base_error(lua_State* L) {
    int level = luaL_optinteger(L, 2, 1);
    lua_settop(L, 1);
    if (lua_isstring(L, 1) && level > 0) {
        luaL_where(L, level);
        lua_pushvalue(L, 1);
        lua_concat(L, 2);
    }
    lua_error(L);
}

int base_assert(lua_State* L) {
    luaL_checkany(L, 1);
    if (lua_toboolean(L, 1)) return lua_gettop(L);
    if (lua_isnoneornil(L, 2)) luaL_errorL(L, "assertion failed!");
    lua_settop(L, 2);
    lua_error(L);
}

int base_getmetatable(lua_State* L) {
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    luaL_getmetafield(L, 1, "__metatable");
    return 1;
}

int base_setmetatable(lua_State* L) {
    int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    if (luaL_getmetafield(L, 1, "__metatable"))
        luaL_errorL(L, "cannot change a protected metatable");
    if (lua_getreadonly(L, 1)) run_error(L, "attempt to modify a readonly table");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

int base_rawequal(lua_State* L) {
    luaL_checkany(L, 1);
    luaL_checkany(L, 2);
    lua_pushboolean(L, lua_rawequal(L, 1, 2));
    return 1;
}
int base_rawget(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    lua_rawget(L, 1);
    return 1;
}
int base_rawset(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    luaL_checkany(L, 3);
    lua_settop(L, 3);
    lua_rawset(L, 1);
    return 1;
}
int base_rawlen(lua_State* L) {
    int t = lua_type(L, 1);
    luaL_argexpected(L, t == LUA_TTABLE || t == LUA_TSTRING, 1, "table or string");
    lua_pushinteger(L, lua_objlen(L, 1));
    return 1;
}

int base_select(lua_State* L) {
    int n = lua_gettop(L);
    if (lua_type(L, 1) == LUA_TSTRING && *lua_tostring(L, 1) == '#') {
        lua_pushinteger(L, n - 1);
        return 1;
    }
    int i = luaL_checkinteger(L, 1);
    if (i < 0)
        i = n + i;
    else if (i > n)
        i = n;
    luaL_argcheck(L, 1 <= i, 1, "index out of range");
    return n - i;
}

int ipairs_aux(lua_State* L) {
    double i = luaL_checknumber(L, 2) + 1;
    lua_pushnumber(L, i);
    if (!(i >= -2147483648.0 && i <= 2147483647.0)) return 0; // no int holds the position
    lua_rawgeti(L, 1, int(i));
    return lua_isnil(L, -1) ? 0 : 2;
}

int base_ipairs(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushcfunction(L, ipairs_aux, "ipairs");
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

int base_pairs(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushcfunction(L, base_next, "next");
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

int pcall_cont(lua_State* L, int status) {
    if (status == LUA_OK) {
        lua_pushboolean(L, 1);
        lua_insert(L, 1);
        return lua_gettop(L);
    }
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
}

int base_pcall(lua_State* L) {
    luaL_checkany(L, 1);
    request_call(L, 1, true, 0);
    return kPendingCall;
}

int xpcall_cont(lua_State* L, int status) {
    lua_pushboolean(L, status == LUA_OK);
    lua_replace(L, 1);
    return lua_gettop(L);
}

int base_xpcall(lua_State* L) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // The handler goes first so that the call and its results sit above it.
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_replace(L, 1);
    lua_replace(L, 2);
    request_call(L, 2, true, 1);
    return kPendingCall;
}

int base_gcinfo(lua_State* L) {
    lua_pushinteger(L, lua_gc(L, LUA_GCCOUNT, 0));
    return 1;
}

int b_collectgarbage(lua_State* L) {
    const char* opt = luaL_optlstring(L, 1, "collect", nullptr);
    if (std::strcmp(opt, "collect") == 0) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        return 0;
    }
    if (std::strcmp(opt, "count") == 0) {
        lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0) + lua_gc(L, LUA_GCCOUNTB, 0) / 1024.0);
        return 1;
    }
    luaL_errorL(L, "collectgarbage must be called with 'count' or 'collect'");
}

int b_loadstring(lua_State* L) {
    size_t len = 0;
    const char* src = luaL_checklstring(L, 1, &len);
    const char* name = luaL_optlstring(L, 2, src, nullptr);
    size_t size = 0;
    char* bc = luau_compile(src, len, nullptr, &size);
    if (!bc) luaL_errorL(L, "not enough memory");
    int status = luau_load(L, name, bc, size, 0);
    std::free(bc);
    if (status == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

const luaL_Reg kBase[] = {
    {"assert", base_assert},
    {"error", base_error},
    {"gcinfo", base_gcinfo},
    {"getmetatable", base_getmetatable},
    {"ipairs", base_ipairs},
    {"collectgarbage", b_collectgarbage},
    {"loadstring", b_loadstring},
    {"next", base_next},
    {"pairs", base_pairs},
    {"pcall", nullptr},
    {"print", base_print},
    {"rawequal", base_rawequal},
    {"rawget", base_rawget},
    {"rawlen", base_rawlen},
    {"rawset", base_rawset},
    {"select", base_select},
    {"setmetatable", base_setmetatable},
    {"tonumber", base_tonumber},
    {"tostring", base_tostring},
    {"type", base_type},
    {"typeof", base_typeof},
    {"unpack", table_unpack},
    {"xpcall", nullptr},
    {nullptr, nullptr},
};

// --- coroutines

lua_State* check_co(lua_State* L, int i) {
    lua_State* co = lua_tothread(L, i);
    if (!co) luaL_typeerrorL(L, i, "thread");
    return co;
}

// Resumes co with n values from L's top; gives the result count pushed on L, or -1 on error
// with the message pushed.
int aux_resume(lua_State* L, lua_State* co, int n) {
    int st = lua_costatus(L, co);
    if (st != LUA_COSUS) {
        lua_pushstring(L, st == LUA_CORUN   ? "cannot resume running coroutine"
                          : st == LUA_CONOR ? "cannot resume non-suspended coroutine"
                                            : "cannot resume dead coroutine");
        return -1;
    }
    lua_xmove(L, co, n);
    int status = lua_resume(co, L, n);
    if (status == LUA_OK || status == LUA_YIELD) {
        int nres = lua_gettop(co);
        if (!lua_checkstack(L, nres + 1)) luaL_errorL(L, "too many results to resume");
        lua_xmove(co, L, nres);
        return nres;
    }
    lua_xmove(co, L, 1);
    return -1;
}

int coro_create(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    return 1;
}

int coro_resume(lua_State* L) {
    lua_State* co = check_co(L, 1);
    int r = aux_resume(L, co, lua_gettop(L) - 1);
    if (r < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_insert(L, -(r + 1));
    return r + 1;
}

int coro_wrap_aux(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    int r = aux_resume(L, co, lua_gettop(L));
    if (r < 0) lua_error(L);
    return r;
}

int coro_wrap(lua_State* L) {
    coro_create(L);
    lua_pushcclosurek(L, coro_wrap_aux, "wrap", 1, nullptr);
    return 1;
}

int coro_yield(lua_State* L) {
    return lua_yield(L, lua_gettop(L));
}

int coro_status(lua_State* L) {
    lua_State* co = check_co(L, 1);
    static const char* const kNames[] = {"running", "suspended", "normal", "dead", "dead"};
    lua_pushstring(L, kNames[lua_costatus(L, co)]);
    return 1;
}

int coro_running(lua_State* L) {
    if (lua_pushthread(L)) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return 1;
}

int coro_isyieldable(lua_State* L) {
    lua_pushboolean(L, lua_isyieldable(L));
    return 1;
}

int coro_close(lua_State* L) {
    lua_State* co = check_co(L, 1);
    int st = lua_costatus(L, co);
    if (st != LUA_COSUS && st != LUA_COFIN && st != LUA_COERR)
        luaL_errorL(L, "cannot close %s coroutine", st == LUA_CORUN ? "running" : "normal");
    bool failed = lua_status(co) != LUA_OK && lua_status(co) != LUA_YIELD;
    if (failed) lua_xmove(co, L, 1);
    co->status = LUA_OK;
    co->ci = co->base_ci;
    close_upvals(co, co->stack);
    co->top = co->stack + 1;
    if (failed) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

const luaL_Reg kCoroutine[] = {
    {"create", coro_create}, {"resume", coro_resume},
    {"yield", coro_yield},   {"status", coro_status},
    {"wrap", coro_wrap},     {"running", coro_running},
    {"close", coro_close},   {"isyieldable", coro_isyieldable},
    {nullptr, nullptr},
};

} // namespace

int luaopen_base(lua_State* L) {
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, LUA_GLOBALSINDEX, "_G");
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    for (const luaL_Reg* r = kBase; r->name; ++r) {
        if (!r->func) continue;
        lua_pushcfunction(L, r->func, r->name);
        lua_setfield(L, -2, r->name);
    }
    lua_pushcclosurek(L, base_pcall, "pcall", 0, pcall_cont);
    lua_setfield(L, -2, "pcall");
    lua_pushcclosurek(L, base_xpcall, "xpcall", 0, xpcall_cont);
    lua_setfield(L, -2, "xpcall");
    lua_pushliteral(L, "Luau");
    lua_setfield(L, -2, "_VERSION");
    return 1;
}

int luaopen_coroutine(lua_State* L) {
    luaL_register(L, LUA_COLIBNAME, kCoroutine);
    return 1;
}

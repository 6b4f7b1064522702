// The auxiliary library of lualib.h: argument checks with Luau's messages, tostring, sandboxing.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lualib.h"
#include "object.h"

using namespace tessaline::luau::vm;

namespace {

// Turns the raw stack API into calls with which a C function fetches arguments, reaches metatables
// and builds library tables. A check function reads one stack slot and, when the value is
// unusable, goes through luaL_typeerrorL to luaL_errorL, which raises; code after a failed check
// relies on that call not returning. The opt functions give a default for an absent or nil
// argument and otherwise run the matching check. Messages name the running function from the
// current call frame, or "?" when there is no frame or name to use. The sandbox functions lock the
// shared globals and layer a separate globals table over them.
const char* current_name(lua_State* L) {
    if (L->ci == L->base_ci) return "?";
    const Value* fn = L->ci->func;
    if (fn->tt != TFUNCTION) return "?";
    auto* c = static_cast<Closure*>(fn->gc);
    if (c->isC) return c->debugname ? c->debugname : "?";
    return c->p->debugname ? c->p->debugname->data() : "?";
}

} // namespace

// Leaves the library table on top of the stack. With a null libname the caller must already have
// pushed that table. An existing global table of this name is extended, while a global of another
// type is replaced. The array ends at the entry whose name is null.
void luaL_register(lua_State* L, const char* libname, const luaL_Reg* l) {
    if (libname) {
        lua_getfield(L, LUA_GLOBALSINDEX, libname);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_createtable(L, 0, 8);
            // lua_setfield pops its value, so a second reference keeps the table on the stack.
            lua_pushvalue(L, -1);
            lua_setfield(L, LUA_GLOBALSINDEX, libname);
        }
    }
    for (; l->name; ++l) {
        lua_pushcfunction(L, l->func, l->name);
        lua_setfield(L, -2, l->name);
    }
}

// On success the field is left on the stack. On failure nothing is left, so callers must not pop
// after a 0.
int luaL_getmetafield(lua_State* L, int obj, const char* e) {
    if (!lua_getmetatable(L, obj)) return 0;
    lua_pushstring(L, e);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 2);
        return 0;
    }
    lua_remove(L, -2);
    return 1;
}

int luaL_callmeta(lua_State* L, int obj, const char* e) {
    // The index is made absolute before anything is pushed: with -1, the pushes below would make
    // it name the metamethod instead of the object.
    obj = lua_absindex(L, obj);
    if (!luaL_getmetafield(L, obj, e)) return 0;
    lua_pushvalue(L, obj);
    lua_call(L, 1, 1);
    return 1;
}

void luaL_typeerrorL(lua_State* L, int narg, const char* tname) {
    if (lua_isnone(L, narg))
        luaL_errorL(L, "missing argument #%d to '%s' (%s expected)", narg, current_name(L), tname);
    luaL_errorL(L, "invalid argument #%d to '%s' (%s expected, got %s)", narg, current_name(L),
                tname, luaL_typename(L, narg));
}

void luaL_argerrorL(lua_State* L, int narg, const char* extramsg) {
    luaL_errorL(L, "invalid argument #%d to '%s' (%s)", narg, current_name(L), extramsg);
}

const char* luaL_checklstring(lua_State* L, int narg, size_t* l) {
    const char* s = lua_tolstring(L, narg, l);
    if (!s) luaL_typeerrorL(L, narg, "string");
    return s;
}
const char* luaL_optlstring(lua_State* L, int narg, const char* def, size_t* l) {
    if (lua_isnoneornil(L, narg)) {
        // A null default is allowed and reports length 0.
        if (l) *l = def ? std::strlen(def) : 0;
        return def;
    }
    return luaL_checklstring(L, narg, l);
}
double luaL_checknumber(lua_State* L, int narg) {
    // The flag is needed because 0 is a valid number and can't mark a failed conversion.
    int ok = 0;
    double d = lua_tonumberx(L, narg, &ok);
    if (!ok) luaL_typeerrorL(L, narg, "number");
    return d;
}
double luaL_optnumber(lua_State* L, int narg, double def) {
    return luaL_opt(L, luaL_checknumber, narg, def);
}
int luaL_checkboolean(lua_State* L, int narg) {
    // The type is tested first because lua_toboolean gives an answer for other types too; a nil or
    // missing argument raises here instead of reading as false.
    if (!lua_isboolean(L, narg)) luaL_typeerrorL(L, narg, "boolean");
    return lua_toboolean(L, narg);
}
int luaL_optboolean(lua_State* L, int narg, int def) {
    return luaL_opt(L, luaL_checkboolean, narg, def);
}
int luaL_checkinteger(lua_State* L, int narg) {
    int ok = 0;
    int v = lua_tointegerx(L, narg, &ok);
    if (!ok) luaL_typeerrorL(L, narg, "number");
    return v;
}
int luaL_optinteger(lua_State* L, int narg, int def) {
    return luaL_opt(L, luaL_checkinteger, narg, def);
}
unsigned luaL_checkunsigned(lua_State* L, int narg) {
    int ok = 0;
    unsigned v = lua_tounsignedx(L, narg, &ok);
    if (!ok) luaL_typeerrorL(L, narg, "number");
    return v;
}
unsigned luaL_optunsigned(lua_State* L, int narg, unsigned def) {
    return luaL_opt(L, luaL_checkunsigned, narg, def);
}
const float* luaL_checkvector(lua_State* L, int narg) {
    const float* v = lua_tovector(L, narg);
    if (!v) luaL_typeerrorL(L, narg, "vector");
    return v;
}
const float* luaL_optvector(lua_State* L, int narg, const float* def) {
    return luaL_opt(L, luaL_checkvector, narg, def);
}
void luaL_checkstack(lua_State* L, int sz, const char* msg) {
    if (!lua_checkstack(L, sz)) {
        if (msg) luaL_errorL(L, "stack overflow (%s)", msg);
        luaL_errorL(L, "stack overflow");
    }
}
void luaL_checktype(lua_State* L, int narg, int t) {
    if (lua_type(L, narg) != t) luaL_typeerrorL(L, narg, lua_typename(L, t));
}
void luaL_checkany(lua_State* L, int narg) {
    // An explicit nil passes; the error is for an argument that wasn't given.
    if (lua_isnone(L, narg)) luaL_errorL(L, "missing argument #%d", narg);
}
// Leaves one value on the stack either way: the existing registry entry with result 0, or the new
// table with result 1. Callers fill in the table in the second case.
int luaL_newmetatable(lua_State* L, const char* tname) {
    lua_getfield(L, LUA_REGISTRYINDEX, tname);
    if (!lua_isnil(L, -1)) return 0;
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, tname);
    return 1;
}
void* luaL_checkudata(lua_State* L, int ud, const char* tname) {
    void* p = lua_touserdata(L, ud);
    if (p && lua_getmetatable(L, ud)) {
        lua_getfield(L, LUA_REGISTRYINDEX, tname);
        // Identity of the metatable is the type test, compared raw so that no metamethod runs. An
        // unregistered tname yields nil, which can't equal a metatable.
        bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (same) return p;
    }
    luaL_typeerrorL(L, ud, tname);
}
void* luaL_checkbuffer(lua_State* L, int narg, size_t* len) {
    void* b = lua_tobuffer(L, narg, len);
    if (!b) luaL_typeerrorL(L, narg, "buffer");
    return b;
}
void luaL_where(lua_State* L, int lvl) {
    char buf[LUA_IDSIZE + 24];
    debug_where(L, lvl, buf, sizeof buf);
    lua_pushstring(L, buf);
}
void luaL_errorL(lua_State* L, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // From a C function the position is its caller's; from a callback that runs inside script
    // code (the interrupt) it is that code's own.
    bool in_script = L->ci != L->base_ci && (L->ci->flags & CI_LUA);
    luaL_where(L, in_script ? 0 : 1);
    lua_pushvfstring(L, fmt, ap);
    // The argument list is closed before lua_error because control doesn't come back from it. The
    // position and message pushed above are joined into the error value.
    va_end(ap);
    lua_concat(L, 2);
    lua_error(L);
}
int luaL_checkoption(lua_State* L, int narg, const char* def, const char* const lst[]) {
    const char* name = def ? luaL_optstring(L, narg, def) : luaL_checkstring(L, narg);
    // The list ends with a null pointer and the result is the index in it: "b" in {"a", "b", null}
    // gives 1. A default is looked up the same way, so it must be listed too.
    for (int i = 0; lst[i]; ++i)
        if (std::strcmp(lst[i], name) == 0) return i;
    const char* msg = lua_pushfstringL(L, "invalid option '%s'", name);
    luaL_argerrorL(L, narg, msg);
}

const char* luaL_tolstring(lua_State* L, int idx, size_t* len) {
    idx = lua_absindex(L, idx);
    // Each path leaves one new value on top, and the returned pointer belongs to that string, so
    // callers keep it on the stack while using the text.
    if (luaL_callmeta(L, idx, "__tostring")) {
        if (!lua_isstring(L, -1)) luaL_errorL(L, "'__tostring' must return a string");
        return lua_tolstring(L, -1, len);
    }
    const Value* v = L->ci->base + idx - 1;
    if (idx < 0) v = L->top + idx;
    switch (lua_type(L, idx)) {
    case LUA_TNIL:
        lua_pushliteral(L, "nil");
        break;
    case LUA_TBOOLEAN:
        lua_pushstring(L, lua_toboolean(L, idx) ? "true" : "false");
        break;
    case LUA_TNUMBER:
    case LUA_TSTRING:
        // The final lua_tolstring works on this copy, so the argument's own slot still holds a
        // number afterwards.
        lua_pushvalue(L, idx);
        break;
    case LUA_TVECTOR: {
        const float* f = lua_tovector(L, idx);
        char a[48], b[48], c[48];
        format_number(a, f[0]);
        format_number(b, f[1]);
        format_number(c, f[2]);
        lua_pushfstringL(L, "%s, %s, %s", a, b, c);
        break;
    }
    default:
        (void)v;
        lua_pushfstringL(L, "%s: 0x%016llx", luaL_typename(L, idx),
                         static_cast<unsigned long long>(
                             reinterpret_cast<std::uintptr_t>(lua_topointer(L, idx))));
        break;
    }
    return lua_tolstring(L, -1, len);
}

namespace {
void* default_alloc(void*, void* ptr, size_t, size_t nsize) {
    // A size of 0 means free. Otherwise realloc also serves first allocations, since it acts as
    // malloc when ptr is null.
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}
} // namespace

lua_State* luaL_newstate(void) {
    return lua_newstate(default_alloc, nullptr);
}

// Walks a dotted name, creating missing tables, and leaves the last table on the stack. If a
// segment holds a non-table, the stack is restored and the rest of the name is returned: "a.b.c"
// with a number at b gives "b.c".
const char* luaL_findtable(lua_State* L, int idx, const char* fname, int szhint) {
    lua_pushvalue(L, idx);
    do {
        const char* e = std::strchr(fname, '.');
        if (!e) e = fname + std::strlen(fname);
        lua_pushlstring(L, fname, size_t(e - fname));
        lua_rawget(L, -2);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            // The size hint belongs to the last segment; a table made on the way gets room for the
            // one child that follows.
            lua_createtable(L, 0, *e == '.' ? 1 : szhint);
            lua_pushlstring(L, fname, size_t(e - fname));
            lua_pushvalue(L, -2);
            // The stack is parent, new table, key, new table, so -4 is the parent.
            lua_settable(L, -4);
        } else if (!lua_istable(L, -1)) {
            lua_pop(L, 2);
            return fname;
        }
        lua_remove(L, -2);
        fname = *e ? e + 1 : e;
    } while (*fname);
    return nullptr;
}

const char* luaL_typename(lua_State* L, int idx) {
    // Index 1 is the frame's base and -1 the slot just below the top.
    const Value* v = idx > 0 ? L->ci->base + idx - 1 : L->top + idx;
    if (idx > 0 && v >= L->top) return "no value";
    return obj_type_name(L, *v);
}

int luaL_callyieldable(lua_State* L, int nargs, int nresults) {
    lua_call(L, nargs, nresults);
    return nresults;
}

// --- sandboxing

void luaL_sandbox(lua_State* L) {
    // Every table reachable from the globals by one step, the globals and the string
    // metatable become read-only.
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX)) {
        if (lua_istable(L, -1)) lua_setreadonly(L, -1, 1);
        // Pops the value and keeps the key, which lua_next needs to go on.
        lua_pop(L, 1);
    }
    lua_pushliteral(L, "");
    // Strings share one metatable, so any string value gives access to it.
    if (lua_getmetatable(L, -1)) {
        lua_setreadonly(L, -1, 1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setreadonly(L, -1, 1);
    lua_setsafeenv(L, -1, 1);
    lua_pop(L, 1);
}

// Gives the thread an empty globals table whose __index is the previous one: reads of missing
// names fall through, while new globals are stored in the thread's own table.
void luaL_sandboxthread(lua_State* L) {
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, -2, "__index");
    lua_setreadonly(L, -1, 1);
    lua_setmetatable(L, -2);
    // The switch comes last, since the push for __index above must still see the old globals.
    lua_replace(L, LUA_GLOBALSINDEX);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setsafeenv(L, -1, 1);
    lua_pop(L, 1);
}

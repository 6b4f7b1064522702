// The auxiliary library: argument checks and messages in Luau's wording, over the core API.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layer.h"

using namespace tessaline::luau::rt;

namespace {

// The debug name of the running C function, for argument errors.
const char* current_name(lua_State* L) {
    l52::Debug ar;
    // Level 0 is the running function itself. The "f" also pushes that function, so it must be
    // popped again once read.
    if (!l52_lua_getstack(L, 0, &ar) || !l52_lua_getinfo(L, "nf", &ar)) return nullptr;
    lua_CFunction fn = lua_tocfunction(L, -1);
    lua_settop(L, -2);
    if (fn)
        if (const char* name = cfunction_name(L, fn)) return name;
    // Without a registered name, the name the VM derived from the call is used, which may be null.
    return ar.name;
}

[[noreturn]] void tag_error(lua_State* L, int narg, int tag) {
    luaL_typeerrorL(L, narg, lua_typename(L, tag));
}

// A size of 0 means free; otherwise realloc serves for both growing and shrinking, and allocates
// afresh when ptr is null.
void* default_alloc(void*, void* ptr, size_t, size_t nsize) {
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

} // namespace

void luaL_where(lua_State* L, int lvl) {
    push_where(L, lvl);
}

// Puts the position in front of the formatted message and raises it. It doesn't return, so callers
// need no code after it, and va_end has to come before the raise.
void luaL_errorL(lua_State* L, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    push_located_v(L, fmt, args);
    va_end(args);
    l52_lua_error(L);
    __builtin_unreachable();
}

void luaL_typeerrorL(lua_State* L, int narg, const char* tname) {
    const char* fname = current_name(L);
    // An argument that wasn't passed is reported as missing, while an explicit nil takes the path
    // below and is reported by its type.
    if (lua_type(L, narg) == LUA_TNONE) {
        if (fname) luaL_errorL(L, "missing argument #%d to '%s' (%s expected)", narg, fname, tname);
        luaL_errorL(L, "missing argument #%d (%s expected)", narg, tname);
    }
    const char* got = type_name_of(L, narg);
    if (fname)
        luaL_errorL(L, "invalid argument #%d to '%s' (%s expected, got %s)", narg, fname, tname,
                    got);
    luaL_errorL(L, "invalid argument #%d (%s expected, got %s)", narg, tname, got);
}

void luaL_argerrorL(lua_State* L, int narg, const char* extramsg) {
    const char* fname = current_name(L);
    if (fname) luaL_errorL(L, "invalid argument #%d to '%s' (%s)", narg, fname, extramsg);
    luaL_errorL(L, "invalid argument #%d (%s)", narg, extramsg);
}

const char* luaL_checklstring(lua_State* L, int narg, size_t* len) {
    const char* s = lua_tolstring(L, narg, len);
    if (!s) tag_error(L, narg, LUA_TSTRING);
    return s;
}

// LUA_TNONE and LUA_TNIL are the only tags up to LUA_TNIL, so an absent argument and an explicit
// nil both select the default; the other opt functions use the same test. A null default gives
// length 0.
const char* luaL_optlstring(lua_State* L, int narg, const char* def, size_t* len) {
    if (lua_type(L, narg) <= LUA_TNIL) {
        if (len) *len = def ? std::strlen(def) : 0;
        return def;
    }
    return luaL_checklstring(L, narg, len);
}

double luaL_checknumber(lua_State* L, int narg) {
    int isnum = 0;
    double d = lua_tonumberx(L, narg, &isnum);
    // Success is judged by isnum, since 0 is a valid value as well as what a failed conversion may
    // return.
    if (!isnum) tag_error(L, narg, LUA_TNUMBER);
    return d;
}

double luaL_optnumber(lua_State* L, int narg, double def) {
    return lua_type(L, narg) <= LUA_TNIL ? def : luaL_checknumber(L, narg);
}

int luaL_checkboolean(lua_State* L, int narg) {
    if (lua_type(L, narg) != LUA_TBOOLEAN) tag_error(L, narg, LUA_TBOOLEAN);
    return lua_toboolean(L, narg);
}

int luaL_optboolean(lua_State* L, int narg, int def) {
    return lua_type(L, narg) <= LUA_TNIL ? def : luaL_checkboolean(L, narg);
}

int luaL_checkinteger(lua_State* L, int narg) {
    int isnum = 0;
    int d = lua_tointegerx(L, narg, &isnum);
    if (!isnum) tag_error(L, narg, LUA_TNUMBER);
    return d;
}

int luaL_optinteger(lua_State* L, int narg, int def) {
    return lua_type(L, narg) <= LUA_TNIL ? def : luaL_checkinteger(L, narg);
}

unsigned luaL_checkunsigned(lua_State* L, int narg) {
    int isnum = 0;
    unsigned d = lua_tounsignedx(L, narg, &isnum);
    if (!isnum) tag_error(L, narg, LUA_TNUMBER);
    return d;
}

unsigned luaL_optunsigned(lua_State* L, int narg, unsigned def) {
    return lua_type(L, narg) <= LUA_TNIL ? def : luaL_checkunsigned(L, narg);
}

const float* luaL_checkvector(lua_State* L, int narg) {
    const float* v = lua_tovector(L, narg);
    if (!v) tag_error(L, narg, LUA_TVECTOR);
    return v;
}

const float* luaL_optvector(lua_State* L, int narg, const float* def) {
    return lua_type(L, narg) <= LUA_TNIL ? def : luaL_checkvector(L, narg);
}

void luaL_checkstack(lua_State* L, int sz, const char* msg) {
    if (!lua_checkstack(L, sz)) {
        if (msg) luaL_errorL(L, "stack overflow (%s)", msg);
        luaL_errorL(L, "stack overflow");
    }
}

void luaL_checktype(lua_State* L, int narg, int t) {
    if (lua_type(L, narg) != t) tag_error(L, narg, t);
}

// An explicit nil is accepted; only an argument that wasn't passed fails.
void luaL_checkany(lua_State* L, int narg) {
    if (lua_type(L, narg) == LUA_TNONE) luaL_errorL(L, "missing argument #%d", narg);
}

// Returns 1 after creating and registering a table, or 0 when the name is already taken. Either
// way the registry's value for tname is left on top of the stack.
int luaL_newmetatable(lua_State* L, const char* tname) {
    l52_lua_getfield(L, LUA_REGISTRYINDEX, tname);
    if (l52_lua_type(L, -1) != l52::TNIL) return 0;
    lua_settop(L, -2);
    lua_createtable(L, 0, 2);
    // Storing the field pops one reference, so a copy is pushed to leave the other for the caller.
    l52_lua_pushvalue(L, -1);
    l52_lua_setfield(L, LUA_REGISTRYINDEX, tname);
    return 1;
}

// Accepts a full userdata whose metatable is the very table registered under tname. With nothing
// registered there, the comparison is against nil and fails.
void* luaL_checkudata(lua_State* L, int ud, const char* tname) {
    void* p = lua_touserdata(L, ud);
    if (p && lua_type(L, ud) == LUA_TUSERDATA && lua_getmetatable(L, ud)) {
        l52_lua_getfield(L, LUA_REGISTRYINDEX, tname);
        bool same = lua_rawequal(L, -1, -2);
        // Drops both the registered table and the value's metatable, so the stack is as before on
        // success.
        lua_settop(L, -3);
        if (same) return p;
    }
    luaL_typeerrorL(L, ud, tname);
}

void* luaL_checkbuffer(lua_State* L, int narg, size_t* len) {
    void* b = lua_tobuffer(L, narg, len);
    if (!b) tag_error(L, narg, LUA_TBUFFER);
    return b;
}

// Returns the index of the argument's text in lst, which must end with a null pointer. With a null
// def the argument is required; otherwise def is looked up like any other text, so it has to be in
// the list.
int luaL_checkoption(lua_State* L, int narg, const char* def, const char* const lst[]) {
    const char* name =
        def ? luaL_optlstring(L, narg, def, nullptr) : luaL_checklstring(L, narg, nullptr);
    for (int i = 0; lst[i]; ++i)
        if (std::strcmp(lst[i], name) == 0) return i;
    const char* msg = lua_pushfstringL(L, "invalid option '%s'", name);
    luaL_argerrorL(L, narg, msg);
}

const char* luaL_tolstring(lua_State* L, int idx, size_t* len) {
    return push_tostring(L, idx, len);
}

lua_State* luaL_newstate(void) {
    return lua_newstate(default_alloc, nullptr);
}

// Follows a dotted path such as "a.b" from the table at idx, creating the tables that are absent.
// On success it returns null with the last table on the stack. If a step finds something other
// than a table, it returns the path from that step on and pushes nothing.
const char* luaL_findtable(lua_State* L, int idx, const char* fname, int szhint) {
    lua_pushvalue(L, idx);
    do {
        const char* e = std::strchr(fname, '.');
        if (!e) e = fname + std::strlen(fname);
        l52_lua_pushlstring(L, fname, size_t(e - fname));
        lua_rawget(L, -2);
        if (lua_type(L, -1) == LUA_TNIL) {
            lua_settop(L, -2);
            // A table in the middle of the path is sized for the one child about to be added, the
            // last one for the caller's hint.
            lua_createtable(L, 0, (*e == '.' ? 1 : szhint));
            l52_lua_pushlstring(L, fname, size_t(e - fname));
            l52_lua_pushvalue(L, -2);
            // From the bottom the stack holds the parent, the new table, the key and a copy of the
            // table. The call takes the top two, leaving the new table where a found one would be.
            lua_settable(L, -4);
        } else if (lua_type(L, -1) != LUA_TTABLE) {
            lua_settop(L, -3);
            return fname;
        }
        // Removes the parent, so one table is on the stack per round however long the path is.
        lua_remove(L, -2);
        // After the last part this points beyond the terminator, but the loop ends before it is
        // read.
        fname = e + 1;
        if (*e != '.') break;
    } while (true);
    return nullptr;
}

const char* luaL_typename(lua_State* L, int idx) {
    return type_name_of(L, idx);
}

int luaL_callyieldable(lua_State* L, int nargs, int nresults) {
    lua_call(L, nargs, nresults);
    return nresults;
}

// With a libname the functions go into the global table of that name, reused if it exists; without
// one, into the table already on top. In both cases that table stays on the stack.
void luaL_register(lua_State* L, const char* libname, const luaL_Reg* l) {
    if (libname) {
        // The entries are counted beforehand to size a newly created table.
        int n = 0;
        for (const luaL_Reg* r = l; r->name; ++r) ++n;
        if (luaL_findtable(L, LUA_GLOBALSINDEX, libname, n))
            luaL_errorL(L, "name conflict for module '%s'", libname);
    }
    for (; l->name; ++l) set_function(L, l->name, l->func);
}

int luaL_getmetafield(lua_State* L, int obj, const char* e) {
    return get_metafield(L, obj, e);
}

int luaL_callmeta(lua_State* L, int obj, const char* e) {
    return call_metamethod(L, obj, e);
}

// Read-only tables. The VM writes an existing key without asking anyone, so a frozen table gives
// its contents to a hidden store and keeps only its "__" keys (the VM reads metamethods raw when
// the table serves as a metatable). Its shield metatable sends reads to the store and every new
// key to an error; the layer's raw functions and libraries look through to the store.
#include <cstring>

#include "layer.h"

namespace tessaline::luau::rt {

namespace {

bool is_meta_key(lua_State* L, int idx) {
    if (l52_lua_type(L, idx) != l52::TSTRING) return false;
    size_t len = 0;
    const char* s = l52_lua_tolstring(L, idx, &len);
    return len >= 2 && s[0] == '_' && s[1] == '_';
}

// __index of a frozen table whose own metatable had a function __index: the store first, then
// that function with the frozen table itself (never the store) as its first argument.
int ro_index_fn(lua_State* L) {
    l52_lua_pushvalue(L, 2);
    l52_lua_rawget(L, lua_upvalueindex(1));
    if (l52_lua_type(L, -1) != l52::TNIL) return 1;
    lua_settop(L, -2);
    l52_lua_pushvalue(L, lua_upvalueindex(2));
    l52_lua_pushvalue(L, 1);
    l52_lua_pushvalue(L, 2);
    l52_lua_callk(L, 2, 1, 0, nullptr);
    return 1;
}

} // namespace

bool ro_is(lua_State* L, int idx) {
    if (l52_lua_type(L, idx) != l52::TTABLE || !l52_lua_getmetatable(L, idx)) return false;
    l52_lua_rawgetp(L, -1, &kRoStoreKey);
    bool frozen = l52_lua_type(L, -1) == l52::TTABLE;
    lua_settop(L, -3);
    return frozen;
}

void ro_push_store(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    if (l52_lua_type(L, idx) == l52::TTABLE && l52_lua_getmetatable(L, idx)) {
        l52_lua_rawgetp(L, -1, &kRoStoreKey);
        if (l52_lua_type(L, -1) == l52::TTABLE) {
            lua_remove(L, -2);
            return;
        }
        lua_settop(L, -3);
    }
    l52_lua_pushvalue(L, idx);
}

void ro_error(lua_State* L) {
    raise_plain(L, "attempt to modify a readonly table");
}

void ro_check_writable(lua_State* L, int idx) {
    if (ro_is(L, idx)) ro_error(L);
}

int ro_newindex(lua_State* L) {
    push_where(L, 1);
    l52_lua_pushstring(L, "attempt to modify a readonly table");
    l52_lua_concat(L, 2);
    return l52_lua_error(L);
}

int ro_len(lua_State* L) {
    ro_push_store(L, 1);
    lua_pushnumber(L, double(l52_lua_rawlen(L, -1)));
    return 1;
}

void ro_freeze(lua_State* L, int idx, bool keep_meta_keys) {
    idx = abs_index(L, idx);
    if (l52_lua_type(L, idx) != l52::TTABLE || ro_is(L, idx)) return;
    if (!lua_checkstack(L, 12)) raise_located(L, "stack overflow (freezing a table)");
    if (!l52_lua_getmetatable(L, idx)) lua_pushnil(L);
    int orig = lua_gettop(L);
    lua_createtable(L, 0, 0);
    int store = lua_gettop(L);
    lua_pushnil(L);
    while (l52_lua_next(L, idx)) {
        l52_lua_pushvalue(L, -2);
        l52_lua_pushvalue(L, -2);
        l52_lua_rawset(L, store);
        lua_settop(L, -2);
    }
    // Clearing keys of the table while walking the store is safe for the walk.
    lua_pushnil(L);
    while (l52_lua_next(L, store)) {
        lua_settop(L, -2);
        if (!keep_meta_keys || !is_meta_key(L, -1)) {
            l52_lua_pushvalue(L, -1);
            lua_pushnil(L);
            l52_lua_rawset(L, idx);
        }
    }
    lua_createtable(L, 0, 8);
    int shield = lua_gettop(L);
    bool has_len = false;
    if (l52_lua_type(L, orig) == l52::TTABLE) {
        // Keep the table's own metamethods working through the shield.
        lua_pushnil(L);
        while (l52_lua_next(L, orig)) {
            if (is_meta_key(L, -2)) {
                const char* k = l52_lua_tolstring(L, -2, nullptr);
                if (std::strcmp(k, "__index") && std::strcmp(k, "__newindex") &&
                    std::strcmp(k, "__gc") && std::strcmp(k, "__mode")) {
                    has_len = has_len || std::strcmp(k, "__len") == 0;
                    l52_lua_pushvalue(L, -2);
                    l52_lua_pushvalue(L, -2);
                    l52_lua_rawset(L, shield);
                }
            }
            lua_settop(L, -2);
        }
        l52_lua_pushstring(L, "__index");
        l52_lua_rawget(L, orig);
        l52_lua_pushstring(L, "__mode");
        l52_lua_rawget(L, orig);
        int index_t = l52_lua_type(L, -2);
        if (index_t == l52::TFUNCTION) {
            l52_lua_pushvalue(L, store);
            l52_lua_pushvalue(L, -3);
            l52_lua_pushcclosure(L, ro_index_fn, 2);
            l52_lua_setfield(L, shield, "__index");
        }
        if (index_t == l52::TTABLE || l52_lua_type(L, -1) != l52::TNIL) {
            lua_createtable(L, 0, 2);
            if (index_t == l52::TTABLE) {
                l52_lua_pushvalue(L, -3);
                l52_lua_setfield(L, -2, "__index");
            }
            l52_lua_pushvalue(L, -2);
            l52_lua_setfield(L, -2, "__mode");
            l52_lua_setmetatable(L, store);
        }
        lua_settop(L, shield);
        l52_lua_pushvalue(L, orig);
        l52_lua_rawsetp(L, shield, &kRoOrigKey);
    }
    l52_lua_pushstring(L, "__index");
    l52_lua_rawget(L, shield);
    bool has_index = l52_lua_type(L, -1) != l52::TNIL;
    lua_settop(L, -2);
    if (!has_index) {
        l52_lua_pushvalue(L, store);
        l52_lua_setfield(L, shield, "__index");
    }
    l52_lua_pushcclosure(L, ro_newindex, 0);
    l52_lua_setfield(L, shield, "__newindex");
    if (!has_len) {
        l52_lua_pushcclosure(L, ro_len, 0);
        l52_lua_setfield(L, shield, "__len");
    }
    l52_lua_pushvalue(L, store);
    l52_lua_rawsetp(L, shield, &kRoStoreKey);
    l52_lua_setmetatable(L, idx);
    lua_settop(L, orig - 1);
}

void ro_thaw(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    if (!ro_is(L, idx)) return;
    l52_lua_getmetatable(L, idx);
    int shield = lua_gettop(L);
    l52_lua_rawgetp(L, shield, &kRoStoreKey);
    int store = lua_gettop(L);
    lua_pushnil(L);
    while (l52_lua_next(L, store)) {
        l52_lua_pushvalue(L, -2);
        lua_insert(L, -2);
        l52_lua_rawset(L, idx);
    }
    l52_lua_rawgetp(L, shield, &kRoOrigKey);
    l52_lua_setmetatable(L, idx);
    lua_settop(L, shield - 1);
}

} // namespace tessaline::luau::rt

// The table library. Positions are range-checked before any loop runs, and long loops reach
// the interrupt.
#include <climits>
#include <cstring>

#include "lualib.h"
#include "object.h"

using namespace tessaline::luau::vm;

// unpack(t [, i [, j]]): t[i] .. t[j], j defaulting to #t.
int tessaline::luau::vm::table_unpack(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int i = luaL_optinteger(L, 2, 1);
    int e = lua_isnoneornil(L, 3) ? lua_objlen(L, 1) : luaL_checkinteger(L, 3);
    if (i > e) return 0;
    long long n = static_cast<long long>(e) - i + 1;
    if (n >= 8000 || !lua_checkstack(L, int(n))) luaL_errorL(L, "too many results to unpack");
    for (long long k = 0; k < n; ++k) lua_rawgeti(L, 1, int(i + k));
    return int(n);
}

namespace {

constexpr int kInterruptEvery = 4096; // loop steps between interrupt calls
constexpr int kMaxCreate = 1 << 26;   // table.create's largest size

void maybe_interrupt(lua_State* L, int step) {
    if ((step & (kInterruptEvery - 1)) == 0)
        if (auto f = lua_callbacks(L)->interrupt) f(L, -1);
}

Table* writable(lua_State* L, int idx) {
    luaL_checktype(L, idx, LUA_TTABLE);
    Table* t = static_cast<Table*>(L->ci->base[idx - 1].gc);
    if (t->readonly) run_error(L, "attempt to modify a readonly table");
    return t;
}

int tinsert(lua_State* L) {
    Table* t = writable(L, 1);
    int n = lua_objlen(L, 1);
    switch (lua_gettop(L)) {
    case 2:
        lua_rawseti(L, 1, n + 1);
        return 0;
    case 3: {
        int pos = luaL_checkinteger(L, 2);
        double p = lua_tonumber(L, 2);
        if (!(p >= 1 && p <= double(n) + 1)) luaL_argerrorL(L, 2, "position out of bounds");
        for (int i = n; i >= pos; --i) {
            maybe_interrupt(L, i);
            Value v = *table_getint(t, i); // copied first: the store may move the array
            *table_setint(L, t, i + 1) = v;
        }
        lua_rawseti(L, 1, pos);
        return 0;
    }
    default:
        luaL_errorL(L, "wrong number of arguments to 'insert'");
    }
}

int tremove(lua_State* L) {
    Table* t = writable(L, 1);
    int n = lua_objlen(L, 1);
    int pos = luaL_optinteger(L, 2, n);
    if (lua_gettop(L) >= 2 && n + 1 == pos) {
        lua_rawgeti(L, 1, pos);
        return 1;
    }
    if (n == 0) return 0;
    if (pos < 1 || pos > n + 1) return 0;
    lua_rawgeti(L, 1, pos);
    for (int i = pos; i < n; ++i) {
        maybe_interrupt(L, i);
        Value v = *table_getint(t, i + 1);
        *table_setint(L, t, i) = v;
    }
    set_nil(*table_setint(L, t, n));
    return 1;
}

// A growing byte buffer whose memory the state's allocator counts.
struct Buf {
    lua_State* L;
    char* p = nullptr;
    std::size_t len = 0, cap = 0;
    ~Buf() { mem_free(L, p, cap); }
    void add(const char* s, std::size_t n) {
        if (len + n > cap) {
            std::size_t nc = cap ? cap * 2 : 64;
            while (nc < len + n) nc *= 2;
            if (nc > (std::size_t(1) << 30)) luaL_errorL(L, "resulting string too large");
            p = static_cast<char*>(mem_realloc(L, p, cap, nc));
            cap = nc;
        }
        std::memcpy(p + len, s, n);
        len += n;
    }
};

int tconcat(lua_State* L) {
    size_t lsep;
    const char* sep = luaL_optlstring(L, 2, "", &lsep);
    luaL_checktype(L, 1, LUA_TTABLE);
    int i = luaL_optinteger(L, 3, 1);
    int last = lua_isnoneornil(L, 4) ? lua_objlen(L, 1) : luaL_checkinteger(L, 4);
    Buf b{L};
    for (long long k = i; k <= last; ++k) {
        lua_rawgeti(L, 1, int(k));
        if (!lua_isstring(L, -1))
            luaL_errorL(L, "invalid value (at index %d) in table for 'concat'", int(k));
        size_t l;
        const char* s = lua_tolstring(L, -1, &l);
        b.add(s, l);
        lua_pop(L, 1);
        if (k != last) b.add(sep, lsep);
        maybe_interrupt(L, int(k));
    }
    lua_pushlstring(L, b.p ? b.p : "", b.len);
    return 1;
}

int tpack(lua_State* L) {
    int n = lua_gettop(L);
    lua_createtable(L, n, 1);
    lua_insert(L, 1);
    for (int i = n; i >= 1; --i) lua_rawseti(L, 1, i);
    lua_pushinteger(L, n);
    lua_setfield(L, 1, "n");
    return 1;
}

int tcreate(lua_State* L) {
    int n = luaL_checkinteger(L, 1);
    if (n < 0 || n > kMaxCreate) luaL_argerrorL(L, 1, "size out of range");
    const bool fill = !lua_isnone(L, 2); // before the new table takes slot 2
    lua_createtable(L, n, 0);
    if (fill) {
        for (int i = 1; i <= n; ++i) {
            lua_pushvalue(L, 2);
            lua_rawseti(L, -2, i);
        }
    }
    return 1;
}

int tfind(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    int init = luaL_optinteger(L, 3, 1);
    if (init < 1) luaL_argerrorL(L, 3, "index out of range");
    for (long long i = init; i <= INT_MAX; ++i) { // positions past INT_MAX aren't reachable
        lua_rawgeti(L, 1, int(i));
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (lua_rawequal(L, -1, 2)) {
            lua_pop(L, 1);
            lua_pushinteger(L, int(i));
            return 1;
        }
        lua_pop(L, 1);
        maybe_interrupt(L, int(i));
    }
    lua_pushnil(L);
    return 1;
}

int tclear(lua_State* L) {
    writable(L, 1);
    lua_cleartable(L, 1);
    return 0;
}

int tclone(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    if (luaL_getmetafield(L, 1, "__metatable"))
        luaL_argerrorL(L, 1, "table has a protected metatable");
    lua_clonetable(L, 1);
    return 1;
}

int tfreeze(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    if (lua_getreadonly(L, 1)) luaL_argerrorL(L, 1, "table is already frozen");
    if (luaL_getmetafield(L, 1, "__metatable"))
        luaL_argerrorL(L, 1, "table has a protected metatable");
    lua_setreadonly(L, 1, 1);
    lua_pushvalue(L, 1);
    return 1;
}

int tisfrozen(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushboolean(L, lua_getreadonly(L, 1));
    return 1;
}

// dst[to] = src[from]; a nil over an absent slot makes no entry, so moving a range of
// holes costs no memory.
void move_one(lua_State* L, Table* src, int from, Table* dst, int to) {
    Value v = *table_getint(src, from);
    if (v.tt == TNIL && table_getint(dst, to)->tt == TNIL) return;
    *table_setint(L, dst, to) = v;
}

int tmove(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int f = luaL_checkinteger(L, 2);
    int e = luaL_checkinteger(L, 3);
    int t = luaL_checkinteger(L, 4);
    int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
    Table* dst = writable(L, tt);
    Table* src = static_cast<Table*>(L->ci->base[0].gc);
    if (e >= f) {
        luaL_argcheck(L, f > 0 || e < 0x7fffffff + f, 3, "too many elements to move");
        luaL_argcheck(L, t <= 0x7fffffff - (e - f), 4, "destination wrap around");
        int n = e - f;
        if (t > e || t <= f || dst != src) {
            for (int i = 0; i <= n; ++i) {
                maybe_interrupt(L, i + 1);
                move_one(L, src, f + i, dst, t + i);
            }
        } else {
            for (int i = n; i >= 0; --i) {
                maybe_interrupt(L, i + 1);
                move_one(L, src, f + i, dst, t + i);
            }
        }
    }
    lua_pushvalue(L, tt);
    return 1;
}

int tmaxn(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    double m = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > m) m = lua_tonumber(L, -1);
    }
    lua_pushnumber(L, m);
    return 1;
}

// --- sort: quicksort over the array with a median of three, calling the comparator (or <).

struct Sorter {
    lua_State* L;
    Table* t;
    bool has_cmp;
    int steps = 0;

    bool less(const Value& a, const Value& b) {
        maybe_interrupt(L, ++steps);
        if (!has_cmp) return less_than(L, a, b);
        lua_pushvalue(L, 2);
        check_stack(L, 2);
        *L->top++ = a;
        *L->top++ = b;
        lua_call(L, 2, 1);
        bool r = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return r;
    }
    Value get(int i) { return *table_getint(t, i); }
    void set(int i, const Value& v) { *table_setint(L, t, i) = v; }

    void sort(int lo, int hi) {
        while (lo < hi) {
            Value a = get(lo), b = get(hi);
            if (less(b, a)) {
                set(lo, b);
                set(hi, a);
            }
            if (hi - lo == 1) return;
            int mid = lo + (hi - lo) / 2;
            Value m = get(mid);
            a = get(lo);
            if (less(m, a)) {
                set(mid, a);
                set(lo, m);
            } else {
                b = get(hi);
                if (less(b, m)) {
                    set(mid, b);
                    set(hi, m);
                }
            }
            if (hi - lo == 2) return;
            Value pivot = get(mid);
            L->ci->base[2] = pivot; // anchored: the comparator may drop it from the table
            set(mid, get(hi - 1));
            set(hi - 1, pivot);
            int i = lo, j = hi - 1;
            for (;;) {
                while (less(get(++i), pivot))
                    if (i >= hi) luaL_errorL(L, "invalid order function for sorting");
                while (less(pivot, get(--j)))
                    if (j <= lo) luaL_errorL(L, "invalid order function for sorting");
                if (j < i) break;
                Value x = get(i);
                set(i, get(j));
                set(j, x);
            }
            Value x = get(hi - 1);
            set(hi - 1, get(i));
            set(i, x);
            if (i - lo < hi - i) {
                sort(lo, i - 1);
                lo = i + 1;
            } else {
                sort(i + 1, hi);
                hi = i - 1;
            }
        }
    }
};

int tsort(lua_State* L) {
    Table* t = writable(L, 1);
    int n = lua_objlen(L, 1);
    bool has_cmp = !lua_isnoneornil(L, 2);
    if (has_cmp) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 3); // slot 3 keeps the pivot alive
    Sorter s{L, t, has_cmp};
    if (n > 1) s.sort(1, n);
    return 0;
}

const luaL_Reg kTable[] = {
    {"insert", tinsert},      {"remove", tremove}, {"concat", tconcat},     {"pack", tpack},
    {"unpack", table_unpack}, {"create", tcreate}, {"find", tfind},         {"clear", tclear},
    {"clone", tclone},        {"freeze", tfreeze}, {"isfrozen", tisfrozen}, {"move", tmove},
    {"maxn", tmaxn},          {"sort", tsort},     {nullptr, nullptr},
};

} // namespace

int luaopen_table(lua_State* L) {
    luaL_register(L, LUA_TABLIBNAME, kTable);
    return 1;
}

// The table library. Reads look through read-only tables; every write refuses them.
#include <climits>
#include <cmath>
#include <string>

#include "layer.h"

using namespace tessaline::luau::rt;

namespace {

// Implements the table functions scripts call, each a C function that takes arguments from the Lua
// stack and returns how many results it left there. Functions that write call check_writable_table
// first and then use raw access on the table itself, while several readers push the table's store
// with ro_push_store and index that instead. Raw access means metamethods of the table do not run.
// t_sort passes its stack layout on to Sorter, and luaopen_table registers the set. raw_len pops
// the store it pushed, so the caller's stack is unchanged.
int raw_len(lua_State* L, int idx) {
    ro_push_store(L, idx);
    int n = int(l52_lua_rawlen(L, -1));
    lua_settop(L, -2);
    return n;
}

// Must run before the first raw write, because the raw setters used afterwards make no such check
// in this code.
void check_writable_table(lua_State* L, int narg) {
    luaL_checktype(L, narg, LUA_TTABLE);
    if (ro_is(L, narg)) ro_error(L);
}

int t_concat(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    size_t lsep = 0;
    const char* sep = luaL_optlstring(L, 2, "", &lsep);
    int i = luaL_optinteger(L, 3, 1);
    // A missing or nil fourth argument means the end is the length of the store, which is known
    // once the store is pushed below.
    bool to_end = lua_type(L, 4) <= LUA_TNIL;
    int last = to_end ? 0 : luaL_checkinteger(L, 4);
    lua_settop(L, 4);
    ro_push_store(L, 1);
    int store = lua_gettop(L);
    if (to_end) last = int(l52_lua_rawlen(L, store));
    std::string out;
    // The 64-bit counter lets the loop end even when last is INT_MAX. When i is greater than last
    // the body never runs and the result is an empty string.
    for (long long k = i; k <= last; ++k) {
        l52_lua_rawgeti(L, store, int(k));
        int t = l52_lua_type(L, -1);
        // Numbers are accepted too. Converting one to a string affects the copy pushed on the
        // stack, not the table entry.
        if (t != l52::TSTRING && t != l52::TNUMBER)
            luaL_errorL(L, "invalid value (at index %d) in table for 'concat'", int(k));
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        out.append(s, len);
        // The separator goes between entries, so 1, 2, 3 joined with "-" gives "1-2-3" with none
        // at the end.
        if (k != last) out.append(sep, lsep);
        lua_settop(L, -2);
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

// Calls the function with key and value for each entry until it returns something other than nil,
// and that value becomes the result.
int t_foreach(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        l52_lua_pushvalue(L, 2);
        // With key and value on top, pushing the function puts the key at -3. Pushing the key then
        // puts the value at -3, so the same index serves both lines.
        l52_lua_pushvalue(L, -3);
        l52_lua_pushvalue(L, -3);
        lua_call(L, 2, 1);
        if (lua_type(L, -1) != LUA_TNIL) return 1;
        // Drops the call's result and the value but keeps the key, which lua_next needs to find
        // the following entry.
        lua_settop(L, -3);
    }
    return 0;
}

int t_foreachi(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // The length is read once, so entries the callback appends during the loop are not visited.
    int n = raw_len(L, 1);
    for (int i = 1; i <= n; ++i) {
        l52_lua_pushvalue(L, 2);
        lua_pushinteger(L, i);
        lua_rawgeti(L, 1, i);
        lua_call(L, 2, 1);
        if (lua_type(L, -1) != LUA_TNIL) return 1;
        lua_settop(L, -2);
    }
    return 0;
}

int t_getn(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushinteger(L, raw_len(L, 1));
    return 1;
}

// Walks every key rather than using the length, so holes and fractional keys count: keys 1 and
// 10.5 give 10.5. With no positive numeric key the result is 0.
int t_maxn(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    double max = 0;
    ro_push_store(L, 1);
    lua_pushnil(L);
    while (l52_lua_next(L, -2)) {
        lua_settop(L, -2);
        // The type test comes before the conversion so that a string key such as "10" is not taken
        // for a number.
        if (l52_lua_type(L, -1) == l52::TNUMBER) {
            double v = lua_tonumberx(L, -1, nullptr);
            if (v > max) max = v;
        }
    }
    lua_pushnumber(L, max);
    return 1;
}

int t_insert(lua_State* L) {
    check_writable_table(L, 1);
    int n = int(l52_lua_rawlen(L, 1));
    int pos = 0;
    switch (lua_gettop(L)) {
    case 2:
        pos = n + 1;
        break;
    case 3: {
        pos = luaL_checkinteger(L, 2);
        // Past the end there is nothing to shift. With n = 3 and pos = 7, n becomes 6 and the loop
        // below does not run.
        if (pos > n) n = pos - 1;
        // Shifts from the top down so no entry is overwritten before it is moved. With n = 3 and
        // pos = 2, slot 3 goes to 4 and slot 2 to 3, which frees slot 2.
        for (int i = n; i >= pos; --i) {
            l52_lua_rawgeti(L, 1, i);
            l52_lua_rawseti(L, 1, i + 1);
        }
        break;
    }
    default:
        luaL_errorL(L, "wrong number of arguments to 'insert'");
    }
    // The value is the last argument in both forms, and the shifting leaves the stack balanced, so
    // it is still on top.
    l52_lua_pushvalue(L, -1);
    l52_lua_rawseti(L, 1, pos);
    return 0;
}

int t_remove(lua_State* L) {
    check_writable_table(L, 1);
    int n = int(l52_lua_rawlen(L, 1));
    // Without a position the last entry is removed.
    int pos = luaL_optinteger(L, 2, n);
    if (lua_gettop(L) < 2 && n == 0) return 0;
    // Position n + 1 is allowed: the raw slot there is returned and nothing is shifted or cleared.
    // Other positions outside the range return no value.
    if (pos < 1 || pos > n + 1) return 0;
    l52_lua_rawgeti(L, 1, pos);
    // The removed value stays on the stack below these balanced moves. Removing position 1 from a,
    // b, c leaves b, c, c, and the step after the loop clears slot 3.
    for (int i = pos; i < n; ++i) {
        l52_lua_rawgeti(L, 1, i + 1);
        l52_lua_rawseti(L, 1, i);
    }
    if (pos <= n) {
        lua_pushnil(L);
        l52_lua_rawseti(L, 1, n);
    }
    return 1;
}

// In-place sort over raw slots 1..n of the table at index 1; the comparator (if any) at 2.
struct Sorter {
    lua_State* L;
    bool has_cmp;

    bool less_values() // the two values on top: a below b; pops both
    {
        bool r;
        if (has_cmp) {
            // Turns a, b into a, b, f and then f, a, b, the order lua_call expects.
            l52_lua_pushvalue(L, 2);
            lua_insert(L, -3);
            lua_call(L, 2, 1);
            r = lua_toboolean(L, -1);
            lua_settop(L, -2);
        } else {
            // Without a comparator this is the language's own < operator, so it honours __lt and
            // raises an error for values that cannot be ordered.
            r = l52_lua_compare(L, -2, -1, l52::OPLT);
            lua_settop(L, -3);
        }
        return r;
    }
    bool less(int i, int j) {
        l52_lua_rawgeti(L, 1, i);
        l52_lua_rawgeti(L, 1, j);
        return less_values();
    }
    bool less_than_pivot(int i) // pivot kept at stack index `pivot`
    {
        l52_lua_rawgeti(L, 1, i);
        l52_lua_pushvalue(L, pivot);
        return less_values();
    }
    bool pivot_less_than(int i) {
        l52_lua_pushvalue(L, pivot);
        l52_lua_rawgeti(L, 1, i);
        return less_values();
    }
    // Pushes both values first. The top one, from slot j, is written to slot i, and then the old
    // value of i goes to j.
    void swap(int i, int j) {
        l52_lua_rawgeti(L, 1, i);
        l52_lua_rawgeti(L, 1, j);
        l52_lua_rawseti(L, 1, i);
        l52_lua_rawseti(L, 1, j);
    }
    int pivot = 0;

    // Restores the max-heap below root. Offsets count from 0 relative to lo, n is the heap size,
    // and the children of root are at 2 * root + 1 and the slot after it.
    void sift_down(int lo, int root, int n) {
        for (;;) {
            int child = 2 * root + 1;
            if (child >= n) return;
            if (child + 1 < n && less(lo + child, lo + child + 1)) ++child;
            if (!less(lo + root, lo + child)) return;
            swap(lo + root, lo + child);
            root = child;
        }
    }
    void heap_sort(int lo, int hi) {
        int n = hi - lo + 1;
        // Starts at the last offset that has a child: 3 for n = 9, whose children are 7 and 8.
        for (int i = n / 2 - 1; i >= 0; --i) sift_down(lo, i, n);
        // The largest value sits at lo. It is swapped to the end of the heap, which then shrinks
        // by one.
        for (int end = n - 1; end > 0; --end) {
            swap(lo, lo + end);
            sift_down(lo, 0, end);
        }
    }
    // Quicksort that switches to insertion sort for at most 8 entries and to heap sort once depth
    // partitions are used up, which keeps bad pivots from causing quadratic time.
    void sort(int lo, int hi, int depth) {
        while (hi - lo > 0) {
            if (hi - lo < 8) {
                for (int i = lo + 1; i <= hi; ++i)
                    for (int j = i; j > lo && less(j, j - 1); --j) swap(j, j - 1);
                return;
            }
            if (depth-- == 0) {
                heap_sort(lo, hi);
                return;
            }
            // Orders the first, middle and last entries so that the median ends up at mid and
            // serves as the pivot.
            int mid = lo + (hi - lo) / 2;
            if (less(mid, lo)) swap(mid, lo);
            if (less(hi, mid)) {
                swap(hi, mid);
                if (less(mid, lo)) swap(mid, lo);
            }
            // The pivot is held on the stack because the swaps below may move another value into
            // slot mid.
            l52_lua_rawgeti(L, 1, mid);
            int saved = pivot;
            pivot = lua_gettop(L);
            int i = lo, j = hi;
            for (;;) {
                // Both scans stop at values equal to the pivot. A comparator that contradicts
                // itself could push a scan out of the range, so the bound raises an error instead.
                while (less_than_pivot(i))
                    if (++i > hi) luaL_errorL(L, "invalid order function for sorting");
                while (pivot_less_than(j))
                    if (--j < lo) luaL_errorL(L, "invalid order function for sorting");
                if (i >= j) break;
                swap(i, j);
                ++i;
                --j;
            }
            // Pops the pivot before recursing, so nested calls do not pile up pivots on the Lua
            // stack.
            lua_settop(L, -2);
            pivot = saved;
            // Recurse into the smaller half, loop on the larger.
            if (j - lo < hi - j) {
                sort(lo, j, depth);
                lo = j + 1;
            } else {
                sort(j + 1, hi, depth);
                hi = j;
            }
        }
    }
};

int t_sort(lua_State* L) {
    check_writable_table(L, 1);
    int n = int(l52_lua_rawlen(L, 1));
    bool has_cmp = lua_type(L, 2) > LUA_TNIL;
    if (has_cmp) luaL_checktype(L, 2, LUA_TFUNCTION);
    // Fixes the layout Sorter relies on: the table at 1 and the comparator, or nil, at 2.
    lua_settop(L, 2);
    luaL_checkstack(L, 40, "sort");
    Sorter s{L, has_cmp};
    // Allows about two partitions per halving. For n = 1000, log2(1001) truncates to 9, so depth
    // is 20.
    int depth = 2 * int(std::log2(double(n) + 1)) + 2;
    s.sort(1, n, depth);
    return 0;
}

int t_pack(lua_State* L) {
    int n = lua_gettop(L);
    lua_createtable(L, n, 1);
    // Puts the table below the arguments, so that argument n is on top and the loop can pop them
    // into place from last to first.
    lua_insert(L, 1);
    for (int i = n; i >= 1; --i) l52_lua_rawseti(L, 1, i);
    // The count is stored because nil arguments leave holes: packing 7, nil, 9 gives n = 3.
    lua_pushinteger(L, n);
    l52_lua_setfield(L, 1, "n");
    return 1;
}

int t_move(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int f = luaL_checkinteger(L, 2);
    int e = luaL_checkinteger(L, 3);
    int t = luaL_checkinteger(L, 4);
    int tt = lua_type(L, 5) > LUA_TNIL ? 5 : 1;
    // The source may be read-only; what must be writable is the destination.
    check_writable_table(L, tt);
    if (e >= f) {
        // Keeps e - f + 1 within int, which a zero or negative f could otherwise exceed.
        luaL_argcheck(L, f > 0 || e < INT_MAX + f, 3, "too many elements to move");
        luaL_argcheck(L, t <= INT_MAX - (e - f), 4, "destination wrap around");
        ro_push_store(L, 1);
        int src = lua_gettop(L);
        bool same = lua_rawequal(L, 1, tt);
        // Copying upward is fine unless the destination starts inside the source range of the same
        // table. With f = 1, e = 3, t = 2 it would overwrite slot 2 before reading it, so the
        // other branch copies 3 to 4, 2 to 3 and 1 to 2.
        if (t > e || t <= f || !same) {
            for (int i = 0; i <= e - f; ++i) {
                l52_lua_rawgeti(L, src, f + i);
                l52_lua_rawseti(L, tt, t + i);
            }
        } else {
            for (int i = e - f; i >= 0; --i) {
                l52_lua_rawgeti(L, src, f + i);
                l52_lua_rawseti(L, tt, t + i);
            }
        }
    }
    l52_lua_pushvalue(L, tt);
    return 1;
}

int t_create(lua_State* L) {
    int n = luaL_checkinteger(L, 1);
    // The limit is 67,108,864 slots, checked before any memory is requested.
    luaL_argcheck(L, n >= 0 && n <= (1 << 26), 1, "size out of range");
    lua_createtable(L, n, 0);
    if (lua_type(L, 2) > LUA_TNIL) {
        for (int i = 1; i <= n; ++i) {
            l52_lua_pushvalue(L, 2);
            l52_lua_rawseti(L, -2, i);
        }
    }
    return 1;
}

int t_find(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    int init = luaL_optinteger(L, 3, 1);
    luaL_argcheck(L, init > 0, 3, "index out of range");
    ro_push_store(L, 1);
    int store = lua_gettop(L);
    for (int i = init;; ++i) {
        l52_lua_rawgeti(L, store, i);
        // The search ends at the first nil, and this test precedes the comparison, so looking for
        // nil finds nothing. The comparison is raw and ignores __eq.
        if (l52_lua_type(L, -1) == l52::TNIL) break;
        if (lua_rawequal(L, 2, -1)) {
            lua_pushinteger(L, i);
            return 1;
        }
        lua_settop(L, -2);
        // Stops before ++i would overflow.
        if (i == INT_MAX) break;
    }
    lua_pushnil(L);
    return 1;
}

int t_clear(lua_State* L) {
    check_writable_table(L, 1);
    lua_cleartable(L, 1);
    return 0;
}

bool has_protected_metatable(lua_State* L, int idx) {
    if (!lua_getmetatable(L, idx)) return false;
    lua_rawgetfield(L, -1, "__metatable");
    // Any value but nil counts as protection, including false.
    bool p = lua_type(L, -1) != LUA_TNIL;
    lua_settop(L, -3);
    return p;
}

int t_freeze(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argcheck(L, !ro_is(L, 1), 1, "table is already frozen");
    luaL_argcheck(L, !has_protected_metatable(L, 1), 1, "table has a protected metatable");
    ro_freeze(L, 1);
    lua_settop(L, 1);
    return 1;
}

int t_isfrozen(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushboolean(L, ro_is(L, 1));
    return 1;
}

int t_clone(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // Refused for the same reason as in t_freeze: a __metatable field marks the metatable as off
    // limits to scripts.
    luaL_argcheck(L, !has_protected_metatable(L, 1), 1, "table has a protected metatable");
    lua_clonetable(L, 1);
    return 1;
}

} // namespace

int luaopen_table(lua_State* L) {
    static const luaL_Reg kFuncs[] = {
        {"concat", t_concat},     {"foreach", t_foreach}, {"foreachi", t_foreachi},
        {"getn", t_getn},         {"maxn", t_maxn},       {"insert", t_insert},
        {"remove", t_remove},     {"sort", t_sort},       {"pack", t_pack},
        {"unpack", table_unpack}, {"move", t_move},       {"create", t_create},
        {"find", t_find},         {"clear", t_clear},     {"freeze", t_freeze},
        {"isfrozen", t_isfrozen}, {"clone", t_clone},     {nullptr, nullptr},
    };
    luaL_register(L, LUA_TABLIBNAME, kFuncs);
    return 1;
}

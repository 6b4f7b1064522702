// The base library, coroutine, debug and the trimmed os library.
#include <cstdio>
#include <cstring>
#include <string>

#include "layer.h"
#include "luacode.h"

using namespace tessaline::luau::rt;

namespace {

// Implements script-visible functions as C functions that take their arguments from the Lua stack
// and return how many results they left on top of it. The openers at the end gather them into
// tables. luaopen_base empties the globals table before refilling it, so it has to run before the
// other openers, which store their tables there. coroutine.resume and wrapped coroutines share
// auxresume, which moves values between two stacks. setmetatable and rawset refuse a table for
// which ro_is holds, while ipairs and unpack read elements from the table that ro_push_store
// leaves on the stack.
int b_print(lua_State* L) {
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        size_t len = 0;
        const char* s = luaL_tolstring(L, i, &len);
        if (i > 1) std::fputc('\t', stdout);
        std::fwrite(s, 1, len, stdout);
        lua_settop(L, -2);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

int b_tostring(lua_State* L) {
    // A call with no argument is an error, while an explicit nil passes and is converted.
    luaL_checkany(L, 1);
    luaL_tolstring(L, 1, nullptr);
    return 1;
}

int b_type(lua_State* L) {
    luaL_checkany(L, 1);
    lua_pushstring(L, lua_typename(L, lua_type(L, 1)));
    return 1;
}

int b_typeof(lua_State* L) {
    luaL_checkany(L, 1);
    lua_pushstring(L, type_name_of(L, 1));
    return 1;
}

int b_getmetatable(lua_State* L) {
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    // A __metatable field stands in for the real metatable. If it is nil it is popped, and the
    // metatable beneath becomes the result.
    lua_rawgetfield(L, -1, "__metatable");
    if (lua_type(L, -1) == LUA_TNIL) lua_settop(L, -2);
    return 1;
}

int b_setmetatable(lua_State* L) {
    // Taken before settop pads the stack, so a missing second argument fails the check below and
    // just an explicit nil or a table gets through.
    int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    if (t != LUA_TNIL && t != LUA_TTABLE) luaL_typeerrorL(L, 2, "nil or table");
    if (ro_is(L, 1)) ro_error(L);
    // A non-nil __metatable field locks the metatable. Otherwise the field and the metatable are
    // both popped again.
    if (lua_getmetatable(L, 1)) {
        lua_rawgetfield(L, -1, "__metatable");
        if (lua_type(L, -1) != LUA_TNIL) luaL_errorL(L, "cannot change a protected metatable");
        lua_settop(L, -3);
    }
    lua_settop(L, 2);
    lib_setmetatable_core(L, 1);
    return 1;
}

int b_rawget(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    lua_rawget(L, 1);
    return 1;
}

int b_rawset(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    luaL_checkany(L, 3);
    if (ro_is(L, 1)) ro_error(L);
    // Cut to three values because rawset takes the key and value from the top. The table is then
    // left on top as the result.
    lua_settop(L, 3);
    l52_lua_rawset(L, 1);
    return 1;
}

int b_rawequal(lua_State* L) {
    luaL_checkany(L, 1);
    luaL_checkany(L, 2);
    lua_pushboolean(L, lua_rawequal(L, 1, 2));
    return 1;
}

int b_rawlen(lua_State* L) {
    int t = lua_type(L, 1);
    if (t != LUA_TTABLE && t != LUA_TSTRING) luaL_typeerrorL(L, 1, "table or string");
    lua_pushinteger(L, lua_objlen(L, 1));
    return 1;
}

int b_next(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // Pads a missing key with nil, which starts the traversal, and drops extra arguments so that
    // lua_next finds the key on top.
    lua_settop(L, 2);
    if (lua_next(L, 1)) return 2;
    lua_pushnil(L);
    return 1;
}

// Returns the three values a generic for loop needs: the next function from upvalue 1, the table,
// and nil as the first key.
int b_pairs(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    l52_lua_pushvalue(L, lua_upvalueindex(1));
    l52_lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

// One step of ipairs: takes the previous index and returns the following one with its value. The
// walk ends at the first nil, so {1, nil, 3} yields index 1 and stops.
int ipairs_aux(lua_State* L) {
    int i = luaL_checkinteger(L, 2) + 1;
    ro_push_store(L, 1);
    l52_lua_rawgeti(L, -1, i);
    if (l52_lua_type(L, -1) == l52::TNIL) return 0;
    lua_pushinteger(L, i);
    lua_insert(L, -2);
    return 2;
}

int b_ipairs(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    l52_lua_pushvalue(L, lua_upvalueindex(1));
    l52_lua_pushvalue(L, 1);
    // Starts at 0 because ipairs_aux adds one before it reads.
    lua_pushinteger(L, 0);
    return 3;
}

int b_collectgarbage(lua_State* L) {
    const char* opt = luaL_optlstring(L, 1, "collect", nullptr);
    if (std::strcmp(opt, "collect") == 0) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        return 0;
    }
    if (std::strcmp(opt, "count") == 0) {
        // Whole kilobytes plus the leftover bytes as a fraction: 100 KB and 512 bytes give 100.5.
        lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0) + lua_gc(L, LUA_GCCOUNTB, 0) / 1024.0);
        return 1;
    }
    luaL_errorL(L, "collectgarbage must be called with 'count' or 'collect'");
}

int b_gcinfo(lua_State* L) {
    lua_pushinteger(L, lua_gc(L, LUA_GCCOUNT, 0));
    return 1;
}

int b_loadstring(lua_State* L) {
    size_t len = 0;
    const char* src = luaL_checklstring(L, 1, &len);
    const char* name = luaL_optlstring(L, 2, src, nullptr);
    size_t size = 0;
    char* bc = luau_compile(src, len, nullptr, &size);
    // A syntax error does not give a null result: luau_compile encodes it in the bytecode, and
    // luau_load then reports it through its status.
    if (!bc) luaL_errorL(L, "not enough memory");
    int status = luau_load(L, name, bc, size, 0);
    // The caller owns the compiler's buffer, so it is freed before the paths for success and
    // failure part.
    std::free(bc);
    if (status == 0) return 1;
    // The load error is on top; nil goes beneath it to return nil, message.
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int unpack_table(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    int i = luaL_optinteger(L, 2, 1);
    // Covers a missing and a nil third argument, as LUA_TNONE is less than LUA_TNIL.
    bool to_end = lua_type(L, 3) <= LUA_TNIL;
    int e = to_end ? 0 : luaL_checkinteger(L, 3);
    lua_settop(L, 3);
    ro_push_store(L, 1);
    int store = lua_gettop(L);
    if (to_end) e = int(l52_lua_rawlen(L, store));
    if (i > e) return 0;
    // Counted in 64 bits because the distance between two int bounds can exceed an int. i = 2 and
    // e = 4 give 3. A count of 8000 or more is refused before a single value is pushed.
    long long n = (long long)e - i + 1;
    if (n >= 8000 || !lua_checkstack(L, int(n))) luaL_errorL(L, "too many results to unpack");
    for (int k = i; k <= e; ++k) l52_lua_rawgeti(L, store, k);
    return int(n);
}

// coroutine

lua_State* check_thread(lua_State* L, int narg) {
    lua_State* co = lua_tothread(L, narg);
    if (!co) luaL_typeerrorL(L, narg, "thread");
    return co;
}

// Records the thread at idx as a key in the registry table kept under kClosedKey. idx is made
// absolute first because pushing that table would shift a negative index.
void mark_closed(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    l52_lua_rawgetp(L, l52::REGISTRYINDEX, &kClosedKey);
    l52_lua_pushvalue(L, idx);
    lua_pushboolean(L, 1);
    l52_lua_rawset(L, -3);
    lua_settop(L, -2);
}

// Indexed by the result of lua_costatus, so the order must match its constants. Finished and
// failed coroutines both read as dead.
const char* const kCoStatus[] = {"running", "suspended", "normal", "dead", "dead"};

// Resumes co with narg values from L; leaves the results (or the error) on L. -1 on error.
int auxresume(lua_State* L, lua_State* co, int narg) {
    // Checked before anything moves, so a refusal leaves the coroutine's stack untouched.
    int st = lua_costatus(L, co);
    if (st != LUA_COSUS) {
        lua_pushfstringL(L, "cannot resume %s coroutine",
                         st == LUA_COFIN || st == LUA_COERR ? "dead" : "non-suspended");
        return -1;
    }
    if (!lua_checkstack(co, narg)) {
        lua_pushstring(L, "too many arguments to resume");
        return -1;
    }
    // In a fresh coroutine the arguments land above the function that cor_create placed there,
    // which is the layout lua_resume expects.
    lua_xmove(L, co, narg);
    int status = lua_resume(co, L, narg);
    if (status == LUA_OK || status == LUA_YIELD) {
        int nres = lua_gettop(co);
        // One slot more than the results, since cor_resume still has to add its true.
        if (!lua_checkstack(L, nres + 1)) {
            lua_settop(co, 0);
            lua_pushstring(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, nres);
        return nres;
    }
    // A failed coroutine has its error value on top of its own stack; it moves to the caller's.
    lua_xmove(co, L, 1);
    return -1;
}

// The thread stays on L as the result while a copy of the function moves to the thread's stack.
// cor_wrap relies on finding the thread on top.
int cor_create(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    l52_lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    return 1;
}

int cor_resume(lua_State* L) {
    lua_State* co = check_thread(L, 1);
    int r = auxresume(L, co, lua_gettop(L) - 1);
    if (r < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    // Moves true below the r results: with r = 2 it goes to index -3, giving true, a, b.
    lua_insert(L, -(r + 1));
    return r + 1;
}

// Resumes the thread in upvalue 1 and, unlike cor_resume, raises a failure as an error. A string
// message gets a source position in front; another error value is passed on unchanged.
int cor_wrap_aux(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    int r = auxresume(L, co, lua_gettop(L));
    if (r < 0) {
        if (lua_type(L, -1) == LUA_TSTRING) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            l52_lua_concat(L, 2);
        }
        lua_error(L);
    }
    return r;
}

int cor_wrap(lua_State* L) {
    cor_create(L);
    lua_pushcclosurek(L, cor_wrap_aux, "wrap", 1, nullptr);
    return 1;
}

int cor_running(lua_State* L) {
    lua_pushthread(L);
    return 1;
}

int cor_status(lua_State* L) {
    lua_State* co = check_thread(L, 1);
    lua_pushstring(L, kCoStatus[lua_costatus(L, co)]);
    return 1;
}

int cor_yield(lua_State* L) {
    return lua_yield(L, lua_gettop(L));
}

int cor_isyieldable(lua_State* L) {
    lua_pushboolean(L, lua_isyieldable(L));
    return 1;
}

int cor_close(lua_State* L) {
    lua_State* co = check_thread(L, 1);
    // Read before mark_closed, so the outcome depends on the state the coroutine was in when the
    // call began.
    int st = lua_costatus(L, co);
    if (st == LUA_CORUN || st == LUA_CONOR)
        luaL_errorL(L, "cannot close %s coroutine", kCoStatus[st]);
    mark_closed(L, 1);
    if (st == LUA_COERR) {
        lua_pushboolean(L, 0);
        if (lua_gettop(co) > 0)
            lua_xpush(co, L, -1);
        else
            lua_pushnil(L);
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// debug

int db_traceback(lua_State* L) {
    // An optional leading thread shifts the later arguments by one, hence arg + 1 and arg + 2
    // below.
    int arg = 0;
    lua_State* L1 = L;
    if (lua_type(L, 1) == LUA_TTHREAD) {
        L1 = lua_tothread(L, 1);
        arg = 1;
    }
    const char* msg = lua_type(L, arg + 1) == LUA_TSTRING || lua_type(L, arg + 1) == LUA_TNUMBER
                          ? lua_tostring(L, arg + 1)
                          : nullptr;
    // A message that is neither a string, a number nor nil is handed back as it is, without a
    // trace.
    if (!msg && lua_type(L, arg + 1) > LUA_TNIL) {
        l52_lua_pushvalue(L, arg + 1);
        return 1;
    }
    // Level 0 of the current thread is this function itself, so the trace starts at 1. Another
    // thread has no such frame and starts at 0.
    int level = luaL_optinteger(L, arg + 2, L == L1 ? 1 : 0);
    luaL_argcheck(L, level >= 0, arg + 2, "level can't be negative");
    std::string out;
    if (msg) {
        out += msg;
        out += '\n';
    }
    lua_Debug ar{};
    for (int i = level; lua_getinfo(L1, i, "sln", &ar); ++i) {
        if (ar.source) out += ar.short_src;
        if (ar.currentline > 0) {
            out += ':';
            out += std::to_string(ar.currentline);
        }
        if (ar.name) {
            out += " function ";
            out += ar.name;
        }
        out += '\n';
        // Cleared after each frame so that a field left unset cannot show the previous frame's
        // value.
        ar = lua_Debug{};
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

int db_info(lua_State* L) {
    int arg = 0;
    lua_State* L1 = L;
    if (lua_type(L, 1) == LUA_TTHREAD) {
        L1 = lua_tothread(L, 1);
        arg = 1;
    }
    const char* opts = luaL_checklstring(L, arg + 2, nullptr);
    // Each letter may occur once, which limits the results to six: one each for s, l, n and f, and
    // two for a.
    bool seen[128] = {};
    for (const char* c = opts; *c; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u >= 128 || !std::strchr("slnaf", *c)) luaL_argerrorL(L, arg + 2, "invalid option");
        if (seen[u]) luaL_argerrorL(L, arg + 2, "duplicate option");
        seen[u] = true;
    }
    lua_Debug ar{};
    if (lua_type(L, arg + 1) == LUA_TNUMBER) {
        int level = luaL_checkinteger(L, arg + 1);
        luaL_argcheck(L, level >= 0, arg + 1, "level can't be negative");
        // A level past the end of the stack gives no results instead of an error.
        if (!lua_getinfo(L1, level, opts, &ar)) return 0;
        // With f, lua_getinfo pushes the function on the inspected thread's stack, so it has to be
        // brought over to L.
        if (L1 != L && seen[int('f')]) lua_xmove(L1, L, 1);
    } else if (lua_type(L, arg + 1) == LUA_TFUNCTION) {
        l52_lua_pushvalue(L, arg + 1);
        lua_getinfo(L, -1, opts, &ar);
        // Removes the copy pushed for the lookup. With f, the function from lua_getinfo lies above
        // it, so the copy is at -2.
        lua_remove(L, seen[int('f')] ? -2 : -1);
    } else {
        luaL_typeerrorL(L, arg + 1, "function or level");
    }
    // Remembers the function's slot so that results can follow the order of the option letters.
    // The slot is removed after they are counted.
    int fn_slot = seen[int('f')] ? lua_gettop(L) : 0;
    int before = lua_gettop(L);
    for (const char* c = opts; *c; ++c) {
        switch (*c) {
        case 's':
            lua_pushstring(L, ar.short_src);
            break;
        case 'l':
            lua_pushinteger(L, ar.currentline > 0 ? ar.currentline : ar.linedefined);
            break;
        case 'n':
            lua_pushstring(L, ar.name);
            break;
        case 'a':
            lua_pushinteger(L, ar.nparams);
            lua_pushboolean(L, ar.isvararg);
            break;
        case 'f':
            l52_lua_pushvalue(L, fn_slot);
            break;
        default:
            break;
        }
    }
    int n = lua_gettop(L) - before;
    if (fn_slot) lua_remove(L, fn_slot);
    return n;
}

void open_lib(lua_State* L, const char* name, const luaL_Reg* fns) {
    lua_createtable(L, 0, 16);
    luaL_register(L, nullptr, fns);
    // lua_setfield pops its value, so a second reference keeps the table on the stack for the
    // opener to return.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, name);
}

} // namespace

int luaopen_base(lua_State* L) {
    Layer* ly = layer(L);
    // Take the VM's own functions that behave as Luau's, then drop the rest of its base library
    // (file loading, bytecode loading, the module system).
    l52_lua_pushcclosure(L, l52_luaopen_base, 0);
    l52_lua_callk(L, 0, 0, 0, nullptr);
    push_globals(L);
    int g = lua_gettop(L);
    static const char* const kKeep[] = {"assert", "error",    "pcall", "xpcall",
                                        "select", "tonumber", nullptr};
    // Parks the wanted functions in a side table while the globals table is emptied.
    lua_createtable(L, 0, 8);
    for (int i = 0; kKeep[i]; ++i) {
        l52_lua_getfield(L, g, kKeep[i]);
        l52_lua_setfield(L, -2, kKeep[i]);
    }
    lua_pushnil(L);
    // Assigning nil to an existing field is allowed during a traversal. The key is copied because
    // rawset consumes one and the next step needs the other.
    while (l52_lua_next(L, g)) {
        lua_settop(L, -2);
        l52_lua_pushvalue(L, -1);
        lua_pushnil(L);
        l52_lua_rawset(L, g);
    }
    lua_pushnil(L);
    while (l52_lua_next(L, -2)) {
        l52_lua_pushvalue(L, -2);
        lua_insert(L, -2);
        l52_lua_rawset(L, g);
    }
    lua_settop(L, g);
    l52_lua_getfield(L, g, "pcall");
    ly->pcall_fn = lua_tocfunction(L, -1);
    l52_lua_getfield(L, g, "xpcall");
    ly->xpcall_fn = lua_tocfunction(L, -1);
    lua_settop(L, g);

    static const luaL_Reg kFuncs[] = {
        {"print", b_print},
        {"tostring", b_tostring},
        {"type", b_type},
        {"typeof", b_typeof},
        {"getmetatable", b_getmetatable},
        {"setmetatable", b_setmetatable},
        {"rawget", b_rawget},
        {"rawset", b_rawset},
        {"rawequal", b_rawequal},
        {"rawlen", b_rawlen},
        {"next", b_next},
        {"collectgarbage", b_collectgarbage},
        {"gcinfo", b_gcinfo},
        {"loadstring", b_loadstring},
        {"unpack", unpack_table},
        {nullptr, nullptr},
    };
    luaL_register(L, nullptr, kFuncs);
    // Has to follow luaL_register, since it reads back b_next, which becomes the upvalue of pairs.
    l52_lua_getfield(L, g, "next");
    lua_pushcclosurek(L, b_pairs, "pairs", 1, nullptr);
    l52_lua_setfield(L, g, "pairs");
    // Pushed first so that the next closure captures it as upvalue 1, where b_ipairs looks for it.
    lua_pushcclosurek(L, ipairs_aux, "ipairs", 0, nullptr);
    lua_pushcclosurek(L, b_ipairs, "ipairs", 1, nullptr);
    l52_lua_setfield(L, g, "ipairs");
    l52_lua_pushvalue(L, g);
    l52_lua_setfield(L, g, "_G");
    l52_lua_pushstring(L, "Luau");
    l52_lua_setfield(L, g, "_VERSION");
    return 1;
}

namespace tessaline::luau::rt {
// Gives unpack_table a name with external linkage, as the anonymous namespace hides it from other
// sources.
int table_unpack(lua_State* L) {
    return unpack_table(L);
}
} // namespace tessaline::luau::rt

int luaopen_coroutine(lua_State* L) {
    static const luaL_Reg kFuncs[] = {
        {"create", cor_create},           {"resume", cor_resume}, {"running", cor_running},
        {"status", cor_status},           {"wrap", cor_wrap},     {"yield", cor_yield},
        {"isyieldable", cor_isyieldable}, {"close", cor_close},   {nullptr, nullptr},
    };
    open_lib(L, LUA_COLIBNAME, kFuncs);
    return 1;
}

int luaopen_debug(lua_State* L) {
    static const luaL_Reg kFuncs[] = {
        {"info", db_info},
        {"traceback", db_traceback},
        {nullptr, nullptr},
    };
    open_lib(L, LUA_DBLIBNAME, kFuncs);
    return 1;
}

int luaopen_os(lua_State* L) {
    l52_lua_pushcclosure(L, l52_luaopen_os, 0);
    l52_lua_callk(L, 0, 1, 0, nullptr);
    int full = lua_gettop(L);
    lua_createtable(L, 0, 4);
    // An allow list: whatever else the VM's os table holds does not reach the global os table.
    for (const char* name : {"clock", "date", "difftime", "time"}) {
        l52_lua_getfield(L, full, name);
        l52_lua_setfield(L, -2, name);
    }
    lua_remove(L, full);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, LUA_OSLIBNAME);
    return 1;
}

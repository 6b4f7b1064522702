// The underlying Lua 5.2 VM, reached under l52_ names so that its entry points do not clash
// with the layer's functions of the same Luau name. Each declaration binds to the VM's symbol.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Declares the part of the Lua 5.2 C API that the layer uses, without including the VM's own
// headers. The functions carry an l52_ prefix in C++ but link to the plain VM symbols, and the
// constants in namespace l52 are the values those functions take and return. Nothing here is
// checked against the VM by the compiler, so signatures, numbers and the Debug layout must agree
// with the VM that is linked.
struct lua_State;

// L52_FN(void, lua_close, lua_State* L) declares l52_lua_close with C linkage, while the asm label
// makes calls to it go to the symbol lua_close.
#define L52_FN(ret, name, ...) extern "C" ret l52_##name(__VA_ARGS__) __asm__(#name)

namespace l52 {
// Results of l52_lua_type are compared with these; the LUA_T names belong with the layer's
// lua_type. TNONE means the index holds no value.
constexpr int TNONE = -1, TNIL = 0, TBOOLEAN = 1, TLIGHTUSERDATA = 2, TNUMBER = 3, TSTRING = 4,
              TTABLE = 5, TFUNCTION = 6, TUSERDATA = 7, TTHREAD = 8;
// Status codes returned by the protected call, load and resume functions.
constexpr int OK = 0, YIELD = 1, ERRRUN = 2, ERRSYNTAX = 3, ERRMEM = 4, ERRGCMM = 5, ERRERR = 6;
// A pseudo-index placed below any real stack index. It follows from the VM's stack limit of
// 1,000,000 and would have to change with it.
constexpr int REGISTRYINDEX = -1000000 - 1000;
// Integer keys in the registry under which the VM keeps its main thread and its globals table.
constexpr int RIDX_MAINTHREAD = 1, RIDX_GLOBALS = 2;
constexpr int OPEQ = 0, OPLT = 1, OPLE = 2;
// GCCOUNT gives whole kilobytes and GCCOUNTB the remaining bytes, so the total in use is count *
// 1024 + remainder.
constexpr int GCSTOP = 0, GCRESTART = 1, GCCOLLECT = 2, GCCOUNT = 3, GCCOUNTB = 4, GCSTEP = 5,
              GCSETPAUSE = 6, GCSETSTEPMUL = 7, GCISRUNNING = 9;
constexpr int MASKCOUNT = 1 << 3;
// luaL_ref returns REFNIL for a nil value, and NOREF is a value it never returns.
constexpr int NOREF = -2, REFNIL = -1;
constexpr int IDSIZE = 60;

// The VM writes into this record through lua_getstack and lua_getinfo, so field order, types and
// IDSIZE must match its lua_Debug exactly.
struct Debug {
    int event;
    const char* name;
    const char* namewhat;
    const char* what;
    const char* source;
    int currentline;
    int linedefined;
    int lastlinedefined;
    unsigned char nups;
    unsigned char nparams;
    char isvararg;
    char istailcall;
    char short_src[IDSIZE];
    // Private to the VM: lua_getstack sets it and lua_getinfo reads it to find the frame again.
    struct CallInfo* i_ci;
};

using CFunction = int (*)(lua_State*);
using Alloc = void* (*)(void*, void*, size_t, size_t);
using Reader = const char* (*)(lua_State*, void*, size_t*);
using Hook = void (*)(lua_State*, Debug*);
} // namespace l52

L52_FN(lua_State*, lua_newstate, l52::Alloc f, void* ud);
L52_FN(void, lua_close, lua_State* L);
L52_FN(lua_State*, lua_newthread, lua_State* L);
L52_FN(void, lua_pushvalue, lua_State* L, int idx);
L52_FN(void, lua_replace, lua_State* L, int idx);
L52_FN(void, lua_copy, lua_State* L, int from, int to);
L52_FN(int, lua_type, lua_State* L, int idx);
// isnum receives whether the conversion worked, which tells a real 0 from the 0 returned on
// failure.
L52_FN(ptrdiff_t, lua_tointegerx, lua_State* L, int idx, int* isnum);
L52_FN(const char*, lua_tolstring, lua_State* L, int idx, size_t* len);
L52_FN(size_t, lua_rawlen, lua_State* L, int idx);
L52_FN(void*, lua_touserdata, lua_State* L, int idx);
L52_FN(int, lua_compare, lua_State* L, int a, int b, int op);
L52_FN(const char*, lua_pushlstring, lua_State* L, const char* s, size_t l);
L52_FN(const char*, lua_pushstring, lua_State* L, const char* s);
L52_FN(void, lua_pushcclosure, lua_State* L, l52::CFunction fn, int n);
L52_FN(void, lua_pushlightuserdata, lua_State* L, void* p);
L52_FN(int, lua_pushthread, lua_State* L);
L52_FN(void, lua_gettable, lua_State* L, int idx);
L52_FN(void, lua_getfield, lua_State* L, int idx, const char* k);
L52_FN(void, lua_rawget, lua_State* L, int idx);
L52_FN(void, lua_rawgeti, lua_State* L, int idx, int n);
L52_FN(void, lua_rawgetp, lua_State* L, int idx, const void* p);
L52_FN(void*, lua_newuserdata, lua_State* L, size_t sz);
L52_FN(int, lua_getmetatable, lua_State* L, int idx);
L52_FN(void, lua_settable, lua_State* L, int idx);
L52_FN(void, lua_setfield, lua_State* L, int idx, const char* k);
L52_FN(void, lua_rawset, lua_State* L, int idx);
L52_FN(void, lua_rawseti, lua_State* L, int idx, int n);
L52_FN(void, lua_rawsetp, lua_State* L, int idx, const void* p);
L52_FN(int, lua_setmetatable, lua_State* L, int idx);
// k is the continuation to run if the callee yields; with a null k, a yield across this call is an
// error.
L52_FN(void, lua_callk, lua_State* L, int nargs, int nresults, int ctx, l52::CFunction k);
L52_FN(int, lua_getctx, lua_State* L, int* ctx);
L52_FN(int, lua_pcallk, lua_State* L, int nargs, int nresults, int errfunc, int ctx,
       l52::CFunction k);
L52_FN(int, lua_load, lua_State* L, l52::Reader reader, void* data, const char* chunkname,
       const char* mode);
L52_FN(int, lua_yieldk, lua_State* L, int nresults, int ctx, l52::CFunction k);
L52_FN(int, lua_resume, lua_State* L, lua_State* from, int narg);
L52_FN(int, lua_gc, lua_State* L, int what, int data);
// Does not return, although the API gives it an int result.
L52_FN(int, lua_error, lua_State* L);
L52_FN(int, lua_next, lua_State* L, int idx);
L52_FN(void, lua_concat, lua_State* L, int n);
L52_FN(l52::Alloc, lua_getallocf, lua_State* L, void** ud);
L52_FN(int, lua_getstack, lua_State* L, int level, l52::Debug* ar);
L52_FN(int, lua_getinfo, lua_State* L, const char* what, l52::Debug* ar);
L52_FN(const char*, lua_getupvalue, lua_State* L, int funcindex, int n);
L52_FN(const char*, lua_setupvalue, lua_State* L, int funcindex, int n);
L52_FN(int, lua_sethook, lua_State* L, l52::Hook f, int mask, int count);
L52_FN(l52::CFunction, lua_atpanic, lua_State* L, l52::CFunction f);
L52_FN(int, luaL_ref, lua_State* L, int t);
L52_FN(void, luaL_unref, lua_State* L, int t, int ref);
L52_FN(int, luaopen_base, lua_State* L);
L52_FN(int, luaopen_string, lua_State* L);
L52_FN(int, luaopen_math, lua_State* L);
L52_FN(int, luaopen_bit32, lua_State* L);
L52_FN(int, luaopen_os, lua_State* L);

#undef L52_FN

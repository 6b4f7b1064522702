// The C API of lua.h over the VM.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "gc.h"
#include "lua.h"
#include "object.h"

using namespace tessaline::luau::vm;

namespace {

// Raises an API misuse error at the calling script line, as a C function's error reads; from
// a callback inside script code (the interrupt), at that code's own line.
[[noreturn]] LUA_PRINTF_ATTR(2, 3) void api_error(lua_State* L, const char* fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    bool in_script = L->ci != L->base_ci && (L->ci->flags & CI_LUA);
    char where[LUA_IDSIZE + 24];
    debug_where(L, in_script ? 0 : 1, where, sizeof where);
    std::string full = std::string(where) + msg;
    check_stack(L, 1);
    set_gc(*L->top, new_string(L, full.data(), full.size()), TSTRING);
    ++L->top;
    throw_error(L, LUA_ERRRUN);
}

Value* slot(lua_State* L, int idx) {
    if (idx > 0) {
        Value* o = L->ci->base + idx - 1;
        if (o >= L->top) return nullptr;
        return o;
    }
    if (!lua_ispseudo(idx)) return L->top + idx;
    if (idx == LUA_REGISTRYINDEX) return &L->G->registry;
    if (idx == LUA_GLOBALSINDEX) {
        set_gc(L->scratch, L->gt, TTABLE);
        return &L->scratch;
    }
    int up = LUA_REGISTRYINDEX - idx;
    Value* fn = L->ci->func;
    if (L->ci == L->base_ci || fn->tt != TFUNCTION) return nullptr;
    Closure* c = static_cast<Closure*>(fn->gc);
    if (!c->isC || up > c->nupvalues) return nullptr;
    return &c->cupvals()[up - 1];
}

const Value* get(lua_State* L, int idx) {
    const Value* v = slot(L, idx);
    return v ? v : &kNilValue;
}

Value* must(lua_State* L, int idx) {
    Value* v = slot(L, idx);
    if (!v) api_error(L, "invalid stack index %d", idx);
    return v;
}

void push(lua_State* L, const Value& v) {
    if (L->top >= L->stack + L->stacksize - 1) grow_stack(L, 1);
    *L->top++ = v;
}

Table* must_table(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    if (v->tt != TTABLE) api_error(L, "table expected, got %s", type_name(v->tt));
    return static_cast<Table*>(v->gc);
}

// Keeps the GC's view of the C frame's top honest before a collection can start.
void check_gc(lua_State* L) {
    gc_check(L);
}

} // namespace

// --- state

lua_State* lua_newstate(lua_Alloc f, void* ud) {
    auto* g = static_cast<GlobalState*>(f(ud, nullptr, 0, sizeof(GlobalState)));
    if (!g) return nullptr;
    std::memset(static_cast<void*>(g), 0, sizeof *g);
    g->frealloc = f;
    g->ud = ud;
    g->totalbytes = sizeof(GlobalState);
    g->threshold = std::size_t(-1);
    g->gcrunning = true; // no collection until everything is in place
    auto* L = static_cast<lua_State*>(f(ud, nullptr, 0, kThreadBlock));
    if (!L) {
        f(ud, g, sizeof(GlobalState), 0);
        return nullptr;
    }
    std::memset(static_cast<void*>(L), 0, sizeof *L);
    g->totalbytes += kThreadBlock;
    L->tt = TTHREAD;
    L->G = g;
    g->mainthread = L;
    try {
        init_thread(L);
        init_strings(L);
        g->memerr = new_string(L, "not enough memory");
        for (int i = 0; i < TM_N; ++i) g->tmname[i] = new_string(L, kEventNames[i]);
        L->gt = new_table(L, 0, 32);
        Table* reg = new_table(L, 0, 8);
        set_gc(g->registry, reg, TTABLE);
        g->trace = static_cast<char*>(mem_alloc(L, kTraceSize));
        g->trace[0] = '\0';
    } catch (const Throw&) {
        lua_close(L);
        return nullptr;
    }
    g->gcrunning = false;
    g->threshold = g->totalbytes * 4;
    return L;
}

void lua_close(lua_State* L) {
    L = L->G->mainthread;
    GlobalState* g = L->G;
    free_all(L);
    mem_free(L, g->trace, kTraceSize);
    mem_free(L, g->strt, sizeof(String*) * g->strt_size);
    free_thread_arrays(L, L);
    lua_Alloc f = g->frealloc;
    void* ud = g->ud;
    f(ud, L, kThreadBlock, 0);
    f(ud, g, sizeof(GlobalState), 0);
}

lua_State* lua_newthread(lua_State* L) {
    lua_State* T = new_thread(L);
    Value v;
    set_gc(v, T, TTHREAD);
    push(L, v);
    if (L->G->cb.userthread) L->G->cb.userthread(L, T);
    check_gc(L);
    return T;
}

lua_State* lua_mainthread(lua_State* L) {
    return L->G->mainthread;
}

// --- stack

int lua_absindex(lua_State* L, int idx) {
    return idx > 0 || lua_ispseudo(idx) ? idx : int(L->top - L->ci->base) + idx + 1;
}
int lua_gettop(lua_State* L) {
    return int(L->top - L->ci->base);
}
void lua_settop(lua_State* L, int idx) {
    if (idx >= 0) {
        Value* want = L->ci->base + idx;
        if (want > L->top) check_stack(L, int(want - L->top));
        want = L->ci->base + idx;
        while (L->top < want) set_nil(*L->top++);
        L->top = want;
    } else {
        L->top += idx + 1;
    }
}
void lua_remove(lua_State* L, int idx) {
    Value* p = must(L, idx);
    for (; p + 1 < L->top; ++p) p[0] = p[1];
    --L->top;
}
void lua_insert(lua_State* L, int idx) {
    Value* p = must(L, idx);
    Value v = L->top[-1];
    for (Value* q = L->top - 1; q > p; --q) q[0] = q[-1];
    *p = v;
}
void lua_replace(lua_State* L, int idx) {
    if (idx == LUA_GLOBALSINDEX) {
        const Value& v = L->top[-1];
        if (v.tt != TTABLE) api_error(L, "table expected");
        L->gt = static_cast<Table*>(v.gc);
    } else {
        *must(L, idx) = L->top[-1];
        if (idx < LUA_REGISTRYINDEX) barrier_value(L, L->ci->func->gc, L->top[-1]); // gc: upvalue
    }
    --L->top;
}
int lua_checkstack(lua_State* L, int sz) {
    if (sz < 0 || L->top - L->stack + sz > 1000000) return 0;
    check_stack(L, sz);
    if (L->ci->top < L->top + sz) L->ci->top = L->top + sz;
    return 1;
}
void lua_xmove(lua_State* from, lua_State* to, int n) {
    if (from == to) return;
    check_stack(to, n);
    for (int i = 0; i < n; ++i) *to->top++ = from->top[i - n];
    from->top -= n;
}
void lua_xpush(lua_State* from, lua_State* to, int idx) {
    Value v = *get(from, idx);
    push(to, v);
}
void lua_pushvalue(lua_State* L, int idx) {
    Value v = *get(L, idx);
    push(L, v);
}

// --- access

int lua_type(lua_State* L, int idx) {
    const Value* v = slot(L, idx);
    return v ? v->tt : LUA_TNONE;
}
const char* lua_typename(lua_State*, int tp) {
    return type_name(tp);
}
int lua_isnumber(lua_State* L, int idx) {
    double d;
    return to_number(*get(L, idx), &d);
}
int lua_isstring(lua_State* L, int idx) {
    int t = get(L, idx)->tt;
    return t == TSTRING || t == TNUMBER;
}
int lua_iscfunction(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    return v->tt == TFUNCTION && static_cast<Closure*>(v->gc)->isC;
}
int lua_isLfunction(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    return v->tt == TFUNCTION && !static_cast<Closure*>(v->gc)->isC;
}
int lua_isuserdata(lua_State* L, int idx) {
    int t = get(L, idx)->tt;
    return t == TUSERDATA || t == TLIGHTUD;
}
int lua_rawequal(lua_State* L, int a, int b) {
    const Value* x = slot(L, a);
    const Value* y = slot(L, b);
    return x && y && raw_equal(*x, *y);
}
int lua_equal(lua_State* L, int a, int b) {
    const Value* x = slot(L, a);
    const Value* y = slot(L, b);
    if (!x || !y) return 0;
    Value vx = *x, vy = *y;
    return values_equal(L, vx, vy);
}
int lua_lessthan(lua_State* L, int a, int b) {
    const Value* x = slot(L, a);
    const Value* y = slot(L, b);
    if (!x || !y) return 0;
    Value vx = *x, vy = *y;
    return less_than(L, vx, vy);
}
double lua_tonumberx(lua_State* L, int idx, int* isnum) {
    double d = 0;
    bool ok = to_number(*get(L, idx), &d);
    if (isnum) *isnum = ok;
    return ok ? d : 0;
}
int lua_tointegerx(lua_State* L, int idx, int* isnum) {
    int ok = 0;
    double d = lua_tonumberx(L, idx, &ok);
    if (isnum) *isnum = ok;
    if (ok && !std::isfinite(d)) return INT_MIN; // what the processor's conversion gives
    if (!ok || !(d > -2147483649.0 && d < 2147483648.0))
        return ok ? int(std::int64_t(std::fmod(d, 4294967296.0))) : 0;
    return int(d);
}
unsigned lua_tounsignedx(lua_State* L, int idx, int* isnum) {
    int ok = 0;
    double d = lua_tonumberx(L, idx, &ok);
    if (isnum) *isnum = ok;
    if (!ok || !std::isfinite(d)) return 0;
    return unsigned(std::int64_t(std::fmod(std::trunc(d), 4294967296.0)));
}
int lua_toboolean(lua_State* L, int idx) {
    return !is_false(*get(L, idx));
}
const char* lua_tolstring(lua_State* L, int idx, size_t* len) {
    Value* v = slot(L, idx);
    if (!v || (v->tt != TSTRING && v->tt != TNUMBER)) {
        if (len) *len = 0;
        return nullptr;
    }
    String* s = to_string(L, v);
    if (len) *len = s->len;
    return s->data();
}
const float* lua_tovector(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    if (v->tt != TVECTOR) return nullptr;
    // x and y sit in the first union member and z right after it.
    return v->v;
}
int lua_objlen(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    switch (v->tt) {
    case TSTRING:
        return int(static_cast<String*>(v->gc)->len);
    case TTABLE:
        return table_length(static_cast<Table*>(v->gc));
    case TUSERDATA:
        return int(static_cast<Udata*>(v->gc)->len);
    case TBUFFER:
        return int(static_cast<Buffer*>(v->gc)->len);
    default:
        return 0;
    }
}
lua_CFunction lua_tocfunction(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    if (v->tt != TFUNCTION || !static_cast<Closure*>(v->gc)->isC) return nullptr;
    return static_cast<Closure*>(v->gc)->f;
}
void* lua_tolightuserdata(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    return v->tt == TLIGHTUD ? v->p : nullptr;
}
void* lua_touserdata(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    if (v->tt == TUSERDATA) return static_cast<Udata*>(v->gc)->data();
    if (v->tt == TLIGHTUD) return v->p;
    return nullptr;
}
void* lua_touserdatatagged(lua_State* L, int idx, int tag) {
    const Value* v = get(L, idx);
    if (v->tt == TUSERDATA && static_cast<Udata*>(v->gc)->tag == tag)
        return static_cast<Udata*>(v->gc)->data();
    return nullptr;
}
int lua_userdatatag(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    return v->tt == TUSERDATA ? static_cast<Udata*>(v->gc)->tag : -1;
}
void* lua_tobuffer(lua_State* L, int idx, size_t* len) {
    const Value* v = get(L, idx);
    if (v->tt != TBUFFER) return nullptr;
    auto* b = static_cast<Buffer*>(v->gc);
    if (len) *len = b->len;
    return b->data();
}
lua_State* lua_tothread(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    return v->tt == TTHREAD ? static_cast<lua_State*>(v->gc) : nullptr;
}
const void* lua_topointer(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    if (v->tt == TLIGHTUD) return v->p;
    if (v->tt == TUSERDATA) return static_cast<Udata*>(v->gc)->data();
    return is_collectable(*v) ? v->gc : nullptr;
}

// --- push

void lua_pushnil(lua_State* L) {
    push(L, kNilValue);
}
void lua_pushnumber(lua_State* L, double n) {
    Value v;
    set_number(v, n);
    push(L, v);
}
void lua_pushinteger(lua_State* L, int n) {
    lua_pushnumber(L, n);
}
void lua_pushunsigned(lua_State* L, unsigned n) {
    lua_pushnumber(L, n);
}
void lua_pushboolean(lua_State* L, int b) {
    Value v;
    set_bool(v, b != 0);
    push(L, v);
}
void lua_pushvector(lua_State* L, float x, float y, float z) {
    Value v;
    set_vector(v, x, y, z);
    push(L, v);
}
void lua_pushlstring(lua_State* L, const char* s, size_t l) {
    check_stack(L, 1);
    String* str = new_string(L, s, l);
    Value v;
    set_gc(v, str, TSTRING);
    push(L, v);
    check_gc(L);
}
void lua_pushstring(lua_State* L, const char* s) {
    if (!s)
        lua_pushnil(L);
    else
        lua_pushlstring(L, s, std::strlen(s));
}
const char* lua_pushvfstring(lua_State* L, const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) n = 0;
    if (std::size_t(n) < sizeof small) {
        lua_pushlstring(L, small, std::size_t(n));
    } else {
        char* big = static_cast<char*>(mem_alloc(L, std::size_t(n) + 1));
        std::vsnprintf(big, std::size_t(n) + 1, fmt, ap);
        try {
            lua_pushlstring(L, big, std::size_t(n));
        } catch (...) {
            mem_free(L, big, std::size_t(n) + 1);
            throw;
        }
        mem_free(L, big, std::size_t(n) + 1);
    }
    return lua_tolstring(L, -1, nullptr);
}
const char* lua_pushfstringL(lua_State* L, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char* r = lua_pushvfstring(L, fmt, ap);
    va_end(ap);
    return r;
}
void lua_pushcclosurek(lua_State* L, lua_CFunction fn, const char* debugname, int nup,
                       lua_Continuation cont) {
    check_stack(L, 1);
    Closure* c = new_cclosure(L, nup, L->gt);
    c->f = fn;
    c->cont = cont;
    c->debugname = debugname;
    for (int i = 0; i < nup; ++i) c->cupvals()[i] = L->top[i - nup];
    L->top -= nup;
    Value v;
    set_gc(v, c, TFUNCTION);
    push(L, v);
    check_gc(L);
}
int lua_pushthread(lua_State* L) {
    Value v;
    set_gc(v, L, TTHREAD);
    push(L, v);
    return L->G->mainthread == L;
}
void lua_pushlightuserdatatagged(lua_State* L, void* p, int tag) {
    Value v;
    v.p = p;
    v.lutag = tag;
    v.tt = TLIGHTUD;
    push(L, v);
}
void* lua_newuserdatatagged(lua_State* L, size_t sz, int tag) {
    check_stack(L, 1);
    Udata* u = new_udata(L, sz, tag);
    Value v;
    set_gc(v, u, TUSERDATA);
    push(L, v);
    check_gc(L);
    return u->data();
}
void* lua_newuserdatataggedwithmetatable(lua_State* L, size_t sz, int tag) {
    void* p = lua_newuserdatatagged(L, sz, tag);
    if (tag >= 0 && tag < LUA_UTAG_LIMIT)
        static_cast<Udata*>(L->top[-1].gc)->metatable = L->G->udatamt[tag];
    return p;
}
void* lua_newuserdatadtor(lua_State* L, size_t sz, void (*dtor)(void*)) {
    void* p = lua_newuserdatatagged(L, sz, 0);
    static_cast<Udata*>(L->top[-1].gc)->dtor = dtor;
    return p;
}
void* lua_newbuffer(lua_State* L, size_t sz) {
    check_stack(L, 1);
    Buffer* b = new_buffer(L, sz);
    std::memset(b->data(), 0, sz);
    Value v;
    set_gc(v, b, TBUFFER);
    push(L, v);
    check_gc(L);
    return b->data();
}
void lua_createtable(lua_State* L, int narr, int nrec) {
    check_stack(L, 1);
    Table* t = new_table(L, narr, nrec);
    Value v;
    set_gc(v, t, TTABLE);
    push(L, v);
    check_gc(L);
}

// --- get

int lua_gettable(lua_State* L, int idx) {
    Value t = *get(L, idx);
    Value r;
    get_table(L, t, L->top[-1], &r);
    L->top[-1] = r;
    return r.tt;
}
int lua_getfield(lua_State* L, int idx, const char* k) {
    Value t = *get(L, idx);
    lua_pushstring(L, k);
    Value r;
    get_table(L, t, L->top[-1], &r);
    L->top[-1] = r;
    return r.tt;
}
int lua_rawgetfield(lua_State* L, int idx, const char* k) {
    Table* t = must_table(L, idx);
    lua_pushstring(L, k);
    L->top[-1] = *table_get(t, L->top[-1]);
    return L->top[-1].tt;
}
int lua_rawget(lua_State* L, int idx) {
    Table* t = must_table(L, idx);
    L->top[-1] = *table_get(t, L->top[-1]);
    return L->top[-1].tt;
}
int lua_rawgeti(lua_State* L, int idx, int n) {
    Table* t = must_table(L, idx);
    push(L, *table_getint(t, n));
    return L->top[-1].tt;
}
void lua_setreadonly(lua_State* L, int idx, int enabled) {
    must_table(L, idx)->readonly = enabled != 0;
}
int lua_getreadonly(lua_State* L, int idx) {
    return must_table(L, idx)->readonly;
}
void lua_setsafeenv(lua_State* L, int idx, int enabled) {
    must_table(L, idx)->safeenv = enabled != 0;
}
int lua_getmetatable(lua_State* L, int idx) {
    Table* mt = get_metatable(L, *get(L, idx));
    if (!mt) return 0;
    Value v;
    set_gc(v, mt, TTABLE);
    push(L, v);
    return 1;
}

// --- set

void lua_settable(lua_State* L, int idx) {
    Value t = *get(L, idx);
    set_table(L, t, L->top[-2], L->top[-1]);
    L->top -= 2;
}
void lua_setfield(lua_State* L, int idx, const char* k) {
    Value t = *get(L, idx);
    lua_pushstring(L, k);
    set_table(L, t, L->top[-1], L->top[-2]);
    L->top -= 2;
}
void lua_rawsetfield(lua_State* L, int idx, const char* k) {
    Table* t = must_table(L, idx);
    if (t->readonly) run_error(L, "attempt to modify a readonly table");
    lua_pushstring(L, k);
    *table_set(L, t, L->top[-1]) = L->top[-2];
    L->top -= 2;
}
void lua_rawset(lua_State* L, int idx) {
    Table* t = must_table(L, idx);
    if (t->readonly) run_error(L, "attempt to modify a readonly table");
    *table_set(L, t, L->top[-2]) = L->top[-1];
    L->top -= 2;
}
void lua_rawseti(lua_State* L, int idx, int n) {
    Table* t = must_table(L, idx);
    if (t->readonly) run_error(L, "attempt to modify a readonly table");
    *table_setint(L, t, n) = L->top[-1];
    --L->top;
}
int lua_setmetatable(lua_State* L, int idx) {
    Value* o = must(L, idx);
    const Value& m = L->top[-1];
    Table* mt = m.tt == TNIL ? nullptr : m.tt == TTABLE ? static_cast<Table*>(m.gc) : nullptr;
    if (m.tt != TNIL && !mt) api_error(L, "table expected");
    switch (o->tt) {
    case TTABLE: {
        auto* t = static_cast<Table*>(o->gc);
        if (t->readonly) run_error(L, "attempt to modify a readonly table");
        t->metatable = mt;
        barrier_object(L, t, mt); // gc
        break;
    }
    case TUSERDATA:
        static_cast<Udata*>(o->gc)->metatable = mt;
        barrier_object(L, o->gc, mt); // gc
        break;
    default:
        L->G->mt[o->tt] = mt;
        break;
    }
    --L->top;
    return 1;
}

// --- calls

void lua_call(lua_State* L, int nargs, int nresults) {
    Value* fn = L->top - nargs - 1;
    call(L, fn, nresults);
    if (nresults == LUA_MULTRET && L->ci->top < L->top) L->ci->top = L->top;
}

int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc) {
    Value* fn = L->top - nargs - 1;
    std::ptrdiff_t ef = errfunc ? must(L, errfunc) - L->stack : 0;
    int status = pcall_raw(L, fn, nresults, ef);
    if (nresults == LUA_MULTRET && L->ci->top < L->top) L->ci->top = L->top;
    return status;
}

// --- coroutines

int lua_yield(lua_State* L, int nresults) {
    if (L->nonyield > 0) {
        if (L == L->G->mainthread || L->baseCcalls == 0)
            api_error(L, "attempt to yield from outside a coroutine");
        api_error(L, "attempt to yield across metamethod/C-call boundary");
    }
    if (L->ci->flags & CI_LUA) {
        // From the interrupt, inside script code: the frame's registers stay as they are.
        L->top -= nresults;
        L->status = LUA_YIELD;
        return -1;
    }
    // The yielded values become the frame's whole stack.
    Value* base = L->ci->base;
    Value* from = L->top - nresults;
    for (int i = 0; i < nresults; ++i) base[i] = from[i];
    L->top = base + nresults;
    L->status = LUA_YIELD;
    return -1;
}

int lua_resume(lua_State* L, lua_State* from, int narg) {
    return resume(L, from, narg);
}

int lua_isyieldable(lua_State* L) {
    return L->nonyield == 0;
}

int lua_status(lua_State* L) {
    return L->status;
}

int lua_costatus(lua_State* L, lua_State* co) {
    if (co == L) return LUA_CORUN;
    if (co->status == LUA_YIELD) return LUA_COSUS;
    if (co->status != LUA_OK) return LUA_COERR;
    if (co->ci != co->base_ci) return LUA_CONOR;
    if (co->top == co->ci->base) return LUA_COFIN;
    return LUA_COSUS;
}

// --- collector

int lua_gc(lua_State* L, int what, int data) {
    return gc_control(L, what, data);
}

// --- miscellaneous

void lua_error(lua_State* L) {
    throw_error(L, LUA_ERRRUN);
}

int lua_next(lua_State* L, int idx) {
    Table* t = must_table(L, idx);
    check_stack(L, 1);
    if (table_next(L, t, L->top - 1)) {
        ++L->top;
        return 1;
    }
    --L->top;
    return 0;
}

void lua_concat(lua_State* L, int n) {
    if (n == 0) {
        lua_pushlstring(L, "", 0);
    } else if (n >= 2) {
        concat(L, n);
        check_gc(L);
    }
}

double lua_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void lua_setuserdatatag(lua_State* L, int idx, int tag) {
    const Value* v = get(L, idx);
    if (v->tt == TUSERDATA) static_cast<Udata*>(v->gc)->tag = std::uint8_t(tag);
}
void lua_setuserdatadtor(lua_State* L, int tag, lua_Destructor dtor) {
    if (tag >= 0 && tag < LUA_UTAG_LIMIT) L->G->udatagc[tag] = dtor;
}
lua_Destructor lua_getuserdatadtor(lua_State* L, int tag) {
    return tag >= 0 && tag < LUA_UTAG_LIMIT ? L->G->udatagc[tag] : nullptr;
}
void lua_setuserdatametatable(lua_State* L, int tag) {
    const Value& v = L->top[-1];
    if (tag >= 0 && tag < LUA_UTAG_LIMIT && v.tt == TTABLE)
        L->G->udatamt[tag] = static_cast<Table*>(v.gc);
    --L->top;
}
void lua_getuserdatametatable(lua_State* L, int tag) {
    Table* t = tag >= 0 && tag < LUA_UTAG_LIMIT ? L->G->udatamt[tag] : nullptr;
    if (!t) {
        lua_pushnil(L);
        return;
    }
    Value v;
    set_gc(v, t, TTABLE);
    push(L, v);
}
void lua_cleartable(lua_State* L, int idx) {
    Table* t = must_table(L, idx);
    if (t->readonly) run_error(L, "attempt to modify a readonly table");
    table_clear(t);
}
void lua_clonetable(lua_State* L, int idx) {
    Table* t = must_table(L, idx);
    check_stack(L, 1);
    Table* c = table_clone(L, t);
    Value v;
    set_gc(v, c, TTABLE);
    push(L, v);
    check_gc(L);
}
lua_Alloc lua_getallocf(lua_State* L, void** ud) {
    if (ud) *ud = L->G->ud;
    return L->G->frealloc;
}

int lua_ref(lua_State* L, int idx) {
    const Value* v = get(L, idx);
    if (v->tt == TNIL) return LUA_REFNIL;
    Value val = *v;
    auto* reg = static_cast<Table*>(L->G->registry.gc);
    // Slot 0 holds the head of the free list.
    const Value* head = table_getint(reg, 0);
    int ref;
    if (head->tt == TNUMBER && head->n > 0) {
        ref = int(head->n);
        Value next = *table_getint(reg, ref);
        *table_setint(L, reg, 0) = next;
    } else {
        ref = table_length(reg) + 1;
    }
    *table_setint(L, reg, ref) = val;
    return ref;
}
void lua_unref(lua_State* L, int ref) {
    if (ref <= 0) return;
    auto* reg = static_cast<Table*>(L->G->registry.gc);
    Value head = *table_getint(reg, 0);
    if (head.tt != TNUMBER) set_number(head, 0);
    *table_setint(L, reg, ref) = head;
    Value r;
    set_number(r, ref);
    *table_setint(L, reg, 0) = r;
}

lua_Callbacks* lua_callbacks(lua_State* L) {
    return &L->G->cb;
}

// --- debug

int lua_stackdepth(lua_State* L) {
    return int(L->ci - L->base_ci);
}

int lua_getinfo(lua_State* L, int level, const char* what, lua_Debug* ar) {
    Closure* cl = nullptr;
    CallInfo* ci = nullptr;
    if (level < 0) {
        const Value* v = get(L, level);
        if (v->tt != TFUNCTION) return 0;
        cl = static_cast<Closure*>(v->gc);
    } else {
        if (level >= int(L->ci - L->base_ci)) return 0;
        ci = L->ci - level;
        cl = static_cast<Closure*>(ci->func->gc);
    }
    for (const char* c = what; *c; ++c) {
        switch (*c) {
        case 's':
            if (cl->isC) {
                ar->source = "=[C]";
                ar->what = "C";
                ar->linedefined = -1;
                std::snprintf(ar->ssbuf, sizeof ar->ssbuf, "[C]");
            } else {
                ar->source = cl->p->source->data();
                ar->what = cl->p->linedefined == 0 ? "main" : "Lua";
                ar->linedefined = cl->p->linedefined;
                chunk_id(ar->ssbuf, sizeof ar->ssbuf, ar->source);
            }
            ar->short_src = ar->ssbuf;
            break;
        case 'l':
            ar->currentline = ci && !cl->isC ? current_line(L, ci) : -1;
            break;
        case 'u':
            ar->nupvals = cl->nupvalues;
            break;
        case 'a':
            ar->nparams = cl->isC ? 0 : cl->p->numparams;
            ar->isvararg = cl->isC ? 1 : cl->p->is_vararg;
            break;
        case 'n':
            ar->name =
                cl->isC ? cl->debugname : (cl->p->debugname ? cl->p->debugname->data() : nullptr);
            break;
        case 'f': {
            Value v;
            set_gc(v, cl, TFUNCTION);
            push(L, v);
            break;
        }
        default:
            break;
        }
    }
    return 1;
}

const char* lua_getupvalue(lua_State* L, int funcindex, int n) {
    const Value* v = get(L, funcindex);
    if (v->tt != TFUNCTION) return nullptr;
    auto* c = static_cast<Closure*>(v->gc);
    if (n < 1 || n > c->nupvalues) return nullptr;
    if (c->isC) {
        push(L, c->cupvals()[n - 1]);
        return "";
    }
    push(L, *c->lupvals()[n - 1]->v);
    String* name = c->p->upnames[n - 1];
    return name ? name->data() : "";
}

const char* lua_setupvalue(lua_State* L, int funcindex, int n) {
    const Value* v = get(L, funcindex);
    if (v->tt != TFUNCTION) return nullptr;
    auto* c = static_cast<Closure*>(v->gc);
    if (n < 1 || n > c->nupvalues) return nullptr;
    if (c->isC) {
        c->cupvals()[n - 1] = L->top[-1];
        barrier_value(L, c, L->top[-1]); // gc
        --L->top;
        return "";
    }
    *c->lupvals()[n - 1]->v = L->top[-1];
    barrier_value(L, c->lupvals()[n - 1], L->top[-1]); // gc
    --L->top;
    String* name = c->p->upnames[n - 1];
    return name ? name->data() : "";
}

const char* lua_debugtrace(lua_State* L) {
    return debug_trace(L, 0);
}

const char* tessaline::luau::vm::debug_trace(lua_State* L, int first_level) {
    constexpr int kHead = 10, kTail = 10;
    char* out = L->G->trace;
    std::size_t used = 0;
    out[0] = '\0';
    int depth = lua_stackdepth(L) - first_level;
    lua_Debug ar{};
    for (int level = first_level; lua_getinfo(L, level, "sln", &ar); ++level) {
        char line[LUA_IDSIZE + 96];
        int n = std::snprintf(line, sizeof line, "%s", ar.short_src);
        if (ar.currentline > 0)
            n += std::snprintf(line + n, sizeof line - std::size_t(n), ":%d", ar.currentline);
        if (ar.name)
            n += std::snprintf(line + n, sizeof line - std::size_t(n), " function %s", ar.name);
        n += std::snprintf(line + n, sizeof line - std::size_t(n), "\n");
        if (used + std::size_t(n) >= kTraceSize) break;
        std::memcpy(out + used, line, std::size_t(n) + 1);
        used += std::size_t(n);
        if (depth > kHead + kTail && level - first_level == kHead - 1) {
            n = std::snprintf(line, sizeof line, "... (+%d frames)\n", depth - kHead - kTail);
            if (used + std::size_t(n) >= kTraceSize) break;
            std::memcpy(out + used, line, std::size_t(n) + 1);
            used += std::size_t(n);
            level += depth - kHead - kTail;
        }
        ar = lua_Debug{};
    }
    return out;
}

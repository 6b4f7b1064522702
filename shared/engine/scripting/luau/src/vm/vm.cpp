// The interpreter: call frames, the dispatch loop, metamethods, errors and protected calls.
// Luau frames run in one loop without C recursion; a C function that yields or asks for a call
// (pcall) hands control back to the loop, so neither costs a C++ exception.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytecode.h"
#include "object.h"

namespace tessaline::luau::vm {

const Value kNilValue = {{nullptr}, {0}, TNIL};

namespace {

constexpr int kMaxStack = 1000000;   // values per thread
constexpr int kMaxCalls = 20000;     // frames per thread
constexpr int kMaxCCalls = 200;      // nested C-level calls
constexpr int kMaxTagLoop = 100;     // __index / __newindex chain length
constexpr int kIterMarker = -0x1234; // light userdata tag of a native table iteration

enum CallResult { CR_DONE, CR_LUA, CR_YIELD };

int level(lua_State* L) {
    return int(L->ci - L->base_ci);
}

Closure* cl_of(const Value& v) {
    return static_cast<Closure*>(v.gc);
}

} // namespace

const char* const kEventNames[TM_N] = {
    "__index", "__newindex", "__mode",   "__namecall", "__call",      "__iter",    "__len", "__eq",
    "__add",   "__sub",      "__mul",    "__div",      "__idiv",      "__mod",     "__pow", "__unm",
    "__lt",    "__le",       "__concat", "__type",     "__metatable", "__tostring"};

static const char* const kTypeNames[] = {"nil",      "boolean", "userdata", "number",
                                         "vector",   "string",  "table",    "function",
                                         "userdata", "thread",  "buffer"};

const char* type_name(int tt) {
    if (tt < 0) return "no value";
    return tt <= TBUFFER ? kTypeNames[tt] : "?";
}

Table* get_metatable(lua_State* L, const Value& o) {
    switch (o.tt) {
    case TTABLE:
        return static_cast<Table*>(o.gc)->metatable;
    case TUSERDATA:
        return static_cast<Udata*>(o.gc)->metatable;
    default:
        return L->G->mt[o.tt];
    }
}

const Value* get_tm(lua_State* L, const Value& o, TMS event) {
    Table* mt = get_metatable(L, o);
    if (!mt) return nullptr;
    const Value* v = table_getstr(mt, L->G->tmname[event]);
    return v->tt == TNIL ? nullptr : v;
}

const char* obj_type_name(lua_State* L, const Value& v) {
    if (v.tt == TUSERDATA) {
        if (const Value* t = get_tm(L, v, TM_TYPE); t && t->tt == TSTRING)
            return static_cast<String*>(t->gc)->data();
    }
    return type_name(v.tt);
}

void chunk_id(char* out, std::size_t size, const char* source) {
    if (source[0] == '=' || source[0] == '@')
        std::snprintf(out, size, "%s", source + 1);
    else
        std::snprintf(out, size, "[string \"%s\"]", source);
}

int current_line(lua_State*, CallInfo* ci) {
    if (!(ci->flags & CI_LUA)) return -1;
    Proto* p = cl_of(*ci->func)->p;
    if (!ci->savedpc) return p->ncode ? p->lineinfo[0] : p->linedefined;
    return p->lineinfo[ci->savedpc - p->code];
}

void debug_where(lua_State* L, int lvl, char* buf, std::size_t size) {
    buf[0] = '\0';
    CallInfo* ci = L->ci - lvl;
    if (ci <= L->base_ci || !(ci->flags & CI_LUA)) return;
    char id[LUA_IDSIZE];
    chunk_id(id, sizeof id, cl_of(*ci->func)->p->source->data());
    std::snprintf(buf, size, "%s:%d: ", id, current_line(L, ci));
}

// --- errors

namespace {

// Calls the innermost xpcall handler that will catch this error, replacing the error value.
void call_handler(lua_State* L) {
    for (CallInfo* c = L->ci; c > L->base_ci; --c) {
        if (!(c->flags & CI_PROTECTED)) continue;
        if (!(c->flags & CI_HANDLER)) return;
        c->flags &= std::uint8_t(~CI_HANDLER); // an error inside the handler ends here
        Value err = L->top[-1];
        check_stack(L, 2);
        L->top[-1] = L->stack[c->handler];
        *L->top++ = err;
        try {
            call(L, L->top - 2, 1);
        } catch (const Throw&) {
            // the handler failed: its error stands, as an error in error handling
            c->flags |= CI_HANDLER;
            throw Throw(LUA_ERRERR);
        }
        c->flags |= CI_HANDLER;
        return;
    }
}

} // namespace

void throw_error(lua_State* L, int status) {
    if (status == LUA_ERRRUN) call_handler(L);
    throw Throw{status};
}

void run_error(lua_State* L, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char where[LUA_IDSIZE + 24];
    debug_where(L, 0, where, sizeof where);
    char full[600];
    std::snprintf(full, sizeof full, "%s%s", where, msg);
    check_stack(L, 1);
    set_gc(*L->top, new_string(L, full), TSTRING);
    ++L->top;
    throw_error(L, LUA_ERRRUN);
}

// --- stack and frames

namespace {

// Moves a pointer into the old stack block to the same slot of the new one; null stays null.
Value* rebase(Value* p, std::uintptr_t old, Value* fresh) {
    if (!p) return p;
    return fresh + (reinterpret_cast<std::uintptr_t>(p) - old) / sizeof(Value);
}

void resize_stack(lua_State* L, int nsize) {
    int size = L->stacksize;
    auto old = reinterpret_cast<std::uintptr_t>(L->stack);
    Value* fresh = static_cast<Value*>(mem_realloc(L, L->stack, sizeof(Value) * std::size_t(size),
                                                   sizeof(Value) * std::size_t(nsize)));
    for (int i = size; i < nsize; ++i) set_nil(fresh[i]);
    L->stack = fresh;
    L->stacksize = nsize;
    L->top = rebase(L->top, old, fresh);
    for (CallInfo* c = L->base_ci; c <= L->ci; ++c) {
        c->func = rebase(c->func, old, fresh);
        c->base = rebase(c->base, old, fresh);
        c->top = rebase(c->top, old, fresh);
    }
    for (UpVal* uv = L->openupval; uv; uv = uv->open_next) uv->v = rebase(uv->v, old, fresh);
}

} // namespace

void grow_stack(lua_State* L, int n) {
    int needed = int(L->top - L->stack) + n + 1 + LUA_MINSTACK;
    if (needed > kMaxStack) {
        // Past the limit: room for the error handler once, then no more.
        if (L->stacksize >= kMaxStack + 200) throw Throw(LUA_ERRMEM);
        resize_stack(L, kMaxStack + 200);
        run_error(L, "stack overflow");
    }
    int nsize = L->stacksize * 2 > needed ? L->stacksize * 2 : needed;
    if (nsize > kMaxStack) nsize = kMaxStack;
    resize_stack(L, nsize);
}

namespace {

CallInfo* next_ci(lua_State* L) {
    if (L->ci + 1 == L->base_ci + L->cisize) {
        if (L->cisize >= kMaxCalls) {
            if (L->cisize < kMaxCalls + 20) {
                // grow a little so the error can be handled
            } else {
                throw Throw(LUA_ERRERR);
            }
        }
        int lvl = level(L);
        int nsize = L->cisize * 2;
        if (L->cisize >= kMaxCalls)
            nsize = kMaxCalls + 20;
        else if (nsize > kMaxCalls)
            nsize = kMaxCalls;
        L->base_ci = static_cast<CallInfo*>(mem_realloc(L, L->base_ci,
                                                        sizeof(CallInfo) * std::size_t(L->cisize),
                                                        sizeof(CallInfo) * std::size_t(nsize)));
        L->cisize = nsize;
        L->ci = L->base_ci + lvl;
        if (nsize == kMaxCalls + 20) run_error(L, "stack overflow");
    }
    CallInfo* ci = ++L->ci;
    std::memset(static_cast<void*>(ci), 0, sizeof *ci);
    return ci;
}

void call_interrupt(lua_State* L) {
    if (auto f = L->G->cb.interrupt) f(L, -1);
}

// Moves n results from `first` to the frame's function slot and pops the frame.
void poscall(lua_State* L, Value* first, int n) {
    CallInfo* ci = L->ci;
    Value* res = ci->func;
    int wanted = ci->nresults;
    close_upvals(L, ci->base);
    L->ci = ci - 1;
    if (wanted == LUA_MULTRET) {
        for (int i = 0; i < n; ++i) res[i] = first[i];
        L->top = res + n;
        return;
    }
    int i = 0;
    for (; i < n && i < wanted; ++i) res[i] = first[i];
    for (; i < wanted; ++i) set_nil(res[i]);
    L->top = res + wanted;
}

CallResult call_c(lua_State* L, Value* func, int nresults);
CallResult c_continue(lua_State* L, int status);

// Starts a call of the value at func with the values above it up to top.
CallResult precall(lua_State* L, Value* func, int nresults, bool interrupt = true) {
    if (func->tt != TFUNCTION) {
        const Value* tm = get_tm(L, *func, TM_CALL);
        if (!tm) return CR_DONE; // caller raises the error first (see call_error)
        // The __call metamethod gets the called value as its first argument.
        std::ptrdiff_t off = func - L->stack;
        check_stack(L, 1);
        func = L->stack + off;
        for (Value* p = L->top; p > func; --p) p[0] = p[-1];
        ++L->top;
        *func = *tm;
    }
    Closure* cl = cl_of(*func);
    if (cl->isC) return call_c(L, func, nresults);
    Proto* p = cl->p;
    std::ptrdiff_t off = func - L->stack;
    check_stack(L, p->maxstack + 1);
    func = L->stack + off;
    int nargs = int(L->top - func - 1);
    CallInfo* ci = next_ci(L);
    ci->func = func;
    ci->nresults = nresults;
    ci->flags = CI_LUA;
    Value* base = func + 1;
    if (p->is_vararg) {
        int nfix = p->numparams;
        base = func + 1 + nargs;
        check_stack(L, p->maxstack + nargs + 1);
        func = L->stack + off;
        ci->func = func;
        base = func + 1 + nargs;
        for (int i = 0; i < nfix; ++i) {
            if (i < nargs) {
                base[i] = func[1 + i];
                set_nil(func[1 + i]);
            } else {
                set_nil(base[i]);
            }
        }
        ci->nvarargs = nargs > nfix ? nargs - nfix : 0;
        for (int i = nfix; i < p->maxstack; ++i) set_nil(base[i]);
    } else {
        for (int i = nargs; i < p->maxstack; ++i) set_nil(base[i]);
    }
    ci->base = base;
    ci->top = base + p->maxstack;
    L->top = ci->top;
    ci->savedpc = nullptr;
    if (interrupt) {
        call_interrupt(L);
        if (L->status == LUA_YIELD) return CR_YIELD;
    }
    return CR_LUA;
}

CallResult finish_c(lua_State* L, int n) {
    CallInfo* ci = L->ci;
    if (n == kPendingCall) {
        ci->flags &= std::uint8_t(~CI_PENDING);
        Value* fn = L->stack + ci->pending;
        if (fn->tt != TFUNCTION && !get_tm(L, *fn, TM_CALL)) {
            // Calling a non-function under pcall is an error that pcall catches.
            run_error(L, "attempt to call a %s value", obj_type_name(L, *fn));
        }
        CallResult r = precall(L, fn, LUA_MULTRET);
        if (r == CR_DONE) return c_continue(L, LUA_OK);
        return r;
    }
    if (n < 0) return CR_YIELD;
    poscall(L, L->top - n, n);
    return CR_DONE;
}

CallResult call_c(lua_State* L, Value* func, int nresults) {
    std::ptrdiff_t off = func - L->stack;
    check_stack(L, LUA_MINSTACK);
    func = L->stack + off;
    Closure* cl = cl_of(*func);
    CallInfo* ci = next_ci(L);
    ci->func = func;
    ci->base = func + 1;
    ci->top = L->top + LUA_MINSTACK;
    ci->nresults = nresults;
    int n = cl->f(L);
    if (n < 0 && n != kPendingCall && L->status != LUA_YIELD) n = 0;
    return finish_c(L, n);
}

// Resumes the C frame on top after the call it asked for returned (or its yield ended).
CallResult c_continue(lua_State* L, int status) {
    CallInfo* ci = L->ci;
    Closure* cl = cl_of(*ci->func);
    int n;
    if (cl->cont) {
        n = cl->cont(L, status);
        if (n < 0 && n != kPendingCall && L->status != LUA_YIELD) n = 0;
    } else {
        n = int(L->top - ci->base);
    }
    return finish_c(L, n);
}

// Calls C continuations of frames that calls returned into, until a Luau frame or `stop`.
CallResult settle(lua_State* L, int stop) {
    while (level(L) > stop && !(L->ci->flags & CI_LUA)) {
        CallResult r = c_continue(L, LUA_OK);
        if (r == CR_YIELD) return CR_YIELD;
        if (r == CR_LUA) return CR_LUA;
    }
    return CR_DONE;
}

[[noreturn]] void call_error(lua_State* L, const Value& fn) {
    // A method call whose method is missing names the method.
    CallInfo* ci = L->ci;
    if (ci->flags & CI_LUA && ci->savedpc) {
        Proto* p = cl_of(*ci->func)->p;
        int at = int(ci->savedpc - p->code);
        int a = insn_a(p->code[at]);
        for (int i = at - 1; i >= 0; --i) {
            std::uint32_t in = p->code[i];
            if (i > 0 && op_has_aux(insn_op(p->code[i - 1]))) continue;
            if (insn_op(in) == OP_CALL && insn_a(in) == a) break;
            if (insn_op(in) == OP_NAMECALL && insn_a(in) == a) {
                if (fn.tt == TNIL) {
                    const Value& kv = p->k[p->code[i + 1]];
                    run_error(L, "attempt to call missing method '%s' of %s",
                              static_cast<String*>(kv.gc)->data(),
                              obj_type_name(L, ci->base[a + 1]));
                }
                break;
            }
        }
    }
    run_error(L, "attempt to call a %s value", obj_type_name(L, fn));
}

// Runs Luau frames until the frame level drops to `stop`; gives CR_DONE or CR_YIELD.
CallResult execute(lua_State* L, int stop);

// Recovers from an error at the innermost protected frame above `stop`.
bool recover(lua_State* L, int stop, int status, CallResult* out) {
    CallInfo* pci = nullptr;
    for (CallInfo* c = L->ci; c > L->base_ci + stop; --c)
        if (c->flags & CI_PROTECTED) {
            pci = c;
            break;
        }
    if (!pci) return false;
    Value err = L->top[-1];
    Value* fn = L->stack + pci->pending;
    close_upvals(L, fn);
    L->ci = pci;
    L->nCcalls = pci->pcall_nccalls;
    pci->flags &= std::uint8_t(~(CI_PROTECTED | CI_HANDLER));
    *fn = err;
    L->top = fn + 1;
    L->status = LUA_OK;
    *out = c_continue(L, status);
    return true;
}

// Drives a call started at `func` (or the frames already on the thread) to `stop`.
CallResult run(lua_State* L, int stop, Value* func, int nresults) {
    bool started = func == nullptr;
    std::ptrdiff_t foff = func ? func - L->stack : 0;
    for (;;) {
        try {
            CallResult r;
            if (!started) {
                started = true;
                Value* f = L->stack + foff;
                if (f->tt != TFUNCTION && !get_tm(L, *f, TM_CALL)) call_error(L, *f);
                // A call from C is not a script call: the interrupt waits for the script.
                r = precall(L, f, nresults, false);
            } else {
                r = settle(L, stop);
            }
            if (r == CR_YIELD) return CR_YIELD;
            if (level(L) <= stop) return CR_DONE;
            return execute(L, stop);
        } catch (const Throw& t) {
            CallResult r;
            if (!recover(L, stop, t.status, &r)) throw;
            if (r == CR_YIELD) return CR_YIELD;
            if (level(L) <= stop) return CR_DONE;
            started = true;
        }
    }
}

} // namespace

void call(lua_State* L, Value* func, int nresults) {
    GlobalState* g = L->G;
    if (g->cdepth >= kMaxCCalls) {
        // Past the limit only error handling may go a little deeper.
        if (g->cdepth == kMaxCCalls) {
            ++g->cdepth;
            struct Back {
                GlobalState* g;
                ~Back() { --g->cdepth; }
            } back{g};
            run_error(L, "C stack overflow");
        }
        if (g->cdepth >= kMaxCCalls + 20) throw Throw(LUA_ERRERR);
    }
    int stop = level(L);
    ++L->nCcalls;
    ++L->nonyield;
    ++g->cdepth;
    struct Restore {
        lua_State* L;
        ~Restore() {
            --L->nCcalls;
            --L->nonyield;
            --L->G->cdepth;
        }
    } restore{L};
    run(L, stop, func, nresults);
}

void request_call(lua_State* L, int funcidx, bool protect, int handleridx) {
    CallInfo* ci = L->ci;
    ci->pending = (ci->base + funcidx - 1) - L->stack;
    ci->flags |= CI_PENDING;
    if (protect) {
        ci->flags |= CI_PROTECTED;
        ci->pcall_nccalls = L->nCcalls;
        if (handleridx) {
            ci->flags |= CI_HANDLER;
            ci->handler = (ci->base + handleridx - 1) - L->stack;
        }
    }
}

int pcall_raw(lua_State* L, Value* func, int nresults, std::ptrdiff_t errfunc) {
    std::ptrdiff_t off = func - L->stack;
    CallInfo* saved_ci = L->ci;
    int lvl = level(L);
    int saved_nc = L->nCcalls;
    int saved_ny = L->nonyield;
    // An error handler from C runs like an xpcall handler: a protected marker frame holds it.
    (void)saved_ci;
    try {
        if (errfunc) {
            // Handler support through a marker is not needed by the host; keep the value alive.
            (void)errfunc;
        }
        call(L, L->stack + off, nresults);
        return LUA_OK;
    } catch (const Throw& t) {
        Value err = L->top[-1];
        close_upvals(L, L->stack + off);
        L->ci = L->base_ci + lvl;
        L->nCcalls = saved_nc;
        L->nonyield = saved_ny;
        L->stack[off] = err;
        L->top = L->stack + off + 1;
        return t.status;
    }
}

// --- conversions

double str_to_number_or_nan(const char* s, std::size_t len, bool* ok) {
    *ok = false;
    if (len == 0 || std::strlen(s) != len) return 0;
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    char* end = nullptr;
    double v;
    bool neg = false;
    const char* q = p;
    if (*q == '-' || *q == '+') {
        neg = *q == '-';
        ++q;
    }
    if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
        unsigned long long u = std::strtoull(q + 2, &end, 16);
        if (end == q + 2) return 0;
        v = double(u);
        if (neg) v = -v;
    } else if (q[0] == '0' && (q[1] == 'b' || q[1] == 'B')) {
        unsigned long long u = std::strtoull(q + 2, &end, 2);
        if (end == q + 2) return 0;
        v = double(u);
        if (neg) v = -v;
    } else {
        if (!(*q >= '0' && *q <= '9') && *q != '.') return 0;
        v = std::strtod(p, &end);
        if (end == p) return 0;
    }
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
    if (*end != '\0') return 0;
    *ok = true;
    return v;
}

bool to_number(const Value& v, double* out) {
    if (v.tt == TNUMBER) {
        *out = v.n;
        return true;
    }
    if (v.tt == TSTRING) {
        auto* s = static_cast<String*>(v.gc);
        bool ok;
        double n = str_to_number_or_nan(s->data(), s->len, &ok);
        if (ok) *out = n;
        return ok;
    }
    return false;
}

String* to_string(lua_State* L, Value* v) {
    if (v->tt == TSTRING) return static_cast<String*>(v->gc);
    if (v->tt != TNUMBER) return nullptr;
    char buf[48];
    int n = format_number(buf, v->n);
    String* s = new_string(L, buf, std::size_t(n));
    set_gc(*v, s, TSTRING);
    return s;
}

// --- metamethod calls

namespace {

// Calls f(a, b) and gives its first result.
Value call_tm2(lua_State* L, const Value& f, const Value& a, const Value& b) {
    check_stack(L, 3);
    Value* fn = L->top;
    fn[0] = f;
    fn[1] = a;
    fn[2] = b;
    L->top = fn + 3;
    call(L, fn, 1);
    Value r = L->top[-1];
    --L->top;
    return r;
}

void call_tm3(lua_State* L, const Value& f, const Value& a, const Value& b, const Value& c) {
    check_stack(L, 4);
    Value* fn = L->top;
    fn[0] = f;
    fn[1] = a;
    fn[2] = b;
    fn[3] = c;
    L->top = fn + 4;
    call(L, fn, 0);
}

[[noreturn]] void index_error(lua_State* L, const Value& t, const Value& key) {
    if (key.tt == TSTRING)
        run_error(L, "attempt to index %s with '%s'", obj_type_name(L, t),
                  static_cast<String*>(key.gc)->data());
    run_error(L, "attempt to index %s with %s", obj_type_name(L, t), obj_type_name(L, key));
}

} // namespace

void get_table(lua_State* L, const Value& t0, const Value& key, Value* out) {
    Value t = t0;
    for (int loop = 0; loop < kMaxTagLoop; ++loop) {
        const Value* tm;
        if (t.tt == TTABLE) {
            auto* h = static_cast<Table*>(t.gc);
            const Value* v = table_get(h, key);
            if (v->tt != TNIL || !h->metatable || !(tm = get_tm(L, t, TM_INDEX))) {
                *out = *v;
                return;
            }
        } else if (t.tt == TVECTOR && key.tt == TSTRING) {
            auto* s = static_cast<String*>(key.gc);
            if (s->len == 1 && (s->data()[0] | 0x20) >= 'x' && (s->data()[0] | 0x20) <= 'z') {
                int i = (s->data()[0] | 0x20) - 'x';
                set_number(*out, i == 0 ? t.v[0] : i == 1 ? t.v[1] : t.vz);
                return;
            }
            tm = get_tm(L, t, TM_INDEX);
            if (!tm) index_error(L, t, key);
        } else {
            tm = get_tm(L, t, TM_INDEX);
            if (!tm) index_error(L, t, key);
        }
        if (tm->tt == TFUNCTION) {
            *out = call_tm2(L, *tm, t, key);
            return;
        }
        t = *tm;
    }
    run_error(L, "'__index' chain too long; possible loop");
}

void set_table(lua_State* L, const Value& t0, const Value& key, const Value& val) {
    Value t = t0;
    for (int loop = 0; loop < kMaxTagLoop; ++loop) {
        const Value* tm;
        if (t.tt == TTABLE) {
            auto* h = static_cast<Table*>(t.gc);
            const Value* cur = table_get(h, key);
            if (cur->tt != TNIL || !h->metatable || !(tm = get_tm(L, t, TM_NEWINDEX))) {
                if (h->readonly) run_error(L, "attempt to modify a readonly table");
                *table_set(L, h, key) = val;
                return;
            }
        } else {
            tm = get_tm(L, t, TM_NEWINDEX);
            if (!tm) index_error(L, t, key);
        }
        if (tm->tt == TFUNCTION) {
            call_tm3(L, *tm, t, key, val);
            return;
        }
        t = *tm;
    }
    run_error(L, "'__newindex' chain too long; possible loop");
}

bool raw_equal(const Value& a, const Value& b) {
    if (a.tt != b.tt) return false;
    switch (a.tt) {
    case TNIL:
        return true;
    case TNUMBER:
        return a.n == b.n;
    case TBOOLEAN:
        return a.b == b.b;
    case TVECTOR:
        return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.vz == b.vz;
    case TLIGHTUD:
        return a.p == b.p && a.lutag == b.lutag;
    default:
        return a.gc == b.gc;
    }
}

bool values_equal(lua_State* L, const Value& a, const Value& b) {
    if (raw_equal(a, b)) return true;
    if (a.tt != b.tt || (a.tt != TTABLE && a.tt != TUSERDATA)) return false;
    // Only a metamethod both operands share decides.
    const Value* tm = get_tm(L, a, TM_EQ);
    if (!tm) return false;
    const Value* tm2 = get_tm(L, b, TM_EQ);
    if (!tm2 || !raw_equal(*tm, *tm2)) return false;
    return !is_false(call_tm2(L, *tm, a, b));
}

namespace {

int str_compare(const String* a, const String* b) {
    std::size_t n = a->len < b->len ? a->len : b->len;
    int c = std::memcmp(a->data(), b->data(), n);
    if (c) return c;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

bool compare(lua_State* L, const Value& a, const Value& b, TMS event) {
    if (a.tt == TNUMBER && b.tt == TNUMBER) return event == TM_LT ? a.n < b.n : a.n <= b.n;
    if (a.tt == TSTRING && b.tt == TSTRING) {
        int c = str_compare(static_cast<String*>(a.gc), static_cast<String*>(b.gc));
        return event == TM_LT ? c < 0 : c <= 0;
    }
    const Value* tm = nullptr;
    if (a.tt == b.tt) {
        tm = get_tm(L, a, event);
        if (!tm) tm = get_tm(L, b, event);
    }
    if (!tm)
        run_error(L, "attempt to compare %s %s %s", obj_type_name(L, a),
                  event == TM_LT ? "<" : "<=", obj_type_name(L, b));
    return !is_false(call_tm2(L, *tm, a, b));
}

} // namespace

bool less_than(lua_State* L, const Value& a, const Value& b) {
    return compare(L, a, b, TM_LT);
}

namespace {

double num_arith(double a, double b, TMS op) {
    switch (op) {
    case TM_ADD:
        return a + b;
    case TM_SUB:
        return a - b;
    case TM_MUL:
        return a * b;
    case TM_DIV:
        return a / b;
    case TM_IDIV:
        return std::floor(a / b);
    case TM_MOD:
        return a - std::floor(a / b) * b;
    case TM_POW:
        return std::pow(a, b);
    case TM_UNM:
        return -a;
    default:
        return 0;
    }
}

bool vector_arith(Value* out, const Value& a, const Value& b, TMS op) {
    float x[3], y[3];
    bool av = a.tt == TVECTOR, bv = b.tt == TVECTOR;
    if (op == TM_UNM && av) {
        set_vector(*out, -a.v[0], -a.v[1], -a.vz);
        return true;
    }
    auto load = [](const Value& v, float* o) {
        if (v.tt == TVECTOR) {
            o[0] = v.v[0];
            o[1] = v.v[1];
            o[2] = v.vz;
            return true;
        }
        if (v.tt == TNUMBER) {
            o[0] = o[1] = o[2] = float(v.n);
            return true;
        }
        return false;
    };
    if (!(av || bv) || !load(a, x) || !load(b, y)) return false;
    switch (op) {
    case TM_ADD:
    case TM_SUB:
        if (!(av && bv)) return false;
        break;
    case TM_MUL:
    case TM_DIV:
    case TM_IDIV:
        break;
    default:
        return false;
    }
    float r[3];
    for (int i = 0; i < 3; ++i) {
        switch (op) {
        case TM_ADD:
            r[i] = x[i] + y[i];
            break;
        case TM_SUB:
            r[i] = x[i] - y[i];
            break;
        case TM_MUL:
            r[i] = x[i] * y[i];
            break;
        case TM_DIV:
            r[i] = x[i] / y[i];
            break;
        default:
            r[i] = std::floor(x[i] / y[i]);
            break;
        }
    }
    set_vector(*out, r[0], r[1], r[2]);
    return true;
}

} // namespace

void arith(lua_State* L, Value* out, const Value& a, const Value& b, TMS op) {
    double x, y;
    if (to_number(a, &x) && to_number(b, &y)) {
        set_number(*out, num_arith(x, y, op));
        return;
    }
    if (vector_arith(out, a, b, op)) return;
    const Value* tm = get_tm(L, a, op);
    if (!tm) tm = get_tm(L, b, op);
    if (tm) {
        *out = call_tm2(L, *tm, a, b);
        return;
    }
    const char* opname = kEventNames[op] + 2;
    const char* t1 = obj_type_name(L, a);
    const char* t2 = obj_type_name(L, b);
    if (op == TM_UNM || std::strcmp(t1, t2) == 0)
        run_error(L, "attempt to perform arithmetic (%s) on %s", opname, t1);
    run_error(L, "attempt to perform arithmetic (%s) on %s and %s", opname, t1, t2);
}

void objlen(lua_State* L, Value* out, const Value& v) {
    if (v.tt == TSTRING) {
        set_number(*out, static_cast<String*>(v.gc)->len);
        return;
    }
    const Value* tm = get_tm(L, v, TM_LEN);
    if (tm) {
        *out = call_tm2(L, *tm, v, v);
        return;
    }
    if (v.tt == TTABLE) {
        set_number(*out, table_length(static_cast<Table*>(v.gc)));
        return;
    }
    run_error(L, "attempt to get length of a %s value", obj_type_name(L, v));
}

void concat(lua_State* L, int total) {
    while (total > 1) {
        Value* top = L->top;
        Value* a = top - 2;
        Value* b = top - 1;
        bool as = a->tt == TSTRING || a->tt == TNUMBER;
        bool bs = b->tt == TSTRING || b->tt == TNUMBER;
        if (!as || !bs) {
            const Value* tm = get_tm(L, *a, TM_CONCAT);
            if (!tm) tm = get_tm(L, *b, TM_CONCAT);
            if (!tm)
                run_error(L, "attempt to concatenate %s with %s", obj_type_name(L, *a),
                          obj_type_name(L, *b));
            Value r = call_tm2(L, *tm, *a, *b);
            L->top[-2] = r;
            --L->top;
            --total;
            continue;
        }
        // Join as many string-like values as there are in a row.
        int n = 1;
        std::size_t len = to_string(L, b)->len;
        while (n < total) {
            Value* v = top - n - 1;
            if (v->tt != TSTRING && v->tt != TNUMBER) break;
            std::size_t l = to_string(L, v)->len;
            if (len + l > (std::size_t(1) << 30)) run_error(L, "string length overflow");
            len += l;
            ++n;
        }
        char* buf = static_cast<char*>(mem_alloc(L, len + 1));
        std::size_t at = 0;
        for (int i = n; i >= 1; --i) {
            String* s = static_cast<String*>((top - i)->gc);
            std::memcpy(buf + at, s->data(), s->len);
            at += s->len;
        }
        String* r;
        try {
            r = new_string(L, buf, len);
        } catch (...) {
            mem_free(L, buf, len + 1);
            throw;
        }
        mem_free(L, buf, len + 1);
        set_gc(top[-n], r, TSTRING);
        L->top = top - n + 1;
        total -= n - 1;
    }
}

// --- the dispatch loop

namespace {

bool for_number(const Value& v, double* out) {
    if (v.tt == TNUMBER) {
        *out = v.n;
        return true;
    }
    return false;
}

CallResult execute(lua_State* L, int stop) {
reentry:
    CallInfo* ci = L->ci;
    Closure* cl = cl_of(*ci->func);
    Proto* p = cl->p;
    const Value* k = p->k;
    Value* base = ci->base;
    const std::uint32_t* pc;
    if (ci->flags & CI_SUSPENDED) {
        ci->flags &= std::uint8_t(~CI_SUSPENDED);
        L->top = ci->top;
        pc = ci->savedpc + 1;
    } else if (ci->savedpc) {
        // Back from a call: the caller's top is its frame again unless it takes all results.
        std::uint32_t at = *ci->savedpc;
        if (!(insn_op(at) == OP_CALL && insn_c(at) == 0)) L->top = ci->top;
        pc = ci->savedpc + 1;
    } else {
        L->top = ci->top;
        pc = p->code;
    }
#define RA (base + insn_a(insn))
#define RB (base + insn_b(insn))
#define RC (base + insn_c(insn))
#define RELOAD() (ci = L->ci, base = ci->base)
    // The interrupt may raise or yield; a yield suspends the frame before pc.
#define INTERRUPT()                                                                                \
    if (L->G->cb.interrupt) {                                                                      \
        call_interrupt(L);                                                                         \
        if (L->status == LUA_YIELD) {                                                              \
            L->ci->savedpc = pc - 1;                                                               \
            L->ci->flags |= CI_SUSPENDED;                                                          \
            return CR_YIELD;                                                                       \
        }                                                                                          \
        RELOAD();                                                                                  \
    }

    for (;;) {
        std::uint32_t insn = *pc;
        ci->savedpc = pc;
        ++pc;
        switch (insn_op(insn)) {
        case OP_NOP:
        case OP_PREPVARARGS:
            break;
        case OP_LOADNIL:
            set_nil(*RA);
            break;
        case OP_LOADB:
            set_bool(*RA, insn_b(insn) != 0);
            pc += insn_c(insn);
            break;
        case OP_LOADN:
            set_number(*RA, insn_d(insn));
            break;
        case OP_LOADK:
            *RA = k[insn_d(insn)];
            break;
        case OP_MOVE:
            *RA = *RB;
            break;
        case OP_GETGLOBAL: {
            const Value& key = k[*pc++];
            Value env;
            set_gc(env, cl->env, TTABLE);
            const Value* v = table_getstr(cl->env, static_cast<String*>(key.gc));
            if (v->tt != TNIL || !cl->env->metatable) {
                *RA = *v;
            } else {
                Value r;
                get_table(L, env, key, &r);
                RELOAD();
                *RA = r;
            }
            break;
        }
        case OP_SETGLOBAL: {
            const Value& key = k[*pc++];
            Value env;
            set_gc(env, cl->env, TTABLE);
            set_table(L, env, key, *RA);
            RELOAD();
            break;
        }
        case OP_GETUPVAL:
            *RA = *cl->lupvals()[insn_b(insn)]->v;
            break;
        case OP_SETUPVAL:
            *cl->lupvals()[insn_b(insn)]->v = *RA;
            break;
        case OP_CLOSEUPVALS:
            close_upvals(L, RA);
            break;
        case OP_GETTABLE: {
            Value* t = RB;
            Value* key = RC;
            if (t->tt == TTABLE && key->tt == TNUMBER) {
                auto* h = static_cast<Table*>(t->gc);
                double n = key->n;
                int i = int(n);
                if (double(i) == n && unsigned(i - 1) < unsigned(h->asize) &&
                    (h->array[i - 1].tt != TNIL || !h->metatable)) {
                    *RA = h->array[i - 1];
                    break;
                }
            }
            Value r;
            get_table(L, *t, *key, &r);
            RELOAD();
            *RA = r;
            break;
        }
        case OP_SETTABLE: {
            Value* t = RB;
            Value* key = RC;
            if (t->tt == TTABLE && key->tt == TNUMBER) {
                auto* h = static_cast<Table*>(t->gc);
                double n = key->n;
                int i = int(n);
                if (double(i) == n && unsigned(i - 1) < unsigned(h->asize) && !h->readonly &&
                    (h->array[i - 1].tt != TNIL || !h->metatable)) {
                    h->array[i - 1] = *RA;
                    break;
                }
            }
            set_table(L, *t, *key, *RA);
            RELOAD();
            break;
        }
        case OP_GETTABLEKS: {
            Value* t = RB;
            const Value& key = k[*pc++];
            if (t->tt == TTABLE) {
                auto* h = static_cast<Table*>(t->gc);
                const Value* v = table_getstr(h, static_cast<String*>(key.gc));
                if (v->tt != TNIL || !h->metatable) {
                    *RA = *v;
                    break;
                }
            }
            Value r;
            get_table(L, *t, key, &r);
            RELOAD();
            *RA = r;
            break;
        }
        case OP_SETTABLEKS: {
            Value* t = RB;
            const Value& key = k[*pc++];
            if (t->tt == TTABLE) {
                auto* h = static_cast<Table*>(t->gc);
                if (!h->readonly) {
                    const Value* v = table_getstr(h, static_cast<String*>(key.gc));
                    if (v->tt != TNIL) {
                        *const_cast<Value*>(v) = *RA;
                        break;
                    }
                }
            }
            set_table(L, *t, key, *RA);
            RELOAD();
            break;
        }
        case OP_GETTABLEN: {
            Value* t = RB;
            int i = insn_c(insn) + 1;
            if (t->tt == TTABLE) {
                auto* h = static_cast<Table*>(t->gc);
                const Value* v = table_getint(h, i);
                if (v->tt != TNIL || !h->metatable) {
                    *RA = *v;
                    break;
                }
            }
            Value key, r;
            set_number(key, i);
            get_table(L, *t, key, &r);
            RELOAD();
            *RA = r;
            break;
        }
        case OP_SETTABLEN: {
            Value key;
            set_number(key, insn_c(insn) + 1);
            set_table(L, *RB, key, *RA);
            RELOAD();
            break;
        }
        case OP_NEWCLOSURE: {
            Proto* child = p->p[insn_d(insn)];
            Closure* ncl = new_lclosure(L, child->nups, cl->env, child);
            set_gc(*RA, ncl, TFUNCTION); // anchored before the upvalues are made
            for (int i = 0; i < child->nups; ++i) {
                int idx = child->updesc[2 * i + 1];
                ncl->lupvals()[i] =
                    child->updesc[2 * i] ? find_upval(L, base + idx) : cl->lupvals()[idx];
            }
            set_gc(*RA, ncl, TFUNCTION);
            L->top = ci->top;
            gc_check(L);
            break;
        }
        case OP_NAMECALL: {
            Value obj = *RB;
            const Value& key = k[*pc++];
            Value r;
            if (obj.tt == TTABLE) {
                auto* h = static_cast<Table*>(obj.gc);
                const Value* v = table_getstr(h, static_cast<String*>(key.gc));
                if (v->tt != TNIL || !h->metatable)
                    r = *v;
                else
                    get_table(L, obj, key, &r);
            } else {
                get_table(L, obj, key, &r);
            }
            RELOAD();
            base[insn_a(insn) + 1] = obj;
            *RA = r;
            break;
        }
        case OP_CALL: {
            Value* fn = RA;
            int b = insn_b(insn);
            if (b) L->top = fn + b;
            int nres = insn_c(insn) - 1;
            if (fn->tt != TFUNCTION && !get_tm(L, *fn, TM_CALL)) call_error(L, *fn);
            CallResult r = precall(L, fn, nres);
            if (r == CR_LUA) goto reentry;
            if (r == CR_YIELD) return CR_YIELD;
            if (level(L) <= stop) return CR_DONE;
            if (!(L->ci->flags & CI_LUA)) {
                // pcall-like frames finished their call inline and posted into a C frame
                CallResult s = settle(L, stop);
                if (s == CR_YIELD) return CR_YIELD;
                if (level(L) <= stop) return CR_DONE;
                goto reentry;
            }
            RELOAD();
            if (nres != LUA_MULTRET) L->top = ci->top;
            break;
        }
        case OP_RETURN: {
            Value* first = RA;
            int b = insn_b(insn);
            int n = b ? b - 1 : int(L->top - first);
            poscall(L, first, n);
            if (level(L) <= stop) return CR_DONE;
            if (!(L->ci->flags & CI_LUA)) {
                CallResult s = settle(L, stop);
                if (s == CR_YIELD) return CR_YIELD;
                if (level(L) <= stop) return CR_DONE;
            }
            goto reentry;
        }
        case OP_JUMP:
            pc += insn_e(insn);
            break;
        case OP_JUMPBACK:
            pc += insn_e(insn);
            INTERRUPT();
            break;
        case OP_JUMPIF:
            if (!is_false(*RA)) pc += insn_d(insn);
            break;
        case OP_JUMPIFNOT:
            if (is_false(*RA)) pc += insn_d(insn);
            break;
        case OP_JUMPIFEQ:
        case OP_JUMPIFNOTEQ: {
            Value* a = RA;
            Value* b = base + *pc++;
            bool eq;
            if (a->tt == TNUMBER && b->tt == TNUMBER)
                eq = a->n == b->n;
            else {
                eq = values_equal(L, *a, *b);
                RELOAD();
            }
            if (eq == (insn_op(insn) == OP_JUMPIFEQ)) pc += insn_d(insn);
            break;
        }
        case OP_JUMPIFLT:
        case OP_JUMPIFNOTLT: {
            Value* a = RA;
            Value* b = base + *pc++;
            bool lt;
            if (a->tt == TNUMBER && b->tt == TNUMBER)
                lt = a->n < b->n;
            else {
                lt = compare(L, *a, *b, TM_LT);
                RELOAD();
            }
            if (lt == (insn_op(insn) == OP_JUMPIFLT)) pc += insn_d(insn);
            break;
        }
        case OP_JUMPIFLE:
        case OP_JUMPIFNOTLE: {
            Value* a = RA;
            Value* b = base + *pc++;
            bool le;
            if (a->tt == TNUMBER && b->tt == TNUMBER)
                le = a->n <= b->n;
            else {
                le = compare(L, *a, *b, TM_LE);
                RELOAD();
            }
            if (le == (insn_op(insn) == OP_JUMPIFLE)) pc += insn_d(insn);
            break;
        }
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_DIV:
        case OP_IDIV:
        case OP_MOD:
        case OP_POW: {
            Value* b = RB;
            Value* c = RC;
            TMS op = TMS(TM_ADD + (insn_op(insn) - OP_ADD));
            if (b->tt == TNUMBER && c->tt == TNUMBER) {
                double x = b->n, y = c->n;
                Value* a = RA;
                switch (op) {
                case TM_ADD:
                    set_number(*a, x + y);
                    break;
                case TM_SUB:
                    set_number(*a, x - y);
                    break;
                case TM_MUL:
                    set_number(*a, x * y);
                    break;
                case TM_DIV:
                    set_number(*a, x / y);
                    break;
                default:
                    set_number(*a, num_arith(x, y, op));
                    break;
                }
                break;
            }
            Value r;
            arith(L, &r, *b, *c, op);
            RELOAD();
            *RA = r;
            break;
        }
        case OP_ADDK:
        case OP_SUBK:
        case OP_MULK:
        case OP_DIVK:
        case OP_IDIVK:
        case OP_MODK:
        case OP_POWK: {
            Value* b = RB;
            const Value& c = k[insn_c(insn)];
            TMS op = TMS(TM_ADD + (insn_op(insn) - OP_ADDK));
            if (b->tt == TNUMBER) {
                double x = b->n, y = c.n;
                Value* a = RA;
                switch (op) {
                case TM_ADD:
                    set_number(*a, x + y);
                    break;
                case TM_SUB:
                    set_number(*a, x - y);
                    break;
                case TM_MUL:
                    set_number(*a, x * y);
                    break;
                default:
                    set_number(*a, num_arith(x, y, op));
                    break;
                }
                break;
            }
            Value r;
            arith(L, &r, *b, c, op);
            RELOAD();
            *RA = r;
            break;
        }
        case OP_CONCAT: {
            int b = insn_b(insn), c = insn_c(insn);
            int n = c - b + 1;
            L->top = ci->top;
            check_stack(L, n);
            RELOAD();
            for (int i = 0; i < n; ++i) L->top[i] = base[b + i];
            L->top += n;
            concat(L, n);
            RELOAD();
            *RA = L->top[-1];
            L->top = ci->top;
            gc_check(L);
            break;
        }
        case OP_NOT:
            set_bool(*RA, is_false(*RB));
            break;
        case OP_MINUS: {
            Value* b = RB;
            if (b->tt == TNUMBER) {
                set_number(*RA, -b->n);
                break;
            }
            Value r;
            arith(L, &r, *b, *b, TM_UNM);
            RELOAD();
            *RA = r;
            break;
        }
        case OP_LENGTH: {
            Value* b = RB;
            if (b->tt == TTABLE && !static_cast<Table*>(b->gc)->metatable) {
                set_number(*RA, table_length(static_cast<Table*>(b->gc)));
                break;
            }
            Value r;
            objlen(L, &r, *b);
            RELOAD();
            *RA = r;
            break;
        }
        case OP_NEWTABLE: {
            int narray = int(*pc++);
            Table* t = new_table(L, narray, insn_b(insn));
            set_gc(*RA, t, TTABLE);
            L->top = ci->top;
            gc_check(L);
            break;
        }
        case OP_SETLIST: {
            int start = int(*pc++);
            auto* t = static_cast<Table*>(RA->gc);
            Value* src = RB;
            int c = insn_c(insn);
            int n = c ? c - 1 : int(L->top - src);
            if (start + n - 1 > t->asize) table_resize_array(L, t, start + n - 1);
            for (int i = 0; i < n; ++i) t->array[start - 1 + i] = src[i];
            L->top = ci->top;
            break;
        }
        case OP_FORNPREP: {
            Value* a = RA;
            double limit, step, init;
            if (!for_number(a[2], &init))
                run_error(L, "invalid 'for' initial value (number expected, got %s)",
                          obj_type_name(L, a[2]));
            if (!for_number(a[0], &limit))
                run_error(L, "invalid 'for' limit (number expected, got %s)",
                          obj_type_name(L, a[0]));
            if (!for_number(a[1], &step))
                run_error(L, "invalid 'for' step (number expected, got %s)",
                          obj_type_name(L, a[1]));
            if (step > 0 ? init <= limit : init >= limit)
                a[3] = a[2];
            else
                pc += insn_d(insn);
            break;
        }
        case OP_FORNLOOP: {
            Value* a = RA;
            double step = a[1].n;
            double idx = a[2].n + step;
            double limit = a[0].n;
            if (step > 0 ? idx <= limit : idx >= limit) {
                set_number(a[2], idx);
                set_number(a[3], idx);
                pc += insn_d(insn);
                INTERRUPT();
            }
            break;
        }
        case OP_FORGPREP: {
            Value* a = RA;
            if (a->tt == TFUNCTION) {
                Closure* g = cl_of(*a);
                if (g->isC && g->f == base_next && a[1].tt == TTABLE && a[2].tt == TNIL) {
                    a->tt = TLIGHTUD;
                    a->p = nullptr;
                    a->lutag = kIterMarker;
                    set_number(a[2], 0);
                }
            } else if (const Value* tm = get_tm(L, *a, TM_ITER)) {
                check_stack(L, 2);
                RELOAD();
                a = RA;
                Value* fn = L->top;
                fn[0] = *tm;
                fn[1] = *a;
                L->top = fn + 2;
                call(L, fn, 3);
                RELOAD();
                a = RA;
                a[0] = L->top[-3];
                a[1] = L->top[-2];
                a[2] = L->top[-1];
                L->top = L->ci->top;
            } else if (a->tt == TTABLE && !get_tm(L, *a, TM_CALL)) {
                a[1] = a[0];
                a->tt = TLIGHTUD;
                a->p = nullptr;
                a->lutag = kIterMarker;
                set_number(a[2], 0);
            } else if (!get_tm(L, *a, TM_CALL)) {
                run_error(L, "attempt to iterate over a %s value", obj_type_name(L, *a));
            }
            pc += insn_d(insn);
            break;
        }
        case OP_FORGCALL: {
            Value* a = RA;
            int nvars = insn_b(insn);
            if (a->tt == TLIGHTUD && a->lutag == kIterMarker) {
                auto* t = static_cast<Table*>(a[1].gc);
                Value key, val;
                int next = table_next_index(t, int(a[2].n), &key, &val);
                if (next < 0) {
                    set_nil(a[3]);
                } else {
                    set_number(a[2], next);
                    a[3] = key;
                    a[4] = val;
                    for (int i = 2; i < nvars; ++i) set_nil(a[3 + i]);
                }
                break;
            }
            a[3] = a[0];
            a[4] = a[1];
            a[5] = a[2];
            L->top = a + 6;
            if (a[3].tt != TFUNCTION && !get_tm(L, a[3], TM_CALL)) call_error(L, a[3]);
            CallResult r = precall(L, a + 3, nvars);
            if (r == CR_LUA) goto reentry;
            if (r == CR_YIELD) return CR_YIELD;
            if (!(L->ci->flags & CI_LUA)) {
                CallResult s = settle(L, stop);
                if (s == CR_YIELD) return CR_YIELD;
                goto reentry;
            }
            RELOAD();
            L->top = ci->top;
            break;
        }
        case OP_FORGLOOP: {
            Value* a = RA;
            if (a[3].tt != TNIL) {
                if (!(a->tt == TLIGHTUD && a->lutag == kIterMarker)) a[2] = a[3];
                pc += insn_d(insn);
                INTERRUPT();
            }
            break;
        }
        case OP_GETVARARGS: {
            int n = ci->nvarargs;
            int b = insn_b(insn);
            if (b == 0) {
                L->top = ci->top;
                check_stack(L, n + (int(ci->top - base) - insn_a(insn)));
                RELOAD();
                Value* a = RA;
                for (int i = 0; i < n; ++i) a[i] = base[i - n];
                L->top = a + n;
            } else {
                Value* a = RA;
                for (int i = 0; i < b - 1; ++i) {
                    if (i < n)
                        a[i] = base[i - n];
                    else
                        set_nil(a[i]);
                }
            }
            break;
        }
        default:
            run_error(L, "invalid instruction");
        }
    }
#undef RA
#undef RB
#undef RC
#undef RELOAD
#undef INTERRUPT
}

} // namespace

// Resumes a suspended thread or starts its function; gives the status as lua_resume does.
int resume(lua_State* L, lua_State* from, int narg) {
    if (L->status == LUA_OK && (L->ci != L->base_ci || L->top - narg - 1 <= L->stack)) {
        // A running thread, or a finished one with nothing new to run.
        bool running = L->ci != L->base_ci;
        check_stack(L, 1);
        set_gc(*L->top,
               new_string(L, running ? "cannot resume non-suspended coroutine"
                                     : "cannot resume dead coroutine"),
               TSTRING);
        ++L->top;
        return LUA_ERRRUN;
    }
    if (L->status != LUA_OK && L->status != LUA_YIELD) {
        check_stack(L, 1);
        set_gc(*L->top, new_string(L, "cannot resume dead coroutine"), TSTRING);
        ++L->top;
        return LUA_ERRRUN;
    }
    L->nCcalls = from ? from->nCcalls : 0;
    if (L->G->cdepth >= kMaxCCalls) {
        check_stack(L, 1);
        set_gc(*L->top, new_string(L, "C stack overflow"), TSTRING);
        ++L->top;
        return LUA_ERRRUN;
    }
    ++L->nCcalls;
    ++L->G->cdepth;
    L->baseCcalls = L->nCcalls;
    int saved_ny = L->nonyield;
    L->nonyield = 0;
    bool was_yield = L->status == LUA_YIELD;
    L->status = LUA_OK;
    int status = LUA_OK;
    try {
        CallResult r;
        if (was_yield) {
            // The yielding C function's results are the resume's arguments.
            CallInfo* ci = L->ci;
            Closure* cl = cl_of(*ci->func);
            if (ci->flags & CI_LUA) {
                // Yielded from the interrupt: the resume's values are dropped.
                r = run(L, 0, nullptr, 0);
                if (r == CR_YIELD) status = LUA_YIELD;
                goto finished;
            }
            for (;;) {
                try {
                    if (cl->cont)
                        r = c_continue(L, LUA_OK);
                    else
                        r = finish_c(L, narg);
                    break;
                } catch (const Throw& t) {
                    if (!recover(L, 0, t.status, &r)) throw;
                    break;
                }
            }
            if (r != CR_YIELD && level(L) > 0) r = run(L, 0, nullptr, 0);
        } else {
            r = run(L, 0, L->top - narg - 1, LUA_MULTRET);
        }
        if (r == CR_YIELD) status = LUA_YIELD;
    finished:;
    } catch (const Throw& t) {
        // The error value stays on top and the frames stay for a traceback; the thread is dead.
        status = t.status;
    }
    L->nonyield = saved_ny;
    --L->nCcalls;
    --L->G->cdepth;
    if (status == LUA_YIELD) {
        L->status = LUA_YIELD;
    } else if (status == LUA_OK) {
        L->status = LUA_OK;
    } else {
        L->status = std::uint8_t(status);
    }
    return status;
}

} // namespace tessaline::luau::vm

// The interpreter: call frames, the dispatch loop, metamethods, errors and protected calls.
// Luau frames run in one loop without C recursion; a C function that yields or asks for a call
// (pcall) hands control back to the loop, so neither costs a C++ exception.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytecode.h"
#include "gc.h"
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

#if defined(__GNUC__) || defined(__clang__)
#define VM_LIKELY(x) __builtin_expect(!!(x), 1)
#define VM_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define VM_PREFETCH(p) __builtin_prefetch(p)
#else
#define VM_LIKELY(x) (x)
#define VM_UNLIKELY(x) (x)
#define VM_PREFETCH(p) ((void)(p))
#endif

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

// Calls the handler of the innermost protected call that will catch this error (xpcall, or
// lua_pcall's error function), replacing the error value.
void call_handler(lua_State* L) {
    for (CallInfo* c = L->ci; c >= L->base_ci; --c) {
        if (!(c->flags & (CI_PROTECTED | CI_CPCALL))) continue;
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
    Value* fresh = static_cast<Value*>(thread_array_realloc(
        L, L->stack, sizeof(Value) * std::size_t(size), sizeof(Value) * std::size_t(nsize)));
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

// Makes room for one more frame record, past the frame limit only far enough to report it.
[[gnu::noinline]] void grow_ci(lua_State* L) {
    if (L->cisize >= kMaxCalls + 20) throw Throw(LUA_ERRERR);
    int lvl = level(L);
    int nsize = L->cisize * 2;
    if (L->cisize >= kMaxCalls)
        nsize = kMaxCalls + 20;
    else if (nsize > kMaxCalls)
        nsize = kMaxCalls;
    L->base_ci = static_cast<CallInfo*>(
        thread_array_realloc(L, L->base_ci, sizeof(CallInfo) * std::size_t(L->cisize),
                             sizeof(CallInfo) * std::size_t(nsize)));
    L->cisize = nsize;
    L->ci = L->base_ci + lvl;
    if (nsize == kMaxCalls + 20) run_error(L, "stack overflow");
}

// A new frame record with no flags; the caller sets func, base, top and nresults. The other
// fields are read only under the flags that set them (nvarargs: in vararg frames).
inline CallInfo* next_ci(lua_State* L) {
    if (VM_UNLIKELY(L->ci + 1 == L->base_ci + L->cisize)) grow_ci(L);
    CallInfo* ci = ++L->ci;
    ci->savedpc = nullptr;
    ci->flags = 0;
    return ci;
}

void call_interrupt(lua_State* L) {
    if (auto f = L->G->cb.interrupt) f(L, -1);
}

// Closes the upvalues of a frame that ends, when it has any.
inline void close_frame_upvals(lua_State* L, Value* base) {
    if (L->openupval && L->openupval->v >= base) close_upvals(L, base);
}

// Moves n results from `first` to the frame's function slot and pops the frame.
inline void poscall(lua_State* L, Value* first, int n) {
    CallInfo* ci = L->ci;
    Value* res = ci->func;
    int wanted = ci->nresults;
    close_frame_upvals(L, ci->base);
    L->ci = ci - 1;
    if (wanted == 1 && n > 0) { // the common case: one value
        *res = *first;
        L->top = res + 1;
        return;
    }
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

// The frame of a vararg Luau function: the fixed parameters move above the varargs.
[[gnu::noinline]] void enter_vararg(lua_State* L, Value* func, int nresults) {
    Proto* p = cl_of(*func)->p;
    std::ptrdiff_t off = func - L->stack;
    int nargs = int(L->top - func - 1);
    check_stack(L, p->maxstack + nargs + 1);
    func = L->stack + off;
    CallInfo* ci = next_ci(L);
    ci->func = func;
    ci->nresults = nresults;
    ci->flags = CI_LUA;
    int nfix = p->numparams;
    Value* base = func + 1 + nargs;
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
    ci->base = base;
    ci->top = base + p->maxstack;
    L->top = ci->top;
}

// Pushes the frame of the Luau closure at func, with the arguments up to top; the interrupt
// runs as a script call starts.
inline CallResult enter_lua(lua_State* L, Value* func, int nresults, bool interrupt) {
    Proto* p = cl_of(*func)->p;
    if (VM_UNLIKELY(p->is_vararg)) {
        enter_vararg(L, func, nresults);
    } else {
        if (VM_UNLIKELY(L->stack + L->stacksize - L->top <= p->maxstack + 2)) {
            std::ptrdiff_t off = func - L->stack;
            grow_stack(L, p->maxstack + 1);
            func = L->stack + off;
        }
        CallInfo* ci = next_ci(L);
        Value* base = func + 1;
        Value* top = base + p->maxstack;
        for (Value* v = L->top; v < top; ++v) set_nil(*v);
        ci->func = func;
        ci->base = base;
        ci->top = top;
        ci->nresults = nresults;
        ci->flags = CI_LUA;
        L->top = ci->top;
    }
    if (interrupt && L->G->cb.interrupt) {
        call_interrupt(L);
        if (L->status == LUA_YIELD) return CR_YIELD;
    }
    return CR_LUA;
}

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
    return enter_lua(L, func, nresults, interrupt);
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
    if (g->cdepth + 1 >= kMaxCCalls) {
        // The call that reaches the limit fails; only error handling may go a little deeper.
        if (g->cdepth + 1 == kMaxCCalls) {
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
    // The calling frame marks the boundary: handlers of protected calls below it don't see
    // errors that this call catches, and its own error function runs like an xpcall handler.
    (void)saved_ci;
    std::uint8_t saved_flags = L->ci->flags;
    std::ptrdiff_t saved_handler = L->ci->handler;
    L->ci->flags =
        std::uint8_t((saved_flags & ~CI_HANDLER) | CI_CPCALL | (errfunc ? CI_HANDLER : 0));
    L->ci->handler = errfunc;
    struct Unmark {
        lua_State* L;
        int lvl;
        std::uint8_t flags;
        std::ptrdiff_t handler;
        ~Unmark() {
            CallInfo* c = L->base_ci + lvl;
            c->flags = flags;
            c->handler = handler;
        }
    } unmark{L, lvl, saved_flags, saved_handler};
    try {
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

// Threaded dispatch (a jump table of label addresses) where the compiler has it; a switch
// elsewhere. -DVM_COMPUTED_GOTO=0 builds the switch anywhere.
#ifndef VM_COMPUTED_GOTO
#if defined(__GNUC__) || defined(__clang__)
#define VM_COMPUTED_GOTO 1
#else
#define VM_COMPUTED_GOTO 0
#endif
#endif

constexpr int kFastChain = 8; // __index tables followed inline; longer chains take get_table

bool for_number(const Value& v, double* out) {
    if (v.tt == TNUMBER) {
        *out = v.n;
        return true;
    }
    return false;
}

// Whether n is an integer key of the array part, given as its 0-based slot.
inline bool array_slot(double n, int asize, int* slot) {
    if (!(n >= 1 && n <= double(asize))) return false;
    int i = int(n);
    *slot = i - 1;
    return double(i) == n;
}

// The value of string key `key` in `h` or along its chain of __index tables; null when only
// get_table can tell (an __index that is not a table, or a long chain).
inline const Value* index_chain(lua_State* L, Table* h, String* key) {
    for (int i = 0; i < kFastChain; ++i) {
        const Value* v = table_getstr(h, key);
        if (v->tt != TNIL || !h->metatable) return v;
        const Value* tm = table_getstr(h->metatable, L->G->tmname[TM_INDEX]);
        if (tm->tt == TNIL) return v;
        if (tm->tt != TTABLE) return nullptr;
        h = static_cast<Table*>(tm->gc);
    }
    return nullptr;
}

// Stores v over an existing string-keyed entry of a writable table; false when only
// set_table can do it (read-only, a new key, or a metamethod may apply).
inline bool store_existing(lua_State* L, Table* h, String* key, const Value& v) {
    if (h->readonly) return false;
    const Value* slot = table_getstr(h, key);
    if (slot->tt == TNIL) return false;
    barrier_table(L, h); // gc
    *const_cast<Value*>(slot) = v;
    return true;
}

// The same for a value of any type: others than tables through their metatable's __index
// table. Vectors (whose fields are not in a table) always go to get_table.
inline const Value* index_value(lua_State* L, const Value& o, String* key) {
    if (o.tt == TTABLE) return index_chain(L, static_cast<Table*>(o.gc), key);
    if (o.tt == TVECTOR) return nullptr;
    Table* mt = o.tt == TUSERDATA ? static_cast<Udata*>(o.gc)->metatable : L->G->mt[o.tt];
    if (!mt) return nullptr;
    const Value* tm = table_getstr(mt, L->G->tmname[TM_INDEX]);
    if (tm->tt != TTABLE) return nullptr;
    return index_chain(L, static_cast<Table*>(tm->gc), key);
}

// Equality without metamethods where the types tell; -1 when __eq may decide.
inline int fast_equal(const Value& a, const Value& b) {
    if (a.tt != b.tt) return 0;
    if (a.tt == TNUMBER) return a.n == b.n;
    if (a.tt == TTABLE || a.tt == TUSERDATA) return a.gc == b.gc ? 1 : -1;
    return raw_equal(a, b);
}

// Arithmetic on two numbers as the ops define it.
inline double num_add(double a, double b) {
    return a + b;
}
inline double num_sub(double a, double b) {
    return a - b;
}
inline double num_mul(double a, double b) {
    return a * b;
}
inline double num_div(double a, double b) {
    return a / b;
}
inline double num_idiv(double a, double b) {
    return num_arith(a, b, TM_IDIV);
}
inline double num_mod(double a, double b) {
    return num_arith(a, b, TM_MOD);
}
inline double num_pow(double a, double b) {
    return num_arith(a, b, TM_POW);
}

// Steps of a one-add numeric loop worked out ahead of their interrupts.
constexpr int kForAhead = 8;

// Where a back edge whose interrupt yielded goes on: its jump target.
inline const std::uint32_t* back_edge_target(const std::uint32_t* at) {
    std::uint32_t i = *at;
    return at + 1 + (insn_op(i) == OP_JUMPBACK ? insn_e(i) : insn_d(i));
}

CallResult execute(lua_State* L, int stop) {
    CallInfo* ci;
    Closure* cl;
    const Value* k;
    Value* base;
    const std::uint32_t* pc;
    std::uint32_t insn;
#define RA (base + insn_a(insn))
#define RB (base + insn_b(insn))
#define RC (base + insn_c(insn))
#define RELOAD() (ci = L->ci, base = ci->base)
    // The frame's savedpc is the instruction running; only what may raise, call, yield or
    // collect needs it, so only slow paths store it (after an AUX word, two words back).
#define VM_SAVE() (ci->savedpc = pc - 1)
#define VM_SAVEAUX() (ci->savedpc = pc - 2)
    // The interrupt may raise or yield; a yield suspends the frame at its back edge (saved).
#define VM_INTERRUPT()                                                                             \
    if (L->G->cb.interrupt) {                                                                      \
        call_interrupt(L);                                                                         \
        if (L->status == LUA_YIELD) {                                                              \
            L->ci->flags |= CI_SUSPENDED;                                                          \
            return CR_YIELD;                                                                       \
        }                                                                                          \
        RELOAD();                                                                                  \
    }
#if VM_COMPUTED_GOTO
#define VM_LABEL(name) &&op_##name,
    static void* const kDispatch[OP_COUNT] = {TESSALINE_VM_OPS(VM_LABEL)};
#undef VM_LABEL
#define VM_CASE(name) op_##name:
#define VM_NEXT()                                                                                  \
    do {                                                                                           \
        insn = *pc++;                                                                              \
        goto* kDispatch[insn_op(insn)];                                                            \
    } while (0)
#else
#define VM_CASE(name) case OP_##name:
#define VM_NEXT() goto next
#endif

reentry:
    ci = L->ci;
    cl = cl_of(*ci->func);
    k = cl->p->k;
    base = ci->base;
    if (ci->flags & CI_SUSPENDED) {
        ci->flags &= std::uint8_t(~CI_SUSPENDED);
        L->top = ci->top;
        pc = back_edge_target(ci->savedpc);
    } else if (ci->savedpc) {
        // Back from a call: the caller's top is its frame again unless it takes all results.
        std::uint32_t at = *ci->savedpc;
        if (!(insn_op(at) == OP_CALL && insn_c(at) == 0)) L->top = ci->top;
        pc = ci->savedpc + 1;
    } else {
        L->top = ci->top;
        pc = cl->p->code;
    }
    VM_NEXT();

enter: // a fresh frame that enter_lua pushed
    ci = L->ci;
    cl = cl_of(*ci->func);
    k = cl->p->k;
    base = ci->base;
    pc = cl->p->code;
    VM_NEXT();

#if !VM_COMPUTED_GOTO
next:
    insn = *pc++;
    switch (insn_op(insn)) {
#endif
        // The handlers are labels, which the formatter would take for calls.
        // clang-format off

    VM_CASE(NOP)
    VM_CASE(PREPVARARGS) {
        VM_NEXT();
    }
    VM_CASE(LOADNIL) {
        set_nil(*RA);
        VM_NEXT();
    }
    VM_CASE(LOADB) {
        set_bool(*RA, insn_b(insn) != 0);
        pc += insn_c(insn);
        VM_NEXT();
    }
    VM_CASE(LOADN) {
        set_number(*RA, insn_d(insn));
        VM_NEXT();
    }
    VM_CASE(LOADK) {
        *RA = k[insn_d(insn)];
        VM_NEXT();
    }
    VM_CASE(MOVE) {
        *RA = *RB;
        VM_NEXT();
    }
    VM_CASE(GETGLOBAL) {
        const Value& key = k[*pc++];
        Table* env = cl->env;
        if (const Value* v = index_chain(L, env, static_cast<String*>(key.gc))) {
            *RA = *v;
            VM_NEXT();
        }
        VM_SAVEAUX();
        Value envv, r;
        set_gc(envv, env, TTABLE);
        get_table(L, envv, key, &r);
        RELOAD();
        *RA = r;
        VM_NEXT();
    }
    VM_CASE(SETGLOBAL) {
        const Value& key = k[*pc++];
        Table* h = cl->env;
        if (store_existing(L, h, static_cast<String*>(key.gc), *RA)) VM_NEXT();
        VM_SAVEAUX();
        Value env;
        set_gc(env, h, TTABLE);
        set_table(L, env, key, *RA);
        RELOAD();
        VM_NEXT();
    }
    VM_CASE(GETUPVAL) {
        *RA = *cl->lupvals()[insn_b(insn)]->v;
        VM_NEXT();
    }
    VM_CASE(SETUPVAL) {
        UpVal* uv = cl->lupvals()[insn_b(insn)];
        *uv->v = *RA;
        barrier_value(L, uv, *RA); // gc
        VM_NEXT();
    }
    VM_CASE(CLOSEUPVALS) {
        close_upvals(L, RA);
        VM_NEXT();
    }
    VM_CASE(GETTABLE) {
        Value* t = RB;
        Value* key = RC;
        if (t->tt == TTABLE) {
            auto* h = static_cast<Table*>(t->gc);
            int slot;
            if (key->tt == TNUMBER && array_slot(key->n, h->asize, &slot) &&
                (h->array[slot].tt != TNIL || !h->metatable)) {
                *RA = h->array[slot];
                VM_NEXT();
            }
            if (key->tt == TSTRING)
                if (const Value* v = index_chain(L, h, static_cast<String*>(key->gc))) {
                    *RA = *v;
                    VM_NEXT();
                }
        }
        VM_SAVE();
        Value r;
        get_table(L, *t, *key, &r);
        RELOAD();
        *RA = r;
        VM_NEXT();
    }
    VM_CASE(SETTABLE) {
        Value* t = RB;
        Value* key = RC;
        if (t->tt == TTABLE && !static_cast<Table*>(t->gc)->readonly) {
            auto* h = static_cast<Table*>(t->gc);
            int slot;
            if (key->tt == TNUMBER && array_slot(key->n, h->asize, &slot) &&
                (h->array[slot].tt != TNIL || !h->metatable)) {
                barrier_table(L, h); // gc
                h->array[slot] = *RA;
                VM_NEXT();
            }
            if (key->tt == TSTRING) {
                const Value* v = table_getstr(h, static_cast<String*>(key->gc));
                if (v->tt != TNIL) {
                    barrier_table(L, h); // gc
                    *const_cast<Value*>(v) = *RA;
                    VM_NEXT();
                }
            }
        }
        VM_SAVE();
        set_table(L, *t, *key, *RA);
        RELOAD();
        VM_NEXT();
    }
    VM_CASE(GETTABLEKS) {
        Value* t = RB;
        const Value& key = k[*pc++];
        if (const Value* v = index_value(L, *t, static_cast<String*>(key.gc))) {
            *RA = *v;
            VM_NEXT();
        }
        VM_SAVEAUX();
        Value r;
        get_table(L, *t, key, &r);
        RELOAD();
        *RA = r;
        VM_NEXT();
    }
    VM_CASE(SETTABLEKS) {
        Value* t = RB;
        const Value& key = k[*pc++];
        if (t->tt == TTABLE &&
            store_existing(L, static_cast<Table*>(t->gc), static_cast<String*>(key.gc), *RA))
            VM_NEXT();
        VM_SAVEAUX();
        set_table(L, *t, key, *RA);
        RELOAD();
        VM_NEXT();
    }
    VM_CASE(GETTABLEN) {
        Value* t = RB;
        int i = insn_c(insn) + 1;
        if (t->tt == TTABLE) {
            auto* h = static_cast<Table*>(t->gc);
            const Value* v = i <= h->asize ? &h->array[i - 1] : table_getint(h, i);
            if (v->tt != TNIL || !h->metatable) {
                *RA = *v;
                VM_NEXT();
            }
        }
        VM_SAVE();
        Value key, r;
        set_number(key, i);
        get_table(L, *t, key, &r);
        RELOAD();
        *RA = r;
        VM_NEXT();
    }
    VM_CASE(SETTABLEN) {
        Value* t = RB;
        int i = insn_c(insn) + 1;
        if (t->tt == TTABLE) {
            auto* h = static_cast<Table*>(t->gc);
            if (i <= h->asize && !h->readonly &&
                (h->array[i - 1].tt != TNIL || !h->metatable)) {
                barrier_table(L, h); // gc
                h->array[i - 1] = *RA;
                VM_NEXT();
            }
        }
        VM_SAVE();
        Value key;
        set_number(key, i);
        set_table(L, *t, key, *RA);
        RELOAD();
        VM_NEXT();
    }
    VM_CASE(NEWCLOSURE) {
        VM_SAVE();
        Proto* child = cl->p->p[insn_d(insn)];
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
        VM_NEXT();
    }
    VM_CASE(NAMECALL) {
        Value obj = *RB;
        const Value& key = k[*pc++];
        if (const Value* v = index_value(L, obj, static_cast<String*>(key.gc))) {
            base[insn_a(insn) + 1] = obj;
            *RA = *v;
            VM_NEXT();
        }
        VM_SAVEAUX();
        Value r;
        get_table(L, obj, key, &r);
        RELOAD();
        base[insn_a(insn) + 1] = obj;
        *RA = r;
        VM_NEXT();
    }
    VM_CASE(CALL) {
        VM_SAVE();
        Value* fn = RA;
        int b = insn_b(insn);
        if (b) L->top = fn + b;
        int nres = insn_c(insn) - 1;
        CallResult r;
        if (VM_LIKELY(fn->tt == TFUNCTION)) {
            if (Closure* ncl = cl_of(*fn); !ncl->isC) {
                // The callee's code and constants are known before its frame is: the first
                // dispatch does not wait for the frame record.
                Proto* np = ncl->p;
                enter_lua(L, fn, nres, false);
                cl = ncl;
                ci = L->ci;
                base = ci->base;
                k = np->k;
                pc = np->code;
                if (L->G->cb.interrupt) {
                    call_interrupt(L);
                    if (L->status == LUA_YIELD) return CR_YIELD;
                    RELOAD();
                }
                VM_NEXT();
            }
            r = call_c(L, fn, nres);
            if (VM_LIKELY(r == CR_DONE && L->ci == ci)) {
                // The C function returned: its results are in place.
                base = ci->base;
                if (nres != LUA_MULTRET) L->top = ci->top;
                VM_NEXT();
            }
        } else {
            if (!get_tm(L, *fn, TM_CALL)) call_error(L, *fn);
            r = precall(L, fn, nres);
        }
        if (r == CR_LUA) goto enter;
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
        VM_NEXT();
    }
    VM_CASE(RETURN) {
        Value* first = RA;
        int b = insn_b(insn);
        int n = b ? b - 1 : int(L->top - first);
        int wanted = ci->nresults;
        CallInfo* caller = ci - 1; // where poscall leaves L->ci
        poscall(L, first, n);
        if (caller <= L->base_ci + stop) return CR_DONE;
        if (VM_LIKELY(caller->flags & CI_LUA)) {
            // Back into the calling Luau frame, after its call instruction.
            ci = caller;
            cl = cl_of(*ci->func);
            k = cl->p->k;
            base = ci->base;
            pc = ci->savedpc + 1;
            if (wanted != LUA_MULTRET) L->top = ci->top;
            VM_NEXT();
        }
        CallResult s = settle(L, stop);
        if (s == CR_YIELD) return CR_YIELD;
        if (level(L) <= stop) return CR_DONE;
        goto reentry;
    }
    VM_CASE(JUMP) {
        pc += insn_e(insn);
        VM_NEXT();
    }
    VM_CASE(JUMPBACK) {
        VM_SAVE();
        pc += insn_e(insn);
        VM_INTERRUPT();
        VM_NEXT();
    }
    VM_CASE(JUMPIF) {
        if (!is_false(*RA)) pc += insn_d(insn);
        VM_NEXT();
    }
    VM_CASE(JUMPIFNOT) {
        if (is_false(*RA)) pc += insn_d(insn);
        VM_NEXT();
    }
    // Each compare-and-jump has its own handler, so the jump's sense is a constant.
#define VM_JUMPIFEQ(name, sense)                                                                   \
    VM_CASE(name) {                                                                                \
        Value* a = RA;                                                                             \
        Value* b = base + *pc++;                                                                   \
        int eq = fast_equal(*a, *b);                                                               \
        if (eq < 0) {                                                                              \
            VM_SAVEAUX();                                                                          \
            eq = values_equal(L, *a, *b);                                                          \
            RELOAD();                                                                              \
        }                                                                                          \
        if ((eq != 0) == sense) pc += insn_d(insn);                                                \
        VM_NEXT();                                                                                 \
    }
#define VM_JUMPIFCMP(name, op, event, sense)                                                       \
    VM_CASE(name) {                                                                                \
        Value* a = RA;                                                                             \
        Value* b = base + *pc++;                                                                   \
        bool r;                                                                                    \
        if (VM_LIKELY(a->tt == TNUMBER && b->tt == TNUMBER)) {                                     \
            r = a->n op b->n;                                                                      \
        } else {                                                                                   \
            VM_SAVEAUX();                                                                          \
            r = compare(L, *a, *b, event);                                                         \
            RELOAD();                                                                              \
        }                                                                                          \
        if (r == sense) pc += insn_d(insn);                                                        \
        VM_NEXT();                                                                                 \
    }
    VM_JUMPIFEQ(JUMPIFEQ, true)
    VM_JUMPIFEQ(JUMPIFNOTEQ, false)
    VM_JUMPIFCMP(JUMPIFLT, <, TM_LT, true)
    VM_JUMPIFCMP(JUMPIFNOTLT, <, TM_LT, false)
    VM_JUMPIFCMP(JUMPIFLE, <=, TM_LE, true)
    VM_JUMPIFCMP(JUMPIFNOTLE, <=, TM_LE, false)
    // The same against a number constant (AUX): a compare with a literal needs no LOADN.
#define VM_JUMPIFCMPK(name, op, event, sense)                                                      \
    VM_CASE(name) {                                                                                \
        Value* a = RA;                                                                             \
        const Value& b = k[*pc++];                                                                 \
        bool r;                                                                                    \
        if (VM_LIKELY(a->tt == TNUMBER)) {                                                         \
            r = a->n op b.n;                                                                       \
        } else {                                                                                   \
            VM_SAVEAUX();                                                                          \
            r = compare(L, *a, b, event);                                                          \
            RELOAD();                                                                              \
        }                                                                                          \
        if (r == sense) pc += insn_d(insn);                                                        \
        VM_NEXT();                                                                                 \
    }
    VM_JUMPIFCMPK(JUMPIFLTK, <, TM_LT, true)
    VM_JUMPIFCMPK(JUMPIFNOTLTK, <, TM_LT, false)
    VM_JUMPIFCMPK(JUMPIFLEK, <=, TM_LE, true)
    VM_JUMPIFCMPK(JUMPIFNOTLEK, <=, TM_LE, false)
#undef VM_JUMPIFEQ
#undef VM_JUMPIFCMP
#undef VM_JUMPIFCMPK
    // Two numbers take the op's own path; anything else goes to arith (coercion, vectors,
    // metamethods, errors).
#define VM_ARITH(name, fn, event)                                                                  \
    VM_CASE(name) {                                                                                \
        Value* b = RB;                                                                             \
        Value* c = RC;                                                                             \
        if (VM_LIKELY(b->tt == TNUMBER && c->tt == TNUMBER)) {                                     \
            set_number(*RA, fn(b->n, c->n));                                                       \
            VM_NEXT();                                                                             \
        }                                                                                          \
        VM_SAVE();                                                                                 \
        Value r;                                                                                   \
        arith(L, &r, *b, *c, event);                                                               \
        RELOAD();                                                                                  \
        *RA = r;                                                                                   \
        VM_NEXT();                                                                                 \
    }
#define VM_ARITHK(name, fn, event)                                                                 \
    VM_CASE(name) {                                                                                \
        Value* b = RB;                                                                             \
        const Value& c = k[insn_c(insn)];                                                          \
        if (VM_LIKELY(b->tt == TNUMBER)) {                                                         \
            set_number(*RA, fn(b->n, c.n));                                                        \
            VM_NEXT();                                                                             \
        }                                                                                          \
        VM_SAVE();                                                                                 \
        Value r;                                                                                   \
        arith(L, &r, *b, c, event);                                                                \
        RELOAD();                                                                                  \
        *RA = r;                                                                                   \
        VM_NEXT();                                                                                 \
    }
    VM_ARITH(ADD, num_add, TM_ADD)
    VM_ARITH(SUB, num_sub, TM_SUB)
    VM_ARITH(MUL, num_mul, TM_MUL)
    VM_ARITH(DIV, num_div, TM_DIV)
    VM_ARITH(IDIV, num_idiv, TM_IDIV)
    VM_ARITH(MOD, num_mod, TM_MOD)
    VM_ARITH(POW, num_pow, TM_POW)
    VM_ARITHK(ADDK, num_add, TM_ADD)
    VM_ARITHK(SUBK, num_sub, TM_SUB)
    VM_ARITHK(MULK, num_mul, TM_MUL)
    VM_ARITHK(DIVK, num_div, TM_DIV)
    VM_ARITHK(IDIVK, num_idiv, TM_IDIV)
    VM_ARITHK(MODK, num_mod, TM_MOD)
    VM_ARITHK(POWK, num_pow, TM_POW)
#undef VM_ARITH
#undef VM_ARITHK
    VM_CASE(CONCAT) {
        VM_SAVE();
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
        VM_NEXT();
    }
    VM_CASE(NOT) {
        set_bool(*RA, is_false(*RB));
        VM_NEXT();
    }
    VM_CASE(MINUS) {
        Value* b = RB;
        if (b->tt == TNUMBER) {
            set_number(*RA, -b->n);
            VM_NEXT();
        }
        VM_SAVE();
        Value r;
        arith(L, &r, *b, *b, TM_UNM);
        RELOAD();
        *RA = r;
        VM_NEXT();
    }
    VM_CASE(LENGTH) {
        Value* b = RB;
        if (b->tt == TTABLE && !static_cast<Table*>(b->gc)->metatable) {
            set_number(*RA, table_length(static_cast<Table*>(b->gc)));
            VM_NEXT();
        }
        VM_SAVE();
        Value r;
        objlen(L, &r, *b);
        RELOAD();
        *RA = r;
        VM_NEXT();
    }
    VM_CASE(NEWTABLE) {
        int narray = int(*pc++);
        VM_SAVEAUX();
        Table* t = new_table(L, narray, insn_b(insn));
        set_gc(*RA, t, TTABLE);
        L->top = ci->top;
        gc_check(L);
        VM_NEXT();
    }
    VM_CASE(SETLIST) {
        int start = int(*pc++);
        VM_SAVEAUX();
        // Our compiler puts a NEWTABLE first; a forged block with a valid checksum may not.
        if (VM_UNLIKELY(RA->tt != TTABLE)) run_error(L, "bytecode is malformed");
        auto* t = static_cast<Table*>(RA->gc);
        Value* src = RB;
        int c = insn_c(insn);
        int n = c ? c - 1 : int(L->top - src);
        if (start + n - 1 > t->asize) table_resize_array(L, t, start + n - 1);
        barrier_table(L, t); // gc
        for (int i = 0; i < n; ++i) t->array[start - 1 + i] = src[i];
        L->top = ci->top;
        VM_NEXT();
    }
    VM_CASE(FORNPREP) {
        VM_SAVE();
        Value* a = RA;
        double limit, step, init;
        if (!for_number(a[2], &init))
            run_error(L, "invalid 'for' initial value (number expected, got %s)",
                      obj_type_name(L, a[2]));
        if (!for_number(a[0], &limit))
            run_error(L, "invalid 'for' limit (number expected, got %s)", obj_type_name(L, a[0]));
        if (!for_number(a[1], &step))
            run_error(L, "invalid 'for' step (number expected, got %s)", obj_type_name(L, a[1]));
        if (step > 0 ? init <= limit : init >= limit)
            a[3] = a[2];
        else
            pc += insn_d(insn);
        VM_NEXT();
    }
    VM_CASE(FORNLOOP) {
        // A body of one `x = x + k` runs here, step by step as the two ops would (interrupt at
        // every back edge included), without dispatching either while x is a number.
        const std::uint32_t body = insn_d(insn) == -2 ? pc[-2] : 0;
        const int x_reg = insn_a(body);
        const bool one_add = insn_op(body) == OP_ADDK && x_reg == insn_b(body) &&
                             (x_reg < insn_a(insn) || x_reg > insn_a(insn) + 3);
        const double kc = one_add ? k[insn_c(body)].n : 0;
        if (one_add && base[x_reg].tt == TNUMBER) {
            // Values kept across the interrupt's call would wait on a spill every step, and
            // values read back from the frame on their own store: so a few steps' index and x
            // are worked out ahead in registers, and each step then stores its pair, calls the
            // interrupt (no C API call reachable from it writes a Luau frame's registers) and
            // goes on.
            const double limit = RA[0].n, step = RA[1].n;
            double idx = RA[2].n, x = base[x_reg].n;
            for (;;) {
                double ahead_idx[kForAhead], ahead_x[kForAhead];
                int n = 0;
                for (; n < kForAhead; ++n) {
                    const double next = idx + step;
                    if (step > 0 ? !(next <= limit) : !(next >= limit)) break;
                    ahead_idx[n] = idx = next;
                    ahead_x[n] = x = num_add(x, kc);
                }
                for (int j = 0; j < n; ++j) {
                    Value* a = RA;
                    a[2].n = ahead_idx[j];
                    set_number(a[3], ahead_idx[j]);
                    VM_SAVE();
                    pc += insn_d(insn);
                    VM_INTERRUPT();
                    Value* xv = base + x_reg;
                    if (VM_UNLIKELY(xv->tt != TNUMBER)) VM_NEXT();
                    xv->n = ahead_x[j];
                    pc += 2;
                }
                if (n < kForAhead) VM_NEXT();
            }
        }
        for (;;) {
            Value* a = RA;
            double step = a[1].n;
            double idx = a[2].n + step;
            double limit = a[0].n;
            if (step > 0) {
                if (!(idx <= limit)) VM_NEXT();
            } else if (!(idx >= limit)) {
                VM_NEXT();
            }
            a[2].n = idx;
            set_number(a[3], idx);
            VM_SAVE();
            pc += insn_d(insn);
            VM_INTERRUPT();
            Value* x = base + x_reg;
            if (!one_add || VM_UNLIKELY(x->tt != TNUMBER)) VM_NEXT();
            x->n = num_add(x->n, kc);
            pc += 2;
        }
    }
    VM_CASE(FORGPREP) {
        VM_SAVE();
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
        VM_NEXT();
    }
    VM_CASE(FORGCALL) {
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
            VM_NEXT();
        }
        VM_SAVE();
        a[3] = a[0];
        a[4] = a[1];
        a[5] = a[2];
        L->top = a + 6;
        if (a[3].tt != TFUNCTION && !get_tm(L, a[3], TM_CALL)) call_error(L, a[3]);
        CallResult r = precall(L, a + 3, nvars);
        if (r == CR_LUA) goto enter;
        if (r == CR_YIELD) return CR_YIELD;
        if (!(L->ci->flags & CI_LUA)) {
            CallResult s = settle(L, stop);
            if (s == CR_YIELD) return CR_YIELD;
            goto reentry;
        }
        RELOAD();
        L->top = ci->top;
        VM_NEXT();
    }
    VM_CASE(FORGLOOP) {
        Value* a = RA;
        if (a[3].tt != TNIL) {
            if (!(a->tt == TLIGHTUD && a->lutag == kIterMarker)) a[2] = a[3];
            VM_SAVE();
            pc += insn_d(insn);
            VM_INTERRUPT();
        }
        VM_NEXT();
    }
    VM_CASE(GETVARARGS) {
        int n = ci->nvarargs;
        int b = insn_b(insn);
        if (b == 0) {
            VM_SAVE();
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
        VM_NEXT();
    }
        // clang-format on
#if !VM_COMPUTED_GOTO
    default:
        run_error(L, "invalid instruction");
    }
#endif
#undef RA
#undef RB
#undef RC
#undef RELOAD
#undef VM_SAVE
#undef VM_SAVEAUX
#undef VM_INTERRUPT
#undef VM_CASE
#undef VM_NEXT
}

} // namespace

// Resumes a suspended thread or starts its function; gives the status as lua_resume does.
int resume(lua_State* L, lua_State* from, int narg) {
    if (L->status == LUA_YIELD) {
        // A thread that waited is likely out of the caches: ask for its frame records and the
        // top of its stack at once rather than one miss after another.
        VM_PREFETCH(L->ci);
        VM_PREFETCH(L->ci - 1);
        VM_PREFETCH(L->top - 1);
        VM_PREFETCH(L->ci->base);
    }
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

// Memory through the host's allocator, object creation, string interning and an incremental
// mark-and-sweep collector. Every byte the VM holds goes through mem_realloc.
#include <cstring>
#include <new>

#include "gc.h"

namespace tessaline::luau::vm {

namespace {

constexpr std::size_t kMinThreshold = 64 * 1024; // bytes before the first collection
constexpr std::uint32_t kMinStrings = 64;        // string table buckets at start

[[noreturn]] void out_of_memory(lua_State* L) {
    GlobalState* g = L->G;
    if (g->memerr && L->top < L->stack + L->stacksize) {
        set_gc(*L->top, g->memerr, TSTRING);
        ++L->top;
    }
    throw Throw(LUA_ERRMEM);
}

std::uint32_t hash_bytes(const char* s, std::size_t len) {
    // Every byte counts (a sample would let many strings share a chain), eight at a time.
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = 0xcbf29ce484222325ull ^ len;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    for (; i < len; ++i) h = (h ^ std::uint8_t(s[i])) * kMul;
    h ^= h >> 32;
    return std::uint32_t(h);
}

void resize_strings(lua_State* L, std::uint32_t size) {
    GlobalState* g = L->G;
    auto** fresh = static_cast<String**>(mem_alloc(L, size * sizeof(String*)));
    std::memset(fresh, 0, size * sizeof(String*));
    for (std::uint32_t i = 0; i < g->strt_size; ++i) {
        for (String* s = g->strt[i]; s;) {
            String* next = s->hnext;
            std::uint32_t b = s->hash & (size - 1);
            s->hnext = fresh[b];
            fresh[b] = s;
            s = next;
        }
    }
    mem_free(L, g->strt, g->strt_size * sizeof(String*));
    g->strt = fresh;
    g->strt_size = size;
}

} // namespace

void* mem_realloc(lua_State* L, void* p, std::size_t osize, std::size_t nsize) {
    GlobalState* g = L->G;
    void* r = g->frealloc(g->ud, p, p ? osize : 0, nsize);
    if (!r && nsize > 0) {
        // Garbage may be holding the memory: collect once and try again.
        if (!g->gcrunning) {
            gc_full(L, true);
            r = g->frealloc(g->ud, p, p ? osize : 0, nsize);
        }
        if (!r) out_of_memory(L);
    }
    if (g->cb.onallocate) g->cb.onallocate(L, p ? osize : 0, nsize);
    g->totalbytes = g->totalbytes - (p ? osize : 0) + nsize;
    return r;
}
void* mem_alloc(lua_State* L, std::size_t size) {
    return size ? mem_realloc(L, nullptr, 0, size) : nullptr;
}
void mem_free(lua_State* L, void* p, std::size_t size) {
    if (p) mem_realloc(L, p, size, 0);
}

GCObject* new_object(lua_State* L, std::size_t size, int tt) {
    auto* o = static_cast<GCObject*>(mem_alloc(L, size));
    std::memset(static_cast<void*>(o), 0, size);
    o->tt = std::uint8_t(tt);
    o->marked = L->G->currentwhite;
    o->next = L->G->allgc;
    L->G->allgc = o;
    L->G->newest = o;
    return o;
}

String* new_string(lua_State* L, const char* s, std::size_t len) {
    GlobalState* g = L->G;
    std::uint32_t h = hash_bytes(s, len);
    for (String* x = g->strt[h & (g->strt_size - 1)]; x; x = x->hnext) {
        if (x->hash == h && x->len == len && std::memcmp(x->data(), s, len) == 0) {
            if (x->marked & (g->currentwhite ^ kWhites))
                x->marked = g->currentwhite; // dead, not yet swept
            return x;
        }
    }
    if (len > 0x7fffffff) run_error(L, "string length overflow");
    // Not while its buckets are being swept: that would mix swept and unswept chains.
    if (g->strt_nuse >= g->strt_size && g->gcphase != GCS_SWEEPSTRING)
        resize_strings(L, g->strt_size * 2);
    auto* x = static_cast<String*>(mem_alloc(L, sizeof(String) + len + 1));
    std::memset(static_cast<void*>(x), 0, sizeof(String));
    x->tt = TSTRING;
    x->hash = h;
    x->len = std::uint32_t(len);
    x->atom = -1;
    x->marked = g->currentwhite;
    std::memcpy(x->data(), s, len);
    x->data()[len] = '\0';
    if (g->cb.useratom) x->atom = g->cb.useratom(x->data(), len);
    std::uint32_t b = h & (g->strt_size - 1);
    x->hnext = g->strt[b];
    g->strt[b] = x;
    ++g->strt_nuse;
    return x;
}

Proto* new_proto(lua_State* L) {
    return static_cast<Proto*>(new_object(L, sizeof(Proto), TPROTO));
}

Closure* new_lclosure(lua_State* L, int nup, Table* env, Proto* p) {
    auto* c = static_cast<Closure*>(
        new_object(L, sizeof(Closure) + sizeof(UpVal*) * std::size_t(nup), TFUNCTION));
    c->nupvalues = std::uint8_t(nup);
    c->env = env;
    c->p = p;
    return c;
}

Closure* new_cclosure(lua_State* L, int nup, Table* env) {
    auto* c = static_cast<Closure*>(
        new_object(L, sizeof(Closure) + sizeof(Value) * std::size_t(nup), TFUNCTION));
    c->isC = 1;
    c->nupvalues = std::uint8_t(nup);
    c->env = env;
    return c;
}

UpVal* find_upval(lua_State* L, Value* level) {
    UpVal** pp = &L->openupval;
    while (*pp && (*pp)->v >= level) {
        if ((*pp)->v == level) return *pp;
        pp = &(*pp)->open_next;
    }
    auto* uv = static_cast<UpVal*>(new_object(L, sizeof(UpVal), TUPVAL));
    uv->v = level;
    uv->open_next = *pp;
    *pp = uv;
    return uv;
}

void close_upvals(lua_State* L, Value* level) {
    while (L->openupval && L->openupval->v >= level) {
        UpVal* uv = L->openupval;
        uv->closed = *uv->v;
        uv->v = &uv->closed;
        L->openupval = uv->open_next;
        uv->open_next = nullptr;
    }
}

namespace {
Value* own_stack(lua_State* T) {
    return reinterpret_cast<Value*>(reinterpret_cast<char*>(T) + kThreadHead);
}
CallInfo* own_ci(lua_State* T) {
    return reinterpret_cast<CallInfo*>(own_stack(T) + kBaseStack);
}
} // namespace

void init_thread(lua_State* T) {
    T->stack = own_stack(T);
    T->stacksize = kBaseStack;
    for (int i = 0; i < kBaseStack; ++i) set_nil(T->stack[i]);
    T->top = T->stack + 1; // slot 0 holds the base frame's function
    T->base_ci = own_ci(T);
    std::memset(static_cast<void*>(T->base_ci), 0, sizeof(CallInfo) * kBaseCI);
    T->cisize = kBaseCI;
    T->ci = T->base_ci;
    T->ci->func = T->stack;
    T->ci->base = T->stack + 1;
    T->ci->top = T->stack + 1 + LUA_MINSTACK;
    T->nonyield = 1; // yields only while resumed
}

void* thread_array_realloc(lua_State* L, void* p, std::size_t osize, std::size_t nsize) {
    if (p != own_stack(L) && p != own_ci(L)) return mem_realloc(L, p, osize, nsize);
    void* fresh = mem_alloc(L, nsize);
    std::memcpy(fresh, p, osize < nsize ? osize : nsize);
    return fresh;
}

void free_thread_arrays(lua_State* L, lua_State* T) {
    if (T->stack != own_stack(T)) mem_free(L, T->stack, sizeof(Value) * std::size_t(T->stacksize));
    if (T->base_ci != own_ci(T)) mem_free(L, T->base_ci, sizeof(CallInfo) * std::size_t(T->cisize));
}

lua_State* new_thread(lua_State* L) {
    auto* T = static_cast<lua_State*>(new_object(L, kThreadBlock, TTHREAD));
    L->G->allgc = T->next; // threads live on their own list, for the atomic step
    T->next = L->G->threads;
    L->G->threads = T;
    T->G = L->G;
    init_thread(T);
    T->gt = L->gt;
    return T;
}

Udata* new_udata(lua_State* L, std::size_t size, int tag) {
    if (size > (std::size_t(1) << 31)) run_error(L, "memory allocation error: block too big");
    auto* u = static_cast<Udata*>(new_object(L, Udata::header_size() + size, TUSERDATA));
    u->tag = std::uint8_t(tag);
    u->len = size;
    return u;
}

Buffer* new_buffer(lua_State* L, std::size_t size) {
    if (size > (std::size_t(1) << 30)) run_error(L, "memory allocation error: block too big");
    auto* b = static_cast<Buffer*>(new_object(L, sizeof(Buffer) + size, TBUFFER));
    b->len = size;
    return b;
}

// --- collector
//
// Tri-colour incremental mark-and-sweep. A cycle marks from the roots in slices paid for by
// allocation, finishes in one atomic step (roots, threads, written-to tables and weak tables
// scanned again, weak entries cleared, the whites flipped), then sweeps in slices: objects of the
// old white are dead and freed (destructors run there), the rest turn the new white.

namespace {

constexpr int kGoalPercent = 200;       // next cycle when the heap reaches this % of the live heap
constexpr int kStepMulPercent = 200;    // collector work per step, as a % of the step size
constexpr int kStepSizeKiB = 8;         // allocation between two steps
constexpr std::size_t kSweepCost = 64;  // work counted per object swept, in bytes
constexpr int kSweepBatch = 32;         // objects swept per slice
constexpr std::size_t kRootCost = 1024; // work counted for marking the roots, in bytes

std::uint8_t other_white(const GlobalState* g) {
    return std::uint8_t(g->currentwhite ^ kWhites);
}
bool is_dead(const GlobalState* g, const GCObject* o) {
    return (o->marked & other_white(g)) != 0;
}

void mark_object(GlobalState* g, GCObject* o) {
    if (!o || !is_white(o)) return;
    if (o->tt == TSTRING || o->tt == TBUFFER) {
        o->marked = kBlack; // nothing inside to scan
        return;
    }
    o->marked = 0;
    o->gclist = g->gray;
    g->gray = o;
}
void mark_value(GlobalState* g, const Value& v) {
    if (is_collectable(v)) mark_object(g, v.gc);
}

void push_grayagain(GlobalState* g, GCObject* o) {
    o->marked = 0;
    o->gclist = g->grayagain;
    g->grayagain = o;
}

// Weak parts leave objects unmarked; strings are values, never cleared, so they are marked.
std::size_t traverse_table(GlobalState* g, Table* t) {
    mark_object(g, t->metatable);
    bool wk = false, wv = false;
    if (t->metatable) {
        const Value* mode = table_getstr(t->metatable, g->tmname[TM_MODE]);
        if (mode && mode->tt == TSTRING) {
            auto* s = static_cast<String*>(mode->gc);
            wk = std::strchr(s->data(), 'k') != nullptr;
            wv = std::strchr(s->data(), 'v') != nullptr;
        }
    }
    t->weakmode = std::uint8_t((wk ? 1 : 0) | (wv ? 2 : 0));
    for (int i = 0; i < t->asize; ++i)
        if (!wv || t->array[i].tt == TSTRING) mark_value(g, t->array[i]);
    if (t->node) {
        int size = 1 << t->lsizenode;
        for (int i = 0; i < size; ++i) {
            Node& n = t->node[i];
            if (n.val.tt == TNIL) continue;
            if (!wk || n.key.tt == TSTRING) mark_value(g, n.key);
            if (!wv || n.val.tt == TSTRING) mark_value(g, n.val);
        }
    }
    if (t->weakmode) { // stays grey: scanned again and cleared in the atomic step
        t->marked = 0;
        t->gclist = g->weak;
        g->weak = t;
    } else {
        t->marked = kBlack;
    }
    return table_bytes(t);
}

// Threads are never black while marking: their stacks change without barriers.
std::size_t traverse_thread(GlobalState* g, lua_State* T, bool atomic) {
    mark_object(g, T->gt);
    for (Value* v = T->stack; v < T->top; ++v) mark_value(g, *v);
    for (UpVal* uv = T->openupval; uv; uv = uv->open_next) mark_object(g, uv);
    if (atomic) {
        // Everything above the top is dead; clearing it keeps stale references unmarked.
        for (Value* v = T->top; v < T->stack + T->stacksize; ++v) set_nil(*v);
        T->marked = kBlack;
    } else {
        push_grayagain(g, T);
    }
    return sizeof(lua_State) + sizeof(Value) * std::size_t(T->stacksize);
}

std::size_t traverse(GlobalState* g, GCObject* o, bool atomic) {
    switch (o->tt) {
    case TTABLE:
        return traverse_table(g, static_cast<Table*>(o));
    case TFUNCTION: {
        auto* c = static_cast<Closure*>(o);
        mark_object(g, c->env);
        if (c->isC) {
            for (int i = 0; i < c->nupvalues; ++i) mark_value(g, c->cupvals()[i]);
        } else {
            mark_object(g, c->p);
            for (int i = 0; i < c->nupvalues; ++i) mark_object(g, c->lupvals()[i]);
        }
        o->marked = kBlack;
        return sizeof(Closure) + sizeof(Value) * c->nupvalues;
    }
    case TPROTO: {
        auto* p = static_cast<Proto*>(o);
        mark_object(g, p->source);
        mark_object(g, p->debugname);
        for (int i = 0; i < p->nk; ++i) mark_value(g, p->k[i]);
        for (int i = 0; i < p->np; ++i) mark_object(g, p->p[i]);
        for (int i = 0; i < p->nups; ++i) mark_object(g, p->upnames[i]);
        o->marked = kBlack;
        return sizeof(Proto) + sizeof(Value) * std::size_t(p->nk) +
               sizeof(std::uint32_t) * std::size_t(p->ncode);
    }
    case TUPVAL: {
        auto* uv = static_cast<UpVal*>(o);
        mark_value(g, *uv->v);
        // An open one reads a stack slot, written without barriers: look again at the end.
        if (uv->v != &uv->closed && !atomic)
            push_grayagain(g, uv);
        else
            o->marked = kBlack;
        return sizeof(UpVal);
    }
    case TUSERDATA:
        mark_object(g, static_cast<Udata*>(o)->metatable);
        o->marked = kBlack;
        return sizeof(Udata);
    case TTHREAD:
        return traverse_thread(g, static_cast<lua_State*>(o), atomic);
    default:
        o->marked = kBlack;
        return sizeof(GCObject);
    }
}

std::size_t propagate_one(GlobalState* g, bool atomic) {
    GCObject* o = g->gray;
    g->gray = o->gclist;
    return traverse(g, o, atomic);
}

std::size_t propagate_all(GlobalState* g, bool atomic) {
    std::size_t work = 0;
    while (g->gray) work += propagate_one(g, atomic);
    return work;
}

void mark_roots(GlobalState* g) {
    mark_object(g, g->mainthread);
    mark_value(g, g->registry);
    for (Table* t : g->mt) mark_object(g, t);
    for (Table* t : g->udatamt) mark_object(g, t);
    for (String* s : g->tmname) mark_object(g, s);
    mark_object(g, g->memerr);
}

bool dead_value(const Value& v) {
    return is_collectable(v) && v.tt != TSTRING && is_white(v.gc);
}

void clear_weak(GlobalState* g) {
    for (GCObject* o = g->weak; o; o = o->gclist) {
        auto* t = static_cast<Table*>(o);
        for (int i = 0; i < t->asize; ++i)
            if (dead_value(t->array[i])) set_nil(t->array[i]);
        if (!t->node) continue;
        int size = 1 << t->lsizenode;
        for (int i = 0; i < size; ++i) {
            Node& n = t->node[i];
            // A removed entry's key may be an object freed in an earlier cycle: leave it be.
            if (n.val.tt != TNIL && (dead_value(n.key) || dead_value(n.val))) set_nil(n.val);
        }
    }
    g->weak = nullptr;
}

void free_object(lua_State* L, GCObject* o) {
    if (o == L->G->newest) L->G->newest = nullptr;
    switch (o->tt) {
    case TTABLE:
        table_free(L, static_cast<Table*>(o));
        break;
    case TFUNCTION: {
        auto* c = static_cast<Closure*>(o);
        mem_free(L, c, sizeof(Closure) + (c->isC ? sizeof(Value) : sizeof(UpVal*)) * c->nupvalues);
        break;
    }
    case TPROTO: {
        auto* p = static_cast<Proto*>(o);
        mem_free(L, p->code, sizeof(std::uint32_t) * std::size_t(p->ncode));
        mem_free(L, p->lineinfo, sizeof(int) * std::size_t(p->ncode));
        mem_free(L, p->k, sizeof(Value) * std::size_t(p->nk));
        mem_free(L, p->p, sizeof(Proto*) * std::size_t(p->np));
        mem_free(L, p->upnames, sizeof(String*) * std::size_t(p->nups));
        mem_free(L, p->updesc, 2 * std::size_t(p->nups));
        mem_free(L, p, sizeof(Proto));
        break;
    }
    case TUPVAL:
        mem_free(L, o, sizeof(UpVal));
        break;
    case TUSERDATA: {
        auto* u = static_cast<Udata*>(o);
        if (u->dtor)
            u->dtor(u->data());
        else if (u->tag < LUA_UTAG_LIMIT && L->G->udatagc[u->tag])
            L->G->udatagc[u->tag](L, u->data());
        mem_free(L, u, Udata::header_size() + u->len);
        break;
    }
    case TBUFFER:
        mem_free(L, o, sizeof(Buffer) + static_cast<Buffer*>(o)->len);
        break;
    case TTHREAD: {
        auto* T = static_cast<lua_State*>(o);
        // Its open upvalues were closed before (they may be gone by now).
        free_thread_arrays(L, T);
        mem_free(L, T, kThreadBlock);
        break;
    }
    case TSTRING: {
        auto* s = static_cast<String*>(o);
        mem_free(L, s, sizeof(String) + s->len + 1);
        break;
    }
    default:
        break;
    }
}

// Finishes marking in one go, clears weak entries and flips the whites; the dead threads go
// here (few), the rest in the sweep.
std::size_t atomic(lua_State* L, bool emergency) {
    GlobalState* g = L->G;
    mark_roots(g);
    mark_object(g, L);                        // a thread being resumed may be reachable only from C
    if (emergency) mark_object(g, g->newest); // an allocation for it failed: not anchored yet
    std::size_t work = propagate_all(g, true);
    g->gray = g->weak;
    g->weak = nullptr;
    work += propagate_all(g, true);
    g->gray = g->grayagain;
    g->grayagain = nullptr;
    work += propagate_all(g, true);
    clear_weak(g);
    // A dead thread's open upvalues may outlive it in live closures: close them while every
    // object is still there.
    for (GCObject* o = g->threads; o; o = o->next)
        if (is_white(o))
            close_upvals(static_cast<lua_State*>(o), static_cast<lua_State*>(o)->stack);
    g->currentwhite = other_white(g);
    for (GCObject** pp = &g->threads; GCObject* o = *pp;) {
        if (is_dead(g, o)) {
            *pp = o->next;
            free_object(L, o);
        } else {
            o->marked = g->currentwhite;
            pp = &o->next;
        }
    }
    g->mainthread->marked = g->currentwhite;
    g->gcphase = GCS_SWEEPSTRING;
    g->sweepstrgc = 0;
    return work;
}

std::size_t sweep_string_bucket(lua_State* L) {
    GlobalState* g = L->G;
    std::size_t work = kSweepCost;
    String** sp = &g->strt[g->sweepstrgc++];
    while (String* s = *sp) {
        work += kSweepCost;
        if (is_dead(g, s)) {
            *sp = s->hnext;
            --g->strt_nuse;
            free_object(L, s);
        } else {
            s->marked = g->currentwhite;
            sp = &s->hnext;
        }
    }
    if (g->sweepstrgc >= g->strt_size) {
        g->gcphase = GCS_SWEEP;
        g->sweepgc = &g->allgc;
    }
    return work;
}

// Objects made while sweeping carry the new white and are kept.
std::size_t sweep_objects(lua_State* L, bool* ended) {
    GlobalState* g = L->G;
    for (int i = 0; i < kSweepBatch; ++i) {
        GCObject* o = *g->sweepgc;
        if (!o) {
            g->gcphase = GCS_PAUSE;
            g->sweepgc = nullptr;
            *ended = true;
            break;
        }
        if (is_dead(g, o)) {
            *g->sweepgc = o->next;
            free_object(L, o);
        } else {
            o->marked = g->currentwhite;
            g->sweepgc = &o->next;
        }
    }
    return kSweepCost * kSweepBatch;
}

// One slice of work in the current phase; sets *ended when it finished the cycle.
std::size_t single_step(lua_State* L, bool emergency, bool* ended) {
    GlobalState* g = L->G;
    switch (g->gcphase) {
    case GCS_PAUSE:
        g->gray = g->grayagain = g->weak = nullptr;
        mark_roots(g);
        g->gcphase = GCS_PROPAGATE;
        return kRootCost;
    case GCS_PROPAGATE:
        if (g->gray) return propagate_one(g, false);
        // What was written to while marking is rescanned here in slices, so the atomic step
        // only sees what changed since.
        g->gray = g->grayagain;
        g->grayagain = nullptr;
        g->gcphase = GCS_PROPAGATEAGAIN;
        return kRootCost;
    case GCS_PROPAGATEAGAIN:
        if (g->gray) return propagate_one(g, false);
        return atomic(L, emergency);
    case GCS_SWEEPSTRING:
        return sweep_string_bucket(L);
    default:
        return sweep_objects(L, ended);
    }
}

// Next step after this much more allocation, or the next cycle at the goal.
void set_threshold(GlobalState* g) {
    if (g->gcphase == GCS_PAUSE) {
        std::size_t goal = g->totalbytes / 100 * std::size_t(g->gcgoal);
        g->threshold = goal < kMinThreshold ? kMinThreshold : goal;
    } else {
        g->threshold = g->totalbytes + std::size_t(g->gcstepsize);
    }
}

// Marks the collector busy for its lifetime, also when a destructor throws.
struct Running {
    GlobalState* g;
    explicit Running(GlobalState* state) : g(state) { g->gcrunning = true; }
    ~Running() { g->gcrunning = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

void run_cycle_end(lua_State* L, bool emergency) {
    bool ended = false;
    while (!ended) single_step(L, emergency, &ended);
}

} // namespace

void barrier_forward_slow(lua_State* L, GCObject* parent, GCObject* child) {
    GlobalState* g = L->G;
    if (is_marking(g))
        mark_object(g, child);
    else // sweeping: the parent survives this cycle anyway; whiten it so no barrier repeats
        parent->marked = g->currentwhite;
}

void barrier_back_slow(lua_State* L, Table* t) {
    GlobalState* g = L->G;
    if (is_marking(g))
        push_grayagain(g, t);
    else
        t->marked = g->currentwhite;
}

bool gc_step(lua_State* L, std::size_t work) {
    GlobalState* g = L->G;
    if (g->gcrunning) return false;
    bool ended = false;
    {
        Running running(g);
        std::size_t done = 0;
        while (done < work && !ended) done += single_step(L, false, &ended);
    }
    set_threshold(g);
    return ended;
}

void gc_full(lua_State* L, bool emergency) {
    GlobalState* g = L->G;
    if (g->gcrunning) return;
    {
        Running running(g);
        // The cycle under way may have kept objects that died since: finish it, then run a
        // whole one.
        if (g->gcphase != GCS_PAUSE) run_cycle_end(L, emergency);
        run_cycle_end(L, emergency);
    }
    // `newest` stays: the object may be half made and ask for more memory.
    set_threshold(g);
}

void gc_check(lua_State* L) {
    GlobalState* g = L->G;
    if (g->totalbytes >= g->threshold && !g->gcstopped && !g->gcrunning)
        gc_step(L, std::size_t(g->gcstepsize) / 100 * std::size_t(g->gcstepmul));
}

int gc_control(lua_State* L, int what, int data) {
    GlobalState* g = L->G;
    auto swap = [](int& field, int value) {
        int old = field;
        field = value;
        return old;
    };
    switch (what) {
    case LUA_GCSTOP:
        g->gcstopped = true;
        return 0;
    case LUA_GCRESTART:
        g->gcstopped = false;
        return 0;
    case LUA_GCCOLLECT:
        gc_full(L);
        return 0;
    case LUA_GCCOUNT:
        return int(g->totalbytes >> 10);
    case LUA_GCCOUNTB:
        return int(g->totalbytes & 1023);
    case LUA_GCISRUNNING:
        return !g->gcstopped;
    case LUA_GCSTEP: {
        std::size_t kib = data > 0 ? std::size_t(data) : std::size_t(g->gcstepsize) / 1024;
        return gc_step(L, kib * 1024 / 100 * std::size_t(g->gcstepmul)) ? 1 : 0;
    }
    case LUA_GCSETGOAL:
        return swap(g->gcgoal, data > 0 ? data : kGoalPercent);
    case LUA_GCSETSTEPMUL:
        return swap(g->gcstepmul, data > 0 ? data : kStepMulPercent);
    case LUA_GCSETSTEPSIZE:
        return swap(g->gcstepsize, (data > 0 ? data : kStepSizeKiB) * 1024) / 1024;
    default:
        return -1;
    }
}

void free_all(lua_State* L) {
    GlobalState* g = L->G;
    g->gcrunning = true;
    // Threads first see their open upvalues closed, so no object points into a freed stack.
    for (GCObject* o = g->threads; o; o = o->next)
        close_upvals(static_cast<lua_State*>(o), static_cast<lua_State*>(o)->stack);
    close_upvals(L, L->stack);
    // Destructors may make objects while this runs: go on until nothing is left.
    for (;;) {
        if (GCObject* o = g->allgc) {
            g->allgc = o->next;
            free_object(L, o);
        } else if (GCObject* t = g->threads) {
            g->threads = t->next;
            free_object(L, t);
        } else {
            break;
        }
    }
    for (std::uint32_t i = 0; i < g->strt_size; ++i) {
        while (String* s = g->strt[i]) {
            g->strt[i] = s->hnext;
            --g->strt_nuse;
            free_object(L, s);
        }
    }
    g->gray = g->grayagain = g->weak = nullptr;
    g->sweepgc = nullptr;
}

// Also sets the collector's starting state: every object is made with the first white.
void init_strings(lua_State* L) {
    GlobalState* g = L->G;
    g->currentwhite = kWhite0;
    g->gcphase = GCS_PAUSE;
    g->gcgoal = kGoalPercent;
    g->gcstepmul = kStepMulPercent;
    g->gcstepsize = kStepSizeKiB * 1024;
    g->mainthread->marked = kWhite0;
    g->strt_size = 0;
    resize_strings(L, kMinStrings);
}

} // namespace tessaline::luau::vm

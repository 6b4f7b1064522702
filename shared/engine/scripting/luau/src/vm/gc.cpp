// Memory through the host's allocator, object creation, string interning and a stop-the-world
// mark-and-sweep collector. Every byte the VM holds goes through mem_realloc.
#include <cstring>
#include <new>

#include "object.h"

namespace tessaline::luau::vm {

namespace {

constexpr std::size_t kMinThreshold = 64 * 1024; // bytes before the first collection
constexpr int kGoalPercent = 200;                // next collection at this share of live bytes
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
    std::uint32_t h = 2166136261u ^ std::uint32_t(len);
    for (std::size_t i = 0; i < len; ++i) h = (h ^ std::uint8_t(s[i])) * 16777619u;
    return h;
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
            if (g->gcrunning) x->marked = 1; // made by a destructor while sweeping: keep it
            return x;
        }
    }
    if (len > 0x7fffffff) run_error(L, "string length overflow");
    if (g->strt_nuse >= g->strt_size) resize_strings(L, g->strt_size * 2);
    auto* x = static_cast<String*>(mem_alloc(L, sizeof(String) + len + 1));
    std::memset(static_cast<void*>(x), 0, sizeof(String));
    x->tt = TSTRING;
    x->hash = h;
    x->len = std::uint32_t(len);
    x->atom = -1;
    x->marked = g->gcrunning ? 1 : 0;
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

constexpr int kBaseStack = 2 * LUA_MINSTACK;
constexpr int kBaseCI = 8;

lua_State* new_thread(lua_State* L) {
    auto* T = static_cast<lua_State*>(new_object(L, sizeof(lua_State), TTHREAD));
    T->G = L->G;
    T->stack = new_array<Value>(L, kBaseStack);
    T->stacksize = kBaseStack;
    for (int i = 0; i < kBaseStack; ++i) set_nil(T->stack[i]);
    T->top = T->stack + 1; // slot 0 holds the base frame's function
    T->base_ci = new_array<CallInfo>(L, kBaseCI);
    std::memset(static_cast<void*>(T->base_ci), 0, sizeof(CallInfo) * kBaseCI);
    T->cisize = kBaseCI;
    T->ci = T->base_ci;
    T->ci->func = T->stack;
    T->ci->base = T->stack + 1;
    T->ci->top = T->stack + 1 + LUA_MINSTACK;
    T->gt = L->gt;
    T->nonyield = 1; // yields only while resumed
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

namespace {

struct Marker {
    GlobalState* g;
    GCObject* gray = nullptr;
    Table* weak = nullptr; // weak tables met, chained through gclist after marking

    void mark(GCObject* o) {
        if (!o || o->marked) return;
        o->marked = 1;
        if (o->tt == TSTRING || o->tt == TBUFFER) return;
        o->gclist = gray;
        gray = o;
    }
    void mark(const Value& v) {
        if (is_collectable(v)) mark(v.gc);
    }

    void traverse_table(Table* t) {
        mark(t->metatable);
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
        if (!wv)
            for (int i = 0; i < t->asize; ++i) mark(t->array[i]);
        if (t->node) {
            int size = 1 << t->lsizenode;
            for (int i = 0; i < size; ++i) {
                Node& n = t->node[i];
                if (n.val.tt == TNIL) continue;
                if (!wk) mark(n.key);
                if (!wv) mark(n.val);
            }
        }
    }

    void traverse_thread(lua_State* T) {
        mark(T->gt);
        // Everything above the top is dead; clearing it keeps stale references unmarked.
        for (Value* v = T->stack; v < T->top; ++v) mark(*v);
        for (Value* v = T->top; v < T->stack + T->stacksize; ++v) set_nil(*v);
        for (UpVal* uv = T->openupval; uv; uv = uv->open_next) mark(uv);
    }

    void traverse(GCObject* o) {
        switch (o->tt) {
        case TTABLE: {
            auto* t = static_cast<Table*>(o);
            traverse_table(t);
            if (t->weakmode) {
                t->gclist = weak;
                weak = t;
            }
            break;
        }
        case TFUNCTION: {
            auto* c = static_cast<Closure*>(o);
            mark(c->env);
            if (c->isC) {
                for (int i = 0; i < c->nupvalues; ++i) mark(c->cupvals()[i]);
            } else {
                mark(c->p);
                for (int i = 0; i < c->nupvalues; ++i) mark(c->lupvals()[i]);
            }
            break;
        }
        case TPROTO: {
            auto* p = static_cast<Proto*>(o);
            mark(p->source);
            mark(p->debugname);
            for (int i = 0; i < p->nk; ++i) mark(p->k[i]);
            for (int i = 0; i < p->np; ++i) mark(p->p[i]);
            for (int i = 0; i < p->nups; ++i) mark(p->upnames[i]);
            break;
        }
        case TUPVAL: {
            auto* uv = static_cast<UpVal*>(o);
            mark(*uv->v);
            break;
        }
        case TUSERDATA:
            mark(static_cast<Udata*>(o)->metatable);
            break;
        case TTHREAD:
            traverse_thread(static_cast<lua_State*>(o));
            break;
        default:
            break;
        }
    }

    void propagate() {
        while (gray) {
            GCObject* o = gray;
            gray = o->gclist;
            traverse(o);
        }
    }

    static bool dead(const Value& v) {
        return is_collectable(v) && v.tt != TSTRING && !v.gc->marked;
    }

    void clear_weak() {
        for (Table* t = weak; t; t = static_cast<Table*>(t->gclist)) {
            for (int i = 0; i < t->asize; ++i)
                if (dead(t->array[i])) set_nil(t->array[i]);
            if (!t->node) continue;
            int size = 1 << t->lsizenode;
            for (int i = 0; i < size; ++i) {
                Node& n = t->node[i];
                if (dead(n.key) || dead(n.val)) set_nil(n.val);
            }
        }
    }
};

void free_object(lua_State* L, GCObject* o) {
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
        // Its open upvalues were closed before the sweep (they may be gone by now).
        mem_free(L, T->stack, sizeof(Value) * std::size_t(T->stacksize));
        mem_free(L, T->base_ci, sizeof(CallInfo) * std::size_t(T->cisize));
        mem_free(L, T, sizeof(lua_State));
        break;
    }
    default:
        break;
    }
}

void sweep(lua_State* L, bool all) {
    GlobalState* g = L->G;
    GCObject** pp = &g->allgc;
    while (GCObject* o = *pp) {
        if (o->marked && !all) {
            o->marked = 0;
            pp = &o->next;
        } else {
            *pp = o->next;
            free_object(L, o);
        }
    }
    for (std::uint32_t i = 0; i < g->strt_size; ++i) {
        String** sp = &g->strt[i];
        while (String* s = *sp) {
            if (s->marked && !all) {
                s->marked = 0;
                sp = &s->hnext;
            } else {
                *sp = s->hnext;
                --g->strt_nuse;
                mem_free(L, s, sizeof(String) + s->len + 1);
            }
        }
    }
}

} // namespace

void gc_full(lua_State* L, bool emergency) {
    GlobalState* g = L->G;
    if (g->gcrunning) return;
    g->gcrunning = true;
    Marker m{g};
    m.mark(g->mainthread);
    m.mark(g->registry);
    m.mark(L); // a thread being resumed may be reachable only from C
    for (Table* t : g->mt) m.mark(t);
    for (Table* t : g->udatamt) m.mark(t);
    for (String* s : g->tmname) m.mark(s);
    m.mark(g->memerr);
    if (emergency) m.mark(g->newest); // an allocation for it failed: it is not anchored yet
    m.propagate();
    m.clear_weak();
    // A dead thread's open upvalues may outlive it in live closures: close them while every
    // object is still there.
    for (GCObject* o = g->allgc; o; o = o->next)
        if (o->tt == TTHREAD && !o->marked) {
            auto* T = static_cast<lua_State*>(o);
            close_upvals(T, T->stack);
        }
    sweep(L, false);
    g->mainthread->marked = 0; // not in the object list, so the sweep doesn't reset it
    g->newest = nullptr;
    std::size_t goal = g->totalbytes / 100 * kGoalPercent;
    g->threshold = goal < kMinThreshold ? kMinThreshold : goal;
    g->gcrunning = false;
}

void gc_check(lua_State* L) {
    GlobalState* g = L->G;
    if (g->totalbytes >= g->threshold && !g->gcstopped) gc_full(L);
}

void free_all(lua_State* L) {
    GlobalState* g = L->G;
    g->gcrunning = true;
    // Threads first see their open upvalues closed, so no object points into a freed stack.
    for (GCObject* o = g->allgc; o; o = o->next)
        if (o->tt == TTHREAD)
            close_upvals(static_cast<lua_State*>(o), static_cast<lua_State*>(o)->stack);
    close_upvals(L, L->stack);
    sweep(L, true);
}

void init_strings(lua_State* L) {
    L->G->strt_size = 0;
    resize_strings(L, kMinStrings);
}

} // namespace tessaline::luau::vm

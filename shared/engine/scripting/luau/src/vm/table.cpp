// Tables: an array part for keys 1..asize and an open-addressed hash part (linear probing,
// power-of-two size). A removed entry keeps its key with a nil value so that next() can go on
// from it; such entries go away at the next rehash.
#include <cmath>
#include <cstring>

#include "gc.h"
#include "object.h"

namespace tessaline::luau::vm {

namespace {

constexpr int kMaxBits = 26;       // largest array or hash part is 2^kMaxBits entries
constexpr int kMinArrayGrowth = 4; // smallest array part made by appending

std::uint32_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return std::uint32_t(x);
}

std::uint32_t float_bits(float f) {
    if (f == 0) f = 0; // -0 and 0 are one key
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

std::uint32_t hash_key(const Value& k) {
    switch (k.tt) {
    case TNUMBER: {
        double n = k.n == 0 ? 0.0 : k.n;
        std::uint64_t u;
        std::memcpy(&u, &n, 8);
        return mix(u);
    }
    case TBOOLEAN:
        return std::uint32_t(k.b);
    case TVECTOR:
        return mix((std::uint64_t(float_bits(k.v[0])) << 32 | float_bits(k.v[1])) ^
                   (std::uint64_t(float_bits(k.vz)) * 0x9e3779b97f4a7c15ull));
    case TSTRING:
        return static_cast<String*>(k.gc)->hash;
    case TLIGHTUD:
        return mix(reinterpret_cast<std::uintptr_t>(k.p) ^ std::uint64_t(k.lutag));
    default:
        return mix(reinterpret_cast<std::uintptr_t>(k.gc));
    }
}

bool as_index(const Value& k, int* out) {
    if (k.tt != TNUMBER) return false;
    double n = k.n;
    if (!(n >= 1 && n <= double(1 << kMaxBits) * 64)) return false;
    int i = int(n);
    if (double(i) != n) return false;
    *out = i;
    return true;
}

Node* find_node(Table* t, const Value& k) {
    if (!t->node) return nullptr;
    std::uint32_t mask = (1u << t->lsizenode) - 1;
    for (std::uint32_t i = hash_key(k) & mask;; i = (i + 1) & mask) {
        Node* n = &t->node[i];
        if (n->key.tt == TNIL) return nullptr;
        if (raw_equal(n->key, k)) return n;
    }
}

int ceil_log2(unsigned n) {
    int l = 0;
    while ((1u << l) < n) ++l;
    return l;
}

void set_parts(lua_State* L, Table* t, int asize, int hsize);

// Chooses the array size that keeps more than half of its slots used, counting the new key.
void rehash(lua_State* L, Table* t, const Value& extra) {
    int bins[kMaxBits + 2] = {};
    int total = 0;
    auto count = [&](int k) { ++bins[ceil_log2(unsigned(k))]; };
    for (int i = 0; i < t->asize; ++i)
        if (t->array[i].tt != TNIL) {
            count(i + 1);
            ++total;
        }
    if (t->node) {
        int size = 1 << t->lsizenode;
        for (int i = 0; i < size; ++i) {
            Node& n = t->node[i];
            if (n.val.tt == TNIL) continue;
            ++total;
            int k;
            if (as_index(n.key, &k) && k <= (1 << kMaxBits)) count(k);
        }
    }
    ++total;
    int k;
    if (as_index(extra, &k) && k <= (1 << kMaxBits)) count(k);
    int asize = 0, inarray = 0, acc = 0;
    for (int b = 0; b <= kMaxBits; ++b) {
        acc += bins[b];
        if (acc > (1 << b) / 2) {
            asize = 1 << b;
            inarray = acc;
        }
    }
    if (asize < t->asize) asize = t->asize; // the array part never shrinks here
    set_parts(L, t, asize, total - inarray);
}

void insert_fresh(Table* t, const Value& k, const Value& v) {
    std::uint32_t mask = (1u << t->lsizenode) - 1;
    std::uint32_t i = hash_key(k) & mask;
    while (t->node[i].key.tt != TNIL) i = (i + 1) & mask;
    t->node[i].key = k;
    t->node[i].val = v;
    ++t->nodeused;
}

void set_parts(lua_State* L, Table* t, int asize, int hsize) {
    if (asize > (1 << kMaxBits) || hsize > (1 << kMaxBits)) run_error(L, "table overflow");
    Value* oldarray = t->array;
    int oldasize = t->asize;
    Node* oldnode = t->node;
    int oldhsize = oldnode ? 1 << t->lsizenode : 0;
    Value* array = oldarray;
    if (asize != oldasize) {
        array = static_cast<Value*>(mem_realloc(L, oldarray, sizeof(Value) * std::size_t(oldasize),
                                                sizeof(Value) * std::size_t(asize)));
        for (int i = oldasize; i < asize; ++i) set_nil(array[i]);
        t->array = array; // consistent before the next allocation, which may collect
        t->asize = asize;
    }
    int lsize = hsize > 0 ? ceil_log2(unsigned(hsize + hsize / 3 + 1)) : 0;
    Node* node = nullptr;
    if (hsize > 0) {
        std::size_t n = std::size_t(1) << lsize;
        node = static_cast<Node*>(mem_alloc(L, sizeof(Node) * n));
        // All zero bits are nil keys and values whose payload is defined too: the string
        // lookup compares the payload before the tag.
        static_assert(TNIL == 0);
        std::memset(static_cast<void*>(node), 0, sizeof(Node) * n);
    }
    t->array = array;
    t->asize = asize;
    t->node = node;
    t->lsizenode = std::uint8_t(lsize);
    t->nodeused = 0;
    // Entries past a shrunk array part (none today) and all live hash entries move over.
    for (int i = 0; i < oldhsize; ++i) {
        Node& n = oldnode[i];
        if (n.val.tt == TNIL) continue;
        int k;
        if (as_index(n.key, &k) && k <= asize)
            array[k - 1] = n.val;
        else if (node)
            insert_fresh(t, n.key, n.val);
    }
    if (oldnode) mem_free(L, oldnode, sizeof(Node) * std::size_t(oldhsize));
}

} // namespace

Table* new_table(lua_State* L, int narray, int nhash) {
    auto* t = static_cast<Table*>(new_object(L, sizeof(Table), TTABLE));
    if (narray < 0) narray = 0;
    if (nhash < 0) nhash = 0;
    if (narray > 0 || nhash > 0) set_parts(L, t, narray, nhash);
    return t;
}

void table_free(lua_State* L, Table* t) {
    mem_free(L, t->array, sizeof(Value) * std::size_t(t->asize));
    if (t->node) mem_free(L, t->node, sizeof(Node) * (std::size_t(1) << t->lsizenode));
    mem_free(L, t, sizeof(Table));
}

std::size_t table_bytes(const Table* t) {
    return sizeof(Table) + sizeof(Value) * std::size_t(t->asize) +
           (t->node ? sizeof(Node) << t->lsizenode : 0);
}

const Value* table_getint(Table* t, int key) {
    if (unsigned(key - 1) < unsigned(t->asize)) return &t->array[key - 1];
    Value k;
    set_number(k, key);
    Node* n = find_node(t, k);
    return n ? &n->val : &kNilValue;
}

const Value* table_get(Table* t, const Value& key) {
    switch (key.tt) {
    case TNIL:
        return &kNilValue;
    case TSTRING:
        return table_getstr(t, static_cast<String*>(key.gc));
    case TNUMBER: {
        int k;
        if (as_index(key, &k) && k <= t->asize) return &t->array[k - 1];
        [[fallthrough]];
    }
    default: {
        Node* n = find_node(t, key);
        return n ? &n->val : &kNilValue;
    }
    }
}

Value* table_set(lua_State* L, Table* t, const Value& key) {
    barrier_table(L, t); // gc: the caller stores into the slot
    int k;
    bool idx = as_index(key, &k);
    if (idx && k <= t->asize) return &t->array[k - 1];
    if (key.tt == TNIL) run_error(L, "table index is nil");
    if (key.tt == TNUMBER && std::isnan(key.n)) run_error(L, "table index is NaN");
    if (Node* n = find_node(t, key)) return &n->val;
    // Appending just past the array part grows it, so filling a list never rehashes.
    if (idx && k == t->asize + 1 && k <= (1 << kMaxBits) / 2) {
        int grown = t->asize < kMinArrayGrowth ? kMinArrayGrowth : t->asize * 2;
        set_parts(L, t, grown, t->node ? t->nodeused : 0);
        return &t->array[k - 1];
    }
    // At most three quarters full, so probing always meets an empty slot.
    int hsize = t->node ? 1 << t->lsizenode : 0;
    if ((t->nodeused + 1) * 4 > hsize * 3) {
        rehash(L, t, key);
        return table_set(L, t, key);
    }
    Value nil;
    set_nil(nil);
    insert_fresh(t, key, nil);
    return find_node(t, key) ? &find_node(t, key)->val : nullptr;
}

Value* table_setint(lua_State* L, Table* t, int key) {
    barrier_table(L, t); // gc: the caller stores into the slot
    if (unsigned(key - 1) < unsigned(t->asize)) return &t->array[key - 1];
    Value k;
    set_number(k, key);
    return table_set(L, t, k);
}

int table_length(Table* t) {
    int n = t->asize;
    if (n > 0 && t->array[n - 1].tt == TNIL) {
        // A border inside the array part: the last one found, or the slot after it, if it
        // still is one; else a binary search.
        int h = t->lenhint;
        if (h < n) {
            if (t->array[h].tt == TNIL) {
                if (h == 0 || t->array[h - 1].tt != TNIL) return h;
            } else if (t->array[h + 1].tt == TNIL) { // h + 1 < n: array[n - 1] is nil
                t->lenhint = h + 1;
                return h + 1;
            }
        }
        int lo = 0, hi = n; // array[lo-1] non-nil (or lo == 0), array[hi-1] nil
        while (hi - lo > 1) {
            int mid = (lo + hi) / 2;
            if (t->array[mid - 1].tt == TNIL)
                hi = mid;
            else
                lo = mid;
        }
        t->lenhint = lo;
        return lo;
    }
    if (!t->node) return n;
    // The list goes on in the hash part.
    while (n < 0x7fffffff && table_getint(t, n + 1)->tt != TNIL) ++n;
    return n;
}

int table_next_index(Table* t, int index, Value* key, Value* val) {
    for (; index < t->asize; ++index) {
        if (t->array[index].tt != TNIL) {
            set_number(*key, index + 1);
            *val = t->array[index];
            return index + 1;
        }
    }
    int hsize = t->node ? 1 << t->lsizenode : 0;
    for (int i = index - t->asize; i < hsize; ++i) {
        Node& n = t->node[i];
        if (n.val.tt != TNIL) {
            *key = n.key;
            *val = n.val;
            return t->asize + i + 1;
        }
    }
    return -1;
}

bool table_next(lua_State* L, Table* t, Value* key) {
    int index = 0;
    if (key->tt != TNIL) {
        int k;
        if (as_index(*key, &k) && k <= t->asize) {
            index = k;
        } else {
            Node* n = find_node(t, *key);
            if (!n) run_error(L, "invalid key to 'next'");
            index = t->asize + int(n - t->node) + 1;
        }
    }
    return table_next_index(t, index, &key[0], &key[1]) >= 0;
}

void table_resize_array(lua_State* L, Table* t, int n) {
    if (n > t->asize) set_parts(L, t, n, t->node ? t->nodeused : 0);
}

void table_clear(Table* t) {
    for (int i = 0; i < t->asize; ++i) set_nil(t->array[i]);
    if (t->node) {
        int size = 1 << t->lsizenode;
        for (int i = 0; i < size; ++i) {
            set_nil(t->node[i].key);
            set_nil(t->node[i].val);
        }
        t->nodeused = 0;
    }
}

Table* table_clone(lua_State* L, Table* t) {
    Table* c = new_table(L, 0, 0);
    c->metatable = t->metatable;
    if (t->asize) {
        c->array = new_array<Value>(L, std::size_t(t->asize));
        std::memcpy(static_cast<void*>(c->array), t->array, sizeof(Value) * std::size_t(t->asize));
        c->asize = t->asize;
    }
    if (t->node) {
        std::size_t n = std::size_t(1) << t->lsizenode;
        c->node = new_array<Node>(L, n);
        std::memcpy(static_cast<void*>(c->node), t->node, sizeof(Node) * n);
        c->lsizenode = t->lsizenode;
        c->nodeused = t->nodeused;
    }
    return c;
}

} // namespace tessaline::luau::vm

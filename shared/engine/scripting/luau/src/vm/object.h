// The VM's values and objects: tagged values, collectable objects, threads and the shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "lua.h"

namespace tessaline::luau::vm {

// Value tags; the public ones equal lua.h's type codes.
enum Tag : std::uint8_t {
    TNIL = LUA_TNIL,
    TBOOLEAN = LUA_TBOOLEAN,
    TLIGHTUD = LUA_TLIGHTUSERDATA,
    TNUMBER = LUA_TNUMBER,
    TVECTOR = LUA_TVECTOR,
    TSTRING = LUA_TSTRING,
    TTABLE = LUA_TTABLE,
    TFUNCTION = LUA_TFUNCTION,
    TUSERDATA = LUA_TUSERDATA,
    TTHREAD = LUA_TTHREAD,
    TBUFFER = LUA_TBUFFER,
    TPROTO,
    TUPVAL,
};

struct GCObject {
    GCObject* next;   // all-objects list
    GCObject* gclist; // gray list while marking
    std::uint8_t tt;
    std::uint8_t marked;
};

struct String;
struct Table;
struct Closure;
struct Proto;
struct UpVal;
struct Udata;
struct Buffer;
struct GlobalState;

struct Value {
    union {
        GCObject* gc;
        void* p;
        double n;
        int b;
        float v[2];
    };
    union {
        float vz;
        int lutag;
    };
    int tt;
};
static_assert(sizeof(Value) == 16);

inline bool is_collectable(const Value& v) {
    return v.tt >= TSTRING;
}
inline bool is_false(const Value& v) {
    return v.tt == TNIL || (v.tt == TBOOLEAN && !v.b);
}
inline void set_nil(Value& v) {
    v.tt = TNIL;
}
inline void set_number(Value& v, double n) {
    v.n = n;
    v.tt = TNUMBER;
}
inline void set_bool(Value& v, bool b) {
    v.b = b;
    v.tt = TBOOLEAN;
}
inline void set_gc(Value& v, GCObject* o, int tt) {
    v.gc = o;
    v.tt = tt;
}
inline void set_vector(Value& v, float x, float y, float z) {
    v.v[0] = x;
    v.v[1] = y;
    v.vz = z;
    v.tt = TVECTOR;
}

struct String : GCObject {
    String* hnext; // interning chain
    std::uint32_t hash;
    std::uint32_t len;
    std::int16_t atom;
    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

struct Node {
    Value key;
    Value val;
};

struct Table : GCObject {
    std::uint8_t readonly;
    std::uint8_t safeenv;
    std::uint8_t lsizenode; // log2 of the hash part's size; 0 with dummy node
    std::uint8_t weakmode;  // 1 weak keys, 2 weak values (set while marking)
    int asize;
    int nodeused; // hash slots ever filled since the last rehash
    int lenhint;  // the border # found last: appending moves it by one, so # rarely searches
    Table* metatable;
    Value* array;
    Node* node; // null when the hash part is empty
};

struct UpVal : GCObject {
    Value* v; // stack slot while open, &closed after
    Value closed;
    UpVal* open_next; // thread's open upvalues, highest slot first
};

struct LocVar {
    String* name;
    int startpc, endpc, reg;
};

struct Proto : GCObject {
    std::uint32_t* code;
    int* lineinfo; // one line per instruction word
    Value* k;
    Proto** p;
    String** upnames;
    std::uint8_t* updesc; // per upvalue: instack<<7 | index... two bytes: instack, index
    String* source;
    String* debugname;
    int ncode, nk, np, nups;
    int linedefined;
    std::uint8_t numparams, is_vararg, maxstack;
};

struct Closure : GCObject {
    std::uint8_t isC;
    std::uint8_t nupvalues;
    Table* env;
    Proto* p;              // Luau closure
    lua_CFunction f;       // C closure
    lua_Continuation cont; // C closure
    const char* debugname; // C closure
    Value* cupvals() { return reinterpret_cast<Value*>(this + 1); }
    UpVal** lupvals() { return reinterpret_cast<UpVal**>(this + 1); }
};

struct Udata : GCObject {
    std::uint8_t tag;
    Table* metatable;
    void (*dtor)(void*); // from lua_newuserdatadtor
    std::size_t len;
    static constexpr std::size_t header_size();
    void* data() { return reinterpret_cast<char*>(this) + header_size(); }
};

constexpr std::size_t Udata::header_size() {
    return (sizeof(Udata) + 15) & ~std::size_t(15);
}

struct Buffer : GCObject {
    std::size_t len;
    void* data() { return reinterpret_cast<char*>(this + 1); }
};

enum CallFlags : std::uint8_t {
    CI_LUA = 1,        // Luau function frame
    CI_FRESH = 2,      // entered from C: returning from it leaves the dispatcher
    CI_PROTECTED = 4,  // a pcall/xpcall frame: errors below it land here
    CI_HANDLER = 8,    // xpcall: a handler sits at `handler`
    CI_PENDING = 16,   // a C frame waiting for the call it asked the dispatcher for
    CI_SUSPENDED = 32, // a Luau frame whose interrupt yielded at the back edge at savedpc
    CI_CPCALL = 64,    // lua_pcall from this frame: errors above it stop there (CI_HANDLER too)
};

// Ordered so that a record fills one 64-byte cache line.
struct CallInfo {
    Value* func;
    Value* base;
    Value* top;
    const std::uint32_t* savedpc;
    std::ptrdiff_t handler; // stack offset of the xpcall handler
    std::ptrdiff_t pending; // stack offset of the function a C frame asked to have called
    int nresults;
    int nvarargs;
    int pcall_nccalls; // nCcalls when the protected call started
    std::uint8_t flags;
};
static_assert(sizeof(CallInfo) == 64);

} // namespace tessaline::luau::vm

// The thread is the public lua_State.
struct lua_State : tessaline::luau::vm::GCObject {
    std::uint8_t status;
    std::uint8_t dead;
    tessaline::luau::vm::GlobalState* G;
    tessaline::luau::vm::Value* stack;
    tessaline::luau::vm::Value* top;
    int stacksize;
    tessaline::luau::vm::CallInfo* ci;
    tessaline::luau::vm::CallInfo* base_ci;
    int cisize;
    tessaline::luau::vm::UpVal* openupval;
    tessaline::luau::vm::Table* gt; // globals
    int nCcalls;                    // C-level nesting of calls
    int baseCcalls;                 // nCcalls at the resume that is running this thread
    int nonyield;                   // >0 while a frame that can't yield is active
    void* userdata;
    tessaline::luau::vm::Value scratch; // what LUA_GLOBALSINDEX resolves to
};

namespace tessaline::luau::vm {

enum TMS : std::uint8_t {
    TM_INDEX,
    TM_NEWINDEX,
    TM_MODE,
    TM_NAMECALL,
    TM_CALL,
    TM_ITER,
    TM_LEN,
    TM_EQ,
    TM_ADD,
    TM_SUB,
    TM_MUL,
    TM_DIV,
    TM_IDIV,
    TM_MOD,
    TM_POW,
    TM_UNM,
    TM_LT,
    TM_LE,
    TM_CONCAT,
    TM_TYPE,
    TM_METATABLE,
    TM_TOSTRING,
    TM_N
};
extern const char* const kEventNames[TM_N];

constexpr std::size_t kTraceSize = 4096;

struct GlobalState {
    lua_Alloc frealloc;
    void* ud;
    std::size_t totalbytes;
    std::size_t threshold;
    bool gcstopped;
    bool gcrunning; // a collection is in progress: no nested one

    // incremental collector state (gc.cpp)
    std::uint8_t gcphase;
    std::uint8_t currentwhite;
    GCObject* gray;           // reached, to be scanned
    GCObject* grayagain;      // to be scanned again in the atomic step: threads, written-to tables
    GCObject* weak;           // weak tables met while marking
    GCObject* threads;        // threads besides the main one, chained through next
    GCObject** sweepgc;       // sweep position in allgc
    std::uint32_t sweepstrgc; // sweep position in the string table
    int gcgoal;               // % of the live heap at which the next cycle starts
    int gcstepmul;            // % of the step size done as collector work per step
    int gcstepsize;           // bytes allocated between steps

    int cdepth; // nested C-level calls and resumptions across all threads
    String** strt;
    std::uint32_t strt_size, strt_nuse;
    GCObject* allgc;
    GCObject* newest; // the last object made: kept by an emergency collection before anchoring
    lua_State* mainthread;
    Value registry;
    Table* mt[LUA_T_COUNT];
    Table* udatamt[LUA_UTAG_LIMIT];
    lua_Destructor udatagc[LUA_UTAG_LIMIT];
    String* tmname[TM_N];
    String* memerr;
    lua_Callbacks cb;
    char* trace; // kTraceSize bytes for lua_debugtrace
};

// Errors travel as this exception; the error value is on top of the thread's stack.
struct Throw : std::exception {
    explicit Throw(int s) : status(s) {}
    const char* what() const noexcept override { return "script error"; }
    int status;
};

// --- memory and collector (gc.cpp)
void* mem_alloc(lua_State* L, std::size_t size);
void* mem_realloc(lua_State* L, void* p, std::size_t osize, std::size_t nsize);
void mem_free(lua_State* L, void* p, std::size_t size);
template <class T> T* new_array(lua_State* L, std::size_t n) {
    return static_cast<T*>(mem_alloc(L, n * sizeof(T)));
}
GCObject* new_object(lua_State* L, std::size_t size, int tt);
void gc_check(lua_State* L);
void gc_full(lua_State* L, bool emergency = false);
void free_all(lua_State* L);
String* new_string(lua_State* L, const char* s, std::size_t len);
inline String* new_string(lua_State* L, const char* s) {
    return new_string(L, s, std::strlen(s));
}
Proto* new_proto(lua_State* L);
Closure* new_lclosure(lua_State* L, int nup, Table* env, Proto* p);
Closure* new_cclosure(lua_State* L, int nup, Table* env);
UpVal* find_upval(lua_State* L, Value* level);
void close_upvals(lua_State* L, Value* level);
// A thread is one block of kThreadBlock bytes: the state, then its first stack and frame
// records (a resume touches all three; ten thousand waiting scripts would otherwise spread each
// over three places in the heap). Grown arrays move out of the block.
constexpr int kBaseStack = 2 * LUA_MINSTACK;
constexpr int kBaseCI = 8;
constexpr std::size_t kThreadHead = (sizeof(lua_State) + 15) & ~std::size_t(15);
constexpr std::size_t kThreadBlock =
    kThreadHead + sizeof(Value) * kBaseStack + sizeof(CallInfo) * kBaseCI;
void init_thread(lua_State* T); // points the stack and frames into T's block, one empty frame
lua_State* new_thread(lua_State* L);
// Resizes L's stack or frame records (p): those inside L's own block are copied out.
void* thread_array_realloc(lua_State* L, void* p, std::size_t osize, std::size_t nsize);
void free_thread_arrays(lua_State* L, lua_State* T);
Udata* new_udata(lua_State* L, std::size_t size, int tag);
Buffer* new_buffer(lua_State* L, std::size_t size);

// --- tables (table.cpp)
Table* new_table(lua_State* L, int narray, int nhash);
const Value* table_get(Table* t, const Value& key);
const Value* table_getint(Table* t, int key);
// String keys compare by identity (strings are interned); inline, as every field access uses it.
inline const Value* table_getstr(Table* t, String* key) {
    extern const Value kNilValue;
    if (!t->node) return &kNilValue;
    std::uint32_t mask = (1u << t->lsizenode) - 1;
    for (std::uint32_t i = key->hash & mask;; i = (i + 1) & mask) {
        Node* n = &t->node[i];
        if (n->key.gc == key && n->key.tt == TSTRING) return &n->val;
        if (n->key.tt == TNIL) return &kNilValue;
    }
}
Value* table_set(lua_State* L, Table* t, const Value& key); // slot for the key, created if needed
Value* table_setint(lua_State* L, Table* t, int key);
int table_length(Table* t);
bool table_next(lua_State* L, Table* t, Value* key); // key in, key+value out at key[0..1]
int table_next_index(Table* t, int index, Value* key, Value* val); // cursor iteration
void table_resize_array(lua_State* L, Table* t, int n);
void table_free(lua_State* L, Table* t);
std::size_t table_bytes(const Table* t);
void table_clear(Table* t);
Table* table_clone(lua_State* L, Table* t);

// --- the machine (vm.cpp)
extern const Value kNilValue;
[[noreturn]] void throw_error(lua_State* L, int status);
[[noreturn]] void run_error(lua_State* L, const char* fmt, ...) LUA_PRINTF_ATTR(2, 3);
void grow_stack(lua_State* L, int n);
inline void check_stack(lua_State* L, int n) {
    if (L->stack + L->stacksize - L->top <= n + 1) grow_stack(L, n);
}
void call(lua_State* L, Value* func, int nresults); // from C: nested, not yieldable
int pcall_raw(lua_State* L, Value* func, int nresults, std::ptrdiff_t errfunc);
int resume(lua_State* L, lua_State* from, int narg);
void get_table(lua_State* L, const Value& t, const Value& key, Value* out);
void set_table(lua_State* L, const Value& t, const Value& key, const Value& val);
bool values_equal(lua_State* L, const Value& a, const Value& b);
bool raw_equal(const Value& a, const Value& b);
bool less_than(lua_State* L, const Value& a, const Value& b);
void concat(lua_State* L, int n); // concatenates the top n values into one
void arith(lua_State* L, Value* out, const Value& a, const Value& b, TMS op);
void objlen(lua_State* L, Value* out, const Value& v);
const Value* get_tm(lua_State* L, const Value& o, TMS event);
Table* get_metatable(lua_State* L, const Value& o);
const char* type_name(int tt);
const char* obj_type_name(lua_State* L, const Value& v);
bool to_number(const Value& v, double* out);
String* to_string(lua_State* L, Value* v); // numbers converted in place; null otherwise
int format_number(char* buf, double n);
void debug_where(lua_State* L, int level, char* buf, std::size_t size);
// From a C function: asks the dispatcher to call the value at stack index `funcidx` with the
// values above it, catching errors (and calling the handler at `handleridx`, 0 for none) when
// `protect`; the function's continuation gets the results. The C function then returns
// kPendingCall.
constexpr int kPendingCall = -2;
void request_call(lua_State* L, int funcidx, bool protect, int handleridx);
int base_next(lua_State* L);
int table_unpack(lua_State* L); // table.unpack, also the global unpack
double str_to_number_or_nan(const char* s, std::size_t len, bool* ok);
void init_strings(lua_State* L);
int current_line(lua_State* L, CallInfo* ci);
void chunk_id(char* out, std::size_t size, const char* source);
const char* debug_trace(lua_State* L, int first_level);

} // namespace tessaline::luau::vm

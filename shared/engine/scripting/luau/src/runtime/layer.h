// Shared internals of the Luau layer: the per-state record and the helpers every part uses.
#pragma once

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "lua.h"
#include "lua52.h"
#include "lualib.h"

namespace tessaline::luau::rt {

// Every full userdata made by the layer starts with this header; the caller's block follows.
struct UdHeader {
    int tag;
    int dead;               // set once the destructor ran; the block is then never handed out
    void (*objdtor)(void*); // per-object destructor (lua_newuserdatadtor)
    static constexpr int kVector = 1 << 20;
    static constexpr int kBuffer = kVector + 1;
};
static_assert(sizeof(UdHeader) == 16);

struct Layer {
    lua_Alloc alloc = nullptr;
    void* alloc_ud = nullptr;
    lua_State* main = nullptr;
    lua_Callbacks callbacks{};
    lua_Destructor dtors[LUA_UTAG_LIMIT]{};
    int tag_vm_mt[LUA_UTAG_LIMIT]{};   // registry refs of the metatables the VM sees, 0 = none
    int tag_user_mt[LUA_UTAG_LIMIT]{}; // registry refs of the tables the host registered
    int vector_mt = 0, buffer_mt = 0, dtor_mt = 0;
    int in_interrupt = 0;
    // The innermost thread inside lua_resume: every resume, whoever calls it, counts its
    // native nesting on from there, so resumptions nested through the host share one
    // C-call count instead of starting again from the main thread's.
    lua_State* running = nullptr;
    lua_CFunction pcall_fn = nullptr, xpcall_fn = nullptr;
    std::unordered_map<lua_CFunction, const char*> names; // debug names of pushed C functions
    std::string trace;
};

inline Layer* layer(lua_State* L) {
    void* ud = nullptr;
    l52_lua_getallocf(L, &ud);
    return static_cast<Layer*>(ud);
}

// Registry and hidden-field keys (their addresses are the keys).
extern const char kThreadGlobalsKey; // weak table: thread -> its globals table
extern const char kStringMtKey;      // the string metatable scripts see
extern const char kClosedKey;        // weak set of coroutines closed with coroutine.close
extern const char kRoStoreKey;       // in a read-only table's shield metatable: the content store
extern const char kRoOrigKey;        // ... and the table's own metatable
extern const char kUserMtKey;        // in a layer-made VM metatable: the metatable scripts see

inline int abs_index(lua_State* L, int idx) {
    return (idx > 0 || idx <= LUA_REGISTRYINDEX || idx == LUA_GLOBALSINDEX)
               ? idx
               : lua_gettop(L) + idx + 1;
}

// Pushes the globals table of the thread (its own after luaL_sandboxthread, else the state's).
void push_globals(lua_State* L);
void set_thread_globals(lua_State* L); // pops a table and makes it L's globals

inline UdHeader* ud_header(lua_State* L, int idx) {
    if (l52_lua_type(L, idx) != l52::TUSERDATA) return nullptr;
    return static_cast<UdHeader*>(l52_lua_touserdata(L, idx));
}

// Read-only tables. A frozen table keeps only its "__" keys (so it still works as a metatable);
// the rest live in a hidden store reached through the table's shield metatable.
bool ro_is(lua_State* L, int idx);
void ro_push_store(lua_State* L, int idx); // the store of a frozen table, else the table itself
// keep_meta_keys: the table may serve the VM as a metatable, so its "__" keys stay readable raw
// (and, as plain assignments to existing keys never reach the shield, writable).
void ro_freeze(lua_State* L, int idx, bool keep_meta_keys = true);
void ro_thaw(lua_State* L, int idx);
[[noreturn]] void ro_error(lua_State* L);
void ro_check_writable(lua_State* L, int idx);
int ro_newindex(lua_State* L);
int ro_len(lua_State* L);

// Shortest text that reads back as the same double, in Luau's layout. buf needs 32 bytes.
int format_number(char* buf, double n);
void push_number_text(lua_State* L, double n);
// Pushes the value's text like tostring.
const char* push_tostring(lua_State* L, int idx, size_t* len);
const char* type_name_of(lua_State* L, int idx); // honours a userdata's __type

const char* cfunction_name(lua_State* L, lua_CFunction fn);
void set_function(lua_State* L, const char* name, lua_CFunction fn); // into the table on top

// Luau's yieldability of the running thread.
bool yieldable(lua_State* L);

[[noreturn]] void raise_plain(lua_State* L, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Pushes "source:line: " of the frame at level, or "" where it has no line.
void push_where(lua_State* L, int level);
// Pushes the message after the position of the calling frame (of the interrupted script
// code inside the interrupt): luaL_errorL's form, for the state code beneath that library.
void push_located_v(lua_State* L, const char* fmt, va_list args);
// Raises the message, taken as it is, in that form.
[[noreturn]] void raise_located(lua_State* L, const char* message);
// Pushes field e of the value's metatable (raw); 0 (nothing pushed) when it is nil.
int get_metafield(lua_State* L, int obj, const char* e);
// Calls the value's metamethod e with the value and pushes its result; 0 (nothing pushed)
// when there is none.
int call_metamethod(lua_State* L, int obj, const char* e);

// Vectors and buffers.
void push_vector(lua_State* L, float x, float y, float z);
const float* to_vector(lua_State* L, int idx);
void make_vector_metatable(lua_State* L); // pushes it
void make_buffer_metatable(lua_State* L); // pushes it

int lib_setmetatable_core(lua_State* L, int obj); // pops the metatable (or nil) and sets it
int udata_gc(lua_State* L);
int table_unpack(lua_State* L);

// The error raised by this layer when the VM fails outside any protected call.
struct LuaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace tessaline::luau::rt

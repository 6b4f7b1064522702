// State creation, the interrupt, threads and the stack functions that differ from the VM's.
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "layer.h"

namespace tessaline::luau::rt {

// These keys work by address alone: rawgetp and rawsetp use the pointer as a light userdata key,
// so the stored zero means nothing and no string or number key can collide. This one names the
// registry's weak-keyed map from a thread to its own globals table.
const char kThreadGlobalsKey = 0;
// Registry slot that lua_getmetatable consults first for strings; when it holds no table, the VM's
// own string metatable is the answer.
const char kStringMtKey = 0;
// Registry slot of a weak-keyed set of threads: a true value marks a coroutine as closed, and
// lua_resume then refuses it.
const char kClosedKey = 0;
// Slot in a shield metatable that holds the store. A table here is the whole test for "frozen" in
// ro_is.
const char kRoStoreKey = 0;
// Slot in a shield metatable that holds the metatable the table had before freezing, which
// lua_getmetatable reports and ro_thaw puts back.
const char kRoOrigKey = 0;
// Slot in a metatable installed for the VM, linking to the one scripts should see. Absent means
// the metatable is itself the visible one; false means scripts see none.
const char kUserMtKey = 0;

namespace {

// VM instructions between two interrupt calls: frequent enough that a host counting every
// 1024th call reads its clock every few milliseconds, rare enough to cost little.
constexpr int kHookCount = 1000;

// Passes VM allocations to the host's allocator. ud is the Layer, so the Layer must exist before
// the state and outlive it.
void* layer_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* ly = static_cast<Layer*>(ud);
    // The VM passes an object kind as the old size of a new block; Luau passes 0.
    return ly->alloc(ly->alloc_ud, ptr, ptr ? osize : 0, nsize);
}

// Counts active interrupt callbacks instead of setting a flag, so nested scopes unwind correctly.
// push_located_v and raise_located read the count to pick the stack level they blame.
struct InterruptScope {
    Layer* ly;
    explicit InterruptScope(Layer* l) : ly(l) { ++ly->in_interrupt; }
    ~InterruptScope() { --ly->in_interrupt; }
};

// Reads the callback afresh on each firing, so a host can install, swap or clear it through
// lua_callbacks at any time.
void count_hook(lua_State* L, l52::Debug*) {
    Layer* ly = layer(L);
    if (auto fn = ly->callbacks.interrupt) {
        InterruptScope scope(ly);
        fn(L, -1);
    }
}

// Runs when an error finds no protected call. The host callback goes first, while the error value
// is still on the stack. Throwing leaves the VM, which would abort the process if a panic function
// returned.
int on_panic(lua_State* L) {
    Layer* ly = layer(L);
    if (ly->callbacks.panic) ly->callbacks.panic(L, LUA_ERRRUN);
    size_t len = 0;
    const char* msg = l52_lua_tolstring(L, -1, &len);
    // The text is copied before the pop because the VM's pointer holds only while the value is on
    // the stack. An error value that is neither string nor number has no text and gets the
    // fallback.
    std::string text = msg ? std::string(msg, len) : std::string("unprotected error");
    lua_settop(L, -2);
    throw LuaError(text);
}

// Leaves one new table on the stack. With mode "k" an entry goes away once its key is collected,
// so per-thread entries don't keep threads alive.
void new_weak_table(lua_State* L, const char* mode) {
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    l52_lua_pushstring(L, mode);
    l52_lua_setfield(L, -2, "__mode");
    l52_lua_setmetatable(L, -2);
}

// Fills the registry with what the rest of the layer expects. It allocates and may raise, so
// lua_newstate runs it under a protected call.
int init_layer(lua_State* L) {
    Layer* ly = layer(L);
    new_weak_table(L, "k");
    l52_lua_rawsetp(L, l52::REGISTRYINDEX, &kThreadGlobalsKey);
    new_weak_table(L, "k");
    l52_lua_rawsetp(L, l52::REGISTRYINDEX, &kClosedKey);
    make_vector_metatable(L);
    ly->vector_mt = l52_luaL_ref(L, l52::REGISTRYINDEX);
    make_buffer_metatable(L);
    ly->buffer_mt = l52_luaL_ref(L, l52::REGISTRYINDEX);
    lua_createtable(L, 0, 2);
    l52_lua_pushcclosure(L, udata_gc, 0);
    l52_lua_setfield(L, -2, "__gc");
    // False, not nil: lua_getmetatable takes a missing link to mean that the metatable is visible,
    // and would hand this internal table to scripts.
    lua_pushboolean(L, 0);
    l52_lua_rawsetp(L, -2, &kUserMtKey);
    ly->dtor_mt = l52_luaL_ref(L, l52::REGISTRYINDEX);
    return 0;
}

// Translates VM status codes to Luau's. Codes without a case of their own, such as an error inside
// a __gc metamethod, become LUA_ERRRUN.
int map_status(int s) {
    switch (s) {
    case l52::OK:
        return LUA_OK;
    case l52::YIELD:
        return LUA_YIELD;
    case l52::ERRSYNTAX:
        return LUA_ERRSYNTAX;
    case l52::ERRMEM:
        return LUA_ERRMEM;
    case l52::ERRERR:
        return LUA_ERRERR;
    default:
        return LUA_ERRRUN;
    }
}

// A thread can push only itself, so co is pushed on its own stack and moved to L for the lookup.
// Both stacks end at their old height. co may be L itself, as when lua_resume gets no from.
bool is_closed(lua_State* L, lua_State* co) {
    l52_lua_rawgetp(L, l52::REGISTRYINDEX, &kClosedKey);
    lua_pushthread(co);
    lua_xmove(co, L, 1);
    l52_lua_rawget(L, -2);
    bool closed = lua_toboolean(L, -1);
    lua_settop(L, -3);
    return closed;
}

// Pushes the table that raw access at idx works on: a frozen table's store, else the value.
void push_raw_target(lua_State* L, int idx) {
    // The VM doesn't know LUA_GLOBALSINDEX, so the globals table is pushed first and then swapped
    // for its store if frozen. Either way exactly one value is added.
    if (idx == LUA_GLOBALSINDEX) {
        push_globals(L);
        if (ro_is(L, -1)) {
            ro_push_store(L, -1);
            lua_remove(L, -2);
        }
    } else {
        ro_push_store(L, idx);
    }
}

// Unlike push_raw_target, this pushes the table itself even when frozen, so callers can still test
// it with ro_is or ro_check_writable, or freeze and thaw it.
void push_target(lua_State* L, int idx) {
    if (idx == LUA_GLOBALSINDEX)
        push_globals(L);
    else
        l52_lua_pushvalue(L, idx);
}

} // namespace

// Pushes one value: the table registered for the running thread, or the state's shared globals if
// the thread has no entry.
void push_globals(lua_State* L) {
    l52_lua_rawgetp(L, l52::REGISTRYINDEX, &kThreadGlobalsKey);
    if (l52_lua_type(L, -1) == l52::TTABLE) {
        l52_lua_pushthread(L);
        l52_lua_rawget(L, -2);
        if (l52_lua_type(L, -1) != l52::TNIL) {
            lua_remove(L, -2);
            return;
        }
        lua_settop(L, -2);
    }
    lua_settop(L, -2);
    l52_lua_rawgeti(L, l52::REGISTRYINDEX, l52::RIDX_GLOBALS);
}

// Pops the top value and makes it the globals of this thread alone. Existing threads keep theirs;
// threads created from this one later copy the entry. Storing nil removes the entry, so the thread
// falls back to the shared table.
void set_thread_globals(lua_State* L) {
    l52_lua_rawgetp(L, l52::REGISTRYINDEX, &kThreadGlobalsKey);
    l52_lua_pushthread(L);
    l52_lua_pushvalue(L, -3);
    l52_lua_rawset(L, -3);
    lua_settop(L, -3);
}

// The __gc of userdata that need a destructor. An object's own destructor wins over its tag's, and
// the tag's is looked up at collection time, so the latest registration applies. Tag 0 has no tag
// destructor run here.
int udata_gc(lua_State* L) {
    UdHeader* h = ud_header(L, 1);
    if (!h || h->dead) return 0;
    // Set before the destructor runs, so a second finalizer call does nothing and lua_touserdata
    // already answers null for this object during the destructor.
    h->dead = 1;
    if (h->objdtor) {
        h->objdtor(h + 1);
    } else if (h->tag > 0 && h->tag < LUA_UTAG_LIMIT) {
        if (lua_Destructor dtor = layer(L)->dtors[h->tag]) dtor(L, h + 1);
    }
    return 0;
}

// Raises the formatted text without a script position. l52_lua_error never returns, which is what
// the unreachable marker tells the compiler.
void raise_plain(lua_State* L, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    lua_pushvfstring(L, fmt, args);
    va_end(args);
    l52_lua_error(L);
    __builtin_unreachable();
}

// Pushes exactly one string, so callers can concatenate two values without checking. Level 0 is
// the running function and 1 its caller. C functions have no current line and yield an empty
// string; script code yields something like "name:12: ".
void push_where(lua_State* L, int level) {
    l52::Debug ar;
    if (l52_lua_getstack(L, level, &ar) && l52_lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
        lua_pushfstringL(L, "%s:%d: ", ar.short_src, ar.currentline);
        return;
    }
    l52_lua_pushstring(L, "");
}

// Leaves position and message joined as one string, without raising it.
void push_located_v(lua_State* L, const char* fmt, va_list args) {
    // Inside the interrupt no C frame is running: level 0 is the interrupted script code.
    push_where(L, layer(L)->in_interrupt > 0 ? 0 : 1);
    lua_pushvfstring(L, fmt, args);
    l52_lua_concat(L, 2);
}

// The message is plain text, not a format, so a percent sign in it needs no escaping.
void raise_located(lua_State* L, const char* message) {
    push_where(L, layer(L)->in_interrupt > 0 ? 0 : 1);
    l52_lua_pushstring(L, message);
    l52_lua_concat(L, 2);
    l52_lua_error(L);
    __builtin_unreachable();
}

// Raw lookup, so an __index on the metatable is not followed. Returns 1 with the field pushed, or
// 0 with the stack unchanged.
int get_metafield(lua_State* L, int obj, const char* e) {
    if (!l52_lua_getmetatable(L, obj)) return 0;
    l52_lua_pushstring(L, e);
    l52_lua_rawget(L, -2);
    if (l52_lua_type(L, -1) == l52::TNIL) {
        lua_settop(L, -3);
        return 0;
    }
    lua_remove(L, -2);
    return 1;
}

// Calls the metamethod with the object as sole argument and leaves one result. The call is
// unprotected, so its errors reach the caller. The index is made absolute because get_metafield
// pushes a value before obj is used again.
int call_metamethod(lua_State* L, int obj, const char* e) {
    obj = abs_index(L, obj);
    if (!get_metafield(L, obj, e)) return 0;
    l52_lua_pushvalue(L, obj);
    lua_call(L, 1, 1);
    return 1;
}

// Names belong to the C function pointer, not to a closure, so closures over the same function
// share one name. Null means none was registered.
const char* cfunction_name(lua_State* L, lua_CFunction fn) {
    Layer* ly = layer(L);
    auto it = ly->names.find(fn);
    return it == ly->names.end() ? nullptr : it->second;
}

// Expects the receiving table on top of the stack and leaves it there.
void set_function(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcclosurek(L, fn, name, 0, nullptr);
    l52_lua_setfield(L, -2, name);
}

// Walks the call frames from the innermost outwards. For a yield called by a script function under
// pcall, level 0 is the yield function itself and exempt, level 1 is script code and level 2 is
// pcall, so the answer is true. With a sorting C function at level 2 it would be false.
bool yieldable(lua_State* L) {
    Layer* ly = layer(L);
    if (L == ly->main) return false;
    l52::Debug ar;
    for (int level = 0; l52_lua_getstack(L, level, &ar); ++level) {
        // The "f" option pushes the frame's function, which must be popped on each round or the
        // stack would grow with the call depth.
        if (!l52_lua_getinfo(L, "nSf", &ar)) break;
        lua_CFunction fn = lua_tocfunction(L, -1);
        lua_settop(L, -2);
        // A metamethod call, or a C function other than pcall/xpcall that called the frame
        // below it, makes everything above it non-yieldable.
        if (ar.namewhat && std::strcmp(ar.namewhat, "metamethod") == 0) return false;
        if (level > 0 && fn && fn != ly->pcall_fn && fn != ly->xpcall_fn) return false;
    }
    return true;
}

// Writes the shortest text that reads back as the same double and returns its length without the
// terminator. The longest result is 24 characters, for example -2.2250738585072014e-308, so a
// buffer of 25 bytes is enough.
int format_number(char* buf, double n) {
    auto put = [&](const char* s) {
        int len = int(std::strlen(s));
        std::memcpy(buf, s, size_t(len) + 1);
        return len;
    };
    if (std::isnan(n)) return put("nan");
    if (std::isinf(n)) return put(n > 0 ? "inf" : "-inf");
    // Minus zero compares equal to zero, so only the sign bit tells them apart.
    if (n == 0) return put(std::signbit(n) ? "-0" : "0");
    char sci[40];
    // to_chars adds no terminator; one byte is held back for it. Scientific form separates digits
    // and exponent, and the rest of the function places the decimal point from them.
    auto res = std::to_chars(sci, sci + sizeof sci - 1, n, std::chars_format::scientific);
    *res.ptr = '\0';
    int len = int(res.ptr - sci);
    const char* e = std::strchr(sci, 'e');
    int exp10 = std::atoi(e + 1);
    // Exponents from -4 to 20 are written out in full: 1e20 becomes a 1 with twenty zeros, while
    // 1e21 stays "1e+21".
    if (exp10 < -4 || exp10 >= 21) {
        // d.ddde+XX as printf writes it
        std::memcpy(buf, sci, size_t(len) + 1);
        return len;
    }
    // A double needs at most 17 significant digits, so this has room to spare.
    char digits[24];
    int nd = 0;
    const char* p = sci;
    bool neg = *p == '-';
    if (neg) ++p;
    for (; p < e; ++p)
        if (*p != '.') digits[nd++] = *p;
    char* out = buf;
    if (neg) *out++ = '-';
    // For 1234.5 the digits are 12345 and exp10 is 3: intlen is 4, giving "1234", then a point and
    // "5". When the digits run out before the integer part does, zeros fill it.
    if (exp10 >= 0) {
        int intlen = exp10 + 1;
        for (int i = 0; i < intlen; ++i) *out++ = i < nd ? digits[i] : '0';
        if (nd > intlen) {
            *out++ = '.';
            for (int i = intlen; i < nd; ++i) *out++ = digits[i];
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        // For 0.00012 the digits are 12 and exp10 is -4, so three zeros follow the point before
        // the digits.
        for (int i = 0; i < -exp10 - 1; ++i) *out++ = '0';
        for (int i = 0; i < nd; ++i) *out++ = digits[i];
    }
    *out = '\0';
    return int(out - buf);
}

void push_number_text(lua_State* L, double n) {
    char buf[40];
    int len = format_number(buf, n);
    l52_lua_pushlstring(L, buf, size_t(len));
}

// Only full userdata can rename itself, through a string __type read raw from its metatable. A
// __type of another kind, or one on a table, is ignored.
const char* type_name_of(lua_State* L, int idx) {
    int t = lua_type(L, idx);
    if (t == LUA_TUSERDATA && l52_lua_getmetatable(L, idx)) {
        l52_lua_pushstring(L, "__type");
        l52_lua_rawget(L, -2);
        // The name stays alive in the metatable, which the value on the stack keeps.
        const char* name =
            l52_lua_type(L, -1) == l52::TSTRING ? l52_lua_tolstring(L, -1, nullptr) : nullptr;
        lua_settop(L, -3);
        if (name) return name;
    }
    return lua_typename(L, t);
}

// Pushes one string and returns a pointer into it, valid while that string stays reachable.
// __tostring is tried before the type, so it overrides the built-in text of vectors, numbers and
// strings too.
const char* push_tostring(lua_State* L, int idx, size_t* len) {
    idx = abs_index(L, idx);
    if (call_metamethod(L, idx, "__tostring")) {
        // Checks the real type, so a number is refused although the VM could convert it.
        if (l52_lua_type(L, -1) != l52::TSTRING)
            raise_located(L, "'__tostring' must return a string");
        return l52_lua_tolstring(L, -1, len);
    }
    switch (lua_type(L, idx)) {
    case LUA_TNIL:
        l52_lua_pushstring(L, "nil");
        break;
    case LUA_TBOOLEAN:
        l52_lua_pushstring(L, lua_toboolean(L, idx) ? "true" : "false");
        break;
    case LUA_TNUMBER:
        push_number_text(L, lua_tonumberx(L, idx, nullptr));
        break;
    case LUA_TSTRING:
        l52_lua_pushvalue(L, idx);
        break;
    case LUA_TVECTOR: {
        const float* v = to_vector(L, idx);
        // Three numbers of at most 24 characters and two separators take 76 bytes. The floats are
        // widened to double before formatting, so a component of 0.1f prints as
        // 0.10000000149011612.
        char buf[3 * 40 + 8];
        int n = format_number(buf, v[0]);
        for (int i = 1; i < 3; ++i) {
            buf[n++] = ',';
            buf[n++] = ' ';
            n += format_number(buf + n, v[i]);
        }
        l52_lua_pushlstring(L, buf, size_t(n));
        break;
    }
    default: {
        const char* name = type_name_of(L, idx);
        lua_pushfstringL(L, "%s: 0x%016llx", name,
                         (unsigned long long)(uintptr_t)lua_topointer(L, idx));
        break;
    }
    }
    return l52_lua_tolstring(L, -1, len);
}

// A vector is a userdata whose payload after the header is three floats. New userdata memory is
// not cleared, so each header field must be set here.
void push_vector(lua_State* L, float x, float y, float z) {
    auto* h = static_cast<UdHeader*>(l52_lua_newuserdata(L, sizeof(UdHeader) + 3 * sizeof(float)));
    h->tag = UdHeader::kVector;
    h->dead = 0;
    h->objdtor = nullptr;
    float* v = reinterpret_cast<float*>(h + 1);
    v[0] = x;
    v[1] = y;
    v[2] = z;
    l52_lua_rawgeti(L, l52::REGISTRYINDEX, layer(L)->vector_mt);
    l52_lua_setmetatable(L, -2);
}

// Null for anything but a vector. The pointer leads into the userdata and is good only while that
// value is alive.
const float* to_vector(lua_State* L, int idx) {
    UdHeader* h = ud_header(L, idx);
    return h && h->tag == UdHeader::kVector ? reinterpret_cast<const float*>(h + 1) : nullptr;
}

namespace {

// Pushes the table the VM uses in place of the metatable at mt: a copy of its
// contents (seen through a read-only table's store), with the destructor hook
// when asked for, and a link back to mt for getmetatable.
void push_vm_metatable(lua_State* L, int mt, bool with_gc) {
    lua_createtable(L, 0, 8);
    // mt must be an absolute index, since it is used again below after the stack has changed. The
    // copy is a snapshot: fields set on mt afterwards do not reach it.
    ro_push_store(L, mt);
    lua_pushnil(L);
    while (l52_lua_next(L, -2)) {
        // From table, source, key, value this makes table, source, key, key, value. The rawset
        // takes the upper pair and the remaining key drives the next step.
        l52_lua_pushvalue(L, -2);
        lua_insert(L, -2);
        l52_lua_rawset(L, -5);
    }
    lua_settop(L, -2);
    // Set after the copying, so the hook replaces any __gc the given table carried.
    if (with_gc) {
        l52_lua_pushcclosure(L, udata_gc, 0);
        l52_lua_setfield(L, -2, "__gc");
    }
    l52_lua_pushvalue(L, mt);
    l52_lua_rawsetp(L, -2, &kUserMtKey);
}

} // namespace

// Pops the metatable or nil on top, attaches it to obj and returns 1; a frozen table raises
// instead. Userdata with a destructor must keep a __gc whatever a script assigns, hence the
// separate branches below.
int lib_setmetatable_core(lua_State* L, int obj) {
    obj = abs_index(L, obj);
    int t = l52_lua_type(L, obj);
    if (t == l52::TTABLE && ro_is(L, obj)) ro_error(L);
    bool mt_is_table = l52_lua_type(L, -1) == l52::TTABLE;
    if (t == l52::TUSERDATA) {
        UdHeader* h = ud_header(L, obj);
        // Vectors and buffers keep their built-in metatable; the given one is dropped without an
        // error.
        if (h->tag == UdHeader::kVector || h->tag == UdHeader::kBuffer) {
            lua_settop(L, -2);
            return 1;
        }
        Layer* ly = layer(L);
        bool needs_dtor =
            h->objdtor || (h->tag > 0 && h->tag < LUA_UTAG_LIMIT && ly->dtors[h->tag]);
        if (!needs_dtor) {
            l52_lua_setmetatable(L, obj);
        } else if (!mt_is_table) {
            // Removing the metatable would also remove the finalizer, so the bare destructor
            // metatable goes in instead. Its false link makes lua_getmetatable report none.
            lua_settop(L, -2);
            l52_lua_rawgeti(L, l52::REGISTRYINDEX, ly->dtor_mt);
            l52_lua_setmetatable(L, obj);
        } else {
            // The VM must see a __gc for the destructor; scripts keep seeing the given table.
            push_vm_metatable(L, lua_gettop(L), true);
            l52_lua_setmetatable(L, obj);
            lua_settop(L, -2);
        }
        return 1;
    }
    if (t == l52::TTABLE && mt_is_table) {
        // Tables have no finalizers here: hide __gc while the VM looks for it.
        int mt = lua_gettop(L);
        // Lua 5.2 marks an object for finalization only if __gc is present when the metatable is
        // set. Taking the field out for that moment and restoring it leaves scripts seeing an
        // unchanged metatable and the table unmarked.
        l52_lua_pushstring(L, "__gc");
        l52_lua_rawget(L, mt);
        if (l52_lua_type(L, -1) != l52::TNIL) {
            l52_lua_pushstring(L, "__gc");
            lua_pushnil(L);
            l52_lua_rawset(L, mt);
            // A copy is pushed because setting the metatable pops it, and the original is still
            // needed to restore the field.
            l52_lua_pushvalue(L, mt);
            l52_lua_setmetatable(L, obj);
            l52_lua_pushstring(L, "__gc");
            lua_insert(L, -2);
            l52_lua_rawset(L, mt);
            lua_settop(L, -2);
            return 1;
        }
        lua_settop(L, -2);
    }
    l52_lua_setmetatable(L, obj);
    return 1;
}

} // namespace tessaline::luau::rt

using namespace tessaline::luau::rt;

// The Layer comes first because the VM allocates through it from its first block on. Each failure
// path frees what exists so far and returns null.
lua_State* lua_newstate(lua_Alloc f, void* ud) {
    auto* ly = new (std::nothrow) Layer;
    if (!ly) return nullptr;
    ly->alloc = f;
    ly->alloc_ud = ud;
    lua_State* L = l52_lua_newstate(layer_alloc, ly);
    if (!L) {
        delete ly;
        return nullptr;
    }
    ly->main = L;
    // Installed before anything that could raise, so an unprotected error becomes a LuaError.
    l52_lua_atpanic(L, on_panic);
    l52_lua_pushcclosure(L, init_layer, 0);
    if (l52_lua_pcallk(L, 0, 0, 0, 0, nullptr) != l52::OK) {
        l52_lua_close(L);
        delete ly;
        return nullptr;
    }
    // Installed after setup so the interrupt can't fire during it. Threads inherit the hook from
    // the thread that creates them, so coroutines are counted as well.
    l52_lua_sethook(L, count_hook, l52::MASKCOUNT, kHookCount);
    return L;
}

// Closing runs the remaining finalizers and frees memory through layer_alloc. Both use the Layer,
// so it is fetched while L exists and deleted last.
void lua_close(lua_State* L) {
    Layer* ly = layer(L);
    l52_lua_close(L);
    delete ly;
}

// The new thread starts with its creator's own globals, if it has any; otherwise neither has an
// entry and both use the shared table. Later changes to the creator's entry don't carry over.
lua_State* lua_newthread(lua_State* L) {
    lua_State* T = l52_lua_newthread(L);
    l52_lua_rawgetp(L, l52::REGISTRYINDEX, &kThreadGlobalsKey);
    l52_lua_pushthread(L);
    l52_lua_rawget(L, -2);
    if (l52_lua_type(L, -1) != l52::TNIL) {
        l52_lua_pushvalue(L, -3);
        l52_lua_pushvalue(L, -2);
        l52_lua_rawset(L, -4);
    }
    lua_settop(L, -3);
    Layer* ly = layer(L);
    // Called once the globals are in place, so the host can already use or replace them.
    if (ly->callbacks.userthread) ly->callbacks.userthread(L, T);
    return T;
}

lua_State* lua_mainthread(lua_State* L) {
    return layer(L)->main;
}

// Points into the Layer, so writes take effect at once and the pointer dies with lua_close.
lua_Callbacks* lua_callbacks(lua_State* L) {
    return &layer(L)->callbacks;
}

void lua_pushvalue(lua_State* L, int idx) {
    if (idx == LUA_GLOBALSINDEX)
        push_globals(L);
    else
        l52_lua_pushvalue(L, idx);
}

void lua_replace(lua_State* L, int idx) {
    if (idx == LUA_GLOBALSINDEX)
        set_thread_globals(L);
    else
        l52_lua_replace(L, idx);
}

void lua_xpush(lua_State* from, lua_State* to, int idx) {
    lua_pushvalue(from, idx);
    lua_xmove(from, to, 1);
}

int lua_isLfunction(lua_State* L, int idx) {
    return l52_lua_type(L, idx) == l52::TFUNCTION && !lua_iscfunction(L, idx);
}

int lua_isuserdata(lua_State* L, int idx) {
    int t = lua_type(L, idx);
    return t == LUA_TUSERDATA || t == LUA_TLIGHTUSERDATA;
}

// Returns Luau's type code. Vector and buffer are userdata to the VM and are told apart by the
// header's tag, so each full userdata in this state must begin with a UdHeader.
int lua_type(lua_State* L, int idx) {
    static constexpr int kMap[] = {LUA_TNIL,      LUA_TBOOLEAN,  LUA_TLIGHTUSERDATA,
                                   LUA_TNUMBER,   LUA_TSTRING,   LUA_TTABLE,
                                   LUA_TFUNCTION, LUA_TUSERDATA, LUA_TTHREAD};
    if (idx == LUA_GLOBALSINDEX) return LUA_TTABLE;
    int t = l52_lua_type(L, idx);
    if (t == l52::TUSERDATA) {
        int tag = static_cast<UdHeader*>(l52_lua_touserdata(L, idx))->tag;
        return tag == UdHeader::kVector   ? LUA_TVECTOR
               : tag == UdHeader::kBuffer ? LUA_TBUFFER
                                          : LUA_TUSERDATA;
    }
    // kMap is indexed by the VM's code and lists its nine types in order; the VM's "none" is
    // negative and can't index it.
    return t < 0 ? LUA_TNONE : kMap[t];
}

// Indexed by Luau's type codes. Light and full userdata share one name.
const char* lua_typename(lua_State*, int tp) {
    static const char* const kNames[] = {"nil",      "boolean", "userdata", "number",
                                         "vector",   "string",  "table",    "function",
                                         "userdata", "thread",  "buffer"};
    return tp >= 0 && tp < LUA_T_COUNT ? kNames[tp] : "no value";
}

int lua_equal(lua_State* L, int a, int b) {
    return l52_lua_compare(L, a, b, l52::OPEQ);
}

int lua_lessthan(lua_State* L, int a, int b) {
    return l52_lua_compare(L, a, b, l52::OPLT);
}

// Truncates toward zero and clamps: -2.7 gives -2 and 3e9 gives 2147483647. The checks come first
// because converting NaN or an out-of-range double to int is undefined in C++.
int lua_tointegerx(lua_State* L, int idx, int* isnum) {
    double d = lua_tonumberx(L, idx, isnum);
    if (std::isnan(d)) return 0;
    if (d <= double(INT_MIN)) return INT_MIN;
    if (d >= double(INT_MAX)) return INT_MAX;
    return int(d);
}

const float* lua_tovector(lua_State* L, int idx) {
    return to_vector(L, idx);
}

// Turns a number into a string in place, using the layer's format instead of the VM's. Don't call
// it on a numeric key during lua_next, since the changed key breaks the traversal.
const char* lua_tolstring(lua_State* L, int idx, size_t* len) {
    if (l52_lua_type(L, idx) == l52::TNUMBER) {
        idx = abs_index(L, idx);
        push_number_text(L, lua_tonumberx(L, idx, nullptr));
        l52_lua_replace(L, idx);
    }
    return l52_lua_tolstring(L, idx, len);
}

// Raw length, without __len: bytes for strings, the store's length for frozen tables, and payload
// size without the header for userdata.
int lua_objlen(lua_State* L, int idx) {
    switch (l52_lua_type(L, idx)) {
    case l52::TSTRING:
        return int(l52_lua_rawlen(L, idx));
    case l52::TTABLE: {
        ro_push_store(L, idx);
        int n = int(l52_lua_rawlen(L, -1));
        lua_settop(L, -2);
        return n;
    }
    case l52::TUSERDATA: {
        UdHeader* h = ud_header(L, idx);
        return h->tag == UdHeader::kVector ? 0 : int(l52_lua_rawlen(L, idx) - sizeof(UdHeader));
    }
    default:
        return 0;
    }
}

void* lua_tolightuserdata(lua_State* L, int idx) {
    return l52_lua_type(L, idx) == l52::TLIGHTUSERDATA ? l52_lua_touserdata(L, idx) : nullptr;
}

// Null also for vectors, buffers and userdata whose destructor has started, so callers never get a
// payload already torn down.
void* lua_touserdata(lua_State* L, int idx) {
    int t = l52_lua_type(L, idx);
    if (t == l52::TLIGHTUSERDATA) return l52_lua_touserdata(L, idx);
    if (t != l52::TUSERDATA) return nullptr;
    auto* h = static_cast<UdHeader*>(l52_lua_touserdata(L, idx));
    if (h->dead || h->tag == UdHeader::kVector || h->tag == UdHeader::kBuffer) return nullptr;
    return h + 1;
}

void* lua_touserdatatagged(lua_State* L, int idx, int tag) {
    if (l52_lua_type(L, idx) != l52::TUSERDATA) return nullptr;
    auto* h = static_cast<UdHeader*>(l52_lua_touserdata(L, idx));
    return h->tag == tag && !h->dead ? h + 1 : nullptr;
}

int lua_userdatatag(lua_State* L, int idx) {
    UdHeader* h = ud_header(L, idx);
    if (!h || h->tag == UdHeader::kVector || h->tag == UdHeader::kBuffer) return -1;
    return h->tag;
}

void* lua_tobuffer(lua_State* L, int idx, size_t* len) {
    UdHeader* h = ud_header(L, idx);
    if (!h || h->tag != UdHeader::kBuffer) return nullptr;
    if (len) *len = l52_lua_rawlen(L, idx) - sizeof(UdHeader);
    return h + 1;
}

void lua_pushinteger(lua_State* L, int n) {
    lua_pushnumber(L, n);
}

void lua_pushvector(lua_State* L, float x, float y, float z) {
    push_vector(L, x, y, z);
}

void lua_pushlstring(lua_State* L, const char* s, size_t l) {
    l52_lua_pushlstring(L, s, l);
}

void lua_pushstring(lua_State* L, const char* s) {
    l52_lua_pushstring(L, s);
}

// Formats with the C library, so conversions such as %016llx work that the VM's own formatter
// lacks. A formatting error yields an empty string.
const char* lua_pushvfstring(lua_State* L, const char* fmt, va_list argp) {
    char small[256];
    va_list copy;
    // The first pass uses up the copy, which leaves argp intact for a second pass when the text is
    // too long.
    va_copy(copy, argp);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) n = 0;
    // n excludes the terminator, so 255 characters still fit in the local buffer and 256 need the
    // heap one of 257 bytes.
    if (size_t(n) < sizeof small) {
        l52_lua_pushlstring(L, small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, argp);
        l52_lua_pushlstring(L, big.data(), size_t(n));
    }
    return l52_lua_tolstring(L, -1, nullptr);
}

const char* lua_pushfstringL(lua_State* L, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const char* s = lua_pushvfstring(L, fmt, args);
    va_end(args);
    return s;
}

// The continuation argument is ignored. The nup upvalues are popped from the stack into the
// closure.
void lua_pushcclosurek(lua_State* L, lua_CFunction fn, const char* debugname, int nup,
                       lua_Continuation) {
    l52_lua_pushcclosure(L, fn, nup);
    if (debugname) {
        // The map keeps the pointer, not the text, so debugname must live as long as the state. A
        // later name for the same function replaces the earlier one.
        auto& names = layer(L)->names;
        auto it = names.find(fn);
        if (it == names.end())
            names.emplace(fn, debugname);
        else
            it->second = debugname;
    }
}

int lua_pushthread(lua_State* L) {
    return l52_lua_pushthread(L);
}

void lua_pushlightuserdatatagged(lua_State* L, void* p, int) {
    l52_lua_pushlightuserdata(L, p);
}

// The destructor is checked at creation: without one the userdata gets no metatable and thus no
// finalizer. The payload is left uninitialized.
void* lua_newuserdatatagged(lua_State* L, size_t sz, int tag) {
    auto* h = static_cast<UdHeader*>(l52_lua_newuserdata(L, sizeof(UdHeader) + sz));
    h->tag = tag;
    h->dead = 0;
    h->objdtor = nullptr;
    Layer* ly = layer(L);
    if (tag > 0 && tag < LUA_UTAG_LIMIT && ly->dtors[tag]) {
        l52_lua_rawgeti(L, l52::REGISTRYINDEX, ly->dtor_mt);
        l52_lua_setmetatable(L, -2);
    }
    return h + 1;
}

void* lua_newuserdatataggedwithmetatable(lua_State* L, size_t sz, int tag) {
    auto* h = static_cast<UdHeader*>(l52_lua_newuserdata(L, sizeof(UdHeader) + sz));
    h->tag = tag;
    h->dead = 0;
    h->objdtor = nullptr;
    Layer* ly = layer(L);
    if (tag >= 0 && tag < LUA_UTAG_LIMIT) {
        // Zero means no metatable is registered for the tag, as references to real tables are
        // positive. A registered one already carries the destructor hook if the tag has a
        // destructor.
        if (int ref = ly->tag_vm_mt[tag]) {
            l52_lua_rawgeti(L, l52::REGISTRYINDEX, ref);
            l52_lua_setmetatable(L, -2);
        } else if (ly->dtors[tag]) {
            l52_lua_rawgeti(L, l52::REGISTRYINDEX, ly->dtor_mt);
            l52_lua_setmetatable(L, -2);
        }
    }
    return h + 1;
}

// The destructor sits in the object's header and receives only the payload pointer. It must be
// stored before the object can be collected, as udata_gc reads it from there.
void* lua_newuserdatadtor(lua_State* L, size_t sz, void (*dtor)(void*)) {
    auto* h = static_cast<UdHeader*>(l52_lua_newuserdata(L, sizeof(UdHeader) + sz));
    h->tag = 0;
    h->dead = 0;
    h->objdtor = dtor;
    l52_lua_rawgeti(L, l52::REGISTRYINDEX, layer(L)->dtor_mt);
    l52_lua_setmetatable(L, -2);
    return h + 1;
}

// Contents start as zeros. The length is not stored; lua_tobuffer derives it from the userdata's
// size minus the header.
void* lua_newbuffer(lua_State* L, size_t sz) {
    auto* h = static_cast<UdHeader*>(l52_lua_newuserdata(L, sizeof(UdHeader) + sz));
    h->tag = UdHeader::kBuffer;
    h->dead = 0;
    h->objdtor = nullptr;
    std::memset(h + 1, 0, sz);
    l52_lua_rawgeti(L, l52::REGISTRYINDEX, layer(L)->buffer_mt);
    l52_lua_setmetatable(L, -2);
    return h + 1;
}

// Replaces the key on top with its value. Metamethods apply, so a frozen table needs no special
// case: its shield's __index leads to the store.
int lua_gettable(lua_State* L, int idx) {
    if (idx == LUA_GLOBALSINDEX) {
        push_globals(L);
        lua_insert(L, -2);
        l52_lua_gettable(L, -2);
        lua_remove(L, -2);
    } else {
        l52_lua_gettable(L, idx);
    }
    return lua_type(L, -1);
}

int lua_getfield(lua_State* L, int idx, const char* k) {
    if (idx == LUA_GLOBALSINDEX) {
        push_globals(L);
        l52_lua_getfield(L, -1, k);
        lua_remove(L, -2);
    } else {
        l52_lua_getfield(L, idx, k);
    }
    return lua_type(L, -1);
}

int lua_rawgetfield(lua_State* L, int idx, const char* k) {
    idx = abs_index(L, idx);
    push_raw_target(L, idx);
    l52_lua_pushstring(L, k);
    l52_lua_rawget(L, -2);
    lua_remove(L, -2);
    return lua_type(L, -1);
}

// The target goes under the key, the lookup replaces the key with the value, and the target is
// then removed, leaving just the value.
int lua_rawget(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    push_raw_target(L, idx);
    lua_insert(L, -2);
    l52_lua_rawget(L, -2);
    lua_remove(L, -2);
    return lua_type(L, -1);
}

int lua_rawgeti(lua_State* L, int idx, int n) {
    if (idx == LUA_REGISTRYINDEX) {
        l52_lua_rawgeti(L, idx, n);
    } else {
        idx = abs_index(L, idx);
        push_raw_target(L, idx);
        l52_lua_rawgeti(L, -1, n);
        lua_remove(L, -2);
    }
    return lua_type(L, -1);
}

// Works on a pushed reference to the same table, so the globals index is accepted as well.
void lua_setreadonly(lua_State* L, int idx, int enabled) {
    idx = abs_index(L, idx);
    push_target(L, idx);
    if (enabled)
        ro_freeze(L, -1);
    else
        ro_thaw(L, -1);
    lua_settop(L, -2);
}

int lua_getreadonly(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    push_target(L, idx);
    bool r = ro_is(L, -1);
    lua_settop(L, -2);
    return r;
}

void lua_setsafeenv(lua_State*, int, int) {}

// Reports the metatable scripts should see, which may differ from the one the VM uses. Returns 0
// with nothing pushed when there is none to show.
int lua_getmetatable(lua_State* L, int obj) {
    obj = abs_index(L, obj);
    int t = l52_lua_type(L, obj);
    if (t == l52::TSTRING) {
        l52_lua_rawgetp(L, l52::REGISTRYINDEX, &kStringMtKey);
        if (l52_lua_type(L, -1) == l52::TTABLE) return 1;
        lua_settop(L, -2);
    }
    if (!l52_lua_getmetatable(L, obj)) return 0;
    if (t == l52::TTABLE) {
        l52_lua_rawgetp(L, -1, &kRoStoreKey);
        bool frozen = l52_lua_type(L, -1) == l52::TTABLE;
        lua_settop(L, -2);
        if (frozen) {
            // The shield stays hidden: a frozen table answers with its earlier metatable, or with
            // none if it had none.
            l52_lua_rawgetp(L, -1, &kRoOrigKey);
            lua_remove(L, -2);
            if (l52_lua_type(L, -1) != l52::TTABLE) {
                lua_settop(L, -2);
                return 0;
            }
            return 1;
        }
        return 1;
    }
    l52_lua_rawgetp(L, -1, &kUserMtKey);
    if (l52_lua_type(L, -1) == l52::TNIL) {
        lua_settop(L, -2);
        return 1;
    }
    // The link replaces the VM's copy. A table is the metatable originally given; false belongs to
    // the bare destructor metatable and counts as none.
    lua_remove(L, -2);
    if (l52_lua_type(L, -1) != l52::TTABLE) {
        lua_settop(L, -2);
        return 0;
    }
    return 1;
}

void lua_settable(lua_State* L, int idx) {
    if (idx == LUA_GLOBALSINDEX) {
        push_globals(L);
        lua_insert(L, -3);
        l52_lua_settable(L, -3);
        lua_settop(L, -2);
    } else {
        l52_lua_settable(L, idx);
    }
}

void lua_setfield(lua_State* L, int idx, const char* k) {
    if (idx == LUA_GLOBALSINDEX) {
        push_globals(L);
        lua_insert(L, -2);
        l52_lua_setfield(L, -2, k);
        lua_settop(L, -2);
    } else {
        l52_lua_setfield(L, idx, k);
    }
}

// Raw writes bypass the shield's __newindex, so the frozen check has to be made by hand before the
// table is touched.
void lua_rawsetfield(lua_State* L, int idx, const char* k) {
    idx = abs_index(L, idx);
    push_target(L, idx);
    ro_check_writable(L, -1);
    lua_insert(L, -2);
    l52_lua_pushstring(L, k);
    lua_insert(L, -2);
    l52_lua_rawset(L, -3);
    lua_settop(L, -2);
}

void lua_rawset(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    push_target(L, idx);
    ro_check_writable(L, -1);
    lua_insert(L, -3);
    l52_lua_rawset(L, -3);
    lua_settop(L, -2);
}

void lua_rawseti(lua_State* L, int idx, int n) {
    if (idx == LUA_REGISTRYINDEX) {
        l52_lua_rawseti(L, idx, n);
        return;
    }
    idx = abs_index(L, idx);
    push_target(L, idx);
    ro_check_writable(L, -1);
    lua_insert(L, -2);
    l52_lua_rawseti(L, -2, n);
    lua_settop(L, -2);
}

int lua_setmetatable(lua_State* L, int obj) {
    return lib_setmetatable_core(L, obj);
}

void lua_call(lua_State* L, int nargs, int nresults) {
    l52_lua_callk(L, nargs, nresults, 0, nullptr);
}

int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc) {
    return map_status(l52_lua_pcallk(L, nargs, nresults, errfunc, 0, nullptr));
}

// Tests yieldability first, so a refused yield raises one of these located messages. Use it as the
// return expression of a C function.
int lua_yield(lua_State* L, int nresults) {
    if (!yieldable(L)) {
        if (L == layer(L)->main) raise_located(L, "attempt to yield from outside a coroutine");
        raise_located(L, "attempt to yield across metamethod/C-call boundary");
    }
    return l52_lua_yieldk(L, nresults, 0, nullptr);
}

// Errors inside the coroutine come back as a status with the error value on L's stack. A closed
// coroutine has the same result: the arguments are popped and a message takes their place.
int lua_resume(lua_State* L, lua_State* from, int narg) {
    if (is_closed(from ? from : L, L)) {
        lua_settop(L, -narg - 1);
        l52_lua_pushstring(L, "cannot resume dead coroutine");
        return LUA_ERRRUN;
    }
    Layer* ly = layer(L);
    lua_State* outer = ly->running;
    ly->running = L;
    // The thread already running takes precedence over from, so the VM's count of nested C calls
    // carries on even if the host passes null. Errors return as a status, so the old value is
    // restored below.
    int status = l52_lua_resume(L, outer ? outer : from, narg);
    ly->running = outer;
    return map_status(status);
}

int lua_isyieldable(lua_State* L) {
    return yieldable(L);
}

// The order matters, since an OK status covers three cases: a live frame means co resumed another
// thread, an empty stack means it finished, and otherwise its function still waits for the first
// resume.
int lua_costatus(lua_State* L, lua_State* co) {
    if (L == co) return LUA_CORUN;
    if (is_closed(L, co)) return LUA_COFIN;
    int st = lua_status(co);
    if (st == l52::YIELD) return LUA_COSUS;
    if (st != l52::OK) return LUA_COERR;
    l52::Debug ar;
    if (l52_lua_getstack(co, 0, &ar)) return LUA_CONOR;
    return lua_gettop(co) == 0 ? LUA_COFIN : LUA_COSUS;
}

int lua_gc(lua_State* L, int what, int data) {
    switch (what) {
    case LUA_GCSTOP:
        return l52_lua_gc(L, l52::GCSTOP, 0);
    case LUA_GCRESTART:
        return l52_lua_gc(L, l52::GCRESTART, 0);
    case LUA_GCCOLLECT:
        return l52_lua_gc(L, l52::GCCOLLECT, 0);
    case LUA_GCCOUNT:
        return l52_lua_gc(L, l52::GCCOUNT, 0);
    case LUA_GCCOUNTB:
        return l52_lua_gc(L, l52::GCCOUNTB, 0);
    case LUA_GCISRUNNING:
        return l52_lua_gc(L, l52::GCISRUNNING, 0);
    case LUA_GCSTEP:
        return l52_lua_gc(L, l52::GCSTEP, data);
    // Luau's goal and the VM's pause are both percentages of the heap: 200 starts a new cycle when
    // memory has doubled.
    case LUA_GCSETGOAL:
        return l52_lua_gc(L, l52::GCSETPAUSE, data);
    case LUA_GCSETSTEPMUL:
        return l52_lua_gc(L, l52::GCSETSTEPMUL, data);
    default:
        return 0;
    }
}

void lua_error(lua_State* L) {
    l52_lua_error(L);
    __builtin_unreachable();
}

// Walks the store of a frozen table, so keys moved out of it are still visited. At the end the key
// is gone and nothing is pushed.
int lua_next(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    push_raw_target(L, idx);
    lua_insert(L, -2);
    if (l52_lua_next(L, -2)) {
        lua_remove(L, -3);
        return 1;
    }
    lua_settop(L, -2);
    return 0;
}

// Numbers are converted first so that they take the layer's format: 0.1 + 0.2 joins as
// 0.30000000000000004. Conversion is in place, so the stack positions hold.
void lua_concat(lua_State* L, int n) {
    int top = lua_gettop(L);
    for (int i = top - n + 1; i <= top; ++i)
        if (l52_lua_type(L, i) == l52::TNUMBER) lua_tolstring(L, i, nullptr);
    l52_lua_concat(L, n);
}

// Seconds from a steady clock with an arbitrary start; only differences between two readings mean
// something.
double lua_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Vectors and buffers are skipped because the tag is what identifies them. The metatable isn't
// touched, so a new tag alone adds no finalizer.
void lua_setuserdatatag(lua_State* L, int idx, int tag) {
    if (UdHeader* h = ud_header(L, idx))
        if (h->tag != UdHeader::kVector && h->tag != UdHeader::kBuffer) h->tag = tag;
}

// A tag metatable registered earlier gains the hook here, for userdata created from now on; the VM
// decides on finalization when the metatable is set. After clearing a destructor the hook may
// remain, and udata_gc then finds nothing to run.
void lua_setuserdatadtor(lua_State* L, int tag, lua_Destructor dtor) {
    if (tag < 0 || tag >= LUA_UTAG_LIMIT) return;
    Layer* ly = layer(L);
    ly->dtors[tag] = dtor;
    if (dtor && ly->tag_vm_mt[tag]) {
        l52_lua_rawgeti(L, l52::REGISTRYINDEX, ly->tag_vm_mt[tag]);
        l52_lua_pushcclosure(L, udata_gc, 0);
        l52_lua_setfield(L, -2, "__gc");
        lua_settop(L, -2);
    }
}

lua_Destructor lua_getuserdatadtor(lua_State* L, int tag) {
    return tag >= 0 && tag < LUA_UTAG_LIMIT ? layer(L)->dtors[tag] : nullptr;
}

// Pops the table on top. A bad tag or a value that isn't a table is dropped and the registration
// stays as it was.
void lua_setuserdatametatable(lua_State* L, int tag) {
    Layer* ly = layer(L);
    if (tag < 0 || tag >= LUA_UTAG_LIMIT || l52_lua_type(L, -1) != l52::TTABLE) {
        lua_settop(L, -2);
        return;
    }
    // The VM reads metamethods raw; it gets its own copy carrying the destructor hook, while
    // getmetatable keeps answering with the registered table.
    push_vm_metatable(L, lua_gettop(L), ly->dtors[tag] != nullptr);
    // The two references are set and released as a pair. Userdata made earlier keep the old VM
    // metatable.
    if (ly->tag_vm_mt[tag]) {
        l52_luaL_unref(L, l52::REGISTRYINDEX, ly->tag_vm_mt[tag]);
        l52_luaL_unref(L, l52::REGISTRYINDEX, ly->tag_user_mt[tag]);
    }
    // The VM's copy is on top, so it must be referenced first; the registered table lies beneath
    // it.
    ly->tag_vm_mt[tag] = l52_luaL_ref(L, l52::REGISTRYINDEX);
    ly->tag_user_mt[tag] = l52_luaL_ref(L, l52::REGISTRYINDEX);
}

void lua_getuserdatametatable(lua_State* L, int tag) {
    Layer* ly = layer(L);
    if (tag >= 0 && tag < LUA_UTAG_LIMIT && ly->tag_user_mt[tag])
        l52_lua_rawgeti(L, l52::REGISTRYINDEX, ly->tag_user_mt[tag]);
    else
        lua_pushnil(L);
}

// Setting an existing field to nil is allowed during a lua_next walk. The key is duplicated so
// that one copy survives the rawset and continues the walk.
void lua_cleartable(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    ro_check_writable(L, idx);
    lua_pushnil(L);
    while (l52_lua_next(L, idx)) {
        lua_settop(L, -2);
        l52_lua_pushvalue(L, -1);
        lua_pushnil(L);
        l52_lua_rawset(L, idx);
    }
}

// Shallow copy. Reading from the store makes the clone of a frozen table complete, and writable
// too, as lua_getmetatable supplies the earlier metatable and not the shield.
void lua_clonetable(lua_State* L, int idx) {
    idx = abs_index(L, idx);
    lua_createtable(L, 0, 0);
    int copy = lua_gettop(L);
    ro_push_store(L, idx);
    lua_pushnil(L);
    while (l52_lua_next(L, -2)) {
        l52_lua_pushvalue(L, -2);
        lua_insert(L, -2);
        l52_lua_rawset(L, copy);
    }
    lua_settop(L, -2);
    if (lua_getmetatable(L, idx)) lib_setmetatable_core(L, copy);
}

// Returns the host's own allocator and its data, not layer_alloc.
lua_Alloc lua_getallocf(lua_State* L, void** ud) {
    Layer* ly = layer(L);
    if (ud) *ud = ly->alloc_ud;
    return ly->alloc;
}

// Leaves the value on the stack, since a pushed copy is what gets referenced. Nil takes no
// registry slot.
int lua_ref(lua_State* L, int idx) {
    if (lua_type(L, idx) == LUA_TNIL) return LUA_REFNIL;
    lua_pushvalue(L, idx);
    return l52_luaL_ref(L, l52::REGISTRYINDEX);
}

// Non-positive references, including the one for nil, own no slot and are ignored.
void lua_unref(lua_State* L, int ref) {
    if (ref > 0) l52_luaL_unref(L, l52::REGISTRYINDEX, ref);
}

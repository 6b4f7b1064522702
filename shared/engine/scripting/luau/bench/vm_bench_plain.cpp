// The comparison half of the VM benchmark: plain Lua 5.2, opened at run time with its own
// symbol scope, so that its lua_* entry points and the VM's (linked into this program) never
// meet. Only the few calls the benchmark needs are looked up.
#include "vm_bench.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace tessaline::luau::bench {

namespace {

struct State; // plain Lua's lua_State, only ever handled by pointer

using CFunction = int (*)(State*);

constexpr const char* kLibrary = "liblua5.2-c++.so.0";
constexpr int kRegistryIndex = -1000000 - 1000;
constexpr int kOk = 0, kYield = 1;

// The entry points in use, as Lua 5.2 declares them.
struct Api {
    State* (*newstate)();
    void (*openlibs)(State*);
    void (*close)(State*);
    int (*loadstring)(State*, const char*);
    int (*pcallk)(State*, int, int, int, int, CFunction);
    int (*resume)(State*, State*, int);
    int (*yieldk)(State*, int, int, CFunction);
    State* (*newthread)(State*);
    void (*settop)(State*, int);
    void (*pushvalue)(State*, int);
    void (*xmove)(State*, State*, int);
    const char* (*tolstring)(State*, int, size_t*);
    void* (*checkudata)(State*, int, const char*);
    double (*checknumber)(State*, int);
    void (*pushnumber)(State*, double);
    void* (*newuserdata)(State*, size_t);
    void (*setmetatable)(State*, const char*);
    int (*newmetatable)(State*, const char*);
    void (*createtable)(State*, int, int);
    void (*pushcclosure)(State*, CFunction, int);
    void (*setfield)(State*, int, const char*);
    void (*setglobal)(State*, const char*);
    int (*ref)(State*, int);
};

Api api;

template <class F> void bind(void* lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    if (!slot) {
        std::fprintf(stderr, "plain Lua: %s missing\n", name);
        std::exit(1);
    }
}

void load_api() {
    if (api.newstate) return;
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib) {
        std::fprintf(stderr, "plain Lua: %s\n", dlerror());
        std::exit(1);
    }
    bind(lib, api.newstate, "luaL_newstate");
    bind(lib, api.openlibs, "luaL_openlibs");
    bind(lib, api.close, "lua_close");
    bind(lib, api.loadstring, "luaL_loadstring");
    bind(lib, api.pcallk, "lua_pcallk");
    bind(lib, api.resume, "lua_resume");
    bind(lib, api.yieldk, "lua_yieldk");
    bind(lib, api.newthread, "lua_newthread");
    bind(lib, api.settop, "lua_settop");
    bind(lib, api.pushvalue, "lua_pushvalue");
    bind(lib, api.xmove, "lua_xmove");
    bind(lib, api.tolstring, "lua_tolstring");
    bind(lib, api.checkudata, "luaL_checkudata");
    bind(lib, api.checknumber, "luaL_checknumber");
    bind(lib, api.pushnumber, "lua_pushnumber");
    bind(lib, api.newuserdata, "lua_newuserdata");
    bind(lib, api.setmetatable, "luaL_setmetatable");
    bind(lib, api.newmetatable, "luaL_newmetatable");
    bind(lib, api.createtable, "lua_createtable");
    bind(lib, api.pushcclosure, "lua_pushcclosure");
    bind(lib, api.setfield, "lua_setfield");
    bind(lib, api.setglobal, "lua_setglobal");
    bind(lib, api.ref, "luaL_ref");
}

int counter_add(State* L) {
    auto* c = static_cast<double*>(api.checkudata(L, 1, "Counter"));
    *c += api.checknumber(L, 2);
    api.pushnumber(L, *c);
    return 1;
}

int counter_new(State* L) {
    *static_cast<double*>(api.newuserdata(L, sizeof(double))) = 0;
    api.setmetatable(L, "Counter");
    return 1;
}

int wait_frame(State* L) {
    return api.yieldk(L, 0, 0, nullptr);
}

State* as_state(void* p) {
    return static_cast<State*>(p);
}

} // namespace

void* plain_open() {
    load_api();
    State* L = api.newstate();
    api.openlibs(L);
    api.newmetatable(L, "Counter");
    api.createtable(L, 0, 1);
    api.pushcclosure(L, counter_add, 0);
    api.setfield(L, -2, "add");
    api.setfield(L, -2, "__index");
    api.settop(L, -2);
    api.pushcclosure(L, counter_new, 0);
    api.setglobal(L, "Counter");
    api.pushcclosure(L, wait_frame, 0);
    api.setglobal(L, "wait");
    return L;
}

void plain_close(void* state) {
    api.close(as_state(state));
}

void* plain_open_bare() {
    load_api();
    State* L = api.newstate();
    api.openlibs(L);
    return L;
}

bool plain_run(void* state, const char* src) {
    State* L = as_state(state);
    if (api.loadstring(L, src) != kOk || api.pcallk(L, 0, 0, 0, 0, nullptr) != kOk) {
        std::fprintf(stderr, "plain: %s\n", api.tolstring(L, -1, nullptr));
        api.settop(L, -2);
        return false;
    }
    return true;
}

// Each thread runs `src` (a function of no arguments) up to its first wait; the threads stay
// referenced from the registry.
bool plain_spawn_waiting(void* state, const char* src, int count, void** threads) {
    State* L = as_state(state);
    if (api.loadstring(L, src) != kOk) return false;
    for (int i = 0; i < count; ++i) {
        State* T = api.newthread(L);
        threads[i] = T;
        api.ref(L, kRegistryIndex);
        api.pushvalue(L, -1);
        api.xmove(L, T, 1);
        if (api.resume(T, L, 0) != kYield) return false;
    }
    api.settop(L, 0);
    return true;
}

bool plain_resume_all(void* state, void** threads, int count) {
    State* L = as_state(state);
    bool ok = true;
    for (int i = 0; i < count; ++i) ok &= api.resume(as_state(threads[i]), L, 0) == kYield;
    return ok;
}

} // namespace tessaline::luau::bench

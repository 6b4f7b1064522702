// A small host for the tests: a state over a counting allocator, scripts run in sandboxed
// threads, and an emit() global that collects what scripts report.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

namespace tessaline::luau::test {

// An allocator that counts the bytes it holds and refuses growth past `limit`; its
// userdata is the CountingAlloc.
struct CountingAlloc {
    size_t used = 0;
    size_t limit = size_t(-1);

    static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
        auto* h = static_cast<CountingAlloc*>(ud);
        size_t old = ptr ? osize : 0;
        if (nsize == 0) {
            std::free(ptr);
            h->used -= old;
            return nullptr;
        }
        if (nsize > old && h->used - old + nsize > h->limit) return nullptr;
        void* p = std::realloc(ptr, nsize);
        if (p) h->used = h->used - old + nsize;
        return p;
    }
};

struct Host : CountingAlloc {
    lua_State* L = nullptr;
    std::string out;

    static int emit(lua_State* L) {
        auto* h = static_cast<Host*>(lua_callbacks(L)->userdata);
        int n = lua_gettop(L);
        for (int i = 1; i <= n; ++i) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, i, &len);
            if (i > 1) h->out += '\t';
            h->out.append(s, len);
            lua_pop(L, 1);
        }
        h->out += '\n';
        return 0;
    }

    explicit Host(bool sandbox = true) {
        L = lua_newstate(alloc, static_cast<CountingAlloc*>(this));
        lua_callbacks(L)->userdata = this;
        luaL_openlibs(L);
        lua_pushcfunction(L, emit, "emit");
        lua_setglobal(L, "emit");
        if (sandbox) luaL_sandbox(L);
        lua_settop(L, 0);
    }
    ~Host() { lua_close(L); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads the source into a new sandboxed thread; the thread stays on L's stack while the
    // caller uses it. Gives null (and the message in `error`) when the load fails.
    lua_State* load(const std::string& src, std::string* error, const char* chunk = "=test",
                    lua_CompileOptions* options = nullptr) {
        size_t size = 0;
        char* bc = luau_compile(src.data(), src.size(), options, &size);
        lua_State* T = lua_newthread(L);
        luaL_sandboxthread(T);
        int status = luau_load(T, chunk, bc, size, 0);
        std::free(bc);
        if (status != 0) {
            if (error) *error = lua_tostring(T, -1);
            lua_pop(L, 1);
            return nullptr;
        }
        return T;
    }

    // Runs the source to its end or first yield; gives what it emitted, then "error: " and the
    // message when it failed.
    std::string run(const std::string& src, const char* chunk = "=test") {
        out.clear();
        std::string error;
        lua_State* T = load(src, &error, chunk);
        if (!T) return "load error: " + error;
        int status = lua_resume(T, L, 0);
        if (status != LUA_OK && status != LUA_YIELD) {
            const char* msg = lua_tostring(T, -1);
            out += std::string("error: ") + (msg ? msg : "(not a string)");
        }
        lua_pop(L, 1);
        return out;
    }
};

// A script and what it emits (or its error), named for the failure message.
struct ScriptCase {
    const char* name;
    const char* script;
    const char* expected;
};

// Runs each case in a thread of one fresh host.
inline void run_cases(const ScriptCase* cases, size_t n) {
    Host host;
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(host.run(cases[i].script), cases[i].expected) << cases[i].name;
}

} // namespace tessaline::luau::test

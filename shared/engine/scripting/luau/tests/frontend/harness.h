// Compiles and runs Luau source through the public compiler and VM for the front end tests.
// print collects its output, formatting values as the VM's own print does.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

namespace luau_frontend_test {

inline int harness_print(lua_State* L) {
    auto* out = static_cast<std::string*>(lua_touserdata(L, lua_upvalueindex(1)));
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        size_t len = 0;
        const char* s = luaL_tolstring(L, i, &len);
        if (i > 1) *out += '\t';
        out->append(s, len);
        lua_pop(L, 1);
    }
    *out += '\n';
    return 0;
}

struct Compiled {
    bool ok = false;
    int line = 0;        // when !ok: line of the error
    std::string message; // when !ok: the message without chunk name or line
};

// Splits "name:line: message" as luau_load reports a compile error for the chunk "=name".
inline Compiled split_error(const std::string& error, const std::string& name) {
    Compiled c;
    std::string prefix = name + ":";
    if (error.compare(0, prefix.size(), prefix) != 0) {
        c.message = error;
        return c;
    }
    size_t colon = error.find(": ", prefix.size());
    if (colon == std::string::npos) {
        c.message = error;
        return c;
    }
    c.line = std::atoi(error.c_str() + prefix.size());
    c.message = error.substr(colon + 2);
    return c;
}

struct Outcome {
    Compiled compiled;
    bool ran = false;
    std::string output;
    std::string error;
};

// Compiles the source and loads it under the chunk name "=<name>"; runs it when `execute`.
inline Outcome run_luau(std::string_view source, const std::string& name, bool execute = true) {
    Outcome r;
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushlightuserdata(L, &r.output);
    lua_pushcclosure(L, harness_print, "print", 1);
    lua_setglobal(L, "print");
    size_t size = 0;
    char* bytecode = luau_compile(source.data(), source.size(), nullptr, &size);
    std::string chunk = "=" + name;
    int status = luau_load(L, chunk.c_str(), bytecode, size, 0);
    std::free(bytecode);
    if (status != 0) {
        r.compiled = split_error(lua_tostring(L, -1), name);
    } else {
        r.compiled.ok = true;
        if (!execute) {
            r.ran = true;
        } else if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, -1, &len);
            r.error.assign(s, len);
        } else {
            r.ran = true;
        }
    }
    lua_close(L);
    return r;
}

// Compiles and loads without running.
inline Compiled compile_luau(std::string_view source, const std::string& name = "src") {
    return run_luau(source, name, false).compiled;
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline int count_lines(std::string_view s) {
    int n = 1;
    for (char c : s)
        if (c == '\n') ++n;
    return n;
}

} // namespace luau_frontend_test

// Runs translated Lua on Debian's Lua 5.2 (C++ build) for the front end tests.
// print and tostring write numbers as Luau does (integers plainly, others in
// the shortest form that reads back exactly), so expected outputs are Luau's.
#pragma once

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace luau_frontend_test {

inline std::string number_text(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (std::isnan(v)) return "nan";
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

inline std::string value_text(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TNUMBER) return number_text(lua_tonumber(L, index));
    size_t len = 0;
    const char* s = luaL_tolstring(L, index, &len);
    std::string text(s, len);
    lua_pop(L, 1);
    return text;
}

inline int harness_print(lua_State* L) {
    auto* out = static_cast<std::string*>(lua_touserdata(L, lua_upvalueindex(1)));
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) *out += '\t';
        *out += value_text(L, i);
    }
    *out += '\n';
    return 0;
}

inline int harness_tostring(lua_State* L) {
    luaL_checkany(L, 1);
    std::string text = value_text(L, 1);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

struct LuaRun {
    bool loaded = false;
    bool ran = false;
    std::string output;
    std::string error;
};

// Loads the code under the chunk name "=<name>" and runs it.
inline LuaRun run_lua(const std::string& code, const std::string& name, bool execute = true) {
    LuaRun r;
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushlightuserdata(L, &r.output);
    lua_pushcclosure(L, harness_print, 1);
    lua_setglobal(L, "print");
    lua_pushcfunction(L, harness_tostring);
    lua_setglobal(L, "tostring");
    std::string chunk = "=" + name;
    if (luaL_loadbuffer(L, code.data(), code.size(), chunk.c_str()) != LUA_OK) {
        r.error = lua_tostring(L, -1);
    } else {
        r.loaded = true;
        if (!execute) {
            r.ran = true;
        } else if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            r.error = value_text(L, -1);
        } else {
            r.ran = true;
        }
    }
    lua_close(L);
    return r;
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline int count_lines(const std::string& s) {
    int n = 1;
    for (char c : s)
        if (c == '\n') ++n;
    return n;
}

} // namespace luau_frontend_test

// C API pieces over our VM: lua_pcall's error function, and functions too large for the short
// jump form.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using tessaline::luau::test::Host;

int fail_with(lua_State* L) {
    luaL_errorL(L, "%s", lua_tostring(L, 1));
}

// Wraps the error value in brackets, with the depth the handler sees: the failing frames are
// still there.
int bracket(lua_State* L) {
    lua_pushfstringL(L, "[%s] depth %d", lua_tostring(L, 1), lua_stackdepth(L));
    return 1;
}

int handler_fails(lua_State* L) {
    luaL_errorL(L, "handler broke");
}

// Calls emit's argument through lua_pcall with `bracket` as the error function.
int pcall_bracketed(lua_State* L) {
    lua_pushcfunction(L, bracket, "bracket");
    lua_insert(L, 1);
    int status = lua_pcall(L, lua_gettop(L) - 2, 1, 1);
    lua_pushinteger(L, status);
    lua_insert(L, -2);
    return 2;
}

TEST(VmApi, PcallCallsItsErrorFunctionWhereTheErrorHappened) {
    Host h(false);
    lua_State* L = h.L;
    lua_pushcfunction(L, bracket, "bracket");
    lua_pushcfunction(L, fail_with, "fail");
    lua_pushstring(L, "boom");
    ASSERT_EQ(lua_pcall(L, 1, 0, 1), LUA_ERRRUN);
    // fail's frame is still on the stack while the handler runs.
    EXPECT_STREQ(lua_tostring(L, -1), "[boom] depth 2");
    lua_settop(L, 0);

    // Without an error function the error value is left as it is; success leaves results.
    lua_pushcfunction(L, fail_with, "fail");
    lua_pushstring(L, "plain");
    ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "plain");
    lua_settop(L, 0);
    lua_pushcfunction(L, bracket, "bracket");
    lua_pushcfunction(L, bracket, "bracket");
    lua_pushstring(L, "ok");
    ASSERT_EQ(lua_pcall(L, 1, 1, 1), LUA_OK);
    EXPECT_STREQ(lua_tostring(L, -1), "[ok] depth 1");
    lua_settop(L, 0);

    // A failing error function gives LUA_ERRERR.
    lua_pushcfunction(L, handler_fails, "handler");
    lua_pushcfunction(L, fail_with, "fail");
    lua_pushstring(L, "first");
    EXPECT_EQ(lua_pcall(L, 1, 0, 1), LUA_ERRERR);
    lua_settop(L, 0);
}

TEST(VmApi, PcallErrorFunctionsNestWithScriptProtectedCalls) {
    Host h(false);
    lua_pushcfunction(h.L, pcall_bracketed, "pcall_bracketed");
    lua_setglobal(h.L, "pcall_bracketed");
    luaL_sandbox(h.L);
    struct Case {
        const char* name;
        const char* script;
        const char* expected;
    } cases[] = {
        {"an error under the C call goes to its function",
         "emit(pcall_bracketed(function() error('x', 0) end))", "2\t[x] depth 5\n"},
        {"a runtime error under the C call",
         "emit(pcall_bracketed(function() local t = nil return t.x end))",
         "2\t[test:1: attempt to index nil with 'x'] depth 4\n"},
        {"a script pcall inside catches first",
         "emit(pcall_bracketed(function() return pcall(error, 'y', 0) end))", "0\tfalse\n"},
        {"an xpcall handler outside never sees what the C call caught",
         "emit(xpcall(function() return pcall_bracketed(error, 'z', 0) end, function(e) return "
         "'outer ' .. e end))",
         "true\t2\t[z] depth 6\n"},
        {"an error after the C call returned goes to the outer handler",
         "emit(xpcall(function() pcall_bracketed(tostring, 1) error('late', 0) end, function(e) "
         "return "
         "'outer ' .. e end))",
         "false\touter late\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.run(c.script), c.expected) << c.name;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Bodies longer than a 16-bit jump reaches, in every construct that jumps over or back.
TEST(VmApi, FunctionsPastTheShortJumpRangeRun) {
    const std::string body = repeat("x = x + 1 ", 40000);
    struct Case {
        const char* name;
        std::string script;
        const char* expected;
    } cases[] = {
        {"if over a long body", "local x = 0 if x == 1 then " + body + "end emit(x)", "0\n"},
        {"if taken into a long body", "local x = 0 if x < 1 then " + body + "end emit(x)",
         "40000\n"},
        {"else after a long branch",
         "local x, y = 0, 5 if y ~= 5 then " + body + "else x = -1 end emit(x)", "-1\n"},
        {"numeric for", "local x = 0 for i = 1, 2 do " + body + "end emit(x)", "80000\n"},
        {"numeric for that never runs", "local x = 0 for i = 2, 1 do " + body + "end emit(x)",
         "0\n"},
        {"generic for", "local x = 0 for _, v in ipairs({1, 2, 3}) do " + body + "end emit(x)",
         "120000\n"},
        {"while", "local x = 0 while x < 50000 do " + body + "end emit(x)", "80000\n"},
        {"repeat until", "local x = 0 repeat " + body + "until x >= 50000 emit(x)", "80000\n"},
        {"and over a long operand",
         "local x = 0 local t = false and (function() " + body + "end) emit(t, x)", "false\t0\n"},
    };
    Host h;
    for (const Case& c : cases) EXPECT_EQ(h.run(c.script), c.expected) << c.name;
}

} // namespace

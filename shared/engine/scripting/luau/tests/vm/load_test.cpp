// luau_load takes only blocks our compiler made; the collector counts and frees every byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode.h"
#include "harness.h"

namespace {

using tessaline::luau::test::Host;

std::string compiled(const char* src) {
    size_t size = 0;
    char* bc = luau_compile(src, std::strlen(src), nullptr, &size);
    std::string out(bc, size);
    std::free(bc);
    return out;
}

std::string load_error(Host& h, const std::string& block) {
    lua_State* T = lua_newthread(h.L);
    int status = luau_load(T, "=chunk", block.data(), block.size(), 0);
    std::string msg = status ? lua_tostring(T, -1) : "";
    lua_settop(h.L, 0);
    return msg;
}

TEST(VmLoad, RefusesWhatOurCompilerDidNotMake) {
    Host h;
    std::string good = compiled("return 1 + 2");
    ASSERT_EQ(load_error(h, good), "");

    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x5a;
    std::string version = good;
    version[3] = char(version[3] + 1);
    struct Case {
        std::string block;
        const char* message;
    } cases[] = {
        {"", "chunk: bytecode is not a compiled script"},
        {"print('source, not bytecode')", "chunk: bytecode is not a compiled script"},
        {flipped, "chunk: bytecode is corrupt (checksum mismatch)"},
        {version, "chunk: bytecode version mismatch (expected 2, got 3)"},
        {good.substr(0, good.size() - 1), "chunk: bytecode is corrupt (checksum mismatch)"},
    };
    for (const Case& c : cases) EXPECT_EQ(load_error(h, c.block), c.message) << c.message;
}

// A body behind a proper header and checksum, so that the verifier is what judges it.
std::string sealed(const std::string& body) {
    std::string block(tessaline::luau::vm::kMagic, 3);
    block += char(tessaline::luau::vm::kBytecodeVersion);
    block += body;
    std::uint32_t sum = tessaline::luau::vm::checksum(
        reinterpret_cast<const unsigned char*>(block.data()) + 4, block.size() - 4);
    block.append(reinterpret_cast<const char*>(&sum), 4);
    return block;
}

TEST(VmLoad, TheVerifierRefusesMalformedBodies) {
    Host h;
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty body", ""},
        // One function whose code is a NEWTABLE and its AUX word, which reads as a RETURN:
        // running it would step past the end of the code.
        {"code that ends in an AUX word",
         std::string("\x00\x00\x38\x00\x42\x00\x02\x31\x03\x7b\xf4\x14\xf4\x00\x00\x00"
                     "\x00\x00\x00",
                     19)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(load_error(h, sealed(c.body)), "chunk: bytecode is malformed") << c.name;

    // What only running can tell stops there: a SETLIST whose register holds no table.
    const std::string setlist("\x00\x00\xf8\x00\x00\x00\x04\x32\x00\x42\x00\x7f\x1b\x3d\x00"
                              "\x00\x00\x00\x00\x14\x00\x00\x3d\x00\x00\x00\x00\x00\x00",
                              29);
    const std::string block = sealed(setlist);
    lua_State* T = lua_newthread(h.L);
    ASSERT_EQ(luau_load(T, "=chunk", block.data(), block.size(), 0), 0);
    ASSERT_EQ(lua_resume(T, h.L, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(T, -1), "chunk:0: bytecode is malformed");
    lua_settop(h.L, 0);
}

// `return function() return ... 42 ... end end`, n functions deep.
std::string nested_functions(int n) {
    std::string src = "return ";
    for (int i = 0; i < n; ++i) src += "function() return ";
    src += "42";
    for (int i = 0; i < n; ++i) src += " end";
    return src;
}

TEST(VmLoad, DeeplyNestedFunctionsLoadWhileTheStackGrows) {
    // Each nested function is anchored on the stack while it is read, so loading grows it.
    const std::string src = nested_functions(150);
    std::string call = "local f = (function() " + src + " end)()";
    call += " for i = 1, 150 do f = f() end emit(f)";
    Host h;
    EXPECT_EQ(h.run(call), "42\n");
    std::string block = compiled(src.c_str());
    EXPECT_EQ(load_error(h, block), "");
}

TEST(VmLoad, WhateverNestingCompilesLoads) {
    // Up to the parser's recursion limit, and past it a syntax error rather than a block the
    // loader refuses.
    Host h;
    bool refused = false;
    for (int n : {199, 200, 201, 250, 400, 600, 999, 1000, 1001}) {
        std::string error = load_error(h, compiled(nested_functions(n).c_str()));
        if (error.empty()) continue;
        EXPECT_NE(error.find("Exceeded allowed recursion depth"), std::string::npos)
            << n << " deep: " << error;
        refused = true;
    }
    EXPECT_TRUE(refused) << "the deepest nesting should pass the parser's limit";
}

TEST(VmLoad, CompileErrorsCarryTheLine) {
    Host h;
    EXPECT_EQ(load_error(h, compiled("local x = 1\nlocal = 2")),
              "chunk:2: Expected identifier when parsing local name, got '='");
    std::string many = "local x0";
    for (int i = 1; i < 201; ++i) many += ", x" + std::to_string(i);
    EXPECT_EQ(load_error(h, compiled(many.c_str())),
              "chunk:1: Out of local registers when trying to allocate x200: exceeded limit 200");
}

int g_freed = 0;
void count_free(lua_State*, void*) {
    ++g_freed;
}

TEST(VmLoad, CloseGivesBackEveryByteAndRunsDestructors) {
    g_freed = 0;
    auto* h = new Host;
    size_t* used = &h->used;
    lua_setuserdatadtor(h->L, 3, count_free);
    EXPECT_EQ(h->run("local t = {} for i = 1, 2000 do t[i] = {tostring(i), i * 0.5} end "
                     "local co = coroutine.create(function() coroutine.yield() end) "
                     "coroutine.resume(co) keep = t emit(#keep)"),
              "2000\n");
    for (int i = 0; i < 10; ++i) lua_newuserdatatagged(h->L, 16, 3);
    lua_settop(h->L, 0);
    lua_gc(h->L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(g_freed, 10);
    for (int i = 0; i < 5; ++i) lua_newuserdatatagged(h->L, 16, 3);
    lua_State* L = h->L;
    h->L = nullptr;
    lua_close(L);
    EXPECT_EQ(g_freed, 15);
    EXPECT_EQ(*used, 0u);
    h->L = luaL_newstate();
    delete h;
}

TEST(VmLoad, CollectionKeepsWhatIsReachable) {
    Host h;
    EXPECT_EQ(h.run("local weak = setmetatable({}, {__mode = 'k'}) local strong = {} "
                    "for i = 1, 100 do local k = {} weak[k] = i if i % 10 == 0 then strong[i] = k "
                    "end end collectgarbage() local n = 0 for k in pairs(weak) do n += 1 end "
                    "local s = 0 for i, k in pairs(strong) do s += weak[k] end emit(n, s)"),
              "10\t550\n");
}

} // namespace

// The corpus: small Luau programs beside their expected output, translated and
// run on Lua 5.2; plus the properties every translation must keep.
#include "lua_harness.h"

#include "tessaline/luau/frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace luau_frontend_test;
using tessaline::luau::translate;

namespace {

std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(LUAU_FRONTEND_CORPUS))
        if (e.path().extension() == ".luau") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string run_luau(const std::string& source, const std::string& name = "test") {
    auto t = translate(source);
    if (!t.ok) return "syntax error " + std::to_string(t.line) + ": " + t.message;
    LuaRun r = run_lua(t.lua, name);
    if (!r.loaded) return "load error: " + r.error;
    if (!r.ran) return r.output + "error: " + r.error;
    return r.output;
}

TEST(Corpus, EachProgramPrintsItsExpectedOutput) {
    auto files = corpus();
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        std::string source = read_text(path.string());
        auto expected_path = path;
        expected_path.replace_extension(".out");
        std::string expected = read_text(expected_path.string());
        ASSERT_FALSE(expected.empty());

        auto t = translate(source);
        ASSERT_TRUE(t.ok) << t.line << ": " << t.message;
        EXPECT_EQ(count_lines(t.lua), count_lines(source));
        LuaRun r = run_lua(t.lua, path.stem().string());
        ASSERT_TRUE(r.loaded) << r.error << "\n" << t.lua;
        EXPECT_TRUE(r.ran) << r.error;
        EXPECT_EQ(r.output, expected);
    }
}

// Whatever is cut off, the translator either gives Lua that loads or a syntax
// error on a line of the input.
TEST(Corpus, EveryPrefixTranslatesToLoadableLuaOrReportsALine) {
    for (const auto& path : corpus()) {
        std::string source = read_text(path.string());
        for (size_t n = 0; n <= source.size(); ++n) {
            std::string prefix = source.substr(0, n);
            auto t = translate(prefix);
            if (t.ok) {
                LuaRun r = run_lua(t.lua, "prefix", false);
                ASSERT_TRUE(r.loaded)
                    << path.filename() << " cut at " << n << ": " << r.error << "\n"
                    << t.lua;
            } else {
                ASSERT_FALSE(t.message.empty());
                ASSERT_GE(t.line, 1);
                ASSERT_LE(t.line, count_lines(prefix)) << path.filename() << " cut at " << n;
            }
        }
    }
}

TEST(Helpers, OnlyTheHelpersInUseAreEmittedAndAllOnLineOne) {
    const std::vector<std::string> all = {"__lx_idiv",  "__lx_iter",   "__lx_ifg",
                                          "__lx_tostr", "__lx_interp", "__lx_mcall"};
    struct Case {
        const char* source;
        std::vector<std::string> used;
    };
    const Case cases[] = {
        {"print(1 + 2)\nlocal t = {}\nt.x = 1", {}},
        {"local a = 7 // 2", {"__lx_idiv"}},
        {"local a = 1\na //= 2", {"__lx_idiv"}},
        {"for k in {} do end", {"__lx_iter"}},
        {"for i = 1, 2 do end", {}},
        {"local v = if x then 1 else 2", {}},
        {"local v = if x then nil else 2", {"__lx_ifg"}},
        {"local s = `a{1}`", {"__lx_tostr"}},
        {"local s = `a{1}{2}`", {"__lx_interp"}},
        {"local s = `plain`", {}},
        {"f():goto()", {"__lx_mcall"}},
        {"local o = {}\no:goto()", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // The script starts on line 2, so line 1 holds the helpers alone.
        std::string source = std::string("\n") + c.source;
        auto t = translate(source);
        ASSERT_TRUE(t.ok) << t.message;
        std::string first_line = t.lua.substr(0, t.lua.find('\n'));
        std::string rest = t.lua.substr(first_line.size());
        for (const std::string& h : all) {
            bool used = std::find(c.used.begin(), c.used.end(), h) != c.used.end();
            EXPECT_EQ(t.lua.find(h) != std::string::npos, used) << h << "\n" << t.lua;
            if (used) {
                EXPECT_NE(first_line.find(h), std::string::npos) << h;
                EXPECT_EQ(rest.find("function " + h), std::string::npos) << h;
            }
        }
        if (c.used.empty()) {
            EXPECT_EQ(first_line, "");
        }
        EXPECT_EQ(count_lines(t.lua), count_lines(source));
        EXPECT_TRUE(run_lua(t.lua, "t", false).loaded);
    }
}

// The helpers hold on to the globals they need, so a script that replaces
// them afterwards does not change what the lowered syntax does.
TEST(Helpers, ScriptsCannotInterceptThem) {
    const char* source = R"(
math.floor = function() return "hijacked" end
tostring = function() return "hijacked" end
next = nil
getmetatable = nil
rawget = nil
type = function() return "hijacked" end
table.concat = nil
select = nil
local parts = {}
for k, v in {5, 6} do parts[#parts + 1] = k .. "=" .. v end
print(7 // 2, 7.5 // 2, `a{1}`, `{2}{3}`, parts[1], parts[2])
)";
    EXPECT_EQ(run_luau(source), "3\t3\ta1\t23\t1=5\t2=6\n");
}

TEST(Lowering, SmallPrograms) {
    struct Case {
        const char* source;
        const char* output;
    };
    const Case cases[] = {
        // Long strings: CRLF reads as LF, a first line break is dropped.
        {"print(#[[\r\nab\r\ncd]], [[x\r\ny]] == 'x\\ny')", "5\ttrue\n"},
        // Quoted strings: an escaped CRLF line break is one LF.
        {"print(#\"a\\\r\nb\")", "3\n"},
        // A statement may start with '(' after a semicolon.
        {"local a = print; (a)('paren')", "paren\n"},
        // A cast over a call or '...' keeps one value.
        {"local function f() return 1, 2 end\nprint(f() :: any)", "1\n"},
        // An if-expression's condition with 'or' keeps its grouping.
        {"local a, b = false, true\nprint(if a or b then 'x' else 'y')", "x\n"},
        {"print(if nil or false then false else nil)", "nil\n"},
        // A compound assignment as the last statement of a block and before 'return'.
        {"local function f() local x = 1 x += 1 return x end print(f())", "2\n"},
        {"local t = {{n = 1}}\nlocal i = 1\nt[i].n += 1\nt[1]['n'] ..= '!'\nprint(t[1].n)", "2!\n"},
        // Numbers written in every form round-trip exactly.
        {"print(0.1 + 0.2 == 0.30000000000000004, 1e308 * 10, 2^53 + 1 == 2^53)",
         "true\tinf\ttrue\n"},
        {"print(0x7fffffffffffffff == 2^63, 1e-320 > 0)", "true\ttrue\n"},
        // goto is an ordinary local, global, field and method name.
        {"local t = {}\nfunction t:goto(x) return x * 2 end\nprint(t:goto(4), t.goto ~= nil)",
         "8\ttrue\n"},
        // A user local that looks like a generated name does not capture the helper.
        {"local __lx_iter = 'user'\nfor _, v in {'ok'} do print(v, __lx_iter) end", "ok\tuser\n"},
        // continue inside a loop nested in a repeat body goes to the inner loop.
        {"local n = 0\nrepeat\n  n += 1\n  for i = 1, 2 do if i == 1 then continue end "
         "print(n, i) end\nuntil n == 2",
         "1\t2\n2\t2\n"},
        // Interpolating a call keeps only its first value.
        {"local function f() return 'a', 'b' end\nprint(`{f()}-{f()}`)", "a-a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(run_luau(c.source), c.output);
    }
}

TEST(Lowering, TranslationIsDeterministicAndEmptyInputIsEmpty) {
    auto empty = translate("");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.lua, "");
    auto comments = translate("-- only a comment\n--[[ and a block ]]\n");
    ASSERT_TRUE(comments.ok);
    EXPECT_EQ(comments.lua, "\n\n");
    std::string source = read_text(corpus().front().string());
    EXPECT_EQ(translate(source).lua, translate(source).lua);
}

} // namespace

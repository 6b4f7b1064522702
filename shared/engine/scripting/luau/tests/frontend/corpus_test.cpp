// The corpus: small Luau programs beside their expected output, compiled and run on our
// VM; plus the properties every compilation must keep.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace luau_frontend_test;

namespace {

std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(LUAU_FRONTEND_CORPUS))
        if (e.path().extension() == ".luau") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string run_luau(const std::string& source, const std::string& name = "test") {
    Outcome r = luau_frontend_test::run_luau(source, name);
    if (!r.compiled.ok)
        return "syntax error " + std::to_string(r.compiled.line) + ": " + r.compiled.message;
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

        Outcome r = luau_frontend_test::run_luau(source, path.stem().string());
        ASSERT_TRUE(r.compiled.ok) << r.compiled.line << ": " << r.compiled.message;
        EXPECT_TRUE(r.ran) << r.error;
        EXPECT_EQ(r.output, expected);
    }
}

// Whatever is cut off, the compiler either gives bytecode that loads or a syntax error on a
// line of the input.
TEST(Corpus, EveryPrefixCompilesToLoadableBytecodeOrReportsALine) {
    for (const auto& path : corpus()) {
        std::string source = read_text(path.string());
        for (size_t n = 0; n <= source.size(); ++n) {
            std::string_view prefix = std::string_view(source).substr(0, n);
            Compiled c = compile_luau(prefix);
            if (c.ok) continue;
            ASSERT_FALSE(c.message.empty()) << path.filename() << " cut at " << n;
            ASSERT_GE(c.line, 1) << path.filename() << " cut at " << n << ": " << c.message;
            ASSERT_LE(c.line, count_lines(prefix)) << path.filename() << " cut at " << n;
        }
    }
}

// Each construct reports a runtime error on the script's own line for it.
TEST(Lines, EachConstructFailsOnItsOwnLine) {
    struct Case {
        const char* source;
        int line;
    };
    const Case cases[] = {
        {"print(1 + 2)\nlocal t = nil\nt.x = 1", 4},
        {"local a = 7 // {}", 2},
        {"local a = 1\na //= {}", 3},
        {"for k in 5 do end", 2},
        {"for i = 1, {} do end", 2},
        {"local v = if x then 1 else 2 + {}", 2},
        {"local v = if x then nil else {} .. 'a'", 2},
        {"local s = `a{1}` .. {}", 2},
        {"local s = `a{1}{setmetatable({}, {__tostring = function() return {} end})}`", 2},
        {"local s = `plain` + 1", 2},
        {"local function f() return {} end\nf():goto()", 3},
        {"local o = {}\no:goto()", 3},
        // Inside constructs over several lines, the failing part's own line.
        {"local v = if x\n  then 1\n  else {} + 1", 4},
        {"local s = `a {\n  {} .. 1\n}`", 3},
        {"local t = {\n  a = 1,\n  b = nil + 1,\n}", 4},
        {"local f = function()\n  return nil .. 'x'\nend\nf()", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // The script starts on line 2.
        std::string source = std::string("\n") + c.source;
        Outcome r = luau_frontend_test::run_luau(source, "t");
        ASSERT_TRUE(r.compiled.ok) << r.compiled.message;
        ASSERT_FALSE(r.ran);
        std::string prefix = "t:" + std::to_string(c.line) + ": ";
        EXPECT_EQ(r.error.compare(0, prefix.size(), prefix), 0) << r.error;
    }
}

// The syntax does not go through globals, so a script that replaces them does not change
// what it does.
TEST(Syntax, ScriptsCannotInterceptIt) {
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

TEST(Syntax, SmallPrograms) {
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
        // A local with an unusual name is an ordinary local.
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

TEST(Compile, IsDeterministicAndEmptyInputRunsEmpty) {
    EXPECT_EQ(run_luau(""), "");
    EXPECT_EQ(run_luau("-- only a comment\n--[[ and a block ]]\n"), "");
    for (const auto& path : corpus()) {
        SCOPED_TRACE(path.filename().string());
        std::string source = read_text(path.string());
        size_t size_a = 0, size_b = 0;
        char* a = luau_compile(source.data(), source.size(), nullptr, &size_a);
        char* b = luau_compile(source.data(), source.size(), nullptr, &size_b);
        EXPECT_EQ(std::string(a, size_a), std::string(b, size_b));
        std::free(a);
        std::free(b);
    }
}

} // namespace

// Syntax errors: Luau's messages and lines, and bounded nesting.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

using namespace luau_frontend_test;

namespace {

using namespace std::literals;

struct ErrorCase {
    std::string_view source;
    int line;
    const char* message;
};

const ErrorCase kErrors[] = {
    // Unclosed blocks name their opener.
    {"local function f()\n  print(1)\n", 3,
     "Expected 'end' (to close 'function' at line 1), got <eof>"},
    {"function t.a:b()\n", 2, "Expected 'end' (to close 'function' at line 1), got <eof>"},
    {"if x then\n", 2, "Expected 'end' (to close 'then' at line 1), got <eof>"},
    {"if x then\nelse\n", 3, "Expected 'end' (to close 'else' at line 2), got <eof>"},
    {"if x then elseif y then", 1, "Expected 'end' (to close 'then' at column 20), got <eof>"},
    {"while true do\n  x = 1\n", 3, "Expected 'end' (to close 'do' at line 1), got <eof>"},
    {"for i = 1, 2 do", 1, "Expected 'end' (to close 'do' at column 14), got <eof>"},
    {"do\n", 2, "Expected 'end' (to close 'do' at line 1), got <eof>"},
    {"repeat\n  x = 1\n", 3, "Expected 'until' (to close 'repeat' at line 1), got <eof>"},
    {"local f = function()\n  return 1\nuntil", 3,
     "Expected 'end' (to close 'function' at line 1), got 'until'"},
    // An 'end' at a misleading column points at the block that was really left open.
    {"local function f()\n    if x then\n    print(1)\nend\n", 5,
     "Expected 'end' (to close 'function' at line 1), got <eof>; did you forget to close 'then' "
     "at line 2?"},
    // Brackets.
    {"print(1,\n2", 2, "Expected ')' (to close '(' at line 1), got <eof>"},
    {"print(1 2)", 1, "Expected ')' (to close '(' at column 6), got '2'"},
    {"x = (1 + 2", 1, "Expected ')' (to close '(' at column 5), got <eof>"},
    {"x = (a = 1)", 1,
     "Expected ')' (to close '(' at column 5), got '='; did you mean to use '{' when defining a "
     "table?"},
    {"local t = {1 2}", 1, "Expected '}' (to close '{' at column 11), got '2'"},
    {"x = t[1", 1, "Expected ']' (to close '[' at column 6), got <eof>"},
    {"local t = {\n  a = 1\n  b = 2\n}", 3, "Expected ',' after table constructor element"},
    // Expressions and statements.
    {"x = )", 1, "Expected identifier when parsing expression, got ')'"},
    {")", 1, "Expected identifier when parsing expression, got ')'"},
    {"local x = end", 1, "Expected identifier when parsing expression, got 'end'"},
    {"f(\n", 2, "Expected identifier when parsing expression, got <eof>"},
    {"print(1, )", 1, "Expected expression after ',' but got ')' instead"},
    {"x", 1, "Incomplete statement: expected assignment or a function call"},
    {"a.b\nc = 1", 1, "Incomplete statement: expected assignment or a function call"},
    // A call is a whole statement, so what follows it starts the next one.
    {"f() = 1", 1, "Expected identifier when parsing expression, got '='"},
    {"a, f() = 1, 2", 1, "Assigned expression must be a variable or a field"},
    {"(a) += 1", 1, "Assigned expression must be a variable or a field"},
    {"a = b\n(c)()", 2,
     "Ambiguous syntax: this looks like an argument list for a function call, but could also be a "
     "start of new statement; use ';' to separate statements"},
    {"local x = a:b", 1, "Expected '(', '{' or <string> when parsing function call, got <eof>"},
    {"local x = a:b\n.c", 1, "Expected function call arguments after '('"},
    {"x = a.", 1, "Expected identifier, got <eof>"},
    {"x = a.1", 1, "Expected identifier when parsing expression, got '.1'"},
    {"print `x`", 1,
     "Interpolated strings cannot be used alone to call a function. Wrap this in parentheses."},
    {"return 1\nprint(2)", 2, "Expected <eof>, got 'print'"},
    {"end", 1, "Expected <eof>, got 'end'"},
    {"if x print(1) end", 1, "Expected 'then' when parsing if statement, got 'print'"},
    {"for i = 1 do end", 1, "Expected ',' when parsing index range, got 'do'"},
    {"for i in t end", 1, "Expected 'do' when parsing for loop, got 'end'"},
    {"for 1 = 1, 2 do end", 1, "Expected identifier when parsing local name, got '1'"},
    {"local function 5() end", 1, "Expected identifier when parsing variable name, got '5'"},
    {"function () end", 1, "Expected identifier when parsing function name, got '('"},
    {"local f = function x() end", 1, "Expected '(' when parsing function, got 'x'"},
    {"x = if a then 1", 1, "Expected 'else' when parsing if then else expression, got <eof>"},
    {"x = if a 1 else 2", 1, "Expected 'then' when parsing if then else expression, got '1'"},
    {"x = a && b", 1, "Unexpected '&&'; did you mean 'and'?"},
    {"x = a || b", 1, "Unexpected '||'; did you mean 'or'?"},
    {"x = a != b", 1, "Unexpected '!='; did you mean '~='?"},
    {"x = !a", 1, "Unexpected '!'; did you mean 'not'?"},
    {"local function f() return ... end", 1, "Cannot use '...' outside of a vararg function"},
    {"local function f(...) return function() return ... end end", 1,
     "Cannot use '...' outside of a vararg function"},
    {"break", 1, "break statement must be inside a loop"},
    {"while x do local f = function() break end end", 1, "break statement must be inside a loop"},
    {"continue", 1, "continue statement must be inside a loop"},
    {"for i = 1, 2 do break print(i) end", 1,
     "Expected 'end' (to close 'do' at column 14), got 'print'"},
    // Strings and comments.
    {"local s = \"abc\nprint(s)", 1, "Malformed string; did you forget to finish it?"},
    {"local s = 'abc", 1, "Malformed string; did you forget to finish it?"},
    {"local s = [==[abc]=]", 1, "Malformed string; did you forget to finish it?"},
    {"local s = [=abc", 1, "Malformed string; did you forget to finish it?"},
    {"local s = \"\\xZZ\"", 1, "String literal contains malformed escape sequence"},
    {"local s = \"\\u{110000}\"", 1, "String literal contains malformed escape sequence"},
    {"local s = \"\\u{}\"", 1, "String literal contains malformed escape sequence"},
    {"local s = \"\\256\"", 1, "String literal contains malformed escape sequence"},
    {"--[[ never closed\nprint(1)", 1,
     "Expected identifier when parsing expression, got unfinished comment"},
    {"x = 1\n--[==[ open ]=]\n", 2,
     "Expected identifier when parsing expression, got unfinished comment"},
    {"x = `abc", 1, "Malformed string; did you forget to finish it?"},
    {"x = `a{b`", 1, "Malformed interpolated string; did you forget to add a '}'?"},
    {"x = `a{{b}}`", 1,
     "Double braces are not permitted within interpolated strings; did you mean '\\{'?"},
    {"x = `{}`", 1, "Malformed interpolated string, expected expression inside '{}'"},
    {"x = `a{b c}`", 1, "Malformed interpolated string, got 'c'"},
    {"x = `\\xZZ{1}`", 1, "Interpolated string literal contains malformed escape sequence"},
    // Numbers.
    {"x = 1\n\0\nprint(1)"sv, 2, "Expected identifier when parsing expression, got '\\0'"},
    {"x = '\0'"sv, 1, "Malformed string; did you forget to finish it?"},
    {"local x = 1.2.3", 1, "Malformed number"},
    {"local x = 0b102", 1, "Malformed number"},
    {"local x = 0x", 1, "Malformed number"},
    {"local x = 12abc", 1, "Malformed number"},
    {"local x = 1e", 1, "Malformed number"},
    {"local x =\n\n 0xG", 3, "Malformed number"},
    // Types.
    {"local x: = 1", 1, "Expected type, got '='"},
    {"local x:\n= 1", 1, "Expected type, got '='"},
    {"type T = A | B & C", 1,
     "Mixing union and intersection types is not allowed; consider wrapping in parentheses."},
    {"local f: () = nil", 1,
     "Expected '->' after '()' when parsing function type; did you mean 'nil'?"},
    {"function f() -> number end", 1,
     "Function return type annotations are written after ':' instead of '->'"},
    {"type F = (number): string", 1,
     "Return types in function type annotations are written after '->' instead of ':'"},
    {"type F = (number, string)", 1, "Expected '->' when parsing function type, got <eof>"},
    {"type T = {[string]: number, [number]: string}", 1, "Cannot have more than one table indexer"},
    {"type T = {x: number, end: string}", 1,
     "Expected identifier when parsing table field, got 'end'"},
    {"type T<U = number, V> = U", 1, "Expected default type after type name"},
    {"type T<U..., V> = U", 1, "Generic types come before generic type packs"},
    {"type T = function", 1,
     "Using 'function' as a type annotation is not supported, consider replacing with a function "
     "type "
     "annotation e.g. '(...any) -> ...any'"},
    {"type T = `x`", 1, "Interpolated string literals cannot be used as types"},
    {"type T = number...", 1,
     "Unexpected '...' after type name; type pack is not allowed in this context"},
    {"type = 1 type X", 1, "Expected '=' when parsing type alias, got <eof>"},
    {"local x = y :: ", 1, "Expected type, got <eof>"},
    // Attributes.
    {"@foo function f() end", 1, "Invalid attribute '@foo'"},
    {"@native x = 1", 1,
     "Expected 'function', 'local function', 'declare function' or a function type declaration "
     "after attribute, but got 'x' instead"},
    {"@native local x = 1", 1,
     "Expected 'function' after local declaration with attribute, but got 'x' instead"},
    // continue must not skip a local that the until condition reads.
    {"repeat\n  if a then continue end\n  local b = 1\nuntil b", 4,
     "Local b used in the repeat..until condition is undefined because continue statement on line "
     "2 "
     "jumps over it"},
    {"repeat\n  local a = 1\n  if a then continue end\n  local function g() end\nuntil a and g()",
     5,
     "Local g used in the repeat..until condition is undefined because continue statement on line "
     "3 "
     "jumps over it"},
    // A syntax error anywhere wins over that check.
    {"repeat\n  if a then continue end\n  local b = 1\nuntil b\nx = )", 5,
     "Expected identifier when parsing expression, got ')'"},
};

TEST(SyntaxErrors, LuauMessagesAndLines) {
    for (const ErrorCase& c : kErrors) {
        SCOPED_TRACE(c.source);
        Compiled t = compile_luau(c.source);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.line, c.line);
        EXPECT_EQ(t.message, c.message);
    }
}

TEST(SyntaxErrors, ContinueMayPrecedeLocalsTheConditionDoesNotRead) {
    const char* source = "local n = 0\nrepeat\n  n += 1\n  if n < 2 then continue end\n"
                         "  local late = n\nuntil n >= 3\nprint(n)";
    Outcome t = run_luau(source, "t");
    ASSERT_TRUE(t.compiled.ok) << t.compiled.message;
    EXPECT_TRUE(t.ran) << t.error;
    EXPECT_EQ(t.output, "3\n");
    // A local of the same name inside the condition's own function is a different local.
    Compiled inner =
        compile_luau("repeat\n  if x then continue end\n  local b\nuntil (function() local b "
                     "= true return b end)()");
    EXPECT_TRUE(inner.ok) << inner.message;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct Nest {
    const char* name;
    std::function<std::string(int)> make;
};

const Nest kNests[] = {
    {"parens", [](int n) { return std::string("x = ") + repeat("(", n) + "1" + repeat(")", n); }},
    {"tables", [](int n) { return std::string("x = ") + repeat("{", n) + repeat("}", n); }},
    {"unary", [](int n) { return std::string("x = ") + repeat("- ", n) + "1"; }},
    {"not", [](int n) { return std::string("x = ") + repeat("not ", n) + "1"; }},
    {"power", [](int n) { return std::string("x = 2") + repeat(" ^ 2", n); }},
    {"concat", [](int n) { return std::string("x = 'a'") + repeat(" .. 'a'", n); }},
    {"sum", [](int n) { return std::string("x = 1") + repeat(" + 1", n); }},
    {"floor division", [](int n) { return std::string("x = 1") + repeat(" // 1", n); }},
    {"calls", [](int n) { return std::string("x = f") + repeat("(f", n) + repeat(")", n); }},
    {"suffixes", [](int n) { return std::string("x = a") + repeat(".b", n); }},
    {"methods", [](int n) { return std::string("a") + repeat(":b()", n); }},
    {"functions", [](int n) { return repeat("x = function() ", n) + repeat("end ", n); }},
    {"blocks", [](int n) { return repeat("do ", n) + repeat("end ", n); }},
    {"ifs", [](int n) { return repeat("if x then ", n) + repeat("end ", n); }},
    {"elseifs",
     [](int n) { return std::string("if x then") + repeat(" elseif x then", n) + " end"; }},
    {"loops", [](int n) { return repeat("while x do ", n) + repeat("continue end ", n); }},
    {"repeats", [](int n) { return repeat("repeat ", n) + repeat("continue until x ", n); }},
    {"if expressions",
     [](int n) {
         return std::string("x = ") + repeat("if a then ", n) + "1" + repeat(" else 2", n);
     }},
    {"elseif expressions",
     [](int n) {
         return std::string("x = if a then 1") + repeat(" elseif b then 1", n) + " else 2";
     }},
    {"interpolation",
     [](int n) { return std::string("x = ") + repeat("`{", n) + "1" + repeat("}`", n); }},
    {"compound targets",
     [](int n) { return std::string("a") + repeat("[a", n) + repeat("]", n) + " += 1"; }},
    {"table types",
     [](int n) { return std::string("type T = ") + repeat("{", n) + "number" + repeat("}", n); }},
    {"function types", [](int n) { return std::string("type T = ") + repeat("() -> ", n) + "()"; }},
    {"grouped types",
     [](int n) { return std::string("type T = ") + repeat("(", n) + "number" + repeat(")", n); }},
    {"generic types",
     [](int n) { return std::string("type T = ") + repeat("A<", n) + "number" + repeat(">", n); }},
    {"unions", [](int n) { return std::string("type T = number") + repeat(" | number", n); }},
    {"optionals", [](int n) { return std::string("type T = number") + repeat("?", n); }},
    {"typeof",
     [](int n) { return std::string("type T = ") + repeat("typeof(", n) + "x" + repeat(")", n); }},
    {"attributes",
     [](int n) {
         return std::string("x = ") + repeat("@native function() return ", n) + "1" +
                repeat(" end", n);
     }},
};

// Deep nesting ends in an error, never in a crash; the same shapes at a small
// depth compile to bytecode that loads.
TEST(SyntaxErrors, NestingIsBoundedWithAnError) {
    for (const Nest& nest : kNests) {
        SCOPED_TRACE(nest.name);
        Compiled deep = compile_luau(nest.make(100000));
        EXPECT_FALSE(deep.ok);
        EXPECT_TRUE(deep.message.rfind("Exceeded allowed ", 0) == 0) << deep.message;

        Compiled shallow = compile_luau(nest.make(20));
        EXPECT_TRUE(shallow.ok) << shallow.line << ": " << shallow.message;
    }
}

// Broken input of every kind: arbitrary bytes give an answer, never a crash.
TEST(SyntaxErrors, ArbitraryBytesAreAnsweredWithoutCrashing) {
    std::uint32_t state = 12345;
    const std::string alphabet =
        "()[]{}.,:;=+-*/%^#<>~`'\"\\\n @!&|?0123456789abx_ {}end if then do";
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        int len = int(state % 64);
        for (int i = 0; i < len; ++i) {
            state = state * 1664525u + 1013904223u;
            s += (state >> 24) % 5 == 0 ? char(state >> 16)
                                        : alphabet[(state >> 16) % alphabet.size()];
        }
        Compiled t = compile_luau(s);
        if (!t.ok) {
            EXPECT_FALSE(t.message.empty()) << s;
            EXPECT_GE(t.line, 1) << s;
            EXPECT_LE(t.line, count_lines(s)) << s;
        }
    }
}

} // namespace

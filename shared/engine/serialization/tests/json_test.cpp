/*
 * Checks the JSON parser, the writer and the key lookup behind repeated object keys. Most tests
 * run a table of inputs through small helpers that parse a text and return either its value or its
 * error, so a failure names the input at fault. Other tests build random input from a fixed seed
 * and compare the result with a second way of getting it: the standard number conversion, building
 * an object by set(), or a plain model of the repeated-key rule. The last test joins both halves
 * by writing random values, parsing the text and comparing the trees, which relies on the few
 * differences that writing is allowed to make.
 */
#include "tessaline/serialization/json.h"

#include "../src/key_index.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using tessaline::json::Value;
namespace json = tessaline::json;

namespace {

// Takes ints because a value such as 0xF0 in a braced list of char is a narrowing error where char
// is signed. Appending byte by byte also keeps zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Repeats open and close equally often around inner, so nested(2, "[", "1", "]") gives "[[1]]". An
// open of several characters moves the offset of inner by its length each time.
std::string nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// A text that parses gives "<parsed>", which equals none of the expected messages, so a wrongly
// accepted input shows up as an ordinary mismatch.
std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    return r ? std::string("<parsed>") : r.error();
}

// Uses EXPECT because ASSERT needs a function that returns void. After a failed parse the caller
// goes on with a null value, so a test that indexes into the result should check type and size
// first.
Value parse_ok(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(r).value() : Value();
}

// Compares representations because == holds for 0.0 and -0.0, and the sign of zero is part of what
// the number tests check.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What a written value reads back as: non-finite numbers become null, float-tagged
// numbers come back as doubles that narrow to the same float.
::testing::AssertionResult reads_back(const Value& written, const Value& read, std::string path) {
    // Each message starts with the path of child indexes from the root, so "/2/0" is the first
    // child of the root's third child.
    auto fail = [&](const std::string& why) {
        return ::testing::AssertionFailure() << path << ": " << why;
    };
    // Has to come before the type comparison: NaN and the infinities are written as null, so here
    // a Number that reads back as Null is the right outcome.
    if (written.is_number() && !std::isfinite(written.as_number())) {
        if (read.type() != Value::Type::Null) return fail("non-finite number did not read as null");
        return ::testing::AssertionSuccess();
    }
    if (written.type() != read.type()) return fail("type differs");
    // The parser yields plain doubles, so a float tag on the read side is an error even where the
    // written value had one.
    if (read.is_float()) return fail("parsed number is float-tagged");
    switch (written.type()) {
    case Value::Type::Null:
        break;
    case Value::Type::Bool:
        if (written.as_bool() != read.as_bool()) return fail("bool differs");
        break;
    // Compares by value and not by bits, since a double -0.0 is written as "0" and comes back as
    // 0.0.
    case Value::Type::Number:
        // Both sides are narrowed first. 0.1f is written as "0.1", which reads as the double 0.1,
        // while the written value holds the wider 0.10000000149...; the two doubles differ but
        // narrow to the same float.
        if (written.is_float()) {
            if (static_cast<float>(written.as_number()) != static_cast<float>(read.as_number()))
                return fail("float differs: " + std::to_string(read.as_number()));
        } else if (written.as_number() != read.as_number()) {
            return fail("number differs: " + std::to_string(read.as_number()));
        }
        break;
    case Value::Type::String:
        if (written.as_string() != read.as_string()) return fail("string differs");
        break;
    case Value::Type::Array:
    case Value::Type::Object:
        // Arrays can share this branch because they have no keys, so two empty lists are compared.
        // For objects it also checks the order of the members.
        if (written.keys() != read.keys()) return fail("keys differ");
        // Must precede the loop, which uses one index for both lists.
        if (written.items().size() != read.items().size()) return fail("size differs");
        for (std::size_t i = 0; i < written.items().size(); ++i) {
            auto r =
                reads_back(written.items()[i], read.items()[i], path + "/" + std::to_string(i));
            if (!r) return r;
        }
        break;
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// Both members are std::string so that a case can hold a zero byte; such a text is built with an
// explicit length.
struct ErrorCase {
    std::string text;
    std::string error;
};

// The offset depends on the kind of fault. A bad literal is reported at its start ("[1, nul]"
// gives 4), a number out of range at its end ("1e400" gives 5), and a bad character inside a
// string just after it (the tab at offset 2 gives 3). In "01" the zero is a complete number, so
// the 1 counts as data after the document.
TEST(JsonParse, ErrorsGiveTheFirstFaultAndItsOffset) {
    const std::string e = "JSON error at offset ";
    // The range cases sit close to the limits. 2.4e-324 is less than half the smallest subnormal,
    // about 4.94e-324, so it would round to zero and is refused, while 2.5e-324 is accepted in the
    // rounding test below. 1.7976931348623159e308 is likewise refused where the same number ending
    // in 8 still rounds to the largest double.
    const std::vector<ErrorCase> cases = {
        {"", e + "0: unexpected end of input"},
        {"   ", e + "3: unexpected end of input"},
        {"[1, 2] x", e + "7: unexpected data after the JSON document"},
        {"{} {}", e + "3: unexpected data after the JSON document"},
        {"nullx", e + "4: unexpected data after the JSON document"},
        {"01", e + "1: unexpected data after the JSON document"},
        {"\xEF\xBB\xBF{}", e + "0: unexpected character"},
        {"\v1", e + "0: unexpected character"},
        {"+1", e + "0: unexpected character"},
        {".5", e + "0: unexpected character"},
        {"NaN", e + "0: unexpected character"},
        {"Infinity", e + "0: unexpected character"},
        {"'a'", e + "0: unexpected character"},
        {"tru", e + "0: invalid literal"},
        {"[1, nul]", e + "4: invalid literal"},
        {"falsy", e + "0: invalid literal"},
        // arrays
        {"[1,]", e + "3: unexpected character"},
        {"[1 2]", e + "3: expected ',' or ']'"},
        {"[1:2]", e + "2: expected ',' or ']'"},
        {"[", e + "1: unexpected end of input"},
        {"[1, ", e + "4: unexpected end of input"},
        {"[1 ", e + "3: unterminated array"},
        // objects
        {"{", e + "1: expected a string key"},
        {"{1:2}", e + "1: expected a string key"},
        {"{\"a\":1,}", e + "7: expected a string key"},
        {"{\"a\" 1}", e + "5: expected ':'"},
        {"{\"a\"", e + "4: expected ':'"},
        {"{\"a\":", e + "5: unexpected end of input"},
        {"{\"a\":1", e + "6: unterminated object"},
        {"{\"a\":1 \"b\":2}", e + "7: expected ',' or '}'"},
        {"{\"a\":1]", e + "6: expected ',' or '}'"},
        // numbers
        {"-", e + "1: invalid number"},
        {"-x", e + "1: invalid number"},
        {"1.", e + "2: invalid number"},
        {"1.e5", e + "2: invalid number"},
        {"1e", e + "2: invalid number"},
        {"1e+", e + "3: invalid number"},
        {"[1e-]", e + "4: invalid number"},
        {"-.5", e + "1: invalid number"},
        {"1e400", e + "5: number out of range"},
        {"-1e400", e + "6: number out of range"},
        {"1e-400", e + "6: number out of range"},
        {"-1e-400", e + "7: number out of range"},
        {"2.4e-324", e + "8: number out of range"},
        {"1.7976931348623159e308", e + "22: number out of range"},
        {"[0.00001e-99999999]", e + "18: number out of range"},
        // strings
        {"\"abc", e + "4: unterminated string"},
        {"\"", e + "1: unterminated string"},
        {"\"a\tb\"", e + "3: control character in string"},
        {std::string("\"a\0b\"", 5), e + "3: control character in string"},
        {"\"a\nb\"", e + "3: control character in string"},
        {"\"\\", e + "2: unterminated escape"},
        {"\"\\x\"", e + "3: invalid escape"},
        {"\"\\U0041\"", e + "3: invalid escape"},
        {"\"\\u12", e + "3: truncated \\u escape"},
        {"\"\\u12\"", e + "3: truncated \\u escape"},
        {"\"\\u12g4\"", e + "6: invalid \\u escape"},
        {"\"\\uD83D\"", e + "7: invalid surrogate pair"},
        {"\"\\uD83Dx\"", e + "7: invalid surrogate pair"},
        {"\"\\uD83D\\n\"", e + "7: invalid surrogate pair"},
        {"\"\\uD83D\\", e + "7: invalid surrogate pair"},
        {"\"\\uD83D\\u0041\"", e + "13: invalid surrogate pair"},
        {"\"\\uD83D\\uD83D\"", e + "13: invalid surrogate pair"},
        {"\"\\uD83D\\uDE\"", e + "9: truncated \\u escape"},
        {"\"\\uD83D\\uDEz0\"", e + "12: invalid \\u escape"},
        {"\"\\uDE00\"", e + "7: unpaired surrogate"},
        {"\"\\uDFFF\"", e + "7: unpaired surrogate"},
        {"{\"a\\q\":1}", e + "5: invalid escape"},
        // an inner fault is the one reported, not the container's
        {"[\"\\x\"", e + "4: invalid escape"},
        {"{\"a\":[1 }", e + "8: expected ',' or ']'"},
        {"[[1,[2,tru]]]", e + "7: invalid literal"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
}

TEST(JsonParse, NestingStopsAfterDepth512) {
    // 513 containers put the innermost at depth 512, which is still accepted.
    Value v = parse_ok(nested(512, "[", "[]", "]"));
    int depth = 0;
    // Goes down through the first item until it meets the empty innermost array, so the count is
    // the number of steps: 513 arrays give 512.
    for (const Value* p = &v; !p->items().empty(); p = &p->items()[0]) ++depth;
    EXPECT_EQ(depth, 512);
    EXPECT_TRUE(json::parse(nested(512, "{\"a\":", "{}", "}")));

    // The depth is tested before the next character is looked at. After 513 opening brackets a
    // further value would be at depth 513, so "[", "1" and even the end of the text all give the
    // same error at offset 513. With objects each level takes the five characters {"a": and the
    // offset is 513 * 5 = 2565.
    const std::string e = "JSON error at offset ";
    EXPECT_EQ(parse_error(nested(514, "[", "", "]")), e + "513: nesting too deep");
    EXPECT_EQ(parse_error(nested(513, "[", "1", "]")), e + "513: nesting too deep");
    EXPECT_EQ(parse_error(nested(513, "{\"a\":", "{}", "}")), e + "2565: nesting too deep");
    EXPECT_EQ(parse_error(std::string(513, '[')), e + "513: nesting too deep");
    // A far longer run stops at the same offset, which shows that the recursion is bounded by the
    // limit and not by the length of the input.
    EXPECT_EQ(parse_error(std::string(100000, '[')), e + "513: nesting too deep");
}

TEST(JsonParse, ValuesAndWhiteSpace) {
    Value v = parse_ok(" \t\r\n[1, 2]  ");
    ASSERT_TRUE(v.is_array());
    ASSERT_EQ(v.items().size(), 2u);
    EXPECT_EQ(v.items()[0].as_number(), 1.0);
    EXPECT_EQ(v.items()[1].as_number(), 2.0);
    EXPECT_TRUE(v.keys().empty());

    Value o = parse_ok(R"({"t":true,"f":false,"n":null,"s":"x","a":[],"o":{}})");
    ASSERT_TRUE(o.is_object());
    // keys() follows the order of the document, not the alphabet, and items() runs parallel to it.
    EXPECT_EQ(o.keys(), (std::vector<std::string>{"t", "f", "n", "s", "a", "o"}));
    EXPECT_TRUE(o.find("t")->is_bool() && o.find("t")->as_bool());
    EXPECT_TRUE(o.find("f")->is_bool() && !o.find("f")->as_bool());
    EXPECT_EQ(o.find("n")->type(), Value::Type::Null);
    EXPECT_EQ(o.find("s")->as_string(), "x");
    EXPECT_TRUE(o.find("a")->is_array() && o.find("a")->items().empty());
    EXPECT_TRUE(o.find("o")->is_object() && o.find("o")->keys().empty());
    // A missing key gives a null pointer, and so does one that differs only in case.
    EXPECT_EQ(o.find("missing"), nullptr);
    EXPECT_EQ(o.find("T"), nullptr);
}

TEST(JsonParse, RepeatedKeysKeepFirstPlaceAndLastValue) {
    // The second "a" overwrites slot 0 instead of adding a third member, so the keys stay a, b
    // while the values become 3, 2.
    Value v = parse_ok(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(v.items().size(), 2u);
    EXPECT_EQ(v.find("a")->as_number(), 3.0);
    EXPECT_EQ(v.find("b")->as_number(), 2.0);

    // The replaced value keeps nothing of the earlier one.
    Value w = parse_ok(R"({"a":[1,2,3],"a":{"k":"v"},"z":0})");
    const Value* a = w.find("a");
    ASSERT_TRUE(a && a->is_object());
    EXPECT_EQ(a->keys(), std::vector<std::string>{"k"});
    EXPECT_EQ(a->items().size(), 1u);
    EXPECT_EQ(w.dump(), R"({"a":{"k":"v"},"z":0})");

    // Escaped and raw spellings of one key are the same key.
    EXPECT_EQ(parse_ok(R"({"aA":1,"a\u0041":2})").dump(), R"({"aA":2})");
}

TEST(JsonParse, Strings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\uDE00")", bytes({0xF0, 0x9F, 0x98, 0x80})},
        {R"("\uDBFF\uDFFF")", bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"\xC3\xA9\x7F\xFF\xC3\"", "\xC3\xA9\x7F\xFF\xC3"},
        {"\"/' \"", "/' "},
    };
    for (const auto& [text, want] : cases) {
        Value v = parse_ok(text);
        EXPECT_TRUE(v.is_string()) << text;
        EXPECT_EQ(v.as_string(), want) << text;
    }
}

TEST(JsonParse, NumbersAreCorrectlyRoundedDoubles) {
    // A zero mantissa is in range whatever its exponent, so "0e400" and "0.000e-99999" are zeros
    // and not range errors, and a minus sign is kept. The long literals have more digits than a
    // double holds and must still round to the nearest one.
    const std::vector<std::pair<std::string, double>> cases = {
        {"0", 0.0},
        {"-0", -0.0},
        {"-0.0e5", -0.0},
        {"123", 123.0},
        {"-123", -123.0},
        {"1.5", 1.5},
        {"0.1", 0.1},
        {"1e2", 100.0},
        {"1E+2", 100.0},
        {"1e-2", 0.01},
        {"0e400", 0.0},
        {"-0e400", -0.0},
        {"0.000e-99999", 0.0},
        {"999999999999999", 999999999999999.0},
        {"-999999999999999", -999999999999999.0},
        {"9007199254740993", 9007199254740992.0}, // tie, to even
        {"9007199254740995", 9007199254740996.0}, // tie, to even
        {"12345678901234567890", 12345678901234567890.0},
        {"1e-310", 1e-310},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"2.5e-324", std::numeric_limits<double>::denorm_min()},
        {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1.7976931348623158e308", std::numeric_limits<double>::max()},
        {"-1.7976931348623157e308", -std::numeric_limits<double>::max()},
        {"9007199254740992", 9007199254740992.0},
        {"9007199254740992e22", 9007199254740992e22},
        {"123456789e-22", 123456789e-22},
        {"1e23", 1e23},
        {"0.00000000000000000000000000001", 1e-29},
        {"1234567890123456789", 1234567890123456789.0},
        {"12345678901234567891", 12345678901234567891.0},
        {"0.1234567890123456789123", 0.1234567890123456789123},
    };
    for (const auto& [text, want] : cases) {
        Value v = parse_ok(text);
        ASSERT_TRUE(v.is_number()) << text;
        EXPECT_FALSE(v.is_float()) << text;
        // EXPECT_EQ on the doubles would let "-0" pass as 0.0.
        EXPECT_TRUE(same_bits(v.as_number(), want)) << text << " gave " << v.as_number();
    }
}

// Literals of every shape against the standard library's correctly rounded conversion.
TEST(JsonParse, NumbersMatchTheStandardConversion) {
    // The fixed seed gives the same engine output on every run, so a failure can be repeated.
    std::mt19937_64 rng(99);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // With lead set the first digit is 1 to 9, since JSON allows no leading zero in the integer
    // part. The fraction is made without it and may start with zeros.
    auto digits = [&](int n, bool lead) {
        std::string d;
        for (int i = 0; i < n; ++i)
            d += static_cast<char>('0' + (i == 0 && lead ? 1 + pick(9) : pick(10)));
        return d;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = pick(3) == 0 ? "-" : "";
        // One text in six has the integer part "0"; the others have up to 8 or up to 25 digits, so
        // both short numbers and ones beyond the precision of a double occur.
        text += pick(6) == 0 ? "0" : digits(1 + pick(pick(2) ? 8 : 25), true);
        if (pick(2))
            text += "." + std::string(static_cast<std::size_t>(pick(4) == 0 ? pick(30) : 0), '0') +
                    digits(1 + pick(20), false);
        if (pick(2)) {
            text += pick(2) ? "e" : "E";
            // A third of the exponents lie in -350 to 349, enough to leave the range of a double
            // at both ends; the rest lie in -25 to 24.
            int e = pick(3) == 0 ? pick(700) - 350 : pick(50) - 25;
            // The sign is written apart from the absolute value so that a positive exponent
            // appears both as "e7" and as "e+7".
            text += (e < 0 ? "-" : pick(2) ? "+" : "") + std::to_string(std::abs(e));
        }
        double want = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), want);
        auto got = json::parse(text);
        // On this result from_chars leaves want untouched, so only the error can be compared. The
        // number is the whole text, which makes its end offset the size of the text.
        if (r.ec == std::errc::result_out_of_range) {
            EXPECT_EQ(got ? std::string("<parsed>") : got.error(), "JSON error at offset " +
                                                                       std::to_string(text.size()) +
                                                                       ": number out of range")
                << text;
        } else {
            ASSERT_TRUE(got) << text << ": " << got.error();
            EXPECT_TRUE(same_bits(got.value().as_number(), want))
                << text << " gave " << got.value().as_number() << ", want " << want;
        }
    }
}

TEST(JsonWrite, Numbers) {
    const double inf = std::numeric_limits<double>::infinity();
    // Whole doubles below 1e15 in magnitude are printed in full. Otherwise the shorter of the
    // plain and exponent forms wins, the plain one on a tie: 0.0001 becomes "1e-04" (five
    // characters against six), while 0.001 stays as it is. A float does not follow the
    // whole-number rule: 1e15f holds 999999986991104 but prints as "1e+15", and -0.0f keeps the
    // sign that the double loses.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(3.0), "3"},
        {Value(3.5), "3.5"},
        {Value(2.5), "2.5"},
        {Value(100.0), "100"},
        {Value(-42.0), "-42"},
        {Value(1e14), "100000000000000"},
        {Value(999999999999999.0), "999999999999999"},
        {Value(-999999999999999.0), "-999999999999999"},
        {Value(1e15), "1e+15"},
        {Value(-1e15), "-1e+15"},
        {Value(1e16), "1e+16"},
        {Value(1e21), "1e+21"},
        {Value(1000000000000000.5), "1000000000000000.5"},
        {Value(123456789012345678.0), "123456789012345680"},
        {Value(0.1), "0.1"},
        {Value(1.0 / 3.0), "0.3333333333333333"},
        {Value(2.5e-7), "2.5e-07"},
        {Value(1e-7), "1e-07"},
        {Value(0.001), "0.001"},
        {Value(0.0001), "1e-04"},
        {Value(0.00012), "0.00012"},
        {Value(1e100), "1e+100"},
        {Value(-1.5e-300), "-1.5e-300"},
        {Value(12345678901234567890.0), "12345678901234567000"},
        {Value(-12345678901234567890.0), "-12345678901234567000"},
        {Value(5e-324), "5e-324"},
        {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
        {Value(-0.0), "0"},
        {Value(std::nan("")), "null"},
        {Value(inf), "null"},
        {Value(-inf), "null"},
        // float-tagged: the shortest text of the float, not of the widened double
        {Value(0.1f), "0.1"},
        {Value(0.3f), "0.3"},
        {Value(1.0f), "1"},
        {Value(16777216.0f), "16777216"},
        {Value(123456792.0f), "123456790"},
        {Value(-2.5f), "-2.5"},
        {Value(1e15f), "1e+15"},
        {Value(1e20f), "1e+20"},
        {Value(3.4028235e38f), "3.4028235e+38"},
        {Value(1e-45f), "1e-45"},
        {Value(-0.0f), "-0"},
        {Value(std::numeric_limits<float>::quiet_NaN()), "null"},
        {Value(-std::numeric_limits<float>::infinity()), "null"},
    };
    // A scalar has no layout, so both modes must give the same text.
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(v.dump(false), want);
        EXPECT_EQ(v.dump(true), want);
    }
    // The tag affects printing only; the number held is the exactly widened float, not the double
    // 0.1.
    EXPECT_EQ(Value(0.1f).as_number(), static_cast<double>(0.1f));
    EXPECT_TRUE(Value(0.1f).is_float());
    EXPECT_FALSE(Value(0.1).is_float());
}

TEST(JsonWrite, EscapedStrings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {bytes({0x01, 0x7F}), "\"\\u0001\x7F\""},
        {bytes({0x00, 0x1F, 0x0B}), R"("\u0000\u001f\u000b")"},
        {"/", R"("/")"},
        {"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""},
    };
    for (const auto& [in, want] : cases) {
        // The text already in the buffer must survive, since write_escaped appends to its output.
        std::string out = "prefix";
        json::write_escaped(out, in);
        EXPECT_EQ(out, "prefix" + want);
        EXPECT_EQ(Value(in).dump(), want);
        EXPECT_EQ(parse_ok(want).as_string(), in);
    }
    // Keys go through the same escaping as string values; without it this key would end at its own
    // quote.
    Value o = Value::object();
    o.set("k\"\n", Value(1.0));
    EXPECT_EQ(o.dump(), R"({"k\"\n":1})");
}

TEST(JsonWrite, Utf8Encoding) {
    // The code points lie on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800,
    // 0xFFFF and 0x10000. For 0x20AC the bits split into 2, 0x02 and 0x2C, which gives E2 82 AC.
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, bytes({0xC2, 0x80})},
        {0xE9, bytes({0xC3, 0xA9})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0x20AC, bytes({0xE2, 0x82, 0xAC})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    };
    for (const auto& [cp, want] : cases) {
        std::string out = "x";
        json::append_utf8(out, cp);
        EXPECT_EQ(out, "x" + want) << std::hex << cp;
    }
}

TEST(JsonWrite, Layout) {
    Value doc = Value::object();
    Value a = Value::array();
    a.push_back(Value(1.0));
    a.push_back(Value(2.0));
    doc.set("a", a);
    doc.set("b", Value::object());
    EXPECT_EQ(doc.dump(true), "{\n  \"a\": [1, 2],\n  \"b\": {}\n}");
    EXPECT_EQ(doc.dump(false), R"({"a":[1,2],"b":{}})");

    // In pretty mode an array stays on one line only when none of its elements is an array or
    // object. An empty one counts too, so [[]] is broken over lines while [2] inside a longer
    // array is not. An object with members puts each on its own line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "[]"},
        {"{}", "{}"},
        {"[[]]", "[\n  []\n]"},
        {R"([true, null, "s", 1.5])", R"([true, null, "s", 1.5])"},
        {R"([{"x":1}])", "[\n  {\n    \"x\": 1\n  }\n]"},
        {R"([1,[2],"s"])", "[\n  1,\n  [2],\n  \"s\"\n]"},
        {R"({"a":{"b":{"c":[1,{}]}}})", "{\n  \"a\": {\n    \"b\": {\n      \"c\": [\n        1,\n "
                                        "       {}\n      ]\n    }\n  }\n}"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_ok(text).dump(true), want) << text;
}

TEST(JsonWrite, CompactDumpOfAParsedDocument) {
    const std::string text =
        " { \"a\" : [ 1.0 , 2.50 , -0 , 1E2 , 1e15, 0.1e1, 12345678901234567890 ] ,\n"
        "   \"b\" : \"x\\u0041\\/\" , \"c\" : { } , \"a\" : [ true , null ] } ";
    EXPECT_EQ(parse_ok(text).dump(), R"({"a":[true,null],"b":"xA/","c":{}})");
    // The numbers are parsed again on their own because the repeated "a" above replaces the array
    // that held them. They are printed from the stored double, not from their source text, so 1E2
    // becomes 100 and -0 becomes 0.
    EXPECT_EQ(parse_ok("[1.0, 2.50, -0, 1E2, 1e15, 0.1e1, 12345678901234567890, 1e-310]").dump(),
              "[1,2.5,0,100,1e+15,1,12345678901234567000,1e-310]");
}

TEST(JsonValue, BuildingAndQueries) {
    // A string literal would otherwise convert to bool ahead of std::string, and Value("x") would
    // silently be true. Strings are therefore wrapped in std::string.
    static_assert(!std::is_constructible_v<Value, const char*>);

    // Accessors that do not match the type return an empty or zero result instead of failing,
    // which lets callers read first and check the type separately.
    Value n;
    EXPECT_EQ(n.type(), Value::Type::Null);
    EXPECT_FALSE(n.as_bool());
    EXPECT_EQ(n.as_number(), 0.0);
    EXPECT_TRUE(n.as_string().empty() && n.items().empty() && n.keys().empty());
    EXPECT_EQ(n.find("a"), nullptr);
    EXPECT_EQ(n.dump(), "null");
    EXPECT_EQ(static_cast<std::uint32_t>(Value::Type::Object), 5u);

    Value o = Value::object();
    o.set("x", Value(1.0));
    o.set("y", Value(std::string("two")));
    o.set("x", Value(true)); // replaced in place
    EXPECT_EQ(o.keys(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(o.dump(), R"({"x":true,"y":"two"})");

    // Copies are deep.
    Value copy = o;
    copy.set("z", Value::array());
    copy.set("x", Value(false));
    EXPECT_EQ(o.dump(), R"({"x":true,"y":"two"})");
    EXPECT_EQ(copy.dump(), R"({"x":false,"y":"two","z":[]})");

    // An array is not searched by key.
    Value arr = parse_ok(R"([{"a":1}])");
    EXPECT_EQ(arr.find("a"), nullptr);

    // Assigning a value one of its own members.
    Value nest = parse_ok(R"([[1,{"k":[2]}],3])");
    // The source lives inside the value being overwritten, so the assignment must secure it before
    // the old children are destroyed.
    nest = nest.items()[0];
    EXPECT_EQ(nest.dump(), R"([1,{"k":[2]}])");
    Value moved = parse_ok(R"({"a":{"b":[true]}})");
    // The same hazard for move assignment. find() returns a pointer to const, and casting that
    // away is allowed because the object itself is not const.
    moved = std::move(const_cast<Value&>(*moved.find("a")));
    EXPECT_EQ(moved.dump(), R"({"b":[true]})");

    // set and push_back do not look at the type.
    Value number(2.0);
    number.push_back(Value(true));
    number.set("k", Value(1.0));
    EXPECT_EQ(number.type(), Value::Type::Number);
    // push_back adds an item without a key and set adds one with a key, so two items stand beside
    // one key. dump() goes by the type and prints the number alone.
    EXPECT_EQ(number.items().size(), 2u);
    EXPECT_EQ(number.keys(), std::vector<std::string>{"k"});
    EXPECT_EQ(number.dump(), "2");
}

// The parser's member index must give what set() gives, whatever the object's size.
TEST(JsonParse, ObjectsOfEverySizeMatchBuildingBySet) {
    std::mt19937 rng(7);
    for (int size : {1, 2, 15, 16, 17, 31, 33, 64, 65, 200, 3000}) {
        // The smaller pool has about half as many keys as there are members and forces many
        // repeats; the larger has twice as many and leaves most keys distinct.
        for (int pool : {size / 2 + 1, size * 2}) {
            Value model = Value::object();
            std::string text = "{";
            for (int i = 0; i < size; ++i) {
                std::string key = "k" + std::to_string(rng() % pool);
                double value = static_cast<double>(i);
                model.set(key, Value(value));
                text += (i ? "," : "") + std::string("\"") + key + "\":" + std::to_string(i);
            }
            text += "}";
            Value parsed = parse_ok(text);
            // Comparing the dumps checks order, keys and values at once.
            EXPECT_EQ(parsed.dump(), model.dump()) << "size " << size << " pool " << pool;
        }
    }
}

TEST(JsonParse, HugeObjectWithRepeatedKeys) {
    constexpr int kKeys = 200000;
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats every thousandth key with a string value, so an overwritten member can be told from
    // an untouched one by its type. These 200 repeats add no members; only "last" does, hence the
    // size of kKeys + 1.
    for (int i = 0; i < kKeys; i += 1000) text += "\"k" + std::to_string(i) + "\":\"again\",";
    text += "\"last\":[]}";

    Value v = parse_ok(text);
    ASSERT_EQ(v.keys().size(), kKeys + 1u);
    ASSERT_EQ(v.items().size(), kKeys + 1u);
    // 997 and 1000 have no common factor, so below 200000 the two strides meet only at 0. The
    // k5000 lookup at the end checks a repeat further in.
    for (int i = 0; i < kKeys; i += 997) {
        ASSERT_EQ(v.keys()[i], "k" + std::to_string(i));
        if (i % 1000 == 0)
            EXPECT_EQ(v.items()[i].as_string(), "again") << i;
        else
            EXPECT_EQ(v.items()[i].as_number(), i);
    }
    EXPECT_EQ(v.keys().back(), "last");
    EXPECT_EQ(v.find("k199999")->as_number(), 199999.0);
    EXPECT_EQ(v.find("k5000")->as_string(), "again");
}

// Objects small and large (past the size where members are read without lookups), with
// keys repeated any number of times, anywhere: each key keeps the place of its first
// copy and the value of its last, as a plain model of the rule says.
TEST(JsonParse, RepeatedKeysMatchTheRuleAtEverySize) {
    std::mt19937_64 rng(7);
    for (int members : {10, 100, 5000, 30000}) {
        const int distinct = members * 3 / 4; // so about a quarter are repeats
        std::vector<std::string> order;       // the model: keys by first place
        std::vector<int> value;               // and the last value of each
        // Maps a key number to its position in order, with -1 for a key not drawn yet.
        std::vector<int> place(static_cast<std::size_t>(distinct), -1);
        std::string text = "{";
        for (int i = 0; i < members; ++i) {
            const int k = static_cast<int>(rng() % static_cast<unsigned>(distinct));
            if (i) text += ',';
            text += "\"key" + std::to_string(k) + "\":" + std::to_string(i);
            // Drawing 2, 5, 2 gives order {key2, key5} and value {2, 1}: the third draw finds
            // place[2] = 0 and changes only the value there.
            if (place[k] < 0) {
                place[k] = static_cast<int>(order.size());
                order.push_back("key" + std::to_string(k));
                value.push_back(i);
            } else {
                value[static_cast<std::size_t>(place[k])] = i;
            }
        }
        text += '}';
        Value v = parse_ok(text);
        ASSERT_EQ(v.keys().size(), order.size()) << members;
        ASSERT_EQ(v.items().size(), order.size()) << members;
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(v.keys()[i], order[i]) << members << " " << i;
            ASSERT_EQ(v.items()[i].as_number(), value[i]) << members << " " << i;
        }
        ASSERT_EQ(v.find(order.back())->as_number(), value.back()) << members;
    }
}

// The one-pass repeat finder against the plain definition, with real hashes and with
// hashes that all collide (one run of every key, which it must order by the keys).
TEST(JsonKeyIndex, FirstCopiesFindTheEarliestEqualKey) {
    struct SameHash {
        std::uint64_t operator()(std::string_view) const { return 42; }
    };
    std::mt19937_64 rng(11);
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back("k" + std::to_string(rng() % 1000));
    // The expected entry is the smallest index holding an equal key, or the key's own index when
    // there is none earlier. The inner loop is quadratic but too simple to share a mistake with
    // the code under test.
    std::vector<std::uint32_t> want(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        want[i] = static_cast<std::uint32_t>(i);
        for (std::size_t j = 0; j < i; ++j)
            if (keys[j] == keys[i]) {
                want[i] = static_cast<std::uint32_t>(j);
                break;
            }
    }
    std::vector<std::uint32_t> got;
    json::detail::first_copies(keys, got);
    EXPECT_EQ(got, want);
    got.clear();
    json::detail::first_copies(keys, got, SameHash{});
    EXPECT_EQ(got, want);
    // A short run (all keys in one run, compared pairwise) and an empty list.
    std::vector<std::string> few = {"a", "b", "a", "c", "b", "a"};
    // The vector still has 3000 entries from the call above, so this also checks that first_copies
    // replaces old contents.
    json::detail::first_copies(few, got, SameHash{});
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 0, 3, 1, 0}));
    std::vector<std::string> none;
    json::detail::first_copies(none, got);
    EXPECT_TRUE(got.empty());
}

// Keys that all hash alike must still be told apart, and cheaply, once the index gives up
// on the hash table.
TEST(JsonKeyIndex, CollidingHashesFallBackToAnOrderedIndex) {
    struct SameHash {
        std::uint64_t operator()(std::string_view) const { return 42; }
    };
    std::vector<std::string> keys;
    // The index works on the caller's vector: it is built while that is empty, and added() takes
    // no argument. The order is therefore fixed: find the key, push it to the vector, then call
    // added(). The vector must outlive the index.
    json::detail::KeyIndex<SameHash> index(keys);
    constexpr std::size_t npos = json::detail::KeyIndex<SameHash>::npos;
    for (int i = 0; i < 5000; ++i) {
        std::string key = "key" + std::to_string(i);
        ASSERT_EQ(index.find(key), npos) << i;
        keys.push_back(key);
        index.added();
        // Every earlier key is still found at its own index.
        if (i % 97 == 0) {
            for (int j = 0; j <= i; j += 13)
                ASSERT_EQ(index.find("key" + std::to_string(j)), static_cast<std::size_t>(j));
        }
    }
    // Confirms that the switch to the ordered index really took place, since the lookups alone
    // would pass without it.
    EXPECT_TRUE(index.ordered());
    EXPECT_EQ(index.find("key4999"), 4999u);
    EXPECT_EQ(index.find("key5000"), npos);

    // The ordinary hash keeps a large object in the table.
    std::vector<std::string> many;
    json::detail::KeyIndex<> plain(many);
    for (int i = 0; i < 100000; ++i) {
        std::string key = "k" + std::to_string(i);
        ASSERT_EQ(plain.find(key), npos);
        many.push_back(key);
        plain.added();
    }
    EXPECT_FALSE(plain.ordered());
    EXPECT_EQ(plain.find("k77777"), 77777u);
}

namespace {

// The root is always an array or object, and from depth 4 on only scalars are chosen, so the
// recursion ends.
Value random_value(std::mt19937_64& rng, int depth) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto random_string = [&] {
        std::string s;
        // The literal below has ten characters and pick(11) can also choose its closing zero, so
        // zero bytes occur too. One character in four is any byte at all, which includes invalid
        // UTF-8.
        int len = pick(12);
        for (int i = 0; i < len; ++i)
            s += static_cast<char>(pick(4) == 0 ? pick(256) : "ab\"\\/\n\t \x01\x7F"[pick(11)]);
        return s;
    };
    int kind = depth == 0 ? 7 + pick(2) : pick(depth > 3 ? 7 : 9);
    switch (kind) {
    case 0:
        return Value();
    case 1:
        return Value(pick(2) == 1);
    case 2: { // any double, from its bits
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);
    }
    case 3: { // any float, from its bits
        auto bits = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return Value(f);
    }
    case 4: // integers near the fixed/exponent boundary
        // Spans -2e15 to just under 2e15, so about half the values lie on each side of the 1e15
        // limit in magnitude.
        return Value(static_cast<double>(static_cast<std::int64_t>(rng() % 4000000000000000ull) -
                                         2000000000000000ll));
    case 5:
        // Multiples of 1/8 from -125 to 125, which binary doubles hold exactly.
        return Value(static_cast<double>(pick(2001) - 1000) / 8.0);
    case 6:
        return Value(random_string());
    case 7: {
        Value a = Value::array();
        int n = pick(6);
        for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
        return a;
    }
    default: {
        Value o = Value::object();
        int n = pick(6);
        // Random keys may repeat, so the object can end up with fewer than n members. The compiler
        // chooses which argument draws from rng first, so the same seed may build different values
        // elsewhere.
        for (int i = 0; i < n; ++i) o.set(random_string(), random_value(rng, depth + 1));
        return o;
    }
    }
}

} // namespace

TEST(JsonRoundTrip, GeneratedValuesReadBack) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 400; ++i) {
        Value v = random_value(rng, 0);
        for (bool pretty : {false, true}) {
            std::string text = v.dump(pretty);
            auto r = json::parse(text);
            ASSERT_TRUE(r) << r.error() << "\n" << text;
            ASSERT_TRUE(reads_back(v, r.value(), "")) << text;
            // Once read, a value prints the same again.
            std::string again = r.value().dump(pretty);
            auto r2 = json::parse(again);
            ASSERT_TRUE(r2);
            // Compared with the second text and not the first, because the first read can change
            // the spelling: -0.0f is written as "-0", comes back as a plain double and is then
            // written as "0". After that the text must stay fixed.
            EXPECT_EQ(r2.value().dump(pretty), again);
        }
    }
}

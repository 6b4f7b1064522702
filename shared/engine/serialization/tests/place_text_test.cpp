/*
 * Checks the JSON text form of a place in both directions. The writer tests pin the exact text of
 * small trees and single values, then write a rich tree, read it back and write it again,
 * expecting no change. The reader tests mostly wrap a JSON fragment in a valid document, parse it,
 * and look at the resulting instance, its rewritten text or the error string. They separate two
 * kinds of bad input: a property value of the wrong shape leaves the default and reading goes on,
 * while a bad header, a bad instance or malformed JSON fails the whole read.
 */
#include "../src/place_text.h"

#include "place_fixtures.h"
#include "tessaline/serialization/place_file.h"

#include <gtest/gtest.h>

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// A successful parse gives "<read>", so a test that expects an error fails with a readable
// difference instead of asking a good result for its error.
std::string read_error(std::string_view text) {
    auto r = parse_place(text);
    return r ? std::string("<read>") : r.error();
}

// Returns null after a failed read, with the failure already recorded but not fatal, so callers
// check the pointer before they use it.
std::shared_ptr<Instance> read_ok(std::string_view text) {
    auto r = parse_place(text);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(r) << r.error() << "\n" << text;
    return r ? r.value() : nullptr;
}

// The header is valid, so a fault can only come from `root`. It puts 52 characters before the root
// value, which matters for tests that expect a JSON error offset.
std::string doc(const std::string& root) {
    return R"({"format": "tessaline-place", "version": 1, "root": )" + root + "}";
}

// A Part whose one property member is `json`, read back.
PropertyValue part_property(const char* name, const std::string& json) {
    // `name` is pasted between quotes without escaping and then looked up on the Part, so it must
    // be a plain name of a property that Part has. `json` goes in as it stands, so strings bring
    // their own quotes.
    auto part = read_ok(
        doc(R"({"class": "Part", "properties": {")" + std::string(name) + "\": " + json + "}}"));
    return part ? *part->get_property(name) : PropertyValue();
}

// UserId is an int64 property, which makes it the probe for integer parsing.
PropertyValue player_id(const std::string& json) {
    auto p = read_ok(doc(R"({"class": "Player", "properties": {"UserId": )" + json + "}}"));
    return p ? *p->get_property("UserId") : PropertyValue();
}

} // namespace

// Anchored is set before Size but written after it: the order does not follow the calls.
// Properties still at their defaults are left out, and so are empty "properties" and "children"
// members, as Players shows. Vectors stay on one line even in the indented layout, and the text
// ends with a newline.
TEST(PlaceTextWriter, DocumentLayout) {
    auto dm = create_instance("DataModel");
    auto part = add(add(dm, "Workspace"), "Part");
    set(part, "Anchored", true);
    set(part, "Size", Vec3(1, 0.5f, 0.1f));
    add(dm, "Players");
    EXPECT_EQ(write_text_place(*dm), R"({
  "format": "tessaline-place",
  "version": 1,
  "root": {
    "class": "DataModel",
    "children": [
      {
        "class": "Workspace",
        "children": [
          {
            "class": "Part",
            "properties": {
              "Size": [1, 0.5, 0.1],
              "Anchored": true
            }
          }
        ]
      },
      {
        "class": "Players"
      }
    ]
  }
}
)");
}

TEST(PlaceTextWriter, ValueForms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        PropertyValue value;
        const char* json;
    };
    // Integers up to 2^53 in magnitude are plain numbers; from 2^53 + 1 on they are quoted, since
    // a reader that holds numbers as doubles would round them. Non-finite doubles are quoted
    // because JSON has no number for them. Vector components print as floats: 0.1f gives 0.1, not
    // the 0.10000000149011612 it becomes when widened to double.
    const Case cases[] = {
        {PropertyValue(), "null"},
        {false, "false"},
        {std::int64_t(9007199254740992), "9007199254740992"},
        {std::int64_t(-9007199254740992), "-9007199254740992"},
        {std::int64_t(9007199254740993), "\"9007199254740993\""},
        {std::int64_t(-9007199254740993), "\"-9007199254740993\""},
        {INT64_MIN, "\"-9223372036854775808\""},
        {std::int64_t(1000000000000000), "1e+15"},
        {2.5, "2.5"},
        {nan, "\"NaN\""},
        {inf, "\"Infinity\""},
        {-inf, "\"-Infinity\""},
        {std::string("a\"b\n"), "\"a\\\"b\\n\""},
        {Vec3(0.1f, -2, 3.5f), "[0.1,-2,3.5]"},
        // A non-finite component prints as null (and so does not read back).
        {Vec3(std::numeric_limits<float>::infinity(), 0, 0), "[null,0,0]"},
        {CFrame(Vec3(1, 2, 3), Quat(0, 0, 0, 1)), R"({"pos":[1,2,3],"rot":[0,0,0,1]})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(value_to_json(c.value).dump(false), c.json) << "tag " << c.value.index();
}

TEST(PlaceTextWriter, DefaultInstanceIsBareClass) {
    auto folder = create_instance("Folder");
    // The temporary DefaultInstances lives until the end of the full expression, long enough for
    // the call and the dump. The instance's name equals the class default, "Folder", so it is not
    // written either.
    EXPECT_EQ(instance_to_json(*folder, *std::make_unique<DefaultInstances>()).dump(false),
              R"({"class":"Folder"})");
}

// The tree comparison names the property that came back wrong. The text comparison adds a check
// that the first one skips: the part's velocities are set in the original but not read into the
// copy, so the texts match only if they were never written.
TEST(PlaceTextWriter, RichPlaceRoundTripsToIdenticalText) {
    auto place = make_rich_place();
    std::string first = write_text_place(*place);
    auto copy = read_ok(first);
    ASSERT_TRUE(copy);
    expect_same_tree(*place, *copy);
    EXPECT_EQ(write_text_place(*copy), first);
}

// The writer lays the text out itself; it must give exactly the pretty dump of the tree
// that instance_to_json builds.
TEST(PlaceTextWriter, TextIsThePrettyDumpOfTheJsonTree) {
    // Vectors with infinite or NaN components belong here and not in make_rich_place: they are
    // written as null, which does not read back, so they would break the round trip. This test
    // only compares two ways of writing and never parses.
    auto odd = create_instance("DataModel");
    auto part = add(add(odd, "Workspace"), "Part");
    const float inf = std::numeric_limits<float>::infinity();
    set(part, "Size", Vec3(inf, -inf, std::numeric_limits<float>::quiet_NaN()));
    set(part, "CFrame", CFrame(Vec3(-0.0f, 1e-45f, 3e38f), Quat(inf, 0, 0, 1)));
    set(part, "Name", std::string("\x01\"\\/\x7F"));
    // The lone Folder shows that the root need not be a DataModel.
    const std::shared_ptr<Instance> places[] = {make_rich_place(), odd, create_instance("Folder")};
    for (const auto& place : places) {
        DefaultInstances cache;
        // The members must be set in the order the writer emits them, as the dump is compared
        // character by character.
        json::Value doc = json::Value::object();
        doc.set("format", json::Value(std::string("tessaline-place")));
        doc.set("version", json::Value(1.0));
        doc.set("root", instance_to_json(*place, cache));
        // dump(true) ends at the closing brace, while the writer adds a final newline.
        EXPECT_EQ(write_text_place(*place), doc.dump(true) + "\n");
    }
}

TEST(PlaceTextReader, IntegerValues) {
    struct Case {
        const char* json;
        std::int64_t expected; // 0, the default, when the value does not fit
    };
    const Case cases[] = {
        {"42", 42},
        {"-42.0", -42},
        {"9007199254740992", 9007199254740992},
        {"-9007199254740992", -9007199254740992},
        {"9007199254740994", 0}, // beyond 2^53
        {"1e300", 0},
        {"2.5", 0},
        {"\"9007199254740993\"", 9007199254740993},
        {"\"-9223372036854775808\"", INT64_MIN},
        {"\"9223372036854775807\"", INT64_MAX},
        {"\"9223372036854775808\"", 0}, // overflows
        {"\"+5\"", 5},
        {"\" 5\"", 5},
        {"\"5 \"", 0},
        {"\"5.0\"", 0},
        {"\"\"", 0},
        {"\" \"", 0},
        {"\"0x10\"", 0},
        {"\"5\\u0000\"", 0},
        {"true", 0},
        {"null", 0},
        {"[5]", 0},
    };
    // A refused value does not fail the read. player_id would record a failure if it did, so each
    // 0 expected here is the default left in place.
    for (const Case& c : cases) EXPECT_EQ(player_id(c.json), PropertyValue(c.expected)) << c.json;
}

TEST(PlaceTextReader, OtherValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The default Size of a Part. Its components differ from those in the refused inputs, so a
    // partly applied vector such as (1, 2, 2) would be noticed.
    const Vec3 size0(4, 1, 2);
    struct Case {
        const char* property;
        const char* json;
        PropertyValue expected;
    };
    // Wrong shapes expect the property's default: 0.0, false, "Part", size0 or CFrame(). Special
    // doubles are accepted only in the writer's spelling, so "nan" is refused. The long Size
    // numbers straddle the point halfway between FLT_MAX and 2^128: 3.4028235677973366e38 is that
    // midpoint and rounds to infinity, while the next double below it rounds to FLT_MAX. 1e-50 is
    // under half the smallest float denormal and becomes 0.
    const Case cases[] = {
        {"Transparency", "0.25", 0.25},
        {"Transparency", "\"NaN\"", nan},
        {"Transparency", "\"Infinity\"", inf},
        {"Transparency", "\"-Infinity\"", -inf},
        {"Transparency", "\"nan\"", 0.0},
        {"Transparency", "\"0.5\"", 0.0},
        {"Transparency", "true", 0.0},
        {"Anchored", "true", true},
        {"Anchored", "1", false},
        {"Name", "\"x\\u0000y\"", std::string("x\0y", 3)},
        {"Name", "5", std::string("Part")},
        {"Size", "[1, 2, 3.5]", Vec3(1, 2, 3.5f)},
        {"Size", "[1, 2]", size0},
        {"Size", "[1, 2, 3, 4]", size0},
        {"Size", "[1, 2, \"3\"]", size0},
        {"Size", "[1, 2, null]", size0},
        {"Size", "{\"x\": 1}", size0},
        // Narrowed to 32-bit floats.
        {"Size", "[0.1, 1e-50, 1e300]", Vec3(0.1f, 0.0f, std::numeric_limits<float>::infinity())},
        {"Size", "[3.4028235677973366e38, 3.4028235677973362e38, -1e39]",
         Vec3(std::numeric_limits<float>::infinity(), FLT_MAX,
              -std::numeric_limits<float>::infinity())},
        {"CFrame", R"({"pos": [1, 2, 3], "rot": [0, 0, 0, 2], "extra": 1})",
         CFrame(Vec3(1, 2, 3), Quat(0, 0, 0, 2))},
        {"CFrame", R"({"rot": [0, 0, 0, 1], "pos": [1, 2, 3]})",
         CFrame(Vec3(1, 2, 3), Quat(0, 0, 0, 1))},
        {"CFrame", R"({"pos": [1, 2, 3]})", CFrame()},
        {"CFrame", R"({"pos": [1, 2, 3], "rot": [0, 0, 1]})", CFrame()},
        {"CFrame", "[1, 2, 3, 0, 0, 0, 1]", CFrame()},
        // A repeated member counts with its last value.
        {"CFrame", R"({"pos": [9, 9, 9], "rot": [0, 0, 0, 1], "pos": [1, 2, 3]})",
         CFrame(Vec3(1, 2, 3), Quat(0, 0, 0, 1))},
        {"CFrame", R"({"pos": [1, 2, 3], "rot": [0, 0, 0, 1], "pos": [1, 2]})", CFrame()},
        {"CFrame", R"({"pos": [1, 2, 3], "rot": [0, 0, 0, 1, 5]})", CFrame()},
        {"CFrame", R"({"pos": [1, 2, 3], "rot": {"x": 0}})", CFrame()},
        {"CFrame", "{}", CFrame()},
        {"Size", "[1, [2], 3]", size0},
        {"Size", "[]", size0},
        // Run-time state is not read.
        {"Position", "[1, 2, 3]", Vec3()},
        {"AssemblyLinearVelocity", "[1, 2, 3]", Vec3()},
    };
    // Compared with same_value because one case expects NaN, which == would reject even when the
    // reader is right.
    for (const Case& c : cases)
        EXPECT_TRUE(same_value(part_property(c.property, c.json), c.expected))
            << c.property << " = " << c.json;

    // Grounded and Jump are real properties that a file cannot set, and Bogus does not exist.
    // WalkSpeed comes last to show that reading carries on past all three.
    auto h = read_ok(doc(R"({"class": "Humanoid", "properties": {"Grounded": true, "Jump": true,
                             "Bogus": 1, "WalkSpeed": 3}})"));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h->get_property("Grounded"), PropertyValue(false));
    EXPECT_EQ(*h->get_property("Jump"), PropertyValue(false));
    EXPECT_EQ(*h->get_property("WalkSpeed"), PropertyValue(3.0));
}

TEST(PlaceTextReader, WrongMemberTypesAreIgnored) {
    auto f =
        read_ok(doc(R"({"class": "Folder", "properties": [1], "children": {"a": 1}, "x": 2})"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name(), "Folder");
    EXPECT_TRUE(f->children().empty());
    // The root comes before the version and the format, so the reader cannot count on having seen
    // a valid header when it meets the instances. A version of 1.0 is the same number as 1.
    auto g = read_ok(
        R"({"root": {"class": "Model", "children": [{"class": "Part"}, {"class": "Folder"}]},
                        "version": 1.0, "format": "tessaline-place", "other": []})");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->children().size(), 2u);
    EXPECT_STREQ(g->children()[0]->class_name(), "Part");
    EXPECT_STREQ(g->children()[1]->class_name(), "Folder");
}

// Files laid out other than the writer lays them out read as their whole document says:
// later repeats win, members come in any order, unknown members are ignored.
TEST(PlaceTextReader, AnyLayoutReadsAsTheWholeDocumentSays) {
    struct Case {
        std::string text;
        std::string same_as; // the root instance, as written
    };
    // A hundred unknown names ahead of Anchored, which must still be found and applied after them.
    std::string many;
    for (int i = 0; i < 100; ++i) many += "\"Unknown" + std::to_string(i) + "\": 1, ";
    const Case cases[] = {
        {R"({"version": 1, "format": "tessaline-place", "root": {"class": "Folder"}})",
         R"({"class": "Folder"})"},
        {doc(R"({"class": "Folder", "class": "Model"})"), R"({"class": "Model"})"},
        {doc(R"({"children": [{"class": "Folder"}], "class": "Model",
                 "properties": {"Name": "m"}})"),
         R"({"class": "Model", "properties": {"Name": "m"}, "children": [{"class": "Folder"}]})"},
        {doc(R"({"class": "Part", "properties": {"Name": "a", "Anchored": true, "Name": "b"}})"),
         R"({"class": "Part", "properties": {"Name": "b", "Anchored": true}})"},
        // The last value of a repeated property counts even when it does not fit.
        {doc(R"({"class": "Part", "properties": {"Anchored": true, "Anchored": "yes"}})"),
         R"({"class": "Part"})"},
        {doc(R"({"class": "Folder", "x": 1, "properties": {"Name": "f"}})"),
         R"({"class": "Folder", "properties": {"Name": "f"}})"},
        {doc(R"({"cl\u0061ss": "Folder", "properties": {"N\u0061me": "\u0066"}})"),
         R"({"class": "Folder", "properties": {"Name": "f"}})"},
        {doc(R"({"class": "Part", "properties": {)" + many + R"("Anchored": true}})"),
         R"({"class": "Part", "properties": {"Anchored": true}})"},
        {doc(R"({"class": "Folder", "children": [{"class": "Part", "properties": {"Name": 1}}],
                 "children": [{"class": "Model"}]})"),
         R"({"class": "Folder", "children": [{"class": "Model"}]})"},
        // A root that cannot be read is replaced by a later one.
        {R"({"format": "tessaline-place", "version": 1, "root": {"class": "Nope"},
             "root": {"class": "Folder"}})",
         R"({"class": "Folder"})"},
        {R"({"format": "tessaline-place", "version": 1, "root": 5, "format": "tessaline-place",
             "root": {"class": "Model"}, "version": 1})",
         R"({"class": "Model"})"},
    };
    for (const Case& c : cases) {
        auto read = read_ok(c.text);
        auto expected = read_ok(doc(c.same_as));
        // Both pointers are dereferenced next, so a failed read ends the test here, and the
        // remaining cases do not run.
        ASSERT_TRUE(read && expected) << c.text;
        // Comparing the written text covers class, saved properties and children in one step, and
        // shows both versions when they differ.
        EXPECT_EQ(write_text_place(*read), write_text_place(*expected)) << c.text;
    }

    // A JSON fault anywhere outranks a fault of an instance before it.
    EXPECT_EQ(
        read_error(R"({"format": "tessaline-place", "version": 1, "root": {"class": "Nope"}, })"),
        "JSON error at offset 71: expected a string key");
    // The 5 is already a bad instance, yet the broken literal after it is what gets reported. The
    // offset adds up from the 52 characters doc() puts before the root and the 46 from there to
    // `tru`, giving 98.
    EXPECT_EQ(read_error(doc(R"({"class": "Folder", "children": [5, {"class": tru}]})")),
              "JSON error at offset 98: invalid literal");
}

TEST(PlaceTextReader, Faults) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string p = "invalid place file: ";
    // Several inputs have two faults and so fix which one is reported. With a wrong format and a
    // root of {}, the format wins over the missing class. A missing root counts as "not a
    // Tessaline place" even when format and version are right. Format, member names and the type
    // of the version are matched strictly: "Tessaline-place", "Class" and a version of "1" all
    // fail. In the byte order mark case, 6 bytes precede the brace, yet the offset is 11, the same
    // as without them.
    const Case cases[] = {
        {"{}", p + "not a Tessaline place"},
        {R"({"format": "tessaline-place", "version": 1})", p + "not a Tessaline place"},
        {R"({"format": "Tessaline-place", "version": 1, "root": {}})", p + "not a Tessaline place"},
        {R"({"format": 1, "version": 1, "root": {}})", p + "not a Tessaline place"},
        {R"({"format": "tessaline-place", "root": {"class": "Folder"}})",
         p + "unsupported version"},
        {R"({"format": "tessaline-place", "version": 2, "root": {"class": "Folder"}})",
         p + "unsupported version"},
        {R"({"format": "tessaline-place", "version": "1", "root": {"class": "Folder"}})",
         p + "unsupported version"},
        {doc("[]"), p + "instance must be an object"},
        {doc(R"({"class": "Folder", "children": [{"class": "Folder"}, 5]})"),
         p + "instance must be an object"},
        {doc(R"({"Class": "Folder"})"), p + "instance is missing its class"},
        {doc(R"({"class": null})"), p + "instance is missing its class"},
        {doc(R"({"class": "BasePart"})"), p + "unknown or abstract class 'BasePart'"},
        {doc(R"({"class": "Folder", "children": [{"class": "Nope"}]})"),
         p + "unknown or abstract class 'Nope'"},
        // JSON errors pass through unprefixed, offsets counted from the brace.
        {R"({"format": x})", "JSON error at offset 11: unexpected character"},
        {"\xEF\xBB\xBF\n\t {\"format\": x}", "JSON error at offset 11: unexpected character"},
        {"{\"a\": 1} x", "JSON error at offset 9: unexpected data after the JSON document"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(PlaceTextReader, Depth) {
    // An instance object at tree depth k lies at JSON depth 1 + 2k.
    auto chain = [](int deepest_depth) {
        // Builds deepest_depth nested Folders around one innermost Folder, so chain(255) holds 256
        // instances and the last is at tree depth 255. By the formula above that is JSON depth
        // 511, while chain(256) reaches 513.
        std::string open, close;
        for (int i = 0; i < deepest_depth; ++i) {
            open += R"({"class": "Folder", "children": [)";
            close += "]}";
        }
        return doc(open + R"({"class": "Folder"})" + close);
    };
    auto r = read_ok(chain(255));
    ASSERT_TRUE(r);
    // deepest() returns the root itself when there are no children, so a different pointer means
    // that nested instances were read.
    EXPECT_NE(deepest(*r), r.get());
    // Depth 256 passes the reader's own limit but not the JSON parser's.
    std::string error = read_error(chain(256));
    // rfind with position 0 can only match at the start, so this is a prefix test. The offset
    // between prefix and message is left open, and the absence of "invalid place file: " shows
    // that the JSON parser gave the error, not the instance reader.
    EXPECT_EQ(error.rfind("JSON error at offset ", 0), 0u) << error;
    EXPECT_NE(error.find(": nesting too deep"), std::string::npos) << error;
}

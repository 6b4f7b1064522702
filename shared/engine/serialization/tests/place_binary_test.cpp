/*
 * Checks the binary place format at byte level: number encodings, checksum, writer and the
 * reader's refusals. A file is four magic bytes, a little-endian version and a body, then a CRC-32
 * over those parts. The body holds a string table and then instance records, parent before
 * children, which refer to strings by index. The helpers build bodies by hand and wrap them with a
 * matching checksum, because the reader looks at size, checksum and version before the body.
 */
#include "../src/place_binary.h"

#include "place_fixtures.h"
#include "tessaline/serialization/place_file.h"

#include <gtest/gtest.h>

#include <random>

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// A literal's bytes, zero bytes included.
template <std::size_t N> std::string bin(const char (&s)[N]) {
    // N counts the literal's closing zero, hence N - 1. Building the string from the pointer alone
    // would stop at the first zero byte.
    return std::string(s, N - 1);
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string u32le(std::uint32_t v) {
    ByteWriter w;
    w.write_u32(v);
    return w.take();
}

// A file around the body with a correct checksum, so the check under test is
// the one that fires.
std::string file_with(std::string_view body, std::uint32_t version = 1) {
    std::string f = "TSLF" + u32le(version) + std::string(body);
    // The checksum covers magic, version and body, so those are joined first. An empty body gives
    // 12 bytes, the smallest size that gets past the size check.
    return f + u32le(crc32(f));
}

// The string table followed by whatever the test appends.
ByteWriter table(std::initializer_list<const char*> strings) {
    // An argument's position becomes its index in the records that follow: with {"Part", "Name"},
    // a record names its class by 0 and the property by 1.
    ByteWriter w;
    w.write_leb128(strings.size());
    for (const char* s : strings) w.write_string(s);
    return w;
}

std::string read_error(std::string_view bytes) {
    auto r = read_binary_place(bytes);
    return r ? std::string("<read>") : r.error();
}

// Reference CRC-32, one bit at a time: start from all ones, shift right, fold in the reversed
// polynomial when a 1 falls out, invert at the end. Empty input gives ~0xFFFFFFFF = 0.
std::uint32_t bytewise_crc(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

} // namespace

TEST(PlaceBinaryEncoding, VarintsAndZigzag) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
    };
    // Seven bits per byte, lowest group first, with the top bit set while more follow. 300 is 2 *
    // 128 + 44: 44 with the top bit is AC, then 02. UINT64_MAX fills nine groups and leaves one
    // bit, hence ten bytes.
    const Case varints[] = {{0, "00"},
                            {127, "7F"},
                            {128, "80 01"},
                            {300, "AC 02"},
                            {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"}};
    for (const Case& c : varints) {
        ByteWriter w;
        w.write_leb128(c.value);
        EXPECT_EQ(hex(w.bytes()), c.bytes) << c.value;
        ByteReader r(w.bytes());
        EXPECT_EQ(r.read_leb128(), c.value);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.remaining(), 0u);
    }
    struct Signed {
        std::int64_t value;
        const char* bytes;
    };
    // Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so small negatives stay short. INT64_MIN
    // lands on UINT64_MAX and INT64_MAX on the value one below it, so its first byte is FE.
    const Signed zigzags[] = {{0, "00"},
                              {-1, "01"},
                              {1, "02"},
                              {-2, "03"},
                              {2, "04"},
                              {INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"},
                              {INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"}};
    for (const Signed& c : zigzags) {
        ByteWriter w;
        w.write_zigzag(c.value);
        EXPECT_EQ(hex(w.bytes()), c.bytes) << c.value;
        ByteReader r(w.bytes());
        EXPECT_EQ(r.read_zigzag(), c.value);
        EXPECT_TRUE(r.ok());
    }
}

TEST(PlaceBinaryEncoding, ReadsStopAtTheEnd) {
    // Ten continuation bytes: no varint ends within its ten bytes.
    const std::string ten = std::string(10, '\x80') + "\x01";
    ByteReader r1(ten);
    // A failed read returns zero or an empty string, which could also be real data; ok() is what
    // tells the two apart.
    EXPECT_EQ(r1.read_leb128(), 0u);
    EXPECT_FALSE(r1.ok());

    ByteReader r2("\x80");
    r2.read_leb128();
    EXPECT_FALSE(r2.ok());

    ByteReader r3("abc");
    EXPECT_EQ(r3.read_bytes(4), "");
    EXPECT_FALSE(r3.ok());
    EXPECT_EQ(r3.remaining(), 3u); // a short read does not move

    // Length 5 with two bytes left. The literal is split because \x05ab would be read as one hex
    // escape.
    ByteReader r4("\x05"
                  "ab");
    EXPECT_EQ(r4.read_string(100), "");
    EXPECT_FALSE(r4.ok());

    // The three bytes are present here, so it is the caller's cap of 2 that refuses the string.
    ByteReader r5("\x03"
                  "abc");
    EXPECT_EQ(r5.read_string(2), "");
    EXPECT_FALSE(r5.ok());

    ByteReader r6("");
    EXPECT_EQ(r6.read_u8(), 0);
    EXPECT_FALSE(r6.ok());

    ByteReader r7("\x01\x02\x03");
    r7.read_u32();
    EXPECT_FALSE(r7.ok());
}

TEST(PlaceBinaryEncoding, Crc32) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32(""), 0u);
    // Every length and alignment against the plain byte-at-a-time definition,
    // across the sizes where the block-wise paths start and combine.
    std::mt19937 rng(7);
    std::string data(1200, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    // Seventeen consecutive starts cover each offset within a 16-byte block, whatever the buffer's
    // own alignment. Lengths grow by 1 up to 300, then by 37 to limit the slow reference runs.
    for (std::size_t start = 0; start < 17; ++start)
        for (std::size_t len = 0; start + len <= data.size(); len += len < 300 ? 1 : 37)
            ASSERT_EQ(crc32(std::string_view(data).substr(start, len)),
                      bytewise_crc(std::string_view(data).substr(start, len)))
                << start << " " << len;
}

TEST(PlaceBinaryWriter, ExactBytesAndStringOrder) {
    auto dm = create_instance("DataModel");
    add(dm, "Workspace");
    std::string file = write_binary_place(*dm);
    std::string body = file.substr(0, file.size() - 4);
    // After the version come a count of 2 and the two strings, each behind its length 9. The root
    // record reads class 0, no properties, one child; the child's reads class 1, no properties, no
    // children.
    EXPECT_EQ(hex(body), hex(bin("TSLF\x01\0\0\0\x02\x09") + "DataModel\x09Workspace" +
                             bin("\0\0\x01\x01\0\0")));
    EXPECT_EQ(file.substr(file.size() - 4), u32le(crc32(body)));

    // A class name comes before its instance's property names, a parent's
    // strings before its children's.
    dm->set_name("Game");
    set(dm->children()[0], "Gravity", 10.0);
    file = write_binary_place(*dm);
    // Indexes follow first use: DataModel 0, the root's Name 1, Workspace 2, Gravity 3. The
    // records below use them: class 0 with one property, name 1, tag 4 for a string; then class 2
    // with name 3, tag 3 for a double.
    ByteWriter expected = table({"DataModel", "Name", "Workspace", "Gravity"});
    expected.write_bytes(bin("\x00\x01\x01\x04\x04Game\x01"));
    expected.write_bytes(bin("\x02\x01\x03\x03"));
    expected.write_f64(10.0);
    expected.write_u8(0);
    EXPECT_EQ(hex(file.substr(8, file.size() - 12)), hex(expected.bytes()));
}

TEST(PlaceBinaryWriter, RichPlaceRoundTripsToIdenticalBytes) {
    auto place = make_rich_place();
    std::string first = write_binary_place(*place);
    EXPECT_EQ(write_binary_place(*place), first); // deterministic
    auto copy = read_binary_place(first);
    ASSERT_TRUE(copy) << copy.error();
    expect_same_tree(*place, *copy.value());
    EXPECT_EQ(write_binary_place(*copy.value()), first);
}

TEST(PlaceBinaryReader, ChecksComeInOrder) {
    std::string valid = write_binary_place(*make_rich_place());
    std::string corrupt_crc = valid;
    corrupt_crc.back() ^= 1;
    // The body claims 127 strings and holds none. Since the expected message is about the version,
    // the version must be judged before the body is parsed.
    std::string v2_bad_body = file_with("\x7F", 2);

    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    const std::string p = "invalid place file: ";
    // Twelve bytes is the minimum, so the "checksum before version" row passes the size check with
    // version 2 and a zero checksum. The checksum is reported first; otherwise a damaged version
    // field would be taken for a newer file.
    const Case cases[] = {
        {"magic only", "TSLF", p + "file is too small"},
        {"11 bytes, bad checksum", bin("TSLF\x01\0\0\0abc"), p + "file is too small"},
        {"last byte changed", corrupt_crc, p + "checksum mismatch (the file is corrupted)"},
        {"checksum before version", bin("TSLF\x02\0\0\0\0\0\0\0"),
         p + "checksum mismatch (the file is corrupted)"},
        {"version 2", v2_bad_body, "place file version 2 is newer than this build supports (1)"},
        {"version 0", file_with("", 0),
         "place file version 0 is not supported (this build reads version 1)"},
        {"version 4294967295", file_with("", 0xFFFFFFFF),
         "place file version 4294967295 is newer than this build supports (1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.what;
}

TEST(PlaceBinaryReader, BodyFaults) {
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    auto t = [](std::initializer_list<const char*> strings, std::string_view rest) {
        ByteWriter w = table(strings);
        w.write_bytes(rest);
        return w.take();
    };
    // Each zero byte is a valid empty string, so there are enough bytes for the count and the cap
    // of 1,000,000 is what refuses it.
    ByteWriter huge_count;
    huge_count.write_leb128(1'000'001);
    huge_count.write_bytes(std::string(1'000'001, '\0'));
    ByteWriter long_string;
    long_string.write_leb128(1);
    long_string.write_leb128(0x4000001);
    long_string.write_bytes("abc");
    ByteWriter many_props = table({"Part"});
    many_props.write_bytes(bin("\x00\x64\x00"));

    const std::string p = "invalid place file: ";
    // Replacing the first byte of the table for {"a"} turns 01 01 61 into 05 01 61, five strings
    // with two bytes left. With S = 1 string the one valid index is 0. Tag 6 gets as far as its
    // payload, while tag 7 already fails in the header. In the row about a child's fault, the
    // first child is a complete Folder and the second names index 1, Nope.
    const Case cases[] = {
        {"no string count", "", p + "corrupt string table"},
        {"count above bytes left", t({"a"}, "").replace(0, 1, "\x05"), p + "corrupt string table"},
        {"count above 1,000,000", huge_count.take(), p + "corrupt string table"},
        {"string runs past the end",
         bin("\x01\x0A"
             "abc"),
         p + "corrupt string table"},
        {"string above 64 MiB", long_string.take(), p + "corrupt string table"},
        {"no root record", t({"Folder"}, ""), p + "bad class index"},
        {"class index equal to S", t({"Folder"}, bin("\x01\x00\x00")), p + "bad class index"},
        {"class index of ten continuation bytes",
         t({"Folder"}, std::string(10, '\x80') + bin("\x00\x00\x00")), p + "bad class index"},
        {"unknown class", t({"Nope"}, bin("\x00\x00\x00")), p + "unknown or abstract class 'Nope'"},
        {"abstract class", t({"BasePart"}, bin("\x00\x00\x00")),
         p + "unknown or abstract class 'BasePart'"},
        {"property count above bytes left", many_props.take(), p + "bad property count"},
        {"property name index out of range", t({"Part"}, bin("\x00\x01\x01\x01\x01\x00")),
         p + "bad property header"},
        {"tag 7", t({"Part", "Anchored"}, bin("\x00\x01\x01\x07\x01\x00")),
         p + "bad property header"},
        {"tag missing", t({"Part", "Anchored"}, bin("\x00\x01\x01")), p + "bad property header"},
        {"frame payload cut short", t({"Part", "CFrame"}, bin("\x00\x01\x01\x06\x00\x00\x00")),
         p + "truncated property value"},
        {"string payload past the end",
         t({"Part", "Name"}, bin("\x00\x01\x01\x04\x09"
                                 "ab\x00")),
         p + "truncated property value"},
        {"child count above bytes left", t({"Folder"}, bin("\x00\x00\x05\x00\x00")),
         p + "bad child count"},
        {"a child's fault is the read's",
         t({"Folder", "Nope"}, bin("\x00\x00\x02\x00\x00\x00\x01\x00\x00")),
         p + "unknown or abstract class 'Nope'"},
        {"trailing byte", t({"Folder"}, bin("\x00\x00\x00\x00")),
         p + "unexpected data after the instance tree"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(file_with(c.body)), c.error) << c.what;
}

TEST(PlaceBinaryReader, ValuesReachSettersThroughCheckedConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* cls;
        const char* property;
        PropertyValue stored;
        PropertyValue expected;
    };
    // -2^63 is exact as a double and fits an int64, while 2^63 is one past the maximum, so the
    // upper bound must be exclusive. A refused value does not fail the read: the instance still
    // loads, with UserId at 0.
    const Case cases[] = {
        // Floats for an int property: only integral, in-range values pass.
        {"Player", "UserId", 42.0, std::int64_t(42)},
        {"Player", "UserId", -9223372036854775808.0, INT64_MIN},
        {"Player", "UserId", 2.5, std::int64_t(0)},
        {"Player", "UserId", 1e300, std::int64_t(0)},
        {"Player", "UserId", 9223372036854775808.0, std::int64_t(0)},
        {"Player", "UserId", inf, std::int64_t(0)},
        {"Player", "UserId", -inf, std::int64_t(0)},
        {"Player", "UserId", nan, std::int64_t(0)},
        {"Part", "Transparency", std::int64_t(3), 3.0},
        // A value the setter does not take keeps the default.
        {"Part", "Name", std::int64_t(5), std::string("Part")},
        {"Part", "Size", CFrame(), Vec3(4, 1, 2)},
        {"Part", "Anchored", PropertyValue(), false},
        // Transient and read-only properties are skipped.
        {"Part", "Position", Vec3(7, 7, 7), Vec3()},
        {"Part", "AssemblyLinearVelocity", Vec3(7, 7, 7), Vec3()},
        {"Humanoid", "Grounded", true, false},
        {"Humanoid", "Jump", true, false},
    };
    for (const Case& c : cases) {
        ByteWriter w = table({c.cls, c.property});
        w.write_bytes(bin("\x00\x01\x01"));
        // The value's index() is the tag stored in the file, so reordering the alternatives of
        // PropertyValue would change the format.
        w.write_u8(static_cast<std::uint8_t>(c.stored.index()));
        write_value(w, c.stored);
        w.write_u8(0);
        auto r = read_binary_place(file_with(w.bytes()));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(same_value(*r.value()->get_property(c.property), c.expected))
            << c.cls << "." << c.property << " from tag " << c.stored.index();
    }
}

TEST(PlaceBinaryReader, SkipsUnknownPropertiesAndReadsOn) {
    ByteWriter w = table({"Part", "Bogus", "Anchored", "Name"});
    w.write_bytes(bin("\x00\x03"));
    // An unknown name cannot simply be dropped: tag 4 and length 3 must still be decoded to find
    // where Anchored begins.
    w.write_bytes(bin("\x01\x04\x03xyz")); // Bogus = "xyz"
    w.write_bytes(bin("\x02\x01\x02"));    // Anchored: a bool byte of 2 is true
    w.write_bytes(bin("\x03\x04\x01q"));   // Name = "q"
    w.write_u8(0);
    auto r = read_binary_place(file_with(w.bytes()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r.value()->get_property("Anchored"), PropertyValue(true));
    EXPECT_EQ(r.value()->name(), "q");
}

TEST(PlaceBinaryReader, DepthLimit) {
    // The root has depth 0: 257 levels read, 258 do not. The writer checks no
    // limits, so both files carry correct checksums.
    auto ok = read_binary_place(write_binary_place(*make_chain(257, "Part")));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_STREQ(deepest(*ok.value())->class_name(), "Part");
    EXPECT_EQ(read_error(write_binary_place(*make_chain(258))),
              "invalid place file: hierarchy is nested too deeply");
}

TEST(PlaceBinaryReader, RecordLimit) {
    // A child's record is three zero bytes: class 0, no properties, no children. The root counts
    // too, so its child count is records - 1.
    auto flat = [](std::uint64_t records) {
        ByteWriter w = table({"Folder"});
        w.write_bytes(bin("\x00\x00"));
        w.write_leb128(records - 1);
        for (std::uint64_t i = 1; i < records; ++i) w.write_bytes(std::string(3, '\0'));
        return file_with(w.bytes());
    };
    {
        // The block ends the life of this tree before the next file of two million records is
        // built, so the two are not held in memory together.
        auto at_limit = read_binary_place(flat(2'000'000));
        ASSERT_TRUE(at_limit) << at_limit.error();
        EXPECT_EQ(at_limit.value()->children().size(), 1'999'999u);
    }
    EXPECT_EQ(read_error(flat(2'000'001)), "invalid place file: too many instances");
}

TEST(PlaceBinaryReader, EverySingleBitFlipIsRefused) {
    std::string valid = write_binary_place(*make_rich_place());
    ASSERT_TRUE(parse_place(valid));
    // The loop includes the version and the stored checksum itself. A CRC-32 notices a single
    // changed bit wherever it lies, and one flip cannot turn 'T' (0x54) into the '{' (0x7B) of a
    // text file.
    for (std::size_t byte = 0; byte < valid.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = valid;
            flipped[byte] ^= static_cast<char>(1 << bit);
            auto r = parse_place(flipped);
            ASSERT_FALSE(r) << byte << ":" << bit;
            // A damaged magic is no longer recognised as a place file at all.
            EXPECT_EQ(r.error(), byte < 4 ? "invalid place file: unrecognized format"
                                          : "invalid place file: checksum mismatch (the file is "
                                            "corrupted)")
                << byte << ":" << bit;
        }
    }
}

TEST(PlaceBinaryWriter, VeryDeepTreeWritesAndIsRefusedOnRead) {
    // Built from the bottom up, so each attach finds an unparented parent.
    auto top = create_instance("Folder");
    for (int i = 1; i < 200'000; ++i) {
        auto above = create_instance("Folder");
        ASSERT_TRUE(top->set_parent(above.get()));
        top = above;
    }
    // A writer spending one call per level would need 200,000 stack frames here, and so would
    // destroying the tree when the test ends.
    std::string file = write_binary_place(*top);
    EXPECT_EQ(read_error(file), "invalid place file: hierarchy is nested too deeply");
}

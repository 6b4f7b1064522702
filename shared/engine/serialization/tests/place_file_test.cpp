/*
 * Checks saving and loading above the byte format: the choice between text and binary, which
 * properties are saved, failed writes and limits. save_place picks the format by file name, while
 * parse_place recognises it from the bytes. The limit tests pair check_place_limits with
 * serialize_place, which applies no such limits itself, so an oversized place can be built in
 * memory and given to the reader. The fixture supplies a fresh directory, which lets tests list
 * what a save left behind.
 */
#include "tessaline/serialization/place_file.h"

#include "../src/place_binary.h"
#include "place_fixtures.h"
#include "tessaline/core/file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::testing;
namespace fs = std::filesystem;

namespace {

class PlaceFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes running side by side out of each other's
        // directories.
        dir_ = fs::temp_directory_path() /
               ("tessaline_place_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was killed may have left files under the same
        // name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Directory order is unspecified, so the names are sorted before a test compares them.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

std::string contents(const std::string& path) {
    return read_file(path).value_or("<unreadable>");
}

} // namespace

TEST_F(PlaceFiles, RichPlaceRoundTripsInBothFormats) {
    auto place = make_rich_place();
    for (const char* name : {"rich.tsl", "rich.tslj"}) {
        bool text = std::string(name).ends_with(".tslj");
        ASSERT_EQ(save_place(path(name), *place), std::nullopt) << name;
        std::string saved = contents(path(name));
        EXPECT_EQ(saved.substr(0, 4), text ? "{\n  " : "TSLF") << name;

        auto loaded = load_place(path(name));
        ASSERT_TRUE(loaded) << loaded.error();
        expect_same_tree(*place, *loaded.value());
        // Saving the loaded copy again and comparing bytes covers layout and number formatting,
        // which a comparison of trees cannot see.
        ASSERT_EQ(save_place(path(std::string("again_") + name), *loaded.value()), std::nullopt);
        EXPECT_EQ(contents(path(std::string("again_") + name)), saved) << name;

        // Run-time state comes back at its defaults.
        const Instance& ws = *loaded.value()->children()[0];
        const auto& part = ws.children()[0];
        EXPECT_EQ(*part->get_property("AssemblyLinearVelocity"), PropertyValue(Vec3()));
        EXPECT_EQ(*part->get_property("AssemblyAngularVelocity"), PropertyValue(Vec3()));
        const auto& humanoid = ws.children()[1]->children()[0];
        ASSERT_STREQ(humanoid->class_name(), "Humanoid");
        EXPECT_EQ(*humanoid->get_property("MoveDirection"), PropertyValue(Vec3()));
        EXPECT_EQ(*humanoid->get_property("Jump"), PropertyValue(false));
        // Position is transient but lives in the saved CFrame.
        const auto& limb = ws.children()[1]->children()[1];
        EXPECT_EQ(*limb->get_property("Position"), PropertyValue(Vec3(0, 5, 0)));
    }
}

TEST_F(PlaceFiles, TextOnlyForTheExactTsljEnding) {
    auto dm = create_instance("DataModel");
    struct Case {
        const char* name;
        bool text;
    };
    // The whole ending counts, dot and case included: ".tslj" is text although nothing precedes
    // the dot, "tslj" is binary for want of one. The first byte tells the formats apart: '{' or
    // the 'T' of the magic.
    const Case cases[] = {{"a.tslj", true},  {".tslj", true},  {"a.TSLJ", false},
                          {"a.Tslj", false}, {"a.tsl", false}, {"a.json", false},
                          {"a", false},      {"tslj", false},  {"a.tslj.bak", false},
                          {"a.tsljx", false}};
    for (const Case& c : cases) {
        ASSERT_EQ(save_place(path(c.name), *dm), std::nullopt) << c.name;
        EXPECT_EQ(contents(path(c.name)).substr(0, 1), c.text ? "{" : "T") << c.name;
    }
}

TEST(PlaceDetection, ByContent) {
    std::string text =
        R"({"format": "tessaline-place", "version": 1, "root": {"class": "Folder"}})";
    std::string binary = serialize_place(*create_instance("Folder"), false);
    struct Case {
        const char* what;
        std::string bytes;
        std::string result; // the root's class, or the error
    };
    const std::string unrecognized = "invalid place file: unrecognized format";
    // Detection skips one byte order mark, then space, tab, CR and LF, and wants '{' next. A
    // second mark or a form feed is not JSON whitespace, so it ends the search. Four bytes of
    // magic are enough to select the binary reader, which then reports the size itself.
    const Case cases[] = {
        {"binary", binary, "Folder"},
        {"text", text, "Folder"},
        {"BOM, blank lines and tabs", "\xEF\xBB\xBF\r\n\n\t  " + text, "Folder"},
        {"magic only", "TSLF", "invalid place file: file is too small"},
        {"lower-case magic", "tslf" + binary.substr(4), unrecognized},
        {"array", "[" + text + "]", unrecognized},
        {"BOM then array", "\xEF\xBB\xBF[]", unrecognized},
        {"empty", "", unrecognized},
        {"blank", " \n\t\r", unrecognized},
        {"BOM only", "\xEF\xBB\xBF", unrecognized},
        {"two BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF" + text, unrecognized},
        {"form feed", "\f" + text, unrecognized},
    };
    for (const Case& c : cases) {
        auto r = parse_place(c.bytes);
        EXPECT_EQ(r ? std::string(r.value()->class_name()) : r.error(), c.result) << c.what;
        if (r) {
            EXPECT_EQ(r.value()->parent(), nullptr) << c.what;
        }
    }
}

TEST(SavedProperties, OnlyThoseThatDifferFromANewInstance) {
    DefaultInstances cache;
    auto names = [&](const std::shared_ptr<Instance>& i) {
        std::string out;
        for (const auto& [p, v] : collect_saved_properties(cache, *i)) out += p->name + " ";
        return out;
    };
    auto part = create_instance("Part");
    EXPECT_EQ(names(part), "");
    set(part, "Transparency", -0.0); // equal to 0.0
    set(part, "AssemblyLinearVelocity", Vec3(1, 0, 0));
    // Neither shows up: -0.0 == 0.0 holds for doubles, and the velocity is run-time state that is
    // not saved.
    EXPECT_EQ(names(part), "");
    set(part, "Position", Vec3(0, 1, 0)); // transient, but moves the CFrame
    set(part, "Anchored", true);
    set(part, "Name", std::string("P"));
    // Position was set but CFrame is listed, since Position itself is not saved. The order is not
    // that of the calls: Name was set last and comes first.
    EXPECT_EQ(names(part), "Name CFrame Anchored ");
    set(part, "Density", std::numeric_limits<double>::quiet_NaN()); // never equal
    EXPECT_EQ(names(part), "Name CFrame Anchored Density ");
    EXPECT_EQ(names(create_instance("Humanoid")), "");

    // The cache keeps one default instance per class. It is separate from the part being compared,
    // so changing the part cannot move the baseline, and a second Part gets the same pointer.
    Instance* d = cache.get(*part);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, part.get());
    EXPECT_STREQ(d->class_name(), "Part");
    EXPECT_EQ(d->parent(), nullptr);
    EXPECT_EQ(cache.get(*create_instance("Part")), d);
}

TEST(SavedProperties, DefaultsReadBackAsDefaults) {
    auto part = create_instance("Part");
    set(part, "Transparency", -0.0);
    // -0.0 equals the default and is left out, so what comes back is the default's 0.0. The sign
    // is lost on the first save, and saving again changes nothing more.
    for (bool text : {false, true}) {
        std::string bytes = serialize_place(*part, text);
        auto r = parse_place(bytes);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(same_value(*r.value()->get_property("Transparency"), 0.0));
        expect_same_tree(*create_instance("Part"), *r.value());
        EXPECT_EQ(serialize_place(*r.value(), text), bytes);
    }
    EXPECT_EQ(serialize_place(*part, true),
              "{\n  \"format\": \"tessaline-place\",\n  \"version\": 1,\n  \"root\": {\n    "
              "\"class\": \"Part\"\n  }\n}\n");
}

TEST_F(PlaceFiles, LoadFailures) {
    fs::create_directory(path("folder"));
    ASSERT_TRUE(write_file(path("empty.tsl"), ""));
    struct Case {
        std::string path;
        std::string error;
    };
    // An empty file can be read, so its error comes from format detection, while the other two
    // fail before there are bytes to look at.
    const Case cases[] = {
        {path("missing.tsl"), "could not read '" + path("missing.tsl") + "'"},
        {path("folder"), "could not read '" + path("folder") + "'"},
        {path("empty.tsl"), "invalid place file: unrecognized format"},
    };
    for (const Case& c : cases) {
        auto r = load_place(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(PlaceFiles, FailedSaveReportsAndKeepsTheTarget) {
    auto place = make_rich_place();
    const std::string no_dir = path("no/such/dir/p.tsl");
    EXPECT_EQ(save_place(no_dir, *place), "could not write '" + no_dir + "'");

    // A file cannot take the place of a non-empty directory, so this save fails at the target's
    // own name although its parent is writable. Anything written beside it must be gone
    // afterwards.
    fs::create_directory(path("target.tsl"));
    ASSERT_TRUE(write_file(path("target.tsl/inside"), "keep"));
    EXPECT_EQ(save_place(path("target.tsl"), *place),
              "could not write '" + path("target.tsl") + "'");
    EXPECT_TRUE(fs::is_directory(path("target.tsl")));
    EXPECT_EQ(contents(path("target.tsl/inside")), "keep");
    EXPECT_EQ(files(), std::vector<std::string>{"target.tsl"}); // no temporary left behind
}

TEST_F(PlaceFiles, WriteCutShortLeavesThePreviousFile) {
    // Root can write anywhere, so fail the write itself: a file-size limit
    // below the new content's size (SIGXFSZ ignored, so write reports EFBIG).
    auto small = create_instance("Folder");
    // The Source set below makes this place larger than the 4096-byte limit in both formats, while
    // the single Folder fits under it.
    auto big = make_rich_place();
    set(big->children()[0]->children()[2]->children()[0], "Source", std::string(100000, 'x'));
    for (const char* name : {"p.tsl", "p.tslj"}) {
        ASSERT_EQ(save_place(path(name), *small), std::nullopt);
        std::string before = contents(path(name));

        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit low = old;
        // Lowers the soft limit alone: an unprivileged process may not raise a hard limit again,
        // so the restore would fail.
        low.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        auto error = save_place(path(name), *big);
        // The limit applies to the whole process, so it is lifted before the checks run and the
        // test framework writes output. The signal comes second, because until the limit is back a
        // long write would still raise it.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);

        EXPECT_EQ(error, "could not write '" + path(name) + "'");
        EXPECT_EQ(contents(path(name)), before);
        auto r = load_place(path(name));
        ASSERT_TRUE(r) << r.error();
        EXPECT_STREQ(r.value()->class_name(), "Folder");
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"p.tsl", "p.tslj"}));
}

TEST_F(PlaceFiles, TooDeepPlaceIsNotSaved) {
    for (const char* name : {"deep.tsl", "deep.tslj"}) {
        // Gives the target earlier contents, so the check below can show that a refused save
        // leaves them alone.
        ASSERT_TRUE(write_file(path(name), "old"));
        EXPECT_EQ(save_place(path(name), *make_chain(258)),
                  "could not write '" + path(name) + "': " +
                      (std::string(name).ends_with(".tslj")
                           ? "the place is nested too deeply for the text format"
                           : "the place is nested more than 257 levels deep"));
        EXPECT_EQ(contents(path(name)), "old");
    }
    ASSERT_EQ(save_place(path("deep.tsl"), *make_chain(257)), std::nullopt);
    auto r = load_place(path("deep.tsl"));
    ASSERT_TRUE(r) << r.error();
}

TEST(PlaceLimits, TextDepthRefusedExactlyWhenTheReaderWouldFail) {
    // The JSON parser's depth limit meets the deepest instances first; how
    // deep depends on what they hold.
    struct Case {
        int levels;
        const char* leaf; // the deepest instance's class and saved property
        const char* property;
        PropertyValue value;
        bool saves;
    };
    // What the leaf saves counts towards the depth. A bare Folder fits at 256 levels, one with a
    // Name at 255, and a Part with a moved CFrame at 254, since that value nests deeper than a
    // plain string. Those three limits are tested from both sides.
    const Case cases[] = {
        {256, "Folder", nullptr, {}, true},
        {257, "Folder", nullptr, {}, false},
        {256, "Folder", "Name", std::string("n"), false},
        {255, "Folder", "Name", std::string("n"), true},
        {255, "Part", "Size", Vec3(1, 1, 1), true},
        {255, "Part", "CFrame", CFrame(), true}, // the default: not saved, nothing deep
        {255, "Part", "CFrame", CFrame(Vec3(1, 0, 0), Quat()), false},
        {254, "Part", "CFrame", CFrame(Vec3(1, 0, 0), Quat()), true},
    };
    for (const Case& c : cases) {
        auto root = make_chain(c.levels, c.leaf);
        if (c.property) {
            auto leaf = const_cast<Instance*>(deepest(*root));
            ASSERT_TRUE(leaf->set_property(c.property, c.value));
        }
        bool refused = check_place_limits(*root, true).has_value();
        // serialize_place writes the place even past the limit, so the parser's own verdict is
        // available. Both must agree: a looser check would save files that cannot be loaded, a
        // stricter one would refuse loadable places.
        auto r = parse_place(serialize_place(*root, true));
        EXPECT_EQ(!refused, c.saves) << c.levels << " " << c.leaf;
        EXPECT_EQ(!refused, bool(r)) << c.levels << " " << c.leaf << " " << (r ? "" : r.error());
        // The binary reader takes all of these up to 257 levels.
        EXPECT_EQ(check_place_limits(*root, false).has_value(), c.levels > 257);
    }
}

TEST(PlaceLimits, InstanceCount) {
    auto root = create_instance("Folder");
    // Starts at 1 because the root counts, giving exactly 2,000,000. The temporary handle ends
    // with the statement; the parent keeps the child alive.
    for (int i = 1; i < 2'000'000; ++i) create_instance("Folder")->set_parent(root.get());
    EXPECT_EQ(check_place_limits(*root, false), std::nullopt);
    EXPECT_EQ(check_place_limits(*root, true), std::nullopt);
    create_instance("Folder")->set_parent(root.get());
    EXPECT_EQ(check_place_limits(*root, false), "the place has more than 2000000 instances");
    EXPECT_EQ(check_place_limits(*root, true), "the place has more than 2000000 instances");
}

TEST(PlaceLimits, BinaryStringLength) {
    auto script = create_instance("Script");
    set(script, "Source", std::string(0x4000000, 'a'));
    EXPECT_EQ(check_place_limits(*script, false), std::nullopt);
    set(script, "Source", std::string(0x4000001, 'a'));
    EXPECT_EQ(check_place_limits(*script, false),
              "the property Source is longer than 67108864 bytes");
    // Written without the check, the string is complete in the file, yet the reader refuses its
    // length and reports it like a payload that ran out.
    EXPECT_EQ(parse_place(serialize_place(*script, false)).error(),
              "invalid place file: truncated property value");
    // JSON strings have no such limit.
    EXPECT_EQ(check_place_limits(*script, true), std::nullopt);
}

// A large binary file is read through pages given back behind the reader:
// everything must still read as if the whole file stayed in memory.
TEST_F(PlaceFiles, LargeBinaryLoadsToTheSameBytes) {
    auto root = create_instance("Folder");
    // Names and positions differ from part to part, so a page read wrongly would change the
    // result. The coordinates stay below 2^24 and are exact as floats.
    for (int i = 0; i < 80'000; ++i) {
        auto part = add(root, "Part");
        set(part, "Name", "part" + std::to_string(i));
        set(part, "Position", Vec3(static_cast<float>(i), 1.5f, -static_cast<float>(i)));
    }
    ASSERT_EQ(save_place(path("big.tsl"), *root), std::nullopt);
    std::string file = contents(path("big.tsl"));
    // Guards the test's purpose: below 3 MiB (3,145,728 bytes) the file might be too small for
    // pages to be given back while reading.
    ASSERT_GT(file.size(), 3u << 20);
    auto loaded = load_place(path("big.tsl"));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(serialize_place(*loaded.value(), false), file);
}

// The string table stays readable however far the reader has gone, and a
// fault near the end of a large file is reported as in a small one.
TEST_F(PlaceFiles, LargeBinaryFaultsNearTheEnd) {
    // 3 << 19 is 1,572,864 bytes. No record refers to this string; its size pushes last_class, the
    // next string, far from the table's start.
    const std::string long_name(3 << 19, 'n'); // the table spans a release step
    // 800 children with 4000 bytes each put about 3,200,000 bytes between the table and the end of
    // the tree.
    const std::string value(4000, 'v');
    struct Case {
        const char* last_class; // of the last child
        const char* trailer;    // after the tree
        std::string error;      // empty: loads
    };
    const Case cases[] = {
        {"Folder", "", ""},
        {"Bogus", "", "invalid place file: unknown or abstract class 'Bogus'"},
        {"Folder", "x", "invalid place file: unexpected data after the instance tree"},
    };
    for (const Case& c : cases) {
        ByteWriter w;
        const std::string strings[] = {"Folder", "Name", long_name, c.last_class};
        w.write_leb128(std::size(strings));
        for (const std::string& s : strings) w.write_string(s);
        constexpr int kChildren = 800;
        w.write_leb128(0); // the root, a Folder without properties
        w.write_leb128(0);
        w.write_leb128(kChildren);
        for (int i = 0; i < kChildren; ++i) {
            // Index 3 is used by the last child alone, so that string is looked up after more than
            // 3,000,000 bytes of records have gone by. With "Folder" there the table holds the
            // same text twice, which the reader accepts.
            w.write_leb128(i + 1 < kChildren ? 0 : 3);
            w.write_leb128(1);
            w.write_leb128(1);
            w.write_u8(static_cast<std::uint8_t>(kTypeString));
            // The number at the end makes each name unique, so the check on the last child, whose
            // name ends in 799, shows which record was read.
            write_value(w, PropertyValue(value + std::to_string(i)));
            w.write_leb128(0);
        }
        std::string file = "TSLF" + w.take(); // version and checksum around it
        ByteWriter version;
        version.write_u32(kBinaryPlaceVersion);
        file.insert(4, version.bytes());
        // The trailer goes in before the checksum is computed; added afterwards, it would end in a
        // checksum mismatch instead of the error about extra data.
        file += c.trailer;
        ByteWriter crc;
        crc.write_u32(crc32(file));
        file += crc.bytes();
        ASSERT_GT(file.size(), 3u << 20);
        ASSERT_TRUE(write_file(path("crafted.tsl"), file));
        auto r = load_place(path("crafted.tsl"));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(r.value()->children().size(), std::size_t(kChildren));
            EXPECT_EQ(r.value()->children().back()->name(), value + std::to_string(kChildren - 1));
        } else {
            ASSERT_FALSE(r) << c.last_class << c.trailer;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

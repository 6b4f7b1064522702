// The program-file reader on images laid out here as the linker and resource compiler lay
// them out (icons packed by make_ico), and on every way such a file can be cut or bent.
#include "pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessaline::packaging;
using Bytes = std::vector<std::uint8_t>;

// Builds program files in memory and checks what read_pe makes of them. The fixture runs the icon
// tool on small PNG headers, resources_from_ico turns its .ico into a resource tree,
// resource_section lays that tree out as bytes, and pe_image puts headers around it. Tests then
// either change the tree and rebuild, or change bytes in a copy of the finished image. The
// execution_level test works on plain strings, and the last test checks which inputs the icon tool
// refuses.
constexpr std::uint32_t section_rva = 0x1000;
// Differs from section_rva, so a virtual address used as a file offset would read the wrong bytes:
// rva 0x1010 is file offset 0x410.
constexpr std::uint32_t section_file_offset = 0x400;
constexpr std::size_t pe_offset = 0x80;
constexpr std::size_t optional_header_bytes = 240; // PE32+ with 16 data directories
// In ascending order, which is the order the group's icons are expected in.
constexpr int app_sizes[] = {16, 24, 32, 48, 64, 128, 256};

// Writes low byte first and grows the buffer with zeros when the position lies past its end.
void put16(Bytes& b, std::size_t at, unsigned v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}
// Unchecked, so the caller must know that four bytes are there.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The start of a PNG: signature and IHDR, which is all an icon reader looks at.
Bytes png_header(std::uint32_t w, std::uint32_t h, int depth = 8, int colour = 6) {
    // The big-endian 13 before IHDR is the length of the chunk's data, and not of the whole
    // header.
    Bytes b = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) b.push_back((v >> s) & 0xff);
    // Depth and colour type, three zero method bytes and a zero in place of the checksum. That
    // brings the total to 33 bytes, the least that describe_icon_data takes for a PNG.
    b.insert(b.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour), 0, 0, 0,
                       0, 0, 0, 0});
    // Width 16 adds 2 bytes for 35 in all, and 24 adds 3 for 36. Such lengths aren't multiples of
    // 8, so resource_section has to pad between them.
    b.resize(b.size() + w % 7); // bodies of differing lengths
    return b;
}

// A private folder for one test, removed with its contents at the end of the scope.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X's in the string itself, so the pattern becomes the path. If it
        // fails, path stays empty.
        std::string pattern = (fs::temp_directory_path() / "tessaline_pe_XXXXXX").string();
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file that can't be opened gives an empty result; SetUp checks the size for that reason.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a program to its end and returns its exit status, or -1 if a signal ended it. The first
// argument must be a path, since execv doesn't search PATH.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        // Silences the messages of expected refusals. The child leaves with 126 or 127 when it
        // can't get as far as the program, so a failed start isn't mistaken for the tool's own
        // status 1. _exit keeps the child from running the test process's exit handlers.
        if (!freopen("/dev/null", "w", stderr)) _exit(126);
        execv(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A resource section: type -> id -> data, each leaf in one language (0x409).
using ResourceTree = std::map<std::uint32_t, std::map<std::uint32_t, Bytes>>;

// Works in two passes, because directories hold the offsets of parts that come after them: first
// every part gets its place, then the bytes are written. The order is root, id directories,
// language directories, data entries, data. The map keeps types and ids ascending, so with types
// 3, 14 and 24 the group is the root's second entry, which the broken-image cases count on.
Bytes resource_section(const ResourceTree& tree) {
    const auto dir_bytes = [](std::size_t n) { return 16 + 8 * n; };
    // For the fixture's tree the root takes 16 + 8 * 3 = 40 bytes, so type 3's directory starts at
    // 40. Its seven icons make it 72 bytes long, which puts type 14's at 112.
    std::size_t at = dir_bytes(tree.size());
    std::map<std::uint32_t, std::size_t> name_dir;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> lang_dir, data_entry, blob;
    for (const auto& [type, ids] : tree) {
        name_dir[type] = at;
        at += dir_bytes(ids.size());
    }
    for (const auto& [type, ids] : tree)
        for (const auto& [id, data] : ids) {
            lang_dir[{type, id}] = at;
            at += dir_bytes(1);
        }
    for (const auto& [type, ids] : tree)
        for (const auto& [id, data] : ids) {
            data_entry[{type, id}] = at;
            at += 16;
        }
    for (const auto& [type, ids] : tree)
        for (const auto& [id, data] : ids) {
            blob[{type, id}] = at;
            // Rounds each length up to a multiple of 8: 35 bytes take 40.
            at += (data.size() + 7) & ~std::size_t(7);
        }
    Bytes s(at);
    // Writes only the count of id entries. The count of named entries at offset 12 stays zero, as
    // do the other header fields.
    const auto dir = [&](std::size_t off, std::size_t n) { put16(s, off + 14, unsigned(n)); };
    dir(0, tree.size());
    std::size_t i = 0;
    for (const auto& [type, ids] : tree) {
        put32(s, 16 + 8 * i, type);
        // The top bit marks the target as a subdirectory. The index moves on here, after both
        // halves of the entry are written.
        put32(s, 20 + 8 * i++, 0x80000000u | std::uint32_t(name_dir[type]));
        dir(name_dir[type], ids.size());
        std::size_t j = 0;
        for (const auto& [id, data] : ids) {
            const std::size_t e = name_dir[type] + 16 + 8 * j++;
            put32(s, e, id);
            put32(s, e + 4, 0x80000000u | std::uint32_t(lang_dir[{type, id}]));
            dir(lang_dir[{type, id}], 1);
            put32(s, lang_dir[{type, id}] + 16, 0x409);
            // No top bit here: the language level points at a data entry, which ends the descent.
            put32(s, lang_dir[{type, id}] + 20, std::uint32_t(data_entry[{type, id}]));
            // The data's place is written as a virtual address, while the offsets above count from
            // the section's start. Data at offset 520 becomes 0x1000 + 0x208 = 0x1208.
            put32(s, data_entry[{type, id}], section_rva + std::uint32_t(blob[{type, id}]));
            put32(s, data_entry[{type, id}] + 4, std::uint32_t(data.size()));
            std::copy(data.begin(), data.end(), s.begin() + blob[{type, id}]);
        }
    }
    return s;
}

// A PE32+ image with one resource section, as the linker writes it.
Bytes pe_image(std::uint16_t subsystem, const Bytes& resources) {
    // The headers end at 0x80 + 24 + 240 + 40 = 432 bytes, well inside the 0x400 reserved here.
    // Fields left at zero are ones read_pe doesn't read.
    Bytes b(section_file_offset);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3c, pe_offset);
    put32(b, pe_offset, 0x00004550);
    const std::size_t coff = pe_offset + 4, opt = coff + 20;
    put16(b, coff, 0x8664);
    put16(b, coff + 2, 1);
    put16(b, coff + 16, optional_header_bytes);
    put16(b, opt, 0x20b);
    put16(b, opt + 68, subsystem);
    put32(b, opt + 108, 16);
    // The third directory, index 2, lies 16 bytes into the array and holds the resources' address
    // and size.
    put32(b, opt + 112 + 16, section_rva);
    put32(b, opt + 112 + 20, std::uint32_t(resources.size()));
    const std::size_t sec = opt + optional_header_bytes;
    std::copy_n(".rsrc", 5, b.begin() + sec);
    put32(b, sec + 8, std::uint32_t(resources.size()));
    put32(b, sec + 12, section_rva);
    // Raw size is rounded up to a multiple of 0x200 while the virtual size stays exact, so 0x3a1
    // bytes take 0x400. The reader therefore has padding to cut off.
    const std::uint32_t raw = (std::uint32_t(resources.size()) + 0x1ff) & ~0x1ffu;
    put32(b, sec + 16, raw);
    put32(b, sec + 20, section_file_offset);
    b.insert(b.end(), resources.begin(), resources.end());
    // Fills the file up to the raw size the header declares.
    b.resize(section_file_offset + raw);
    return b;
}

// SetUp searches the image for this exact text, so it has to be stored unchanged.
const std::string as_invoker_manifest =
    "<?xml version=\"1.0\"?><assembly><trustInfo><security><requestedPrivileges>\n"
    "  <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
    "</requestedPrivileges></security></trustInfo></assembly>";

// The resources a resource compiler makes of `1 ICON "app.ico"` and the manifest: one
// icon per directory entry (ids from 1) and the group listing them.
ResourceTree resources_from_ico(const Bytes& ico, const std::string& manifest) {
    // Offsets and sizes from the .ico are used unchecked, so the input must be the icon tool's own
    // well-formed output.
    ResourceTree t;
    const unsigned count = ico[4] | ico[5] << 8;
    Bytes group = {0, 0, 1, 0, static_cast<std::uint8_t>(count), 0};
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t e = 6 + 16 * i;
        const std::uint32_t size = get32(ico, e + 8), offset = get32(ico, e + 12);
        // The first 12 bytes of an .ico entry and a group entry are the same. The 4-byte file
        // offset that follows is replaced by a 2-byte id, which makes 14 bytes out of 16.
        group.insert(group.end(), ico.begin() + e, ico.begin() + e + 12);
        group.push_back(static_cast<std::uint8_t>(i + 1));
        group.push_back(0);
        t[3][i + 1] = Bytes(ico.begin() + offset, ico.begin() + offset + size);
    }
    t[14][1] = group;
    t[24][1] = Bytes(manifest.begin(), manifest.end());
    return t;
}

class PeImage : public ::testing::Test {
protected:
    // Builds the whole chain afresh for each test. A failed assertion here keeps the test body
    // from running.
    void SetUp() override {
        std::vector<std::string> argv = {TESSALINE_MAKE_ICO_EXE, (tmp.path / "app.ico").string()};
        // Given out of order: the tool sorts them.
        for (int px : {256, 16, 128, 24, 64, 32, 48}) {
            const fs::path p = tmp.path / ("app_" + std::to_string(px) + ".png");
            const Bytes png = png_header(px, px);
            std::ofstream(p, std::ios::binary)
                .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
            argv.push_back(p.string());
        }
        ASSERT_EQ(run(argv), 0);
        ico = read_file(tmp.path / "app.ico");
        ASSERT_GT(ico.size(), 6u);
        tree = resources_from_ico(ico, as_invoker_manifest);
        const Bytes section = resource_section(tree);
        good = pe_image(subsystem_gui, section);
        // The manifest's data comes last; what follows it is padding.
        const auto m = std::search(good.begin(), good.end(), as_invoker_manifest.begin(),
                                   as_invoker_manifest.end());
        // The manifest has the highest type number, so the map puts its data last. A file cut at
        // or after this point still holds every resource, which is why the cutting test stops
        // here.
        used = std::size_t(m - good.begin()) + as_invoker_manifest.size();
    }
    // Calls f with the image and the file offset of icon group 1's data.
    template <class F> void group_at(Bytes& b, F f) {
        // Finds the group by its content, so b must still hold the fixture's own group bytes
        // unchanged. f runs only after the search has succeeded.
        const Bytes& g = tree[14][1];
        const auto it = std::search(b.begin(), b.end(), g.begin(), g.end());
        ASSERT_NE(it, b.end());
        f(b, std::size_t(it - b.begin()));
    }
    TempDir tmp;
    // The tool's output and the image made from it. Tests change copies, so good stays the
    // reference within a test.
    Bytes ico, good;
    std::size_t used = 0;
    ResourceTree tree;
};

TEST_F(PeImage, ReadsSubsystemIconsAndManifest) {
    PeInfo pe;
    std::string error;
    ASSERT_TRUE(read_pe(good, pe, error)) << error;
    EXPECT_EQ(pe.subsystem, subsystem_gui);
    ASSERT_TRUE(pe.has_icon_group_1);
    ASSERT_EQ(pe.icons.size(), std::size(app_sizes));
    // Ids count from 1 in the order of the .ico directory, so icon i has id i + 1. The data's 32
    // bits come from depth 8 times four channels.
    for (std::size_t i = 0; i < pe.icons.size(); ++i) {
        const IconImage& icon = pe.icons[i];
        EXPECT_EQ(icon.id, i + 1);
        EXPECT_EQ(icon.group_width, app_sizes[i]) << "ascending, 256 stored as 0";
        EXPECT_EQ(icon.group_height, app_sizes[i]);
        EXPECT_EQ(icon.width, app_sizes[i]);
        EXPECT_TRUE(icon.png);
        EXPECT_EQ(icon.bit_count, 32);
        EXPECT_EQ(icon.data_bit_count, 32);
    }
    EXPECT_EQ(execution_level(pe.manifest), "asInvoker");

    // Read into the same PeInfo, so the new subsystem must replace the old one.
    const Bytes console = pe_image(subsystem_console, resource_section(tree));
    ASSERT_TRUE(read_pe(console, pe, error)) << error;
    EXPECT_EQ(pe.subsystem, subsystem_console);
}

TEST_F(PeImage, ReadsBitmapIcons) {
    // A 48-pixel entry as a bitmap: BITMAPINFOHEADER, height counting the mask rows.
    Bytes bmp(40 + 48 * 48 * 4 + 48 * 8);
    // The height field is 96 for 48 colour rows and 48 mask rows, and the reader has to halve it.
    // A mask row of 48 bits is 6 bytes padded to 8, which is the 48 * 8 in the buffer's size.
    put32(bmp, 0, 40);
    put32(bmp, 4, 48);
    put32(bmp, 8, 96);
    put16(bmp, 12, 1);
    put16(bmp, 14, 32);
    ResourceTree t = tree;
    // Id 4 is the 48-pixel icon, at index 3 of the group.
    t[3][4] = bmp;
    // The group's fourth entry starts at 6 + 14 * 3 = 48 and its size field is 8 further on. Left
    // at the PNG's size, it would make read_pe refuse the file.
    put32(t[14][1], 6 + 14 * 3 + 8, std::uint32_t(bmp.size()));
    PeInfo pe;
    std::string error;
    ASSERT_TRUE(read_pe(pe_image(subsystem_gui, resource_section(t)), pe, error)) << error;
    ASSERT_EQ(pe.icons.size(), 7u);
    EXPECT_FALSE(pe.icons[3].png);
    EXPECT_EQ(pe.icons[3].width, 48);
    EXPECT_EQ(pe.icons[3].height, 48);
    EXPECT_EQ(pe.icons[3].data_bit_count, 32);
}

TEST_F(PeImage, NoResourcesIsReadAsSuch) {
    PeInfo pe;
    std::string error;
    // Without type 14 the icon group counts as absent, and the read succeeds.
    ResourceTree only_manifest;
    only_manifest[24][1] = tree[24][1];
    ASSERT_TRUE(read_pe(pe_image(subsystem_console, resource_section(only_manifest)), pe, error));
    EXPECT_FALSE(pe.has_icon_group_1);
    EXPECT_TRUE(pe.has_manifest);
    // Here the type is listed but holds only id 2. That is an error and not an absence, because
    // only group 1 is read.
    ResourceTree other_group;
    other_group[14][2] = tree[14][1];
    other_group[3] = tree[3];
    EXPECT_FALSE(read_pe(pe_image(subsystem_gui, resource_section(other_group)), pe, error));
    EXPECT_EQ(error, "icon group 1 unreadable");
}

// Each bent field, and the text that names what is wrong.
TEST_F(PeImage, BrokenImagesAreRefused) {
    // The optional header follows the 4-byte signature and the 20-byte COFF header, and the
    // section table follows the optional header.
    const std::size_t opt = pe_offset + 24, sec = opt + optional_header_bytes;
    // Offsets inside the resource section, as resource_section lays it out.
    const std::size_t rsrc = section_file_offset;
    // Positions are spelled out from the layout: rsrc + 16 + 8 * 1 is the root's second entry,
    // type 14, and 4 further is its target. A header size of 100 is too short because PE32+
    // directories start at 112. Section data moved past the end gets through the header checks and
    // fails only when the resource root is read.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> bend;
        const char* error;
    } cases[] = {
        {"no MZ", [](Bytes& b) { b[0] = 'X'; }, "no MZ header"},
        {"PE offset past the end", [](Bytes& b) { put32(b, 0x3c, 0xfffffffc); }, "no PE signature"},
        {"PE offset at the last bytes",
         [](Bytes& b) { put32(b, 0x3c, std::uint32_t(b.size() - 2)); }, "no PE signature"},
        {"unknown magic", [&](Bytes& b) { put16(b, opt, 0x107); }, "unknown optional header magic"},
        {"optional header too short for its directories",
         [&](Bytes& b) { put16(b, pe_offset + 20, 100); }, "truncated optional header"},
        {"section count past the end", [&](Bytes& b) { put16(b, pe_offset + 6, 0xffff); },
         "truncated section table"},
        {"section data past the end",
         [&](Bytes& b) { put32(b, sec + 20, std::uint32_t(b.size())); },
         "resource directory unreadable"},
        {"resource entry offset past the section",
         [&](Bytes& b) { put32(b, rsrc + 16 + 8 * 1 + 4, 0x80000000u | 0x7ffffff0u); },
         "icon group 1 unreadable"},
        {"group as a leaf where a folder belongs",
         [&](Bytes& b) { put32(b, rsrc + 16 + 8 * 1 + 4, get32(b, rsrc + 24 + 4) & 0x7fffffffu); },
         "icon group 1 unreadable"},
        {"group count beyond its data",
         [&](Bytes& b) { group_at(b, [](Bytes& g, std::size_t at) { put16(g, at + 4, 0xffff); }); },
         "icon group 1 is truncated"},
        {"group names a missing icon",
         [&](Bytes& b) {
             // The third entry's id field. The first two icons are read before it, so the message
             // must name 99.
             group_at(b, [](Bytes& g, std::size_t at) { put16(g, at + 6 + 14 * 2 + 12, 99); });
         },
         "icon 99 of group 1 is missing"},
        {"group size differs from the icon",
         [&](Bytes& b) {
             // The size field of the first entry, which no longer matches icon 1's data.
             group_at(b, [](Bytes& g, std::size_t at) { put32(g, at + 6 + 8, 12345); });
         },
         "icon 1 size differs from group 1"},
        {"group type is not icon",
         [&](Bytes& b) { group_at(b, [](Bytes& g, std::size_t at) { put16(g, at + 2, 2); }); },
         "icon group 1 has no valid header"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so changes don't add up. Comparing the exact text shows that
        // the intended check refused the file and not an earlier one.
        Bytes b = good;
        c.bend(b);
        PeInfo pe;
        std::string error;
        EXPECT_FALSE(read_pe(b, pe, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// Every prefix of a good file, and many files with a few bytes changed: each read ends with
// a result, never a read outside the bytes (the sanitizer build watches for that).
TEST_F(PeImage, CutAndScrambledFilesEndInAResult) {
    for (std::size_t n = 0; n < used; ++n) {
        // A vector of exactly n bytes, so the sanitizer sees a read even one byte past the cut. A
        // view into good would still have valid memory behind it.
        const Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(n));
        PeInfo pe;
        std::string error;
        const bool ok = read_pe(cut, pe, error);
        // A cut through the resources can never yield the whole icon group.
        EXPECT_FALSE(ok && pe.icons.size() == 7 && pe.has_manifest) << n;
        if (!ok) {
            EXPECT_FALSE(error.empty()) << n;
        }
    }
    // The fixed seed gives the same changes on every run, so a failing round can be repeated.
    std::mt19937 rng(24);
    for (int round = 0; round < 3000; ++round) {
        Bytes b = good;
        // Up to four bytes change, since a position may come up twice or get the value it had. A
        // hit in padding or an unread field does no harm, so a successful read is accepted too.
        for (int k = 0; k < 4; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        PeInfo pe;
        std::string error;
        if (!read_pe(b, pe, error)) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ExecutionLevel, ReadsTheLevelAttribute) {
    // The fourth case has a level after the tag has closed, which must not count. The next three
    // end early or lack quotes, and each gives an empty result instead of a partial value.
    struct Case {
        const char* manifest;
        const char* level;
    } cases[] = {
        {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", "asInvoker"},
        {"<requestedExecutionLevel uiAccess='false' level='requireAdministrator'/>",
         "requireAdministrator"},
        {"<requestedExecutionLevel\n  level = \"highestAvailable\" />", "highestAvailable"},
        {"<requestedExecutionLevel uiAccess=\"false\"/> level=\"asInvoker\"", ""},
        {"<requestedExecutionLevel level=\"asInvoker", ""},
        {"<requestedExecutionLevel level=asInvoker/>", ""},
        {"<requestedExecutionLevel", ""},
        {"<assembly/>", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(execution_level(c.manifest), c.level) << c.manifest;
}

// A refusal means exit status 1 and no output file.
TEST(MakeIco, RefusesWhatIsNotAnIconImage) {
    TempDir tmp;
    const auto write = [&](const std::string& name, const Bytes& b) {
        const fs::path p = tmp.path / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p.string();
    };
    // An accepted image, placed first in the last two cases so that their second input is what
    // gets refused.
    const std::string ok16 = write("ok16.png", png_header(16, 16));
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
    } cases[] = {
        {"not square", {write("wide.png", png_header(32, 16))}},
        {"over 256", {write("big.png", png_header(512, 512))}},
        {"RGB", {write("rgb.png", png_header(32, 32, 8, 2))}},
        {"16-bit RGBA", {write("deep.png", png_header(32, 32, 16, 6))}},
        {"not a PNG", {write("text.png", Bytes(40, 'x'))}},
        {"size twice", {ok16, write("again16.png", png_header(16, 16))}},
        {"missing file", {ok16, (tmp.path / "absent.png").string()}},
    };
    const fs::path out = tmp.path / "out.ico";
    for (const Case& c : cases) {
        // The output path comes first, then the images, as in SetUp.
        std::vector<std::string> argv = {TESSALINE_MAKE_ICO_EXE, out.string()};
        argv.insert(argv.end(), c.inputs.begin(), c.inputs.end());
        // Exactly 1, so a crash (-1) or a tool that could not be started (127) doesn't pass for a
        // refusal.
        EXPECT_EQ(run(argv), 1) << c.what;
        EXPECT_FALSE(fs::exists(out)) << c.what;
    }
}

} // namespace

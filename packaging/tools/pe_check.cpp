// pe_check: checks a Windows program file's subsystem, icon group 1 and manifest execution
// level. Usage: pe_check --subsystem console|gui [--sizes 16,24,...] [--level asInvoker] FILE
// Prints what it found and each failed check; exit 0 when all pass, 1 when one fails, 2 on a
// usage error or an unreadable file.
#include "pe_image.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace tessaline::packaging;

namespace {

constexpr std::size_t max_file_bytes = 512u << 20; // larger than any program we build
constexpr int icon_bits = 32;                      // 32-bit colour with alpha

// What the command line asks for. A subsystem of 0 means none was given, which main refuses; the
// other two fields keep these defaults unless --sizes or --level replaces them.
struct Expect {
    std::uint16_t subsystem = 0;
    std::set<int> sizes{16, 24, 32, 48, 64, 128, 256};
    std::string level = "asInvoker";
};

const char* subsystem_name(std::uint16_t s) {
    return s == subsystem_gui ? "gui" : s == subsystem_console ? "console" : "other";
}

// Walks the list with strtol, so "16,24" gives {16, 24}. A number too big for long is clamped by
// strtol and then fails the range test. Repeats collapse in the set and order does not matter. On
// failure out may hold part of the list.
bool parse_sizes(const char* text, std::set<int>& out) {
    out.clear();
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v <= 0 || v > 256) return false;
        out.insert(static_cast<int>(v));
        // Steps over a comma but stays on anything else, which the next line rejects: "16x" fails
        // at the x, while the trailing comma in "16," just ends the loop.
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return false;
    }
    return !out.empty();
}

// Carries on after a failed check, so one run lists every mismatch it finds; the result is the
// process exit code.
int check(const PeInfo& pe, const Expect& want) {
    int failures = 0;
    const auto fail = [&](const std::string& what) {
        std::printf("FAIL: %s\n", what.c_str());
        ++failures;
    };
    std::printf("subsystem: %s (%u)\n", subsystem_name(pe.subsystem), pe.subsystem);
    if (pe.subsystem != want.subsystem)
        fail(std::string("subsystem is not ") + subsystem_name(want.subsystem));

    std::set<int> seen;
    if (!pe.has_icon_group_1) fail("no icon group 1");
    for (const IconImage& i : pe.icons) {
        std::printf("icon %u: %dx%d %d-bit %s %dx%d %d-bit\n", i.id, i.group_width, i.group_height,
                    i.bit_count, i.png ? "png" : "bmp", i.width, i.height, i.data_bit_count);
        const std::string name = "icon " + std::to_string(i.id);
        if (i.group_width != i.group_height) fail(name + " is not square");
        // The group entry and the image data each carry a size, so an entry of 32x32 that points
        // at a 48x48 image is caught here.
        if (i.width != i.group_width || i.height != i.group_height)
            fail(name + ": its image is not the size icon group 1 declares");
        if (i.bit_count != icon_bits || i.data_bit_count != icon_bits)
            fail(name + " is not 32-bit colour");
        if (!seen.insert(i.group_width).second) fail(name + ": its size appears twice");
    }
    // An exact comparison: an extra size fails just as a missing one does. Skipped without a
    // group, which has already been reported.
    if (pe.has_icon_group_1 && seen != want.sizes)
        fail("icon group 1 sizes differ from those wanted");

    // Without a manifest the level stays empty, and only the missing manifest is reported, not a
    // wrong level as well.
    const std::string level = pe.has_manifest ? execution_level(pe.manifest) : "";
    std::printf("execution level: %s\n", level.empty() ? "(none)" : level.c_str());
    if (!pe.has_manifest)
        fail("no manifest 1");
    else if (level != want.level)
        fail("execution level is not " + want.level);
    return failures == 0 ? 0 : 1;
}

int usage() {
    std::fputs("usage: pe_check --subsystem console|gui [--sizes 16,24,...] [--level LEVEL] FILE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Expect want;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option in last place has no value, so it matches no option branch; its leading dash
        // also keeps it from being taken as the file, and it ends in usage().
        const bool has_value = i + 1 < argc;
        if (a == "--subsystem" && has_value) {
            const std::string v = argv[++i];
            want.subsystem = v == "gui" ? subsystem_gui : v == "console" ? subsystem_console : 0;
            if (!want.subsystem) return usage();
        } else if (a == "--sizes" && has_value) {
            if (!parse_sizes(argv[++i], want.sizes)) return usage();
        } else if (a == "--level" && has_value) {
            want.level = argv[++i];
        } else if (!file && !a.empty() && a[0] != '-') {
            file = argv[i];
        } else {
            return usage();
        }
    }
    if (!file || !want.subsystem) return usage();

    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    char chunk[1 << 16];
    // The last, short read sets failbit as well as eofbit, so its gcount() bytes are appended
    // before the loop stops. The size test limits the excess to one chunk.
    while (in && bytes.size() <= max_file_bytes) {
        in.read(chunk, sizeof chunk);
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    // A file that did not open skips the loop and never sets eofbit, so it is reported here too.
    if (!in.eof() || bytes.size() > max_file_bytes) {
        std::fprintf(stderr, "pe_check: cannot read %s\n", file);
        return 2;
    }
    PeInfo pe;
    std::string error;
    // A file that was read but not accepted as a program counts as a failed check, hence 1 and not
    // 2.
    if (!read_pe(bytes, pe, error)) {
        std::printf("FAIL: %s: %s\n", file, error.c_str());
        return 1;
    }
    return check(pe, want);
}

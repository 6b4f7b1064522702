// PE/COFF reading for the program checker: headers, section table, and the three resource
// levels (type, name, language) down to icon group 1, its icons and manifest 1.
#include "pe_image.h"

#include <algorithm>
#include <cstring>

namespace tessaline::packaging {

namespace {

// Turns a program file's bytes into a PeInfo. read_pe wraps the bytes in an Image, read_headers
// checks the header chain and fills that Image's section table, and Resources then walks the
// resource tree through it. The order matters: resource positions are virtual addresses, and
// at_rva can't map them to file bytes until the sections are known. Helpers report failure as
// false, and read_headers and read_pe add the error text. execution_level stands apart and scans
// the manifest text once it has been extracted.
constexpr std::uint32_t rt_icon = 3;
constexpr std::uint32_t rt_group_icon = 14;
constexpr std::uint32_t rt_manifest = 24;
constexpr std::uint32_t resource_directory_index = 2;
// The two bits have the same value but sit in different halves of an 8-byte directory entry: this
// one in the target word, named_entry_bit in the name word.
constexpr std::uint32_t subdirectory_bit = 0x80000000u;
constexpr std::uint32_t named_entry_bit = 0x80000000u;
// Two bytes shorter than an entry in an .ico file: a 2-byte icon id stands where the .ico has a
// 4-byte file offset.
constexpr std::size_t group_entry_bytes = 14; // GRPICONDIRENTRY
constexpr std::size_t section_header_bytes = 40;
constexpr std::uint16_t pe32_magic = 0x10b, pe32_plus_magic = 0x20b;

// raw_size is already cut to the virtual size by read_headers, so at_rva needs no second limit.
struct Section {
    std::uint32_t va, virtual_size, raw_offset, raw_size;
};

// Bounds-checked little-endian reads over borrowed bytes, which must outlive it. A failed read
// returns false and leaves the output untouched. Positions are 64-bit, so sums of 32-bit file
// fields reach the check without wrapping.
class Image {
public:
    explicit Image(std::span<const std::uint8_t> b) : b_(b) {}

    bool u8(std::uint64_t at, std::uint8_t& v) const {
        if (at >= b_.size()) return false;
        v = b_[at];
        return true;
    }
    bool u16(std::uint64_t at, std::uint16_t& v) const {
        // The first test keeps the subtraction from wrapping below zero. With 10 bytes, position 8
        // passes, 9 leaves one byte and fails, and 11 stops at the first test.
        if (at > b_.size() || b_.size() - at < 2) return false;
        v = static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8);
        return true;
    }
    bool u32(std::uint64_t at, std::uint32_t& v) const {
        if (at > b_.size() || b_.size() - at < 4) return false;
        v = static_cast<std::uint32_t>(b_[at]) | static_cast<std::uint32_t>(b_[at + 1]) << 8 |
            static_cast<std::uint32_t>(b_[at + 2]) << 16 |
            static_cast<std::uint32_t>(b_[at + 3]) << 24;
        return true;
    }
    // The file bytes of `size` bytes at a relative virtual address, when one section's raw
    // data holds them all.
    bool at_rva(std::uint32_t rva, std::uint32_t size, std::span<const std::uint8_t>& out) const {
        // The first section that holds the whole range decides; a range across two sections is
        // never joined. With va 0x1000 and raw_offset 0x400, rva 0x1010 is 0x10 into the section
        // and lands at file offset 0x410.
        for (const Section& s : sections_) {
            if (rva < s.va) continue;
            const std::uint64_t into = std::uint64_t(rva) - s.va;
            if (into + size > s.raw_size) continue;
            const std::uint64_t start = std::uint64_t(s.raw_offset) + into;
            if (start + size > b_.size()) return false;
            out = b_.subspan(static_cast<std::size_t>(start), size);
            return true;
        }
        return false;
    }
    // Filled by read_headers. While it is empty, at_rva finds nothing.
    std::vector<Section> sections_;

private:
    std::span<const std::uint8_t> b_;
};

// The resource tree, addressed by offsets from its start as its entries are.
class Resources {
public:
    // Keeps a reference to the Image, which must outlive this object and have its sections filled
    // before the first lookup.
    Resources(const Image& image, std::uint32_t rva, std::uint32_t size)
        : image_(image), rva_(rva), size_(size) {}

    // The offset of the entry with this id in the directory at `dir`: a subdirectory when
    // `want_dir`, else a data entry. With id 0 and `first`, the directory's first id entry.
    bool find(std::uint32_t dir, std::uint32_t id, bool first, bool want_dir,
              std::uint32_t& found) const {
        std::span<const std::uint8_t> head;
        if (!bytes(dir, 16, head)) return false;
        // Named entries come before id entries in one array, so the loop runs over both counts. A
        // count larger than the directory ends at the first entry that bytes() refuses.
        const unsigned named = head[12] | head[13] << 8;
        const unsigned ids = head[14] | head[15] << 8;
        for (unsigned i = 0; i < named + ids; ++i) {
            std::span<const std::uint8_t> e;
            if (!bytes(dir + 16 + 8 * std::uint64_t(i), 8, e)) return false;
            const std::uint32_t name = le32(e.data()), target = le32(e.data() + 4);
            if (name & named_entry_bit) continue;
            if (!first && name != id) continue;
            // The first matching entry settles the search: if it is of the wrong kind the result
            // is false, and later entries are not tried.
            if (bool(target & subdirectory_bit) != want_dir) return false;
            found = target & ~subdirectory_bit;
            return true;
        }
        return false;
    }
    // The data of the leaf for type/id in its first language.
    bool leaf(std::uint32_t type, std::uint32_t id, std::span<const std::uint8_t>& out) const {
        // Exactly three lookups, type, id and language, so a tree whose entries point back at
        // themselves can't cause a loop.
        std::uint32_t names = 0, languages = 0, data = 0;
        if (!find(0, type, false, true, names) || !find(names, id, false, true, languages) ||
            !find(languages, 0, true, false, data))
            return false;
        std::span<const std::uint8_t> entry;
        if (!bytes(data, 16, entry)) return false;
        // A data entry holds a virtual address, unlike the directory entries' offsets from the
        // tree's start. It therefore goes straight to the image and isn't held to the resource
        // directory's size.
        return image_.at_rva(le32(entry.data()), le32(entry.data() + 4), out);
    }
    // Whether the root lists this type at all, well formed or not.
    bool has_type(std::uint32_t type) const {
        // Asking for both kinds lets read_pe report a type entry that points at a leaf as an error
        // instead of taking the type for absent.
        std::uint32_t names = 0;
        return find(0, type, false, true, names) || find(0, type, false, false, names);
    }
    bool readable() const {
        std::span<const std::uint8_t> head;
        return bytes(0, 16, head);
    }

private:
    static std::uint32_t le32(const std::uint8_t* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    bool bytes(std::uint64_t off, std::uint32_t n, std::span<const std::uint8_t>& out) const {
        // Two limits apply: the size the data directory declares here, then the section's raw data
        // in at_rva.
        if (off + n > size_) return false;
        return image_.at_rva(static_cast<std::uint32_t>(rva_ + off), n, out);
    }
    const Image& image_;
    std::uint32_t rva_, size_;
};

// PNG stores its numbers with the high byte first, unlike the rest of the file.
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Width, height and bits per pixel from an icon's PNG or bitmap header.
void describe_icon_data(std::span<const std::uint8_t> d, IconImage& icon) {
    static constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // 33 bytes are the signature (8), the chunk length and type (4 + 4), the IHDR data (13) and
    // its checksum (4), so every index below is in range. The checksum isn't compared.
    if (d.size() >= 33 && std::memcmp(d.data(), png_signature, 8) == 0 &&
        std::memcmp(d.data() + 12, "IHDR", 4) == 0) {
        icon.png = true;
        // Capped at 2^30 because a 32-bit PNG field can exceed what an int holds.
        icon.width = static_cast<int>(std::min<std::uint32_t>(be32(d.data() + 16), 1u << 30));
        icon.height = static_cast<int>(std::min<std::uint32_t>(be32(d.data() + 20), 1u << 30));
        const int depth = d[24], colour = d[25];
        static constexpr int channels[7] = {1, 0, 3, 1, 2, 0, 4}; // by PNG colour type
        // Bits per pixel are depth times channels: depth 8 with colour type 6 gives 8 * 4 = 32. A
        // palette image counts its index bits alone, and the range test keeps types above 6 from
        // indexing past the table.
        icon.data_bit_count = colour <= 6 && colour != 3 ? depth * channels[colour] : depth;
        return;
    }
    if (d.size() >= 40) { // BITMAPINFOHEADER; the height counts the colour and mask rows
        const auto le = [&](std::size_t at) {
            return static_cast<std::int32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16 |
                                             static_cast<std::uint32_t>(d[at + 3]) << 24);
        };
        // Data that matches neither format leaves the fields at zero with png false. That is not
        // an error here, and read_pe still lists the icon.
        if (le(0) < 40) return;
        icon.width = std::clamp(le(4), -(1 << 30), 1 << 30);
        // A 48-pixel icon stores 96 and yields 48. A negative height, which marks rows stored top
        // down, stays negative.
        icon.height = std::clamp(le(8), -(1 << 30), 1 << 30) / 2;
        icon.data_bit_count = d[14] | d[15] << 8;
    }
}

// Follows the chain from the DOS header to the PE signature, COFF header, optional header and
// section table. Sections are appended, so img must be a fresh Image. After a failure the outputs
// may be partly set.
bool read_headers(Image& img, std::uint16_t& subsystem, std::uint32_t& res_rva,
                  std::uint32_t& res_size, std::string& error) {
    std::uint16_t mz = 0;
    std::uint32_t pe = 0, sig = 0;
    // The comma expression stores the text and then returns false; the same form is used for the
    // errors that follow.
    if (!img.u16(0, mz) || mz != 0x5a4d) return error = "no MZ header", false;
    if (!img.u32(0x3c, pe) || !img.u32(pe, sig) || sig != 0x00004550)
        return error = "no PE signature", false;
    const std::uint64_t coff = std::uint64_t(pe) + 4, opt = coff + 20;
    std::uint16_t sections = 0, opt_size = 0, magic = 0;
    if (!img.u16(coff + 2, sections) || !img.u16(coff + 16, opt_size) || !img.u16(opt, magic))
        return error = "truncated COFF header", false;
    if (magic != pe32_magic && magic != pe32_plus_magic)
        return error = "unknown optional header magic", false;
    // PE32+ widens the four stack and heap sizes to 8 bytes, which moves the directories from 96
    // to 112. The subsystem stays at 68 in both forms, and the directory count is the 4 bytes just
    // before the directories.
    const std::uint64_t dirs = opt + (magic == pe32_plus_magic ? 112 : 96);
    std::uint32_t dir_count = 0;
    if (!img.u16(opt + 68, subsystem) || !img.u32(dirs - 4, dir_count) || dirs - opt > opt_size)
        return error = "truncated optional header", false;
    res_rva = res_size = 0;
    // With two directories or fewer there is no resource entry, and the zeros set above tell
    // read_pe so. In a PE32+ file the entry ends at 112 + 16 + 8 = 136, which the declared header
    // size must cover.
    if (dir_count > resource_directory_index) {
        const std::uint64_t at = dirs + 8 * resource_directory_index;
        if (at + 8 > opt + opt_size || !img.u32(at, res_rva) || !img.u32(at + 4, res_size))
            return error = "truncated data directories", false;
    }
    // The table starts where the declared header size ends, whatever the magic or directory count.
    const std::uint64_t table = opt + opt_size;
    for (std::uint16_t i = 0; i < sections; ++i) {
        const std::uint64_t s = table + section_header_bytes * i;
        Section sec{};
        if (!img.u32(s + 8, sec.virtual_size) || !img.u32(s + 12, sec.va) ||
            !img.u32(s + 16, sec.raw_size) || !img.u32(s + 20, sec.raw_offset))
            return error = "truncated section table", false;
        // Bytes past the virtual size are file padding, not image content.
        if (sec.virtual_size != 0) sec.raw_size = std::min(sec.raw_size, sec.virtual_size);
        // Raw size 0x600 with virtual size 0x580 is kept as 0x580; a virtual size of 0 leaves the
        // raw size alone. Whether the data lies inside the file is checked in at_rva, when it is
        // used.
        img.sections_.push_back(sec);
    }
    return true;
}

} // namespace

// Resets out first, so a reused PeInfo keeps nothing from an earlier file. On failure out may hold
// what was read so far; on success error is left as it was.
bool read_pe(std::span<const std::uint8_t> bytes, PeInfo& out, std::string& error) {
    out = PeInfo{};
    Image img(bytes);
    std::uint32_t res_rva = 0, res_size = 0;
    if (!read_headers(img, out.subsystem, res_rva, res_size, error)) return false;
    if (res_rva == 0 || res_size == 0) return true; // no resources at all
    Resources res(img, res_rva, res_size);
    // Without this check an unreadable root would look like a file with no icons and no manifest,
    // since has_type would be false for both.
    if (!res.readable()) return error = "resource directory unreadable", false;

    std::span<const std::uint8_t> group;
    if (res.has_type(rt_group_icon)) {
        if (!res.leaf(rt_group_icon, 1, group)) return error = "icon group 1 unreadable", false;
        std::uint16_t reserved = 0, type = 0, count = 0;
        // A second Image with no sections, used only for its checked reads. The reserved word must
        // be present, but its value isn't tested.
        const Image g(group);
        if (!g.u16(0, reserved) || !g.u16(2, type) || !g.u16(4, count) || type != 1)
            return error = "icon group 1 has no valid header", false;
        // Seven icons need 6 + 14 * 7 = 104 bytes. This check is what permits the unchecked
        // indexing of e below. A count of 0 passes and gives a group with no icons.
        if (group.size() < 6 + group_entry_bytes * count)
            return error = "icon group 1 is truncated", false;
        out.has_icon_group_1 = true;
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint8_t* e = group.data() + 6 + group_entry_bytes * i;
            IconImage icon;
            icon.group_width = e[0] ? e[0] : 256;
            icon.group_height = e[1] ? e[1] : 256;
            icon.bit_count = e[6] | e[7] << 8;
            const std::uint32_t declared =
                e[8] | e[9] << 8 | e[10] << 16 | static_cast<std::uint32_t>(e[11]) << 24;
            icon.id = static_cast<std::uint16_t>(e[12] | e[13] << 8);
            std::span<const std::uint8_t> data;
            if (!res.leaf(rt_icon, icon.id, data))
                return error = "icon " + std::to_string(icon.id) + " of group 1 is missing", false;
            if (data.size() != declared)
                return error = "icon " + std::to_string(icon.id) + " size differs from group 1",
                       false;
            describe_icon_data(data, icon);
            out.icons.push_back(icon);
        }
    }
    std::span<const std::uint8_t> manifest;
    if (res.has_type(rt_manifest)) {
        if (!res.leaf(rt_manifest, 1, manifest)) return error = "manifest 1 unreadable", false;
        out.has_manifest = true;
        // Copied, so the PeInfo doesn't depend on the caller's bytes.
        out.manifest.assign(manifest.begin(), manifest.end());
    }
    return true;
}

// Scans text instead of parsing XML, and looks only at the first place the tag name occurs. An
// empty result can mean no tag, malformed attributes, no level or an empty level.
std::string execution_level(const std::string& manifest) {
    static constexpr std::string_view tag = "requestedExecutionLevel";
    std::size_t at = manifest.find(tag);
    if (at == std::string::npos) return {};
    at += tag.size();
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '_' || c == '-';
    };
    const std::size_t n = manifest.size();
    // Each round takes one name="value" pair and moves past its closing quote, so the loop always
    // advances. For uiAccess='false' level='x' the first round skips uiAccess and the second
    // returns x.
    for (;;) {
        while (at < n && space(manifest[at])) ++at;
        const std::size_t name_start = at;
        while (at < n && name_char(manifest[at])) ++at;
        if (at == name_start) return {}; // '/', '>' or junk: the tag ended without a level
        const std::string name = manifest.substr(name_start, at - name_start);
        while (at < n && space(manifest[at])) ++at;
        if (at >= n || manifest[at] != '=') return {};
        ++at;
        while (at < n && space(manifest[at])) ++at;
        if (at >= n || (manifest[at] != '"' && manifest[at] != '\'')) return {};
        const char quote = manifest[at++];
        // Only the same kind of quote closes the value, so the other kind may appear inside it.
        const std::size_t end = manifest.find(quote, at);
        if (end == std::string::npos) return {};
        if (name == "level") return manifest.substr(at, end - at);
        at = end + 1;
    }
}

} // namespace tessaline::packaging

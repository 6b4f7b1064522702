/*
 * Turns an instance tree into the bytes of a binary place file and back. A file is a four-byte
 * mark and a version, then a table of strings, then the instance records in pre-order, then a
 * checksum of everything before it. Records name classes and properties by index into the string
 * table, so the writer builds the body first and puts the finished table in front of it. The
 * reader checks size, checksum and version, loads the table, then walks the records once from
 * front to back. ByteReader keeps a failure flag that its reads set instead of throwing, so
 * callers test ok() before they trust a count, an index or a value.
 */
#include "place_binary.h"

#include "file_buffer.h"
#include "tessaline/core/crc32.h"
#include "tessaline/datamodel/classes.h"
#include "tessaline/serialization/place_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace tessaline {

namespace {

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 00
// 00 gives 513. The caller must have made sure that four bytes are there.
std::uint32_t load_u32_le(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

std::uint32_t crc32(std::string_view bytes) {
    return crc32_of(bytes);
}

// ---- ByteWriter ----

void ByteWriter::write_u32(std::uint32_t v) {
    char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                 char((v >> 24) & 0xFF)};
    out_.append(b, 4);
}

// Seven bits per byte, lowest group first, with the top bit set on each byte that has a successor:
// 300 becomes AC 02, and 0 still takes one byte. Ten bytes are enough room, since 64 bits make
// nine full groups and one bit more.
void ByteWriter::write_leb128_long(std::uint64_t v) {
    char b[10];
    int n = 0;
    while (v >= 128) {
        b[n++] = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out_.append(b, n);
}

// Folds the sign into the lowest bit so that small negative numbers stay short: 3 becomes 6 and -3
// becomes 5. v >> 63 is all ones for a negative number and zero otherwise; the doubling is done
// unsigned, where it cannot overflow.
void ByteWriter::write_zigzag(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    write_leb128((u << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void ByteWriter::write_f32(float v) {
    write_u32(std::bit_cast<std::uint32_t>(v));
}

// The low half goes first, which makes the eight bytes little-endian as a whole; read_f64 relies
// on this order. Copying the bit pattern keeps negative zero and NaN payloads.
void ByteWriter::write_f64(double v) {
    auto u = std::bit_cast<std::uint64_t>(v);
    write_u32(static_cast<std::uint32_t>(u));
    write_u32(static_cast<std::uint32_t>(u >> 32));
}

// The length counts bytes, so the text may hold zero bytes and needs no terminator.
void ByteWriter::write_string(std::string_view s) {
    write_leb128(s.size());
    out_.append(s);
}

// ---- ByteReader ----

std::uint8_t ByteReader::read_u8() {
    // At the end the position stays put and the result is 0, which a stored byte can be too; only
    // the failure flag tells them apart.
    if (pos_ >= data_.size()) {
        failed_ = true;
        return 0;
    }
    return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint32_t ByteReader::read_u32() {
    // One bounds check serves the usual case. With fewer than four bytes left, the loop below
    // takes what there is and read_u8 sets the failure flag at the first missing byte.
    if (remaining() >= 4) {
        std::uint32_t v = load_u32_le(reinterpret_cast<const unsigned char*>(data_.data() + pos_));
        pos_ += 4;
        return v;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(read_u8()) << (8 * i);
    return v;
}

float ByteReader::read_f32() {
    return std::bit_cast<float>(read_u32());
}

double ByteReader::read_f64() {
    // Two statements, because the order of two reads inside one expression would not be fixed.
    std::uint64_t lo = read_u32();
    std::uint64_t hi = read_u32();
    return std::bit_cast<double>(lo | hi << 32);
}

// The reverse of the writer's form: AC 02 gives 44 + (2 << 7) = 300. It fails when the text ends
// inside a number or when a tenth byte still announces another. Padded forms such as 80 00 are
// accepted and give 0.
std::uint64_t ByteReader::read_leb128() {
    std::uint64_t result = 0;
    int shift = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= data_.size()) {
            failed_ = true;
            return 0;
        }
        auto byte = static_cast<std::uint8_t>(data_[pos_++]);
        // Of a tenth byte only the lowest bit still lands inside 64 bits.
        result |= std::uint64_t(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) return result;
    }
    failed_ = true;
    return 0;
}

std::int64_t ByteReader::read_zigzag() {
    std::uint64_t u = read_leb128();
    // 0 - (u & 1) is all ones for an odd u, which flips the halved value: 5 gives 2, then -3. An
    // even u is just halved.
    return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

std::string_view ByteReader::read_bytes(std::uint64_t n) {
    // Compared with what is left rather than by adding n to the position, since a huge n from the
    // file could wrap the sum round.
    if (n > remaining()) {
        failed_ = true;
        return {};
    }
    // A view into the input, not a copy: it is good only as long as those bytes are.
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
}

std::string_view ByteReader::read_string(std::uint64_t max_length) {
    std::uint64_t n = read_leb128();
    // The limit is tested before any byte of the text is taken, so a string over it fails even
    // when the data is all there. An empty string is a valid result, so callers must look at ok(),
    // not at emptiness.
    if (!ok() || n > max_length) {
        failed_ = true;
        return {};
    }
    return read_bytes(n);
}

// ---- StringTable ----

std::uint32_t StringTable::intern(const std::string& s) {
    // The index offered is the next free position in strings_; a known string ignores it and keeps
    // its own. The two containers must grow together, because the file stores strings_ in order
    // and the index is the position there.
    auto [it, added] = index_.try_emplace(s, static_cast<std::uint32_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
}

// ---- values ----

namespace {

// Little-endian binary32 values in one append.
void write_floats(ByteWriter& w, std::initializer_list<float> values) {
    // Room for seven values, the most a caller here passes (a CFrame); a longer list would overrun
    // it.
    char bytes[7 * 4];
    char* p = bytes;
    for (float f : values) {
        std::uint32_t u = std::bit_cast<std::uint32_t>(f);
        for (int k = 0; k < 4; ++k) *p++ = static_cast<char>((u >> (8 * k)) & 0xFF);
    }
    w.write_bytes(std::string_view(bytes, static_cast<std::size_t>(p - bytes)));
}

} // namespace

// Writes the payload alone; the record writer puts the type tag in front. Each case must match its
// twin in read_value byte for byte, since a payload carries no length of its own by which a reader
// could skip it.
void write_value(ByteWriter& w, const PropertyValue& value) {
    switch (tag_of(value)) {
    case kTypeNil:
        break;
    case kTypeBool:
        w.write_u8(std::get<bool>(value) ? 1 : 0);
        break;
    case kTypeInt:
        w.write_zigzag(std::get<std::int64_t>(value));
        break;
    case kTypeFloat:
        w.write_f64(std::get<double>(value));
        break;
    case kTypeString:
        w.write_string(std::get<std::string>(value));
        break;
    case kTypeVec3: {
        const Vec3& v = std::get<Vec3>(value);
        write_floats(w, {v.x, v.y, v.z});
        break;
    }
    case kTypeCFrame: {
        const CFrame& f = std::get<CFrame>(value);
        // Position first, then the quaternion as x, y, z, w: 28 bytes, which read_value hands back
        // in the same order.
        write_floats(w, {f.position.x, f.position.y, f.position.z, f.rotation.x, f.rotation.y,
                         f.rotation.z, f.rotation.w});
        break;
    }
    }
}

namespace {

// Little-endian binary32 values; a short read leaves the reader failed.
void read_floats(ByteReader& r, float* out, int n) {
    // All or nothing: on a short read out is left as it was, which is why the callers start from
    // zeroed arrays.
    std::string_view bytes = r.read_bytes(4 * static_cast<std::uint64_t>(n));
    if (bytes.empty()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (int i = 0; i < n; ++i) out[i] = std::bit_cast<float>(load_u32_le(p + 4 * i));
}

} // namespace

// An empty result means the value could not be read. A stored nil is different: it comes back as a
// filled optional holding the default-constructed value.
std::optional<PropertyValue> read_value(ByteReader& r, std::int32_t tag,
                                        std::uint64_t max_string_length) {
    // A tag outside the list has no payload to read.
    if (tag < 0 || tag >= kPropertyTypeCount) return std::nullopt;
    PropertyValue value;
    switch (static_cast<PropertyType>(tag)) {
    case kTypeNil:
        break;
    case kTypeBool:
        value = r.read_u8() != 0;
        break;
    case kTypeInt:
        value = r.read_zigzag();
        break;
    case kTypeFloat:
        value = r.read_f64();
        break;
    case kTypeString: {
        std::string_view s = r.read_string(max_string_length);
        if (!r.ok()) return std::nullopt;
        // Copied, because the view points into file bytes that may be released while later records
        // are read.
        value = std::string(s);
        break;
    }
    case kTypeVec3: {
        float v[3] = {};
        read_floats(r, v, 3);
        value = Vec3(v[0], v[1], v[2]);
        break;
    }
    case kTypeCFrame: {
        float v[7] = {};
        read_floats(r, v, 7);
        value = CFrame(Vec3(v[0], v[1], v[2]), Quat(v[3], v[4], v[5], v[6]));
        break;
    }
    }
    // One test covers the cases above: a failed read yields zeros and leaves the flag set, so a
    // made-up value does not get out.
    if (!r.ok()) return std::nullopt;
    return value;
}

// ---- writing ----

namespace {

// Class and property names by their registry addresses, so the string table
// is only hashed once per distinct name. A place uses few distinct names, so a
// small direct-mapped front answers nearly every look-up without hashing.
class NameIndex {
public:
    explicit NameIndex(StringTable& table) : table_(table) {}
    // The key must be non-null, since an unused front slot holds null and would answer with index
    // 0. It must also stand for the same name throughout, as name is read only the first time a
    // key is seen.
    std::uint32_t get(const void* key, const char* name) {
        // Keys that share a slot push each other out, as addresses 0x1000 and 0x1200 do (both give
        // slot 0); by_key_ still knows the loser, so a clash costs one hash look-up and not a
        // wrong index.
        Slot& slot = front_[(reinterpret_cast<std::uintptr_t>(key) >> 3) % kFrontSlots];
        if (slot.key == key) return slot.index;
        auto it = by_key_.find(key);
        std::uint32_t index;
        if (it != by_key_.end()) {
            index = it->second;
        } else {
            // Interned by text, so two addresses with equal names, such as a class and a property,
            // share one index.
            index = table_.intern(name);
            by_key_.emplace(key, index);
        }
        slot = {key, index};
        return index;
    }

private:
    static constexpr std::size_t kFrontSlots = 64;
    struct Slot {
        const void* key = nullptr;
        std::uint32_t index = 0;
    };
    StringTable& table_;
    std::unordered_map<const void*, std::uint32_t> by_key_;
    std::array<Slot, kFrontSlots> front_{};
};

struct RecordWriter {
    ByteWriter& body;
    NameIndex names;
    DefaultInstances& cache;
    std::vector<SavedProperty> saved; // reused by every record

    // Writes a record up to and including its child count. The records of that many children must
    // follow directly, as the reader finds them by position alone.
    void head(const Instance& instance) {
        const char* class_name = instance.class_name();
        body.write_leb128(names.get(class_name, class_name));
        // Gathered before anything is written for them, because their count goes first.
        collect_saved_properties(cache, instance, saved);
        body.write_leb128(saved.size());
        for (const auto& [property, value] : saved) {
            body.write_leb128(names.get(property, property->name.c_str()));
            body.write_u8(static_cast<std::uint8_t>(type_of(value)));
            write_value(body, value);
        }
        body.write_leb128(instance.children().size());
    }
};

} // namespace

// Pre-order with an explicit stack: a tree of any depth writes without
// exhausting the call stack (the reader then refuses it with its own message).
void write_instance_binary(ByteWriter& body, StringTable& table, DefaultInstances& cache,
                           const Instance& root) {
    RecordWriter records{body, NameIndex(table), cache, {}};
    struct Frame {
        const Instance* instance;
        std::size_t next_child;
    };
    // Holds the path from the root to the current instance, so its size follows the depth, not the
    // number of instances. A root with children A and B, where A has child C, is written as root,
    // A, C, B.
    std::vector<Frame> stack;
    records.head(root);
    stack.push_back({&root, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& children = top.instance->children();
        if (top.next_child == children.size()) {
            stack.pop_back();
            continue;
        }
        // next_child moves on before the push below, which may relocate the frames and leave top
        // dangling. child refers to the tree itself and stays good.
        const Instance& child = *children[top.next_child++];
        records.head(child);
        stack.push_back({&child, 0});
    }
}

std::string write_binary_place(const Instance& root) {
    StringTable table;
    DefaultInstances cache;
    ByteWriter body;
    // Comes before the head, because the string table is complete only when every record has been
    // written.
    write_instance_binary(body, table, cache, root);

    ByteWriter head;
    head.write_bytes("TSLF");
    head.write_u32(kBinaryPlaceVersion);
    head.write_leb128(table.strings().size());
    for (const std::string& s : table.strings()) head.write_string(s);
    // The head goes in front of the body inside the body's own buffer, whose
    // spare room from growing usually takes it: no second copy of the file.
    std::string file = body.take();
    file.insert(0, head.bytes());
    ByteWriter tail;
    // Taken over head and body together, before the tail is added; the reader sums all but the
    // last four bytes to match.
    tail.write_u32(crc32(file));
    file += tail.bytes();
    return file;
}

// ---- reading ----

namespace {

using InstancePtr = std::shared_ptr<Instance>;

class BinaryPlaceReader {
public:
    // The body's bytes must stay readable during read_body: the table's strings are views into
    // them.
    BinaryPlaceReader(std::string_view body, FileBuffer* buffer) : reader_(body), buffer_(buffer) {}

    Result<InstancePtr> read_body();

private:
    // What a class-table string resolves to, filled on first use.
    struct ClassSlot {
        bool resolved = false;
        InstanceMaker make = nullptr; // null: no such creatable class
        const ClassInfo* info = nullptr;
        std::int32_t props = -1; // index into prop_cache_, per distinct class
    };

    InstancePtr read_instance(std::int32_t depth);
    // Keeps the first message only, so callers further up cannot cover the real cause, and gives
    // null so that a check can fail and return in one statement.
    InstancePtr fail(std::string_view message) {
        if (error_.empty()) {
            error_ = "invalid place file: ";
            error_ += message;
        }
        return nullptr;
    }
    const PropertyInfo* find_property(ClassSlot& slot, std::uint64_t name_index);

    ByteReader reader_;
    FileBuffer* buffer_;              // null: the bytes are the caller's
    const char* table_end_ = nullptr; // strings_ point below this
    std::vector<std::string_view> strings_;
    std::vector<ClassSlot> slots_;
    // Per distinct class: name index -> property, for the low indices a
    // well-formed file uses; kUnresolved marks indices not looked up yet.
    std::vector<const ClassInfo*> prop_classes_;
    std::vector<std::vector<const PropertyInfo*>> prop_cache_;
    std::int32_t records_ = 0;
    std::string error_;
};

constexpr std::uint64_t kCachedNames = 4096;
// Only its address counts: it tells "not looked up yet" from a cached null.
const PropertyInfo kUnresolved{};

// Needs slot.info to be set and name_index to lie inside the string table. Indices from
// kCachedNames on are looked up each time, which bounds the cache per class; with 5000 strings a
// row has 4096 entries and index 4500 goes straight to the class.
const PropertyInfo* BinaryPlaceReader::find_property(ClassSlot& slot, std::uint64_t name_index) {
    if (name_index >= kCachedNames) return slot.info->find_property(strings_[name_index]);
    if (slot.props < 0) {
        // Runs until the slot has its row. Matching by class info lets table entries that lead to
        // the same class share one row.
        for (std::size_t i = 0; i < prop_classes_.size(); ++i)
            if (prop_classes_[i] == slot.info) slot.props = static_cast<std::int32_t>(i);
        if (slot.props < 0) {
            slot.props = static_cast<std::int32_t>(prop_classes_.size());
            prop_classes_.push_back(slot.info);
            prop_cache_.emplace_back(std::min<std::uint64_t>(strings_.size(), kCachedNames),
                                     &kUnresolved);
        }
    }
    const PropertyInfo*& cached = prop_cache_[slot.props][name_index];
    if (cached == &kUnresolved) cached = slot.info->find_property(strings_[name_index]);
    return cached;
}

Result<InstancePtr> BinaryPlaceReader::read_body() {
    std::uint64_t count = reader_.read_leb128();
    // Every string takes at least its length byte.
    if (!reader_.ok() || count > kPlaceMaxStrings || count > reader_.remaining())
        fail("corrupt string table");
    else {
        // Safe to size from the file only because count was held against the limit and the bytes
        // left.
        strings_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string_view s = reader_.read_string(kPlaceMaxStringLength);
            if (!reader_.ok()) {
                fail("corrupt string table");
                break;
            }
            strings_.push_back(s);
        }
    }
    if (!error_.empty()) return Result<InstancePtr>::err(error_);
    // Sized once, before any record: read_instance keeps references into slots_, which a later
    // resize would break.
    slots_.resize(strings_.size());
    table_end_ = reader_.cursor();

    InstancePtr root = read_instance(0);
    if (!root) return Result<InstancePtr>::err(error_);
    // The root's record must use up the body exactly; leftover bytes make the whole file invalid.
    if (reader_.remaining() != 0) {
        fail("unexpected data after the instance tree");
        return Result<InstancePtr>::err(error_);
    }
    return root;
}

// One instance record at `depth` and its children, recursively: the class by string index,
// the tagged properties, then the child records; null after fail() names the first fault.
InstancePtr BinaryPlaceReader::read_instance(std::int32_t depth) {
    // Checked on entry, so it also bounds the recursion on the call stack. The root is at depth 0
    // and kPlaceMaxDepth itself is still allowed.
    if (depth > kPlaceMaxDepth) return fail("hierarchy is nested too deeply");
    if (++records_ > kPlaceMaxInstances) return fail("too many instances");

    std::uint64_t class_index = reader_.read_leb128();
    if (!reader_.ok() || class_index >= strings_.size()) return fail("bad class index");
    std::string_view class_name = strings_[class_index];
    // The factory is looked up once per class name, not once per record.
    ClassSlot& slot = slots_[class_index];
    if (!slot.resolved) {
        slot.resolved = true;
        slot.make = find_instance_maker(class_name);
    }
    if (!slot.make) {
        std::string message = "unknown or abstract class '";
        message += class_name;
        message += "'";
        return fail(message);
    }
    InstancePtr instance = slot.make();
    // Taken from the first instance made, as the slot's maker alone does not give it;
    // find_property below depends on it.
    if (!slot.info) slot.info = instance->class_info();

    std::uint64_t property_count = reader_.read_leb128();
    // A property takes at least two bytes, index and tag, so a count above the bytes left must be
    // false and is refused before the loop.
    if (!reader_.ok() || property_count > reader_.remaining()) return fail("bad property count");
    for (std::uint64_t i = 0; i < property_count; ++i) {
        std::uint64_t name_index = reader_.read_leb128();
        std::uint8_t tag = reader_.read_u8();
        if (!reader_.ok() || name_index >= strings_.size() || tag >= kPropertyTypeCount)
            return fail("bad property header");
        // Read before the property is looked up, because an unknown or skipped property must still
        // have its payload consumed for the next header to line up.
        std::optional<PropertyValue> value = read_value(reader_, tag, kPlaceMaxStringLength);
        if (!value) return fail("truncated property value");
        const PropertyInfo* property = find_property(slot, name_index);
        // Unknown and run-time properties are skipped; a read-only one, or a
        // value the setter's checked conversion refuses, keeps the default.
        if (!property || property->transient || property->read_only) continue;
        property->setter(static_cast<Instance*>(instance.get()), *value);
    }
    // The records are read once, in order: what lies behind is done with.
    if (buffer_) buffer_->release(table_end_, reader_.cursor());

    std::uint64_t child_count = reader_.read_leb128();
    if (!reader_.ok() || child_count > reader_.remaining()) return fail("bad child count");
    // A child's record takes at least three bytes, which bounds the room asked for.
    if (child_count > 0)
        instance->reserve_children(std::min<std::uint64_t>(child_count, reader_.remaining() / 3));
    for (std::uint64_t i = 0; i < child_count; ++i) {
        InstancePtr child = read_instance(depth + 1);
        // The error is already recorded deeper down. Giving null up through every level drops the
        // partly built tree.
        if (!child) return nullptr;
        // A child is attached only after its own subtree has been read in full.
        child->set_parent(instance.get());
    }
    return instance;
}

} // namespace

Result<InstancePtr> read_binary_place(std::string_view bytes, FileBuffer* buffer) {
    auto fail = [](const char* message) {
        return Result<InstancePtr>::err(std::string("invalid place file: ") + message);
    };
    // The least that holds the mark, the version and the checksum, four bytes each. It also keeps
    // the offsets and subtractions below in range.
    if (bytes.size() < 12) return fail("file is too small");
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint32_t stored = load_u32_le(p + bytes.size() - 4);
    // Tested before the version is looked at, so a damaged version field is reported as corruption
    // and not as an unsupported version.
    if (stored != crc32(bytes.substr(0, bytes.size() - 4)))
        return fail("checksum mismatch (the file is corrupted)");
    std::uint32_t version = load_u32_le(p + 4);
    // No version before the first was ever written: such a file is not newer.
    if (version < kBinaryPlaceVersion)
        return Result<InstancePtr>::err("place file version " + std::to_string(version) +
                                        " is not supported (this build reads version " +
                                        std::to_string(kBinaryPlaceVersion) + ")");
    if (version != kBinaryPlaceVersion)
        return Result<InstancePtr>::err("place file version " + std::to_string(version) +
                                        " is newer than this build supports (" +
                                        std::to_string(kBinaryPlaceVersion) + ")");
    // Drops eight bytes in front and four behind: a 20-byte file has a body of 8. A 12-byte file
    // passes with an empty body, which read_body then refuses as a corrupt string table.
    BinaryPlaceReader reader(bytes.substr(8, bytes.size() - 12), buffer);
    return reader.read_body();
}

} // namespace tessaline

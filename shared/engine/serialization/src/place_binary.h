// The binary place format: little-endian; "TSLF", version 1, a string table
// of class and property names, the instance tree as nested records referring
// to the table by index, and a CRC-32 of everything before it. Integers are
// LEB128 varints (signed ones zigzag-mapped).
#pragma once

#include "tessaline/core/result.h"
#include "tessaline/datamodel/instance.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaline {

inline constexpr std::uint32_t kBinaryPlaceVersion = 1;

// Reflected CRC-32, polynomial 0xEDB88320.
std::uint32_t crc32(std::string_view bytes);

class ByteWriter {
public:
    void write_u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void write_u32(std::uint32_t v);
    void write_leb128(std::uint64_t v) {
        if (v < 128) // most indices and counts
            out_.push_back(static_cast<char>(v));
        else
            write_leb128_long(v);
    }
    void write_zigzag(std::int64_t v);
    void write_f32(float v);
    void write_f64(double v);
    void write_bytes(std::string_view bytes) { out_.append(bytes); }
    void write_string(std::string_view s);

    const std::string& bytes() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void write_leb128_long(std::uint64_t v);
    std::string out_;
};

// Reads never run past the end: a short read sets a flag that stays set, and
// what the reads give after that is meaningless.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : data_(bytes) {}

    std::uint8_t read_u8();
    std::uint32_t read_u32();
    float read_f32();
    double read_f64();
    std::uint64_t read_leb128();
    std::int64_t read_zigzag();
    // Empty, without moving, when fewer than n bytes remain.
    std::string_view read_bytes(std::uint64_t n);
    // A varint length, then that many bytes; refused above max_length.
    std::string_view read_string(std::uint64_t max_length);

    std::uint64_t remaining() const { return data_.size() - pos_; }
    const char* cursor() const { return data_.data() + pos_; }
    bool ok() const { return !failed_; }

private:
    std::string_view data_;
    std::uint64_t pos_ = 0;
    bool failed_ = false;
};

class StringTable {
public:
    std::uint32_t intern(const std::string& s);
    const std::vector<std::string>& strings() const { return strings_; }

private:
    std::vector<std::string> strings_;
    std::unordered_map<std::string, std::uint32_t> index_;
};

// The payload of a property value; its tag is written by the caller.
void write_value(ByteWriter& writer, const PropertyValue& value);
// Empty when the payload ran past the end (or a string past max_string_length).
std::optional<PropertyValue> read_value(ByteReader& reader, std::int32_t tag,
                                        std::uint64_t max_string_length);

class DefaultInstances;
// The root's record and, nested, those of its descendants; fills the table.
void write_instance_binary(ByteWriter& body, StringTable& table, DefaultInstances& cache,
                           const Instance& root);

std::string write_binary_place(const Instance& root);
class FileBuffer;
// The bytes start with the magic; it is not checked again here. With the
// buffer that holds them, the pages already read are given back on the way.
Result<std::shared_ptr<Instance>> read_binary_place(std::string_view bytes,
                                                    FileBuffer* buffer = nullptr);

} // namespace tessaline

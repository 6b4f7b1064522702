// The binary place reader on arbitrary bytes, behind format detection.
#include "../src/place_binary.h"
#include "place_fuzz_check.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // A mutated file almost never keeps its checksum: fix it, so the checks
    // behind it are the ones exercised. An odd first trailer byte keeps the
    // input as it is, so the checksum test itself is reached too.
    if (bytes.size() >= 12 && !(static_cast<unsigned char>(bytes[bytes.size() - 4]) & 1)) {
        std::uint32_t crc = crc32(std::string_view(bytes).substr(0, bytes.size() - 4));
        for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    }
    auto r = parse_place(bytes);
    if (r) check_read_tree(*r.value(), false);
    return 0;
}

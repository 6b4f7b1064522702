// The text place reader on arbitrary bytes, behind format detection.
#include "place_fuzz_check.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessaline;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = parse_place(text);
    // Binary inputs belong to the other target.
    if (r && !text.starts_with("TSLF")) check_read_tree(*r.value(), true);
    return 0;
}

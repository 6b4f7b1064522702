// decode_png on arbitrary bytes: never crashes, and a decoded image is always consistent.
#include "tessaline/assets/png.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto r = tessaline::assets::decode_png(data, size);
    if (r) {
        const auto& img = r.value();
        if (img.width < 1 || img.width > 8192 || img.height < 1 || img.height > 8192 ||
            img.pixels.size() != std::size_t{4} * img.width * img.height)
            __builtin_trap();
        std::uint8_t out[4];
        img.sample(0.37f, 0.81f, out);
    } else if (r.error().empty()) {
        __builtin_trap();
    }
    return 0;
}

// inflate_zlib on arbitrary bytes under an output limit taken from the first two bytes. Never
// crashes, never exceeds the limit, and whatever zlib itself inflates completely (checksum
// included) must come out byte for byte the same.
#include "../src/inflate.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t max = (std::size_t{data[0]} | std::size_t{data[1]} << 8) * 16;
    data += 2;
    size -= 2;
    const auto ours = tessaline::assets::inflate_zlib(data, size, max);
    if (ours && ours.value().size() > max) __builtin_trap();
    if (!ours && ours.error().empty()) __builtin_trap();

    std::vector<std::uint8_t> ref(max + 1);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return 0;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = ref.data();
    zs.avail_out = static_cast<uInt>(max); // the extra byte keeps data() valid when max is 0
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t produced = zs.total_out;
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) {
        if (!ours || ours.value().size() != produced ||
            std::memcmp(ours.value().data(), ref.data(), produced) != 0)
            __builtin_trap();
    }
    return 0;
}

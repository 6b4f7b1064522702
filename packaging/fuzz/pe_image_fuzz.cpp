// Any bytes through the program-file reader and the manifest's level search.
#include "pe_image.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessaline::packaging::PeInfo pe;
    std::string error;
    if (tessaline::packaging::read_pe({data, size}, pe, error) && pe.has_manifest)
        (void)tessaline::packaging::execution_level(pe.manifest);
    return 0;
}

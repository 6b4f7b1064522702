// The few platform facts the engine asks for.
#pragma once

#include <cstdint>

namespace tessaline {

double now_seconds();             // monotonic, arbitrary origin
std::uint32_t hardware_threads(); // at least 1
const char* platform_name();      // "windows" or "linux"
long process_id();                // this process's id

} // namespace tessaline

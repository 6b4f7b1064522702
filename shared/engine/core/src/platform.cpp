#include "platform.h"

#include <chrono>
#include <thread>

namespace tessaline {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::uint32_t hardware_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

const char* platform_name() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

} // namespace tessaline

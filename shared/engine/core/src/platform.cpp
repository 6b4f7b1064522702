#include "platform.h"

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tessaline {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::uint32_t hardware_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

long process_id() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

const char* platform_name() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

} // namespace tessaline

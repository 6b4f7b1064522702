#include "tessaline/core/verify.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <intrin.h>
#endif

namespace tessaline {

void verify_failed(const char* file, int line, const char* condition, const char* message) {
    std::fprintf(stderr, "VERIFY FAILED %s:%d: %s (%s)\n", file, line, condition, message);
#ifdef _WIN32
    __debugbreak(); // a breakpoint for an attached debugger; otherwise the end
#else
    std::raise(SIGTRAP); // a breakpoint for an attached debugger; otherwise the end
#endif
    std::abort();
}

} // namespace tessaline

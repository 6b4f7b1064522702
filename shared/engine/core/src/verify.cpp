#include "tessaline/core/verify.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tessaline {

void verify_failed(const char* file, int line, const char* condition, const char* message) {
    std::fprintf(stderr, "VERIFY FAILED %s:%d: %s (%s)\n", file, line, condition, message);
    std::raise(SIGTRAP); // a breakpoint for an attached debugger; otherwise the end
    std::abort();
}

} // namespace tessaline

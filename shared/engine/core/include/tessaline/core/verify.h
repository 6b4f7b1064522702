// VERIFY(cond, msg): catches programming errors. On failure prints
// "VERIFY FAILED file:line: cond (msg)" to standard error, then traps.
#pragma once

namespace tessaline {
[[noreturn]] void verify_failed(const char* file, int line, const char* condition,
                                const char* message);
}

#define VERIFY(cond, msg)                                                                          \
    do {                                                                                           \
        if (!(cond)) ::tessaline::verify_failed(__FILE__, __LINE__, #cond, msg);                   \
    } while (0)

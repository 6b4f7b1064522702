// Numbers as text, the way Luau prints them: the shortest text that reads back as the same
// double, in fixed notation for exponents from -5 to 20 and d.ddde+XX beyond.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "object.h"

namespace tessaline::luau::vm {

constexpr double kExactIntegers = 9007199254740992.0; // 2^53: every integer below is a double

int format_number(char* buf, double n) {
    auto put = [&](const char* s) {
        int len = int(std::strlen(s));
        std::memcpy(buf, s, size_t(len) + 1);
        return len;
    };
    if (std::isnan(n)) return put("nan");
    if (std::isinf(n)) return put(n > 0 ? "inf" : "-inf");
    if (n == 0) return put(std::signbit(n) ? "-0" : "0");
    if (std::fabs(n) < kExactIntegers && n == std::trunc(n)) {
        // An integer below 2^53 prints as its digits (exponent under 16, so fixed notation).
        auto res = std::to_chars(buf, buf + 24, static_cast<long long>(n));
        *res.ptr = '\0';
        return int(res.ptr - buf);
    }
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci - 1, n, std::chars_format::scientific);
    *res.ptr = '\0';
    int len = int(res.ptr - sci);
    const char* e = std::strchr(sci, 'e');
    int exp10 = std::atoi(e + 1);
    if (exp10 < -4 || exp10 >= 21) {
        // d.ddde+XX as printf writes it
        std::memcpy(buf, sci, size_t(len) + 1);
        return len;
    }
    char digits[24];
    int nd = 0;
    const char* p = sci;
    bool neg = *p == '-';
    if (neg) ++p;
    for (; p < e; ++p)
        if (*p != '.') digits[nd++] = *p;
    char* out = buf;
    if (neg) *out++ = '-';
    if (exp10 >= 0) {
        int intlen = exp10 + 1;
        for (int i = 0; i < intlen; ++i) *out++ = i < nd ? digits[i] : '0';
        if (nd > intlen) {
            *out++ = '.';
            for (int i = intlen; i < nd; ++i) *out++ = digits[i];
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int i = 0; i < -exp10 - 1; ++i) *out++ = '0';
        for (int i = 0; i < nd; ++i) *out++ = digits[i];
    }
    *out = '\0';
    return int(out - buf);
}

} // namespace tessaline::luau::vm

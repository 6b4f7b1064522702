// The utf8 library, written over the public C API only: both runtimes build it.
#include <string>

#include "lualib.h"

namespace {

constexpr unsigned kMaxUnicode = 0x10FFFF;

// Continuation bytes have the bit pattern 10xxxxxx, that is 0x80 to 0xBF.
bool is_cont(const char* p) {
    return (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
}

// Decodes one sequence; null when it is invalid (overlong, surrogate, out of range, truncated).
const char* decode(const char* s, const char* end, unsigned* out) {
    // The smallest code point allowed for each number of continuation bytes; anything lower is
    // overlong. C0 80 decodes to 0, below 0x80, and is refused. The ~0u at index 0 refuses a stray
    // continuation byte, which gets here with a count of 0.
    static const unsigned kLimits[] = {~0u, 0x80, 0x800, 0x10000u, 0x200000u, 0x4000000u};
    unsigned c = static_cast<unsigned char>(s[0]);
    unsigned res = 0;
    if (c < 0x80) {
        res = c;
    } else {
        int count = 0;
        // Each 1 bit after the lead byte's first asks for one more continuation byte; shifting c
        // brings the next of them to bit 6.
        for (; c & 0x40; c <<= 1) {
            if (s + count + 1 >= end) return nullptr;
            unsigned cc = static_cast<unsigned char>(s[++count]);
            if ((cc & 0xC0) != 0x80) return nullptr;
            res = (res << 6) | (cc & 0x3F);
        }
        // c has already moved left by count, so 5 more bits per byte put the lead's payload above
        // the 6-bit groups. For C3 A9 the loop leaves res 0x29 and c 0x186; 0x06 << 5 adds 0xC0,
        // giving 0xE9.
        res |= (c & 0x7F) << (count * 5);
        if (count > 3 || res > kMaxUnicode || res < kLimits[count] ||
            (res >= 0xD800 && res <= 0xDFFF))
            return nullptr;
        s += count;
    }
    if (out) *out = res;
    return s + 1;
}

// Turns a position counted from the end into a 1-based one. With length 5, -1 gives 5, -5 gives 1,
// and -6 gives 0, meaning before the string.
int rel_pos(int pos, size_t len) {
    if (pos >= 0) return pos;
    if (size_t(-static_cast<long long>(pos)) > len) return 0; // -INT_MIN doesn't fit an int
    return int(len) + pos + 1;
}

// Appends x in the shortest form; the caller must keep x within kMaxUnicode. 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void encode(std::string& out, unsigned x) {
    if (x < 0x80) {
        out += char(x);
    } else if (x < 0x800) {
        out += char(0xC0 | (x >> 6));
        out += char(0x80 | (x & 0x3F));
    } else if (x < 0x10000) {
        out += char(0xE0 | (x >> 12));
        out += char(0x80 | ((x >> 6) & 0x3F));
        out += char(0x80 | (x & 0x3F));
    } else {
        out += char(0xF0 | (x >> 18));
        out += char(0x80 | ((x >> 12) & 0x3F));
        out += char(0x80 | ((x >> 6) & 0x3F));
        out += char(0x80 | (x & 0x3F));
    }
}

int utf_char(lua_State* L) {
    int n = lua_gettop(L);
    std::string out;
    for (int i = 1; i <= n; ++i) {
        double d = luaL_checknumber(L, i);
        // NaN fails these comparisons too, so the cast below only sees values that fit. A fraction
        // is dropped.
        luaL_argcheck(L, d >= 0 && d <= kMaxUnicode, i, "value out of range");
        encode(out, unsigned(d));
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

// Returns the number of characters starting between bytes i and j, or nil and the 1-based position
// of the first invalid sequence.
int utf_len(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int i = rel_pos(luaL_optinteger(L, 2, 1), len);
    int j = rel_pos(luaL_optinteger(L, 3, -1), len);
    // One past the end is allowed, so the empty string with default positions gives 0 instead of
    // an error.
    luaL_argcheck(L, 1 <= i && size_t(i) <= len + 1, 2, "initial position out of string");
    luaL_argcheck(L, size_t(j) <= len, 3, "final position out of string");
    int n = 0;
    size_t pos = size_t(i) - 1;
    while (pos < size_t(j)) {
        // Decoding may run to the string's end, not just to j, so a character that starts within
        // the range counts even if it finishes beyond it.
        const char* next = decode(s + pos, s + len, nullptr);
        if (!next) {
            lua_pushnil(L);
            lua_pushinteger(L, int(pos) + 1);
            return 2;
        }
        pos = size_t(next - s);
        ++n;
    }
    lua_pushinteger(L, n);
    return 1;
}

int utf_codepoint(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int i = rel_pos(luaL_optinteger(L, 2, 1), len);
    int j = rel_pos(luaL_optinteger(L, 3, i), len);
    luaL_argcheck(L, i >= 1, 2, "out of range");
    luaL_argcheck(L, size_t(j) <= len, 3, "out of range");
    if (i > j) return 0;
    // Each character takes at least one byte, so the range's byte count is enough stack for all
    // results.
    luaL_checkstack(L, j - i + 1, "string slice too long");
    int n = 0;
    const char* p = s + i - 1;
    const char* end = s + j;
    while (p < end) {
        unsigned code = 0;
        p = decode(p, s + len, &code);
        if (!p) luaL_errorL(L, "invalid UTF-8 code");
        lua_pushinteger(L, int(code));
        ++n;
    }
    return n;
}

int utf_offset(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    int n = luaL_checkinteger(L, 2);
    // Forward searches start at the first byte by default, backward ones just past the last.
    int i = rel_pos(luaL_optinteger(L, 3, n >= 0 ? 1 : int(len) + 1), len);
    luaL_argcheck(L, 1 <= i && size_t(i) <= len + 1, 3, "position out of range");
    long long pos = i - 1;
    if (n == 0) {
        while (pos > 0 && is_cont(s + pos)) --pos;
    } else {
        if (pos < (long long)len && is_cont(s + pos))
            luaL_errorL(L, "initial position is a continuation byte");
        if (n < 0) {
            // Each round steps back to the previous character's first byte, bringing n one closer
            // to 0.
            while (n < 0 && pos > 0) {
                do {
                    --pos;
                } while (pos > 0 && is_cont(s + pos));
                ++n;
            }
        } else {
            // The character at i itself is number 1, so only n - 1 steps remain. In the bytes 61
            // C3 A9, n = 3 moves pos from 0 to 1 and then to 3, and the result is 4, one past the
            // end.
            --n;
            while (n > 0 && pos < (long long)len) {
                do {
                    ++pos;
                } while (pos < (long long)len && is_cont(s + pos));
                --n;
            }
        }
    }
    // A count left over means the string ran out of characters first.
    if (n == 0)
        lua_pushinteger(L, int(pos) + 1);
    else
        lua_pushnil(L);
    return 1;
}

int iter_aux(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    // The control value may be any integer a script passes: no step may overflow.
    long long n = static_cast<long long>(lua_tointegerx(L, 2, nullptr)) - 1;
    // The control value is the 1-based start of the previous character, and 0 on the first call,
    // which begins at byte 0. Otherwise the loop steps over the rest of that character.
    if (n < 0)
        n = 0;
    else if (size_t(n) < len)
        for (++n; size_t(n) < len && is_cont(s + n); ++n) {}
    if (size_t(n) >= len) return 0;
    unsigned code = 0;
    const char* next = decode(s + n, s + len, &code);
    // A continuation byte right after a complete sequence must be an error here, because the next
    // call would silently skip it.
    if (!next || (next < s + len && is_cont(next))) luaL_errorL(L, "invalid UTF-8 code");
    lua_pushinteger(L, int(n + 1));
    lua_pushinteger(L, int(code));
    return 2;
}

// Returns the three values a generic for loop needs: the iterator, the string and the starting
// control value 0.
int utf_codes(lua_State* L) {
    luaL_checklstring(L, 1, nullptr);
    lua_pushcclosurek(L, iter_aux, "codes", 0, nullptr);
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

} // namespace

int luaopen_utf8(lua_State* L) {
    static const luaL_Reg kFuncs[] = {
        {"offset", utf_offset}, {"codepoint", utf_codepoint}, {"char", utf_char},
        {"len", utf_len},       {"codes", utf_codes},         {nullptr, nullptr},
    };
    luaL_register(L, LUA_UTF8LIBNAME, kFuncs);
    // The length is given explicitly because the pattern contains a zero byte, where a C string
    // would end.
    lua_pushlstring(L, "[\0-\x7F\xC2-\xF4][\x80-\xBF]*", 14);
    lua_setfield(L, -2, "charpattern");
    return 1;
}

// The string library: the VM's pattern functions plus format, split, pack, unpack and packsize.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "layer.h"

using namespace tessaline::luau::rt;

namespace {

// Provides formatting, splitting and binary packing for strings, and publishes them beside a
// chosen set of the VM's string functions. s_format walks the format once, rebuilds each specifier
// in a small buffer and lets snprintf do the conversion. s_pack, s_packsize and s_unpack share one
// format reader: option_at takes a PackState and a position and yields the kind, size and padding
// of the next option. That state carries byte order and maximum alignment from one option to the
// next, so options have to be read in order. luaopen_string also makes the finished table the
// source of string methods.
void add_quoted(lua_State* L, int arg, std::string& out) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, arg, &len);
    out += '"';
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c == '\n') {
            out += '\\';
            out += char(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\0') {
            // A digit that follows would be read as part of the escape, so the code is then
            // written with three digits: a zero byte before 7 becomes \0007, otherwise \0 is
            // enough.
            out += (i + 1 < len && s[i + 1] >= '0' && s[i + 1] <= '9') ? "\\000" : "\\0";
        } else if (c < 32 || c == 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf,
                          (i + 1 < len && s[i + 1] >= '0' && s[i + 1] <= '9') ? "\\%03d" : "\\%d",
                          c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// Converts with saturation, since casting a double outside the range of long long is undefined.
// The bound is 2^63, the first value that no longer fits; NaN becomes 0.
long long to_int64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return LLONG_MAX;
    if (d <= -9.2233720368547758e18) return LLONG_MIN;
    return static_cast<long long>(d);
}

int s_format(lua_State* L) {
    int top = lua_gettop(L);
    size_t flen = 0;
    const char* fmt = luaL_checklstring(L, 1, &flen);
    const char* end = fmt + flen;
    // Argument 1 is the format itself, and arg is raised before each use, so the first conversion
    // reads argument 2.
    int arg = 1;
    std::string out;
    while (fmt < end) {
        if (*fmt != '%') {
            out += *fmt++;
            continue;
        }
        if (++fmt < end && *fmt == '%') {
            out += *fmt++;
            continue;
        }
        if (fmt < end && *fmt == '*') {
            ++fmt;
            if (++arg > top) luaL_argerrorL(L, arg, "no value");
            size_t len = 0;
            const char* s = luaL_tolstring(L, arg, &len);
            // Copied before the pop below, because the converted string is kept alive by its stack
            // slot.
            out.append(s, len);
            lua_settop(L, -2);
            continue;
        }
        // flags, width (two digits at most), precision (two digits at most)
        char spec[32];
        // At most five flags, two width digits, a point, two precision digits and a three-letter
        // conversion are stored, so with the percent sign and the terminator 15 bytes are used.
        int n = 0;
        spec[n++] = '%';
        const char* p = fmt;
        while (p < end && std::strchr("-+ #0", *p) && p - fmt < 5) spec[n++] = *p++;
        for (int d = 0; d < 2 && p < end && *p >= '0' && *p <= '9'; ++d) spec[n++] = *p++;
        if (p < end && *p == '.') {
            spec[n++] = *p++;
            for (int d = 0; d < 2 && p < end && *p >= '0' && *p <= '9'; ++d) spec[n++] = *p++;
        }
        // A third digit in the width or precision ends up here, and so does a format that stops in
        // the middle of a specifier.
        if (p >= end || (*p >= '0' && *p <= '9'))
            luaL_errorL(L, "invalid format (width or precision too long)");
        char conv = *p++;
        fmt = p;
        if (++arg > top) luaL_argerrorL(L, arg, "no value");
        // Large enough for the longest number: %.99f of a value near -1e308 needs a sign, 309
        // digits, a point and 99 decimals, 410 characters in all.
        char buf[512];
        switch (conv) {
        case 'c':
            spec[n++] = 'c';
            spec[n] = '\0';
            std::snprintf(buf, sizeof buf, spec, int(luaL_checknumber(L, arg)));
            out += buf;
            break;
        case 'd':
        case 'i':
            // The value is passed as a long long, so the specifier needs the ll length modifier to
            // match it.
            spec[n++] = 'l';
            spec[n++] = 'l';
            spec[n++] = 'd';
            spec[n] = '\0';
            std::snprintf(buf, sizeof buf, spec, to_int64(luaL_checknumber(L, arg)));
            out += buf;
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            // Negative numbers print as their 64-bit two's complement: %x of -1 gives sixteen f
            // digits.
            spec[n++] = 'l';
            spec[n++] = 'l';
            spec[n++] = conv;
            spec[n] = '\0';
            std::snprintf(buf, sizeof buf, spec,
                          static_cast<unsigned long long>(to_int64(luaL_checknumber(L, arg))));
            out += buf;
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            spec[n++] = conv;
            spec[n] = '\0';
            std::snprintf(buf, sizeof buf, spec, luaL_checknumber(L, arg));
            out += buf;
            break;
        case 'q':
            add_quoted(L, arg, out);
            break;
        case 's': {
            size_t len = 0;
            const char* s = luaL_tolstring(L, arg, &len);
            // n is still 1 when no flag, width or precision was given. The bytes are then appended
            // directly, which keeps embedded zeros and has no length limit.
            if (n == 1) {
                out.append(s, len);
            } else {
                spec[n++] = 's';
                spec[n] = '\0';
                std::string z(s, len); // the C formatter stops at a zero byte
                // The first call just measures. The buffer gets one byte more for the terminator,
                // which is not appended to the result.
                int w = std::snprintf(nullptr, 0, spec, z.c_str());
                std::string tmp(size_t(w) + 1, '\0');
                std::snprintf(tmp.data(), tmp.size(), spec, z.c_str());
                out.append(tmp.data(), size_t(w));
            }
            lua_settop(L, -2);
            break;
        }
        default:
            luaL_errorL(L, "invalid option '%%%c' to 'format'", conv);
        }
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

int s_split(lua_State* L) {
    size_t len = 0, slen = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    const char* sep = luaL_optlstring(L, 2, ",", &slen);
    lua_createtable(L, 0, 0);
    int n = 0;
    // An empty separator splits into single bytes, so an empty input gives an empty table.
    if (slen == 0) {
        for (size_t i = 0; i < len; ++i) {
            lua_pushlstring(L, s + i, 1);
            l52_lua_rawseti(L, -2, ++n);
        }
        return 1;
    }
    size_t start = 0;
    // Takes matches from left to right without overlap. For "a,,b" the matches at 1 and 2 store
    // "a" and "", and the tail after the loop stores "b". Splitting "aaa" by "aa" gives "" and
    // "a".
    for (size_t i = 0; i + slen <= len;) {
        if (std::memcmp(s + i, sep, slen) == 0) {
            lua_pushlstring(L, s + start, i - start);
            l52_lua_rawseti(L, -2, ++n);
            i += slen;
            start = i;
        } else {
            ++i;
        }
    }
    // The tail is always stored, even when empty, so a non-empty separator gives at least one
    // piece.
    lua_pushlstring(L, s + start, len - start);
    l52_lua_rawseti(L, -2, ++n);
    return 1;
}

// string.pack / unpack / packsize

struct PackState {
    // Reading position and settings of one pack format. With maxalign at 1 no padding is added
    // until an exclamation mark option raises it.
    lua_State* L;
    const char* fmt;
    const char* end;
    bool little = true;
    int maxalign = 1;
};

// What an option means to the pack functions. Padding, PadAlign and Nop neither take an argument
// in s_pack nor give a result in s_unpack.
enum class Kind {
    Int,
    Uint,
    Float,
    Double,
    Fixed,  // s with no length prefix: cN
    String, // sN
    Zstr,
    Padding,
    PadAlign,
    Nop,
};

// Reads an optional decimal number at the current position. Without a digit it returns false and
// leaves out alone, which is how int_size keeps its default.
bool read_num(PackState& st, int& out) {
    if (st.fmt >= st.end || *st.fmt < '0' || *st.fmt > '9') return false;
    long long v = 0;
    while (st.fmt < st.end && *st.fmt >= '0' && *st.fmt <= '9') {
        v = v * 10 + (*st.fmt++ - '0');
        // Tested after every digit, so v stays far below overflow however long the number is.
        if (v > 1 << 30) luaL_errorL(st.L, "size too large");
    }
    out = int(v);
    return true;
}

// Returns the number after an option letter, or def if there is none. The upper limit of 16
// matches the buffer in put_int.
int int_size(PackState& st, int def) {
    int sz = def;
    if (read_num(st, sz) && (sz < 1 || sz > 16))
        luaL_errorL(st.L, "integral size (%d) out of limits [1,16]", sz);
    return sz;
}

Kind next_option(PackState& st, int& size) {
    char c = *st.fmt++;
    size = 0;
    switch (c) {
    case 'b':
        size = 1;
        return Kind::Int;
    case 'B':
        size = 1;
        return Kind::Uint;
    case 'h':
        size = 2;
        return Kind::Int;
    case 'H':
        size = 2;
        return Kind::Uint;
    case 'i':
        size = int_size(st, 4);
        return Kind::Int;
    case 'I':
        size = int_size(st, 4);
        return Kind::Uint;
    case 'l':
    case 'j':
        size = 8;
        return Kind::Int;
    case 'L':
    case 'J':
    case 'T':
        size = 8;
        return Kind::Uint;
    case 'f':
        size = 4;
        return Kind::Float;
    case 'd':
    case 'n':
        size = 8;
        return Kind::Double;
    case 's':
        // For this option the size is the width of the length prefix, not of the string.
        size = int_size(st, 8);
        return Kind::String;
    case 'c':
        if (!read_num(st, size)) luaL_errorL(st.L, "missing size for format option 'c'");
        return Kind::Fixed;
    case 'z':
        return Kind::Zstr;
    case 'x':
        size = 1;
        return Kind::Padding;
    case 'X':
        return Kind::PadAlign;
    case ' ':
        return Kind::Nop;
    case '<':
        st.little = true;
        return Kind::Nop;
    case '>':
        st.little = false;
        return Kind::Nop;
    case '=':
        st.little = true;
        return Kind::Nop;
    case '!':
        // A bare exclamation mark sets the limit to 8. It applies from here to the end of the
        // format unless it is set again.
        st.maxalign = int_size(st, 8);
        return Kind::Nop;
    default:
        luaL_errorL(st.L, "invalid format option '%c'", c);
    }
}

// Gives the option's kind and size, and the padding needed before it at position pos.
Kind option_at(PackState& st, size_t pos, int& size, int& pad) {
    Kind k = next_option(st, size);
    int align = size;
    if (k == Kind::PadAlign) {
        if (st.fmt >= st.end) luaL_errorL(st.L, "invalid next option for option 'X'");
        const char* save = st.fmt;
        int s2 = 0;
        Kind k2 = next_option(st, s2);
        st.fmt = save + 1;
        if (k2 == Kind::Fixed || k2 == Kind::Zstr || k2 == Kind::Nop || s2 == 0)
            luaL_errorL(st.L, "invalid next option for option 'X'");
        align = s2;
        size = 0;
    }
    pad = 0;
    if (k == Kind::Int || k == Kind::Uint || k == Kind::Float || k == Kind::Double ||
        k == Kind::PadAlign) {
        // Alignment is the option's own size, capped by maxalign. At the default of 1 an i3 is
        // accepted, while under !4 its alignment stays 3 and is rejected below as not a power of
        // two.
        if (align > st.maxalign) align = st.maxalign;
        if (align > 1) {
            if (align & (align - 1))
                luaL_argerrorL(st.L, 1, "format asks for alignment not power of 2");
            // Bytes up to the next multiple of align. With align 4, position 1 gives (4 - 1) & 3 =
            // 3, and position 4 gives (4 - 0) & 3 = 0.
            pad = int((align - (pos & (size_t(align) - 1))) & (size_t(align) - 1));
        }
    }
    return k;
}

// Writes the low size bytes of v in the chosen order. i counts from the least significant byte, so
// in big-endian order it lands at the far end: 0x0102 in two bytes is stored as 01 02. Places
// beyond the eighth byte are filled with 0xff for a negative value and with 0 otherwise.
void put_int(std::string& out, unsigned long long v, int size, bool little, bool neg) {
    char bytes[16];
    for (int i = 0; i < size; ++i) {
        bytes[little ? i : size - 1 - i] = char(i < 8 ? (v >> (8 * i)) & 0xff : (neg ? 0xff : 0));
    }
    out.append(bytes, size_t(size));
}

int s_pack(lua_State* L) {
    size_t flen = 0;
    const char* fmt = luaL_checklstring(L, 1, &flen);
    PackState st{L, fmt, fmt + flen};
    std::string out;
    int arg = 1;
    while (st.fmt < st.end) {
        int size = 0, pad = 0;
        // The output length serves as the position, so alignment counts from the start of the
        // packed string.
        Kind k = option_at(st, out.size(), size, pad);
        out.append(size_t(pad), '\0');
        switch (k) {
        case Kind::Int:
        case Kind::Uint: {
            double d = luaL_checknumber(L, ++arg);
            long long v = to_int64(d);
            if (size < 8) {
                // For one byte lim is 128: a signed option takes -128 to 127, an unsigned one -128
                // to 255, with negatives stored as two's complement. From 8 bytes up there is no
                // check, as to_int64 has already limited the value.
                long long lim = 1LL << (size * 8 - 1);
                bool ok = k == Kind::Int ? (v >= -lim && v < lim) : (v >= -lim && v < 2 * lim);
                luaL_argcheck(L, ok, arg, "integer overflow");
            }
            put_int(out, static_cast<unsigned long long>(v), size, st.little, v < 0);
            break;
        }
        case Kind::Float: {
            float f = float(luaL_checknumber(L, ++arg));
            unsigned u;
            // Copies the bit pattern into an integer so that put_int can apply the byte order to
            // it.
            std::memcpy(&u, &f, 4);
            put_int(out, u, 4, st.little, false);
            break;
        }
        case Kind::Double: {
            double d = luaL_checknumber(L, ++arg);
            unsigned long long u;
            std::memcpy(&u, &d, 8);
            put_int(out, u, 8, st.little, false);
            break;
        }
        case Kind::Fixed: {
            size_t len = 0;
            const char* s = luaL_checklstring(L, ++arg, &len);
            luaL_argcheck(L, len <= size_t(size), arg, "string longer than given size");
            out.append(s, len);
            // Shorter strings are filled up with zero bytes to the fixed size.
            out.append(size_t(size) - len, '\0');
            break;
        }
        case Kind::String: {
            size_t len = 0;
            const char* s = luaL_checklstring(L, ++arg, &len);
            // The size test comes first because shifting by 64 bits or more is undefined. A
            // one-byte prefix allows lengths up to 255.
            luaL_argcheck(L, size >= 8 || len < (size_t(1) << (size * 8)), arg,
                          "string length does not fit in given size");
            put_int(out, len, size, st.little, false);
            out.append(s, len);
            break;
        }
        case Kind::Zstr: {
            size_t len = 0;
            const char* s = luaL_checklstring(L, ++arg, &len);
            // strlen stops at the first zero byte, so a difference reveals an embedded zero, which
            // would cut the string short when unpacked.
            luaL_argcheck(L, std::strlen(s) == len, arg, "string contains zeros");
            out.append(s, len);
            out += '\0';
            break;
        }
        case Kind::Padding:
            out += '\0';
            break;
        default:
            break;
        }
        if (out.size() > (size_t(1) << 30)) luaL_errorL(L, "resulting string too large");
    }
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

int s_packsize(lua_State* L) {
    size_t flen = 0;
    const char* fmt = luaL_checklstring(L, 1, &flen);
    PackState st{L, fmt, fmt + flen};
    size_t total = 0;
    while (st.fmt < st.end) {
        int size = 0, pad = 0;
        Kind k = option_at(st, total, size, pad);
        // The length of these two kinds depends on the data, so no fixed size can be given for
        // them.
        luaL_argcheck(L, k != Kind::String && k != Kind::Zstr, 1, "variable-length format");
        // For !4bi4 the b adds 1, then the i4 adds 3 bytes of padding and 4 of data, giving 8.
        total += size_t(pad) + size_t(size);
        // Checked after each option, so the total also fits the int it is returned as.
        luaL_argcheck(L, total <= (size_t(1) << 30), 1, "format result too large");
    }
    lua_pushinteger(L, int(total));
    return 1;
}

// Reads an integer from the most significant byte down, the reverse of put_int. The caller must
// have made sure that size bytes are present at p.
unsigned long long get_int(const char* p, int size, bool little, bool is_signed) {
    unsigned long long v = 0;
    int limit = size <= 8 ? size : 8;
    for (int i = limit - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[little ? i : size - 1 - i]);
    if (is_signed && size < 8) {
        // Sign extension: flipping the sign bit and then subtracting it spreads it upwards. For
        // the byte 0xFE, 0xFE ^ 0x80 is 0x7E, and less 0x80 that is -2. Eight bytes need no such
        // step.
        unsigned long long mask = 1ULL << (size * 8 - 1);
        v = (v ^ mask) - mask;
    }
    return v;
}

int s_unpack(lua_State* L) {
    size_t flen = 0, dlen = 0;
    const char* fmt = luaL_checklstring(L, 1, &flen);
    const char* data = luaL_checklstring(L, 2, &dlen);
    int init = luaL_optinteger(L, 3, 1);
    // A negative start counts from the end: with 5 bytes, -2 becomes 4.
    if (init < 0) init = int(dlen) + init + 1;
    // One past the last byte is a valid start, so an empty remainder can still be unpacked with an
    // empty format.
    luaL_argcheck(L, init >= 1 && size_t(init) - 1 <= dlen, 3, "initial position out of string");
    size_t pos = size_t(init) - 1;
    PackState st{L, fmt, fmt + flen};
    int n = 0;
    while (st.fmt < st.end) {
        int size = 0, pad = 0;
        Kind k = option_at(st, pos, size, pad);
        // pos never exceeds dlen, so the unsigned subtraction cannot wrap. Later changes to pos
        // have to keep it so.
        if (size_t(pad) + size_t(size) > dlen - pos && k != Kind::Nop)
            luaL_argerrorL(L, 2, "data string too short");
        pos += size_t(pad);
        // One slot for this option's value and one for the final position pushed after the loop.
        luaL_checkstack(L, 2, "too many results");
        switch (k) {
        case Kind::Int:
        case Kind::Uint: {
            unsigned long long v = get_int(data + pos, size, st.little, k == Kind::Int);
            // Results are doubles, so 64-bit integers beyond 2^53 may be rounded.
            lua_pushnumber(L, k == Kind::Int ? double(static_cast<long long>(v)) : double(v));
            ++n;
            break;
        }
        case Kind::Float: {
            unsigned u = unsigned(get_int(data + pos, 4, st.little, false));
            float f;
            std::memcpy(&f, &u, 4);
            lua_pushnumber(L, f);
            ++n;
            break;
        }
        case Kind::Double: {
            unsigned long long u = get_int(data + pos, 8, st.little, false);
            double d;
            std::memcpy(&d, &u, 8);
            lua_pushnumber(L, d);
            ++n;
            break;
        }
        case Kind::Fixed:
            lua_pushlstring(L, data + pos, size_t(size));
            ++n;
            break;
        case Kind::String: {
            unsigned long long len = get_int(data + pos, size, st.little, false);
            // The prefix comes from the data, so it is compared with the bytes that remain.
            // Subtracting on the right avoids the overflow that adding a huge length to pos could
            // cause.
            luaL_argcheck(L, len <= dlen - pos - size_t(size), 2, "data string too short");
            lua_pushlstring(L, data + pos + size, size_t(len));
            pos += size_t(len);
            ++n;
            break;
        }
        case Kind::Zstr: {
            // Lua strings end with an extra zero byte, so strlen stops at dlen at the latest.
            // Reaching that point means the data has no terminator of its own, which the next
            // check rejects.
            size_t len = std::strlen(data + pos);
            luaL_argcheck(L, pos + len < dlen, 2, "unfinished string for format 'z'");
            lua_pushlstring(L, data + pos, len);
            pos += len + 1;
            ++n;
            break;
        }
        default:
            break;
        }
        // Skips the option's fixed part: the value itself, or the length prefix for String, whose
        // contents were added above. For Zstr it is 0.
        pos += size_t(size);
    }
    // The last result is the 1-based position of the first unread byte, ready to be passed as the
    // third argument of another call.
    lua_pushinteger(L, int(pos) + 1);
    return n + 1;
}

} // namespace

int luaopen_string(lua_State* L) {
    l52_lua_pushcclosure(L, l52_luaopen_string, 0);
    l52_lua_callk(L, 0, 1, 0, nullptr);
    int vm = lua_gettop(L);
    // The chosen functions go into a new table, so the VM's own table is left as it was.
    lua_createtable(L, 0, 20);
    // Everything but dump, which would hand out precompiled chunks.
    for (const char* name : {"byte", "char", "find", "gmatch", "gsub", "len", "lower", "match",
                             "rep", "reverse", "sub", "upper"}) {
        l52_lua_getfield(L, vm, name);
        l52_lua_setfield(L, -2, name);
    }
    static const luaL_Reg kFuncs[] = {
        {"format", s_format}, {"split", s_split},       {"pack", s_pack},
        {"unpack", s_unpack}, {"packsize", s_packsize}, {nullptr, nullptr},
    };
    luaL_register(L, nullptr, kFuncs);
    lua_remove(L, vm);
    // Strings index this table for their methods.
    lua_createtable(L, 0, 1);
    l52_lua_pushvalue(L, -2);
    l52_lua_setfield(L, -2, "__index");
    l52_lua_pushstring(L, "");
    lua_insert(L, -2);
    // Strings share one metatable per type, so setting it on a single string value changes it for
    // every string. This comes after the VM's opener, whose own string metatable it replaces, and
    // lets s:split() find the function registered here.
    l52_lua_setmetatable(L, -2);
    lua_settop(L, -2);
    // The copy is consumed by lua_setfield, and the original stays as the return value.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, LUA_STRLIBNAME);
    return 1;
}

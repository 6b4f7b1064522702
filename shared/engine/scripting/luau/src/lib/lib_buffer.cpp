// Buffers: fixed-size mutable byte arrays with bounds-checked little-endian access, written
// over the public C API only: both runtimes build it.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lualib.h"

namespace {

// 1 GiB, or 1073741824 bytes: small enough that every length and offset fits an int and is exact
// in a double.
constexpr size_t kMaxBuffer = size_t(1) << 30;

// Returns a pointer to size bytes at the offset held in argument offarg, or raises an error. The
// accessors below get their pointers here, so a new one needs no bounds test of its own.
char* check_range(lua_State* L, int narg, int offarg, size_t size) {
    size_t len = 0;
    char* b = static_cast<char*>(luaL_checkbuffer(L, narg, &len));
    double off = luaL_checknumber(L, offarg);
    // The negated comparison also catches NaN. Testing off against len first keeps the subtraction
    // from wrapping. With 8 bytes and size 4, offset 4 passes and offset 5 fails, since only 3
    // bytes remain; a size of 0 is accepted even at offset 8.
    if (!(off >= 0) || off > double(len) || std::floor(off) != off || size > len - size_t(off))
        luaL_errorL(L, "buffer access out of bounds");
    return b + size_t(off);
}

int buf_create(lua_State* L) {
    int size = luaL_checkinteger(L, 1);
    luaL_argcheck(L, size >= 0 && size_t(size) <= kMaxBuffer, 1, "size");
    lua_newbuffer(L, size_t(size));
    return 1;
}

int buf_fromstring(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    luaL_argcheck(L, len <= kMaxBuffer, 1, "string too long");
    // lua_newbuffer leaves the new buffer on the stack, where it becomes the result.
    std::memcpy(lua_newbuffer(L, len), s, len);
    return 1;
}

int buf_tostring(lua_State* L) {
    size_t len = 0;
    const char* b = static_cast<const char*>(luaL_checkbuffer(L, 1, &len));
    lua_pushlstring(L, b, len);
    return 1;
}

int buf_len(lua_State* L) {
    size_t len = 0;
    luaL_checkbuffer(L, 1, &len);
    lua_pushnumber(L, double(len));
    return 1;
}

// The offset may be unaligned for T, so the value is copied out with memcpy instead of being read
// through a cast pointer. Every type registered below converts to double exactly.
template <typename T> int buf_read(lua_State* L) {
    T v;
    std::memcpy(&v, check_range(L, 1, 2, sizeof(T)), sizeof(T));
    lua_pushnumber(L, double(v));
    return 1;
}

// The range is checked before the value is fetched, and the bytes are stored last, so a bad
// argument leaves the buffer unchanged.
template <typename T> int buf_write_int(lua_State* L) {
    char* p = check_range(L, 1, 2, sizeof(T));
    double d = luaL_checknumber(L, 3);
    // Integers wrap modulo 2^bits, as a cast from a 64-bit integer does.
    long long i = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<long long>(d) : 0;
    // Keeping the low bits makes 300 written as u8 store 44, and -1 store 255. Fractions were
    // already cut toward zero, and NaN, infinities and magnitudes from 9.2e18 up became 0.
    T v = static_cast<T>(static_cast<unsigned long long>(i));
    std::memcpy(p, &v, sizeof(T));
    return 0;
}

template <typename T> int buf_write_float(lua_State* L) {
    char* p = check_range(L, 1, 2, sizeof(T));
    T v = static_cast<T>(luaL_checknumber(L, 3));
    std::memcpy(p, &v, sizeof(T));
    return 0;
}

int buf_readstring(lua_State* L) {
    int count = luaL_checkinteger(L, 3);
    // A negative count has to be refused before the cast to size_t would turn it into a huge size.
    luaL_argcheck(L, count >= 0, 3, "count");
    const char* p = check_range(L, 1, 2, size_t(count));
    lua_pushlstring(L, p, size_t(count));
    return 1;
}

int buf_writestring(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 3, &len);
    int count = luaL_optinteger(L, 4, int(len));
    // The count may shorten the string but not exceed it, so the copy can't read past its end.
    luaL_argcheck(L, count >= 0 && size_t(count) <= len, 4, "string length overflow");
    char* p = check_range(L, 1, 2, size_t(count));
    std::memcpy(p, s, size_t(count));
    return 0;
}

int buf_copy(lua_State* L) {
    size_t slen = 0;
    luaL_checkbuffer(L, 3, &slen);
    double soff = luaL_optnumber(L, 4, 0);
    if (!(soff >= 0) || soff > double(slen)) luaL_errorL(L, "buffer access out of bounds");
    // The count defaults to the rest of the source: 6 for a 10-byte source at offset 4. Fractions
    // in offset and count are both cut down, so their sum stays within slen.
    double cnt = luaL_optnumber(L, 5, double(slen) - soff);
    if (!(cnt >= 0) || cnt > double(slen) - soff) luaL_errorL(L, "buffer access out of bounds");
    size_t count = size_t(cnt);
    char* dst = check_range(L, 1, 2, count);
    const char* src = static_cast<const char*>(lua_tobuffer(L, 3, nullptr)) + size_t(soff);
    // Source and target may be the same buffer with overlapping ranges, which memcpy doesn't
    // allow.
    std::memmove(dst, src, count);
    return 0;
}

int buf_fill(lua_State* L) {
    size_t len = 0;
    luaL_checkbuffer(L, 1, &len);
    double off = luaL_checknumber(L, 2);
    int value = luaL_checkinteger(L, 3);
    if (!(off >= 0) || off > double(len)) luaL_errorL(L, "buffer access out of bounds");
    double cnt = luaL_optnumber(L, 4, double(len) - off);
    if (!(cnt >= 0) || cnt > double(len) - off) luaL_errorL(L, "buffer access out of bounds");
    // The offset goes through check_range again because the tests above let a fractional one pass.
    char* p = check_range(L, 1, 2, size_t(cnt));
    // Only the low byte of the value counts: 257 fills with 1, and -1 with 255.
    std::memset(p, value & 0xff, size_t(cnt));
    return 0;
}

} // namespace

int luaopen_buffer(lua_State* L) {
    static const luaL_Reg kFuncs[] = {
        {"create", buf_create},
        {"fromstring", buf_fromstring},
        {"tostring", buf_tostring},
        {"len", buf_len},
        {"readi8", buf_read<int8_t>},
        {"readu8", buf_read<uint8_t>},
        {"readi16", buf_read<int16_t>},
        {"readu16", buf_read<uint16_t>},
        {"readi32", buf_read<int32_t>},
        {"readu32", buf_read<uint32_t>},
        {"readf32", buf_read<float>},
        {"readf64", buf_read<double>},
        {"writei8", buf_write_int<int8_t>},
        {"writeu8", buf_write_int<uint8_t>},
        {"writei16", buf_write_int<int16_t>},
        {"writeu16", buf_write_int<uint16_t>},
        {"writei32", buf_write_int<int32_t>},
        {"writeu32", buf_write_int<uint32_t>},
        {"writef32", buf_write_float<float>},
        {"writef64", buf_write_float<double>},
        {"readstring", buf_readstring},
        {"writestring", buf_writestring},
        {"copy", buf_copy},
        {"fill", buf_fill},
        {nullptr, nullptr},
    };
    luaL_register(L, LUA_BUFFERLIBNAME, kFuncs);
    return 1;
}

// The smaller libraries: vector, os, bit32, debug; the ones still to come fail loudly.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include "lualib.h"
#include "object.h"

namespace {

// --- vector

int v_create(lua_State* L) {
    // Components are narrowed from double to float, so a value such as 0.1 does not read back as
    // the identical double. z defaults to 0 for two-component use.
    lua_pushvector(L, float(luaL_checknumber(L, 1)), float(luaL_checknumber(L, 2)),
                   float(luaL_optnumber(L, 3, 0)));
    return 1;
}
int v_magnitude(lua_State* L) {
    const float* v = luaL_checkvector(L, 1);
    // The squares are summed in float and only the root is taken in double, so the precision and
    // range of the sum are those of float.
    lua_pushnumber(L, std::sqrt(double(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])));
    return 1;
}
int v_normalize(lua_State* L) {
    const float* v = luaL_checkvector(L, 1);
    float inv = 1.0f / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    lua_pushvector(L, v[0] * inv, v[1] * inv, v[2] * inv);
    return 1;
}
int v_dot(lua_State* L) {
    const float* a = luaL_checkvector(L, 1);
    const float* b = luaL_checkvector(L, 2);
    lua_pushnumber(L, double(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]));
    return 1;
}
// The order of the operands matters: (1,0,0) with (0,1,0) gives (0,0,1), and swapping them negates
// the result.
int v_cross(lua_State* L) {
    const float* a = luaL_checkvector(L, 1);
    const float* b = luaL_checkvector(L, 2);
    lua_pushvector(L, a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                   a[0] * b[1] - a[1] * b[0]);
    return 1;
}
// Applies F to each component separately. F is a template argument, so every instance is a plain
// function that fits in the registration table.
template <float (*F)(float)> int v_map(lua_State* L) {
    const float* v = luaL_checkvector(L, 1);
    lua_pushvector(L, F(v[0]), F(v[1]), F(v[2]));
    return 1;
}
float f_floor(float x) {
    return std::floor(x);
}
float f_ceil(float x) {
    return std::ceil(x);
}
float f_abs(float x) {
    return std::fabs(x);
}
float f_sign(float x) {
    return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f;
}

float dot3(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
// r must not overlap a or b, because its first components are written while the inputs are still
// being read.
void cross3(const float* a, const float* b, float* r) {
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}
const float* check_vec(lua_State* L, int narg) {
    return luaL_checkvector(L, narg);
}
void push_vector(lua_State* L, float x, float y, float z) {
    lua_pushvector(L, x, y, z);
}

int vl_angle(lua_State* L) {
    const float* a = check_vec(L, 1);
    const float* b = check_vec(L, 2);
    const float* axis = luaL_optvector(L, 3, nullptr);
    float c[3];
    cross3(a, b, c);
    // atan2 of the cross length and the dot product gives an angle from 0 to pi. Both operands
    // scale with the product of the two lengths, so the inputs need no normalising, and no acos
    // argument can drift outside -1..1.
    double angle = std::atan2(std::sqrt(dot3(c, c)), dot3(a, b));
    // The optional axis gives the angle a sign: it turns negative when the cross product points
    // against the axis. From (1,0,0) to (0,1,0) the angle is pi/2, or -pi/2 with axis (0,0,-1).
    if (axis && dot3(c, axis) < 0) angle = -angle;
    lua_pushnumber(L, angle);
    return 1;
}

int vl_clamp(lua_State* L) {
    const float* v = check_vec(L, 1);
    const float* lo = check_vec(L, 2);
    const float* hi = check_vec(L, 3);
    float r[3];
    for (int i = 0; i < 3; ++i) {
        // Each component pair is checked before it is used, and nothing is pushed until all three
        // pass. A NaN bound fails the comparison as well.
        luaL_argcheck(L, lo[i] <= hi[i], 3, "max.x must be greater than or equal to min.x");
        r[i] = v[i] < lo[i] ? lo[i] : v[i] > hi[i] ? hi[i] : v[i];
    }
    push_vector(L, r[0], r[1], r[2]);
    return 1;
}

// Works per component, so the result may mix arguments: the maximum of (1,5,0) and (3,2,0) is
// (3,5,0). Max selects the direction at compile time.
template <bool Max> int vl_minmax(lua_State* L) {
    int n = lua_gettop(L);
    const float* v = check_vec(L, 1);
    float r[3] = {v[0], v[1], v[2]};
    // The a == 2 clause forces the second argument to be checked even when only one was passed, so
    // a single vector raises an error instead of being returned as it is.
    for (int a = 2; a <= n || a == 2; ++a) {
        const float* w = check_vec(L, a);
        for (int i = 0; i < 3; ++i)
            r[i] = Max ? (w[i] > r[i] ? w[i] : r[i]) : (w[i] < r[i] ? w[i] : r[i]);
    }
    push_vector(L, r[0], r[1], r[2]);
    return 1;
}

const luaL_Reg kVector[] = {
    {"create", v_create},       {"magnitude", v_magnitude},
    {"normalize", v_normalize}, {"dot", v_dot},
    {"cross", v_cross},         {"floor", v_map<f_floor>},
    {"ceil", v_map<f_ceil>},    {"abs", v_map<f_abs>},
    {"sign", v_map<f_sign>},    {"angle", vl_angle},
    {"clamp", vl_clamp},        {"max", vl_minmax<true>},
    {"min", vl_minmax<false>},  {nullptr, nullptr},
};

// --- os

// Calendar arithmetic of our own: timegm and gmtime_r are POSIX, not C++, and the Windows
// runtime has neither. Days are counted from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. Subtracting 399 first makes the
    // division round down for negative years, so yoe stays in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Gives the day within the March-based year; the 153/5 factor reproduces the pattern of 31-
    // and 30-day months. For 1 May, (153 * 2 + 2) / 5 = 61, the days of March and April.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. That date
    // gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// timegm: out-of-range fields carry into the next larger one, as mktime's do.
std::int64_t utc_seconds(const std::tm& t) {
    // Year and month are merged into months since 1900 so that any month number carries. Month 13
    // of 2024 arrives as 124 * 12 + 12 = 1500, which is January 2025.
    std::int64_t months = std::int64_t(t.tm_year) * 12 + t.tm_mon;
    // Subtracting 11 rounds the division down for dates before 1900: -1 month becomes year 1899,
    // and mon below becomes 11, December.
    const std::int64_t year = 1900 + (months >= 0 ? months / 12 : (months - 11) / 12);
    const std::int64_t mon = months - (year - 1900) * 12;
    // Days are added to the first of the month, so day 0 is the last day of the previous month and
    // day 32 runs into the next. Hours, minutes and seconds carry in the same way in the sum
    // below.
    const std::int64_t days = days_from_civil(year, mon + 1, 1) + t.tm_mday - 1;
    return days * 86400 + std::int64_t(t.tm_hour) * 3600 + std::int64_t(t.tm_min) * 60 + t.tm_sec;
}

// gmtime_r.
std::tm utc_fields(std::time_t when) {
    const std::int64_t s = std::int64_t(when);
    // Rounds down, so times before 1970 land on the right day with secs in 0..86399: s = -1 gives
    // day -1 and secs 86399, which is 23:59:59.
    const std::int64_t days = (s >= 0 ? s : s - 86399) / 86400;
    const std::int64_t secs = s - days * 86400;
    // From here the steps invert days_from_civil: shift to the March-based epoch, split off the
    // 400-year era, then recover year, month and day in turn.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Removes the leap days from the day count before dividing by 365. The last term keeps the
    // final day of the era in year 399: (146096 - 100 + 4 - 1) / 365 is 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 0..9 map to March..December and 10 and 11 to January and
    // February. Those two belong to the next civil year, which the line below adds back.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    std::tm t{};
    t.tm_year = int(y - 1900);
    t.tm_mon = int(m - 1);
    t.tm_mday = int(d);
    t.tm_hour = int(secs / 3600);
    t.tm_min = int(secs / 60 % 60);
    t.tm_sec = int(secs % 60);
    // days % 7 can be negative, down to -6, and adding 11 makes the sum positive before the second
    // remainder. Day 0 gives 11 % 7 = 4, Thursday with Sunday as 0.
    t.tm_wday = int(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    t.tm_yday = int(days - days_from_civil(y, 1, 1));
    return t;
}

// localtime_r: std::localtime's buffer is shared, so calls are serialised and copied out.
std::tm local_fields(std::time_t when) {
    static std::mutex guard;
    // The lock is held until the return value has been copied, since the next std::localtime call
    // may overwrite the shared buffer. It orders only callers of this function.
    std::lock_guard<std::mutex> lock(guard);
    const std::tm* t = std::localtime(&when);
    // std::localtime returns null for a time it cannot represent; the UTC fields are used then.
    return t ? *t : utc_fields(when);
}

int os_clock(lua_State* L) {
    lua_pushnumber(L, lua_clock());
    return 1;
}
int os_time(lua_State* L) {
    if (!lua_isnoneornil(L, 1)) {
        luaL_checktype(L, 1, LUA_TTABLE);
        // A negative default marks a field as required. The presence test is repeated instead of
        // checking v, because a field that is present may itself hold a negative number.
        auto field = [&](const char* k, int def) {
            lua_getfield(L, 1, k);
            int v = lua_isnumber(L, -1) ? lua_tointeger(L, -1) : def;
            if (def < 0 && !lua_isnumber(L, -1))
                luaL_errorL(L, "field '%s' missing in date table", k);
            lua_pop(L, 1);
            return v;
        };
        std::tm t{};
        t.tm_year = field("year", -1) - 1900;
        t.tm_mon = field("month", -1) - 1;
        t.tm_mday = field("day", -1);
        // A table without an hour means noon, while missing minutes and seconds are 0. Only year,
        // month and day are required.
        t.tm_hour = field("hour", 12);
        t.tm_min = field("min", 0);
        t.tm_sec = field("sec", 0);
        // The table is read as UTC, with no local time zone applied, and out-of-range fields are
        // carried over by utc_seconds.
        std::time_t r = std::time_t(utc_seconds(t));
        // Follows the mktime convention in which -1 means failure, so the one second before 1970
        // also comes back as nil.
        if (r == std::time_t(-1))
            lua_pushnil(L);
        else
            lua_pushnumber(L, double(r));
        return 1;
    }
    lua_pushnumber(L, double(std::time(nullptr)));
    return 1;
}
int os_difftime(lua_State* L) {
    lua_pushnumber(L, luaL_checknumber(L, 1) - luaL_optnumber(L, 2, 0));
    return 1;
}

int os_date(lua_State* L) {
    const char* fmt = luaL_optstring(L, 1, "%c");
    std::time_t t =
        lua_isnoneornil(L, 2) ? std::time(nullptr) : std::time_t(luaL_checknumber(L, 2));
    std::tm tm{};
    // A leading '!' asks for UTC and is skipped, so the rest of the function sees the same format
    // either way, including "!*t".
    if (*fmt == '!') {
        tm = utc_fields(t);
        ++fmt;
    } else {
        tm = local_fields(t);
    }
    if (std::strcmp(fmt, "*t") == 0) {
        // Room for nine fields: the eight integers below and isdst. The added offsets turn the
        // zero-based C month, weekday and day of year into one-based Lua values, so Sunday is wday
        // 1.
        lua_createtable(L, 0, 9);
        const struct {
            const char* k;
            int v;
        } fields[] = {{"year", tm.tm_year + 1900}, {"month", tm.tm_mon + 1}, {"day", tm.tm_mday},
                      {"hour", tm.tm_hour},        {"min", tm.tm_min},       {"sec", tm.tm_sec},
                      {"wday", tm.tm_wday + 1},    {"yday", tm.tm_yday + 1}};
        for (const auto& f : fields) {
            lua_pushinteger(L, f.v);
            lua_setfield(L, -2, f.k);
        }
        // tm_isdst is negative when unknown; testing for above zero reports that as false.
        lua_pushboolean(L, tm.tm_isdst > 0);
        lua_setfield(L, -2, "isdst");
        return 1;
    }
    // Every specifier is checked before strftime sees the format, because an unknown one is
    // undefined behaviour there. The test for a trailing '%' must come first, as strchr also
    // matches the terminating null. A valid pair is skipped whole, so the second '%' of "%%" does
    // not start a new specifier.
    for (const char* c = fmt; *c; ++c)
        if (*c == '%' && (!c[1] || !std::strchr("aAbBcdHIjmMpSUwWxXyYZ%", c[1])))
            luaL_argerrorL(L, 1, "invalid conversion specifier");
        else if (*c == '%')
            ++c;
    char out[512];
    std::size_t n = std::strftime(out, sizeof out, fmt, &tm);
    lua_pushlstring(L, out, n);
    return 1;
}

const luaL_Reg kOs[] = {{"clock", os_clock},
                        {"time", os_time},
                        {"difftime", os_difftime},
                        {"date", os_date},
                        {nullptr, nullptr}};

// --- bit32

unsigned arg_u(lua_State* L, int i) {
    return luaL_checkunsigned(L, i);
}

int b_band(lua_State* L) {
    // All ones is the identity for AND, so a call with no arguments returns 0xffffffff; b_bor and
    // b_bxor start from 0 for the same reason.
    unsigned r = ~0u;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r &= arg_u(L, i);
    lua_pushunsigned(L, r);
    return 1;
}
int b_bor(lua_State* L) {
    unsigned r = 0;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r |= arg_u(L, i);
    lua_pushunsigned(L, r);
    return 1;
}
int b_bxor(lua_State* L) {
    unsigned r = 0;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r ^= arg_u(L, i);
    lua_pushunsigned(L, r);
    return 1;
}
int b_btest(lua_State* L) {
    unsigned r = ~0u;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r &= arg_u(L, i);
    // With no arguments r is still all ones, so the result is true.
    lua_pushboolean(L, r != 0);
    return 1;
}
int b_bnot(lua_State* L) {
    lua_pushunsigned(L, ~arg_u(L, 1));
    return 1;
}
// A positive d shifts left and a negative one right. Counts of 32 or more in either direction give
// 0 explicitly, because C++ leaves shifts by the full width undefined.
int shift(lua_State* L, unsigned x, int d) {
    if (d <= -32 || d >= 32)
        x = 0;
    else if (d >= 0)
        x <<= d;
    else
        x >>= -d;
    lua_pushunsigned(L, x);
    return 1;
}
int b_lshift(lua_State* L) {
    return shift(L, arg_u(L, 1), luaL_checkinteger(L, 2));
}
int b_rshift(lua_State* L) {
    // Negating the count turns it into a left shift in shift's terms, so a negative count given to
    // rshift shifts left.
    return shift(L, arg_u(L, 1), -luaL_checkinteger(L, 2));
}
int b_arshift(lua_State* L) {
    unsigned x = arg_u(L, 1);
    int d = luaL_checkinteger(L, 2);
    // With the top bit clear, an arithmetic right shift equals a logical one, and a negative count
    // is a left shift; both go through shift. What remains is a right shift that must fill with
    // ones.
    if (d < 0 || !(x & 0x80000000u)) return shift(L, x, -d);
    // Every bit of a negative value has been shifted out by then, leaving only copies of the sign
    // bit. Below that, the OR fills the vacated top bits: 0x80000000 shifted by 4 gives
    // 0xf8000000.
    if (d >= 32)
        x = ~0u;
    else
        x = (x >> d) | ~(~0u >> d);
    lua_pushunsigned(L, x);
    return 1;
}
int rotate(lua_State* L, int d) {
    unsigned x = arg_u(L, 1);
    // The mask reduces any count modulo 32, negatives included: -1 becomes 31, so b_rrotate can
    // simply negate its count.
    d &= 31;
    // A count of 0 is left alone because x >> 32 would be undefined.
    if (d) x = (x << d) | (x >> (32 - d));
    lua_pushunsigned(L, x);
    return 1;
}
int b_lrotate(lua_State* L) {
    return rotate(L, luaL_checkinteger(L, 2));
}
int b_rrotate(lua_State* L) {
    return rotate(L, -luaL_checkinteger(L, 2));
}
// Reads the bit position at fi and an optional width, 1 by default, at fi + 1. The checks
// establish what the callers' shifts need: a position of at least 0, a positive width and a field
// that ends within the 32 bits.
void field_args(lua_State* L, int fi, int* f, int* w) {
    *f = luaL_checkinteger(L, fi);
    *w = luaL_optinteger(L, fi + 1, 1);
    luaL_argcheck(L, 0 <= *f, fi, "field cannot be negative");
    luaL_argcheck(L, 0 < *w, fi + 1, "width must be positive");
    if (*f + *w > 32) luaL_errorL(L, "trying to access non-existent bits");
}
unsigned mask(int w) {
    // A width of 32 needs its own case, since shifting 1u by 32 is undefined. A width of 4 gives
    // 15.
    return w >= 32 ? ~0u : (1u << w) - 1;
}
int b_extract(lua_State* L) {
    int f, w;
    unsigned x = arg_u(L, 1);
    field_args(L, 2, &f, &w);
    // Moves the field down to bit 0 and cuts off the rest: position 4 and width 8 of 0xabcd give
    // 0xbc.
    lua_pushunsigned(L, (x >> f) & mask(w));
    return 1;
}
int b_replace(lua_State* L) {
    int f, w;
    unsigned x = arg_u(L, 1);
    unsigned v = arg_u(L, 2);
    field_args(L, 3, &f, &w);
    unsigned m = mask(w);
    // Clears the field in x, then inserts v cut to the width, so excess bits of v cannot spill
    // into neighbours. Replacing 4 bits at position 4 of 0xff with 0 gives 0x0f.
    lua_pushunsigned(L, (x & ~(m << f)) | ((v & m) << f));
    return 1;
}
int b_countlz(lua_State* L) {
    unsigned x = arg_u(L, 1);
    // The builtin is undefined for 0, so that case is answered directly with 32, as in b_countrz.
    lua_pushinteger(L, x ? __builtin_clz(x) : 32);
    return 1;
}
int b_countrz(lua_State* L) {
    unsigned x = arg_u(L, 1);
    lua_pushinteger(L, x ? __builtin_ctz(x) : 32);
    return 1;
}
int b_byteswap(lua_State* L) {
    lua_pushunsigned(L, __builtin_bswap32(arg_u(L, 1)));
    return 1;
}

const luaL_Reg kBit32[] = {
    {"band", b_band},       {"bor", b_bor},         {"bxor", b_bxor},
    {"btest", b_btest},     {"bnot", b_bnot},       {"lshift", b_lshift},
    {"rshift", b_rshift},   {"arshift", b_arshift}, {"lrotate", b_lrotate},
    {"rrotate", b_rrotate}, {"extract", b_extract}, {"replace", b_replace},
    {"countlz", b_countlz}, {"countrz", b_countrz}, {"byteswap", b_byteswap},
    {nullptr, nullptr},
};

// --- debug

int db_traceback(lua_State* L) {
    const char* msg = luaL_optstring(L, 1, nullptr);
    const char* trace = tessaline::luau::vm::debug_trace(L, 1);
    if (msg)
        lua_pushfstringL(L, "%s\n%s", msg, trace);
    else
        lua_pushstring(L, trace);
    return 1;
}

// Results are pushed in the order of the option letters, so "nl" returns the name and then the
// line, and 'a' contributes two values. The letters are validated first, then the record is
// filled, then the values are pushed.
int db_info(lua_State* L) {
    int arg = 0;
    lua_State* L1 = L;
    // A leading thread argument shifts the later ones by one, which arg accounts for in each index
    // and error position. L1 is the stack inspected; results go to L.
    if (lua_type(L, 1) == LUA_TTHREAD) {
        L1 = lua_tothread(L, 1);
        arg = 1;
    }
    const char* opts = luaL_checklstring(L, arg + 2, nullptr);
    bool seen[128] = {};
    for (const char* c = opts; *c; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        // The range test runs first so that u can index seen below.
        if (u >= 128 || !std::strchr("slnaf", *c)) luaL_argerrorL(L, arg + 2, "invalid option");
        if (seen[u]) luaL_argerrorL(L, arg + 2, "duplicate option");
        seen[u] = true;
    }
    lua_Debug ar{};
    if (lua_type(L, arg + 1) == LUA_TNUMBER) {
        int level = luaL_checkinteger(L, arg + 1);
        luaL_argcheck(L, level >= 0, arg + 1, "level can't be negative");
        // A level that does not exist returns no values instead of raising an error, so scripts
        // can walk the stack until the result is empty.
        if (!lua_getinfo(L1, level, opts, &ar)) return 0;
        // With 'f', lua_getinfo leaves the function on the inspected thread's stack; it is moved
        // to L, where fn_slot expects it.
        if (L1 != L && seen[int('f')]) lua_xmove(L1, L, 1);
    } else if (lua_type(L, arg + 1) == LUA_TFUNCTION) {
        lua_pushvalue(L, arg + 1);
        lua_getinfo(L, -1, opts, &ar);
        // Removes the copy pushed two lines above. With 'f' the function from lua_getinfo lies on
        // top of it, so the copy is at -2; otherwise it is the top itself.
        lua_remove(L, seen[int('f')] ? -2 : -1);
    } else {
        luaL_typeerrorL(L, arg + 1, "function or level");
    }
    // When 'f' was asked for, the function is on top at this point. Its absolute index is kept
    // because the pushes below move the top.
    int fn_slot = seen[int('f')] ? lua_gettop(L) : 0;
    int before = lua_gettop(L);
    for (const char* c = opts; *c; ++c) {
        switch (*c) {
        case 's':
            lua_pushstring(L, ar.short_src);
            break;
        case 'l':
            // Falls back to the line of the definition when there is no current line, as when a
            // function was passed instead of a level.
            lua_pushinteger(L, ar.currentline > 0 ? ar.currentline : ar.linedefined);
            break;
        case 'n':
            lua_pushstring(L, ar.name);
            break;
        case 'a':
            lua_pushinteger(L, ar.nparams);
            lua_pushboolean(L, ar.isvararg);
            break;
        case 'f':
            lua_pushvalue(L, fn_slot);
            break;
        default:
            break;
        }
    }
    int n = lua_gettop(L) - before;
    // The results were counted before this removal, and the helper slot lies beneath them, so n
    // still matches the values on top of the stack.
    if (fn_slot) lua_remove(L, fn_slot);
    return n;
}

const luaL_Reg kDebug[] = {{"traceback", db_traceback}, {"info", db_info}, {nullptr, nullptr}};

} // namespace

int luaopen_vector(lua_State* L) {
    luaL_register(L, LUA_VECLIBNAME, kVector);
    // The constants are set on the library table, which luaL_register leaves just below the pushed
    // vector.
    lua_pushvector(L, 0, 0, 0);
    lua_setfield(L, -2, "zero");
    lua_pushvector(L, 1, 1, 1);
    lua_setfield(L, -2, "one");
    return 1;
}

int luaopen_os(lua_State* L) {
    luaL_register(L, LUA_OSLIBNAME, kOs);
    return 1;
}

int luaopen_bit32(lua_State* L) {
    luaL_register(L, LUA_BITLIBNAME, kBit32);
    return 1;
}

int luaopen_debug(lua_State* L) {
    luaL_register(L, LUA_DBLIBNAME, kDebug);
    return 1;
}

void luaL_openlibs(lua_State* L) {
    static const lua_CFunction kLibs[] = {luaopen_base,   luaopen_coroutine, luaopen_table,
                                          luaopen_os,     luaopen_string,    luaopen_bit32,
                                          luaopen_buffer, luaopen_utf8,      luaopen_math,
                                          luaopen_debug,  luaopen_vector};
    int top = lua_gettop(L);
    for (lua_CFunction open : kLibs) {
        open(L);
        // Each opener leaves its library table on the stack; restoring the saved top discards it,
        // so the caller's stack is unchanged and leftovers do not build up across the libraries.
        lua_settop(L, top);
    }
}

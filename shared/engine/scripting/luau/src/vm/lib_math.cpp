// The math library.
#include <cmath>
#include <cstdint>

#include "lualib.h"
#include "object.h"

namespace {

using Fn1 = double (*)(double);

// F is a template argument, so each maths function gets its own lua_CFunction, which the
// registration table can hold directly without an upvalue. luaL_checknumber raises a Lua error
// before F runs if the argument is unsuitable.
template <Fn1 F> int unary(lua_State* L) {
    lua_pushnumber(L, F(luaL_checknumber(L, 1)));
    return 1;
}

double m_abs(double x) {
    return std::fabs(x);
}
double m_ceil(double x) {
    return std::ceil(x);
}
double m_floor(double x) {
    return std::floor(x);
}
double m_sqrt(double x) {
    return std::sqrt(x);
}
double m_sin(double x) {
    return std::sin(x);
}
double m_cos(double x) {
    return std::cos(x);
}
double m_tan(double x) {
    return std::tan(x);
}
double m_asin(double x) {
    return std::asin(x);
}
double m_acos(double x) {
    return std::acos(x);
}
double m_exp(double x) {
    return std::exp(x);
}
double m_log10(double x) {
    return std::log10(x);
}
double m_sinh(double x) {
    return std::sinh(x);
}
double m_cosh(double x) {
    return std::cosh(x);
}
double m_tanh(double x) {
    return std::tanh(x);
}
double m_deg(double x) {
    return x * (180.0 / M_PI);
}
double m_rad(double x) {
    return x * (M_PI / 180.0);
}
double m_sign(double x) {
    // NaN fails both comparisons and so gives 0, as does either signed zero.
    return x > 0 ? 1 : x < 0 ? -1 : 0;
}
double m_round(double x) {
    // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    return std::round(x);
}

int m_atan(lua_State* L) {
    double y = luaL_checknumber(L, 1);
    // The second argument defaults to 1, and atan2(y, 1) equals the plain arctangent of y, so one
    // function serves both the one- and two-argument forms.
    lua_pushnumber(L, std::atan2(y, luaL_optnumber(L, 2, 1)));
    return 1;
}
int m_atan2(lua_State* L) {
    lua_pushnumber(L, std::atan2(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}
int m_log(lua_State* L) {
    double x = luaL_checknumber(L, 1);
    if (lua_isnoneornil(L, 2)) {
        lua_pushnumber(L, std::log(x));
    } else {
        double b = luaL_checknumber(L, 2);
        // Bases 2 and 10 use their dedicated functions because the quotient of two rounded
        // logarithms can miss an exact answer: log(1000) / log(10) comes out just under 3, while
        // log10(1000) is 3.
        lua_pushnumber(L, b == 2    ? std::log2(x)
                          : b == 10 ? std::log10(x)
                                    : std::log(x) / std::log(b));
    }
    return 1;
}
int m_pow(lua_State* L) {
    lua_pushnumber(L, std::pow(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}
int m_fmod(lua_State* L) {
    // The result takes the sign of the dividend: fmod(-5, 3) is -2, not 1.
    lua_pushnumber(L, std::fmod(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}
// Returns the integral part first, then the fraction. Both keep the sign of x because modf
// truncates towards zero: -3.75 gives -3 and -0.75.
int m_modf(lua_State* L) {
    double ip;
    double x = luaL_checknumber(L, 1);
    double fp = std::modf(x, &ip);
    lua_pushnumber(L, ip);
    // For an infinity the fraction is pushed as plain 0; modf itself would return a zero carrying
    // the sign of x.
    lua_pushnumber(L, std::isinf(x) ? 0 : fp);
    return 2;
}
int m_frexp(lua_State* L) {
    int e;
    // Splits x into a mantissa of magnitude in [0.5, 1) and a power of two: 8 gives 0.5 and 4,
    // since 0.5 * 2^4 = 8. The exponent is pushed second, after frexp has filled e.
    lua_pushnumber(L, std::frexp(luaL_checknumber(L, 1), &e));
    lua_pushinteger(L, e);
    return 2;
}
int m_ldexp(lua_State* L) {
    lua_pushnumber(L, std::ldexp(luaL_checknumber(L, 1), luaL_checkinteger(L, 2)));
    return 1;
}
int m_min(lua_State* L) {
    int n = lua_gettop(L);
    // The first argument is read outside the loop, so a call with no arguments raises an error
    // instead of returning a made-up minimum.
    double m = luaL_checknumber(L, 1);
    for (int i = 2; i <= n; ++i) {
        double d = luaL_checknumber(L, i);
        // Comparisons with NaN are false, so a NaN in a later position is skipped, while a NaN in
        // the first position stays in m to the end. m_max behaves the same way.
        if (d < m) m = d;
    }
    lua_pushnumber(L, m);
    return 1;
}
int m_max(lua_State* L) {
    int n = lua_gettop(L);
    double m = luaL_checknumber(L, 1);
    for (int i = 2; i <= n; ++i) {
        double d = luaL_checknumber(L, i);
        if (d > m) m = d;
    }
    lua_pushnumber(L, m);
    return 1;
}
int m_clamp(lua_State* L) {
    double v = luaL_checknumber(L, 1);
    double lo = luaL_checknumber(L, 2);
    double hi = luaL_checknumber(L, 3);
    // Written as lo <= hi so that a NaN bound is rejected too. A NaN value of v passes the check
    // and is returned unchanged, as neither comparison below holds.
    luaL_argcheck(L, lo <= hi, 3, "max must be greater than or equal to min");
    lua_pushnumber(L, v < lo ? lo : v > hi ? hi : v);
    return 1;
}
int m_lerp(lua_State* L) {
    double a = luaL_checknumber(L, 1), b = luaL_checknumber(L, 2), t = luaL_checknumber(L, 3);
    // t == 1 returns b itself because a + (b - a) can lose b to rounding: with a = 1e20 and b = 1
    // the sum is 0. Values of t outside 0 to 1 extrapolate.
    lua_pushnumber(L, t == 1 ? b : a + (b - a) * t);
    return 1;
}
int m_map(lua_State* L) {
    double x = luaL_checknumber(L, 1), inmin = luaL_checknumber(L, 2),
           inmax = luaL_checknumber(L, 3), outmin = luaL_checknumber(L, 4),
           outmax = luaL_checknumber(L, 5);
    // The result is not clamped: mapping 0..10 onto 0..100 sends 5 to 50 and 15 to 150. An input
    // range of zero width divides by zero and gives an infinity or NaN, not an error.
    lua_pushnumber(L, outmin + (x - inmin) * (outmax - outmin) / (inmax - inmin));
    return 1;
}

// A per-state PCG32 generator whose state lives in the registry as a light userdata pair.
std::uint32_t pcg_next(std::uint64_t& s) {
    // The output is built from the state before the step, so the value returned by one call is
    // already fixed by the previous call or by seeding. The multiplication wraps modulo 2^64,
    // which the generator relies on.
    std::uint64_t old = s;
    s = old * 6364136223846793005ull + 105ull;
    std::uint32_t x = std::uint32_t(((old >> 18u) ^ old) >> 27u);
    // The top five bits choose a rotation of 0 to 31. In the return line, masking the negated
    // count with 31 keeps the left shift legal when rot is 0, where 32 - rot would shift by the
    // full width.
    std::uint32_t rot = std::uint32_t(old >> 59u);
    return (x >> rot) | (x << ((-rot) & 31));
}

// The state is a single 64-bit word inside the userdata held as upvalue 1. Only closures created
// with that upvalue, as luaopen_math does, may call this; the reference lets callers advance the
// shared word in place.
std::uint64_t& rng_state(lua_State* L) {
    auto* p = static_cast<std::uint64_t*>(lua_touserdata(L, lua_upvalueindex(1)));
    return *p;
}

int m_random(lua_State* L) {
    std::uint64_t& s = rng_state(L);
    // Both words are drawn before the arguments are looked at, so each call moves the generator on
    // by two steps, whatever its form and even if it then raises an error. The separate
    // declarators fix the order, low word first.
    std::uint32_t lo32 = pcg_next(s), hi32 = pcg_next(s);
    // Keeps the top 53 of the 64 bits, as many as a double holds exactly, and scales by 2^-53. The
    // result is at least 0 and strictly below 1, which the integer forms below depend on.
    double r = double((std::uint64_t(hi32) << 32 | lo32) >> 11) * (1.0 / 9007199254740992.0);
    switch (lua_gettop(L)) {
    case 0:
        lua_pushnumber(L, r);
        return 1;
    case 1: {
        int u = luaL_checkinteger(L, 1);
        luaL_argcheck(L, 1 <= u, 1, "interval is empty");
        // As r is below 1, floor(r * u) lies in 0..u-1 and adding 1 gives 1..u. With u = 6, r =
        // 0.99 gives floor(5.94) + 1 = 6.
        lua_pushnumber(L, std::floor(r * u) + 1);
        return 1;
    }
    case 2: {
        int l = luaL_checkinteger(L, 1);
        int u = luaL_checkinteger(L, 2);
        luaL_argcheck(L, l <= u, 2, "interval is empty");
        // The width is computed in double because u - l can overflow an int for wide intervals.
        // With l = -2 and u = 2 the width is 5, and r = 0.5 gives floor(2.5) - 2 = 0.
        lua_pushnumber(L, std::floor(r * (double(u) - l + 1)) + l);
        return 1;
    }
    default:
        luaL_errorL(L, "wrong number of arguments");
    }
}

int m_randomseed(lua_State* L) {
    std::uint64_t& s = rng_state(L);
    // Clearing the word first makes the new sequence depend on the seed alone, not on earlier
    // draws. The steps before and after the addition mix the seed into the state.
    s = 0;
    pcg_next(s);
    // The seed is truncated to an integer, so 1 and 1.9 start the same sequence; with no argument
    // the seed is 0.
    s += std::uint64_t(std::int64_t(luaL_optnumber(L, 1, 0)));
    pcg_next(s);
    return 0;
}

// Gradient noise over a lattice with Perlin's permutation; 0 at every integer point.
const uint8_t kPerm[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103,
    30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,
    197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174,
    20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231,
    83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143,
    54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196,
    135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124,
    123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,
    182, 189, 28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101,
    155, 167, 43,  172, 9,   129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185,
    112, 104, 218, 246, 97,  228, 251, 34,  242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,
    51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176,
    115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243,
    141, 128, 195, 78,  66,  215, 61,  156, 180,
};

int perm(int i) {
    // The mask lets callers pass sums beyond the table, such as X + 1 = 256, which wraps to entry
    // 0 and keeps the lattice seamless.
    return kPerm[i & 255];
}

// The polynomial 6t^5 - 15t^4 + 10t^3 runs from 0 to 1 with zero first and second derivatives at
// both ends, so neighbouring cells join without visible creases. fade(0.5) is 0.5.
double fade(double t) {
    return t * t * t * (t * (t * 6 - 15) + 10);
}

// The weight comes first here, unlike in the script-facing m_lerp. A weight of 0 returns a
// exactly.
double lerp(double t, double a, double b) {
    return a + t * (b - a);
}

// Takes the dot product of the offset with a gradient picked by the low four hash bits: two of the
// three coordinates are chosen, and bits 0 and 1 negate them. Hash 0 gives x + y, hash 1 gives -x
// + y.
double grad(int hash, double x, double y, double z) {
    int h = hash & 15;
    double u = h < 8 ? x : y;
    double v = h < 4 ? y : (h == 12 || h == 14) ? x : z;
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

double noise3(double x, double y, double z) {
    double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    // fmod brings large coordinates into int range before the cast, and the mask folds negatives:
    // a floor of -1 becomes 255. The noise therefore repeats every 256 units on each axis.
    int X = int(std::fmod(fx, 256.0)) & 255, Y = int(std::fmod(fy, 256.0)) & 255,
        Z = int(std::fmod(fz, 256.0)) & 255;
    x -= fx;
    y -= fy;
    z -= fz;
    // At an integer point the offsets and all three weights are 0, so the blend picks the first
    // corner alone, whose gradient product with a zero offset is 0.
    double u = fade(x), v = fade(y), w = fade(z);
    int A = perm(X) + Y, AA = perm(A) + Z, AB = perm(A + 1) + Z;
    int B = perm(X + 1) + Y, BA = perm(B) + Z, BB = perm(B + 1) + Z;
    // Blends the eight corners along x, then y, then z. Each corner's gradient sees the offset
    // measured from that corner, hence the x - 1, y - 1 and z - 1 terms.
    return lerp(w,
                lerp(v, lerp(u, grad(perm(AA), x, y, z), grad(perm(BA), x - 1, y, z)),
                     lerp(u, grad(perm(AB), x, y - 1, z), grad(perm(BB), x - 1, y - 1, z))),
                lerp(v,
                     lerp(u, grad(perm(AA + 1), x, y, z - 1), grad(perm(BA + 1), x - 1, y, z - 1)),
                     lerp(u, grad(perm(AB + 1), x, y - 1, z - 1),
                          grad(perm(BB + 1), x - 1, y - 1, z - 1))));
}

int m_noise(lua_State* L) {
    double x = luaL_checknumber(L, 1);
    double y = luaL_optnumber(L, 2, 0);
    double z = luaL_optnumber(L, 3, 0);
    // An infinity or NaN has no lattice cell, and converting the resulting NaN to int in noise3
    // would be undefined, so such input yields 0.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        lua_pushnumber(L, 0);
        return 1;
    }
    lua_pushnumber(L, noise3(x, y, z));
    return 1;
}

// random and randomseed are not in this table because they need the generator state as an upvalue;
// luaopen_math adds them separately.
const luaL_Reg kMath[] = {
    {"abs", unary<m_abs>},   {"ceil", unary<m_ceil>},   {"floor", unary<m_floor>},
    {"sqrt", unary<m_sqrt>}, {"sin", unary<m_sin>},     {"cos", unary<m_cos>},
    {"tan", unary<m_tan>},   {"asin", unary<m_asin>},   {"acos", unary<m_acos>},
    {"exp", unary<m_exp>},   {"log10", unary<m_log10>}, {"sinh", unary<m_sinh>},
    {"cosh", unary<m_cosh>}, {"tanh", unary<m_tanh>},   {"deg", unary<m_deg>},
    {"rad", unary<m_rad>},   {"sign", unary<m_sign>},   {"round", unary<m_round>},
    {"atan", m_atan},        {"atan2", m_atan2},        {"log", m_log},
    {"pow", m_pow},          {"fmod", m_fmod},          {"modf", m_modf},
    {"frexp", m_frexp},      {"ldexp", m_ldexp},        {"min", m_min},
    {"max", m_max},          {"clamp", m_clamp},        {"lerp", m_lerp},
    {"map", m_map},          {"noise", m_noise},        {nullptr, nullptr},
};

} // namespace

int luaopen_math(lua_State* L) {
    luaL_register(L, LUA_MATHLIBNAME, kMath);
    lua_pushnumber(L, HUGE_VAL);
    lua_setfield(L, -2, "huge");
    lua_pushnumber(L, M_PI);
    lua_setfield(L, -2, "pi");
    // The collector owns this word. The two closures below keep it alive through their upvalues,
    // and each lua_State that opens the library gets its own generator.
    auto* s = static_cast<std::uint64_t*>(lua_newuserdata(L, sizeof(std::uint64_t)));
    *s = 0;
    // Follows the same step, add, step order as m_randomseed, with a fixed addend. Until a script
    // calls randomseed, every newly opened library produces the same sequence.
    pcg_next(*s);
    *s += 0x853c49e6748fea9bull;
    pcg_next(*s);
    static const luaL_Reg kRandom[] = {{"random", m_random}, {"randomseed", m_randomseed}};
    for (const luaL_Reg& r : kRandom) {
        // Both closures capture the same userdata, so reseeding through one affects the other. The
        // copy is consumed by the closure, which leaves the table at -3 when the field is set.
        lua_pushvalue(L, -1);
        lua_pushcclosurek(L, r.func, r.name, 1, nullptr);
        lua_setfield(L, -3, r.name);
    }
    // Drops the userdata so that the library table is on top as the single result.
    lua_pop(L, 1);
    return 1;
}

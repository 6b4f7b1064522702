// math and bit32: the VM's functions plus Luau's additions.
#include <cmath>
#include <cstdint>

#include "layer.h"

using namespace tessaline::luau::rt;

namespace {

// Extends the VM's math table with clamp, sign, round and noise, and its bit32 table with bit
// counting and byte swapping. Both openers get a fresh table from copy_from_vm, register the
// additions over it and publish it as a global. A noise call passes from m_noise, which handles
// defaults and non-finite input, to noise3, which blends the gradients at the eight corners of a
// lattice cell.
int m_clamp(lua_State* L) {
    double v = luaL_checknumber(L, 1);
    double lo = luaL_checknumber(L, 2);
    double hi = luaL_checknumber(L, 3);
    // A NaN bound fails this comparison and raises the error. A NaN value fails both tests below
    // and is returned as it is.
    luaL_argcheck(L, lo <= hi, 3, "max must be greater than or equal to min");
    lua_pushnumber(L, v < lo ? lo : v > hi ? hi : v);
    return 1;
}

int m_sign(lua_State* L) {
    double v = luaL_checknumber(L, 1);
    // NaN fails both comparisons and gives 0.
    lua_pushnumber(L, v > 0 ? 1 : v < 0 ? -1 : 0);
    return 1;
}

int m_round(lua_State* L) {
    // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
    lua_pushnumber(L, std::round(luaL_checknumber(L, 1)));
    return 1;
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

// The mask wraps the index, so sums such as perm(X) + Y + 1, which can reach 511, stay inside the
// table.
int perm(int i) {
    return kPerm[i & 255];
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, so neighbouring cells join
// smoothly.
double fade(double t) {
    return t * t * t * (t * (t * 6 - 15) + 10);
}

double lerp(double t, double a, double b) {
    return a + t * (b - a);
}

// The low four bits of the hash choose two of the coordinates and their signs. Hash 5 takes u = x
// and v = z, and its low bit negates u, giving -x + z.
double grad(int hash, double x, double y, double z) {
    int h = hash & 15;
    double u = h < 8 ? x : y;
    double v = h < 4 ? y : (h == 12 || h == 14) ? x : z;
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

double noise3(double x, double y, double z) {
    double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    // Reduced by fmod first because converting a huge double to int is undefined. The mask then
    // brings negatives into range: -1 becomes 255. The pattern therefore repeats every 256 units.
    int X = int(std::fmod(fx, 256.0)) & 255, Y = int(std::fmod(fy, 256.0)) & 255,
        Z = int(std::fmod(fz, 256.0)) & 255;
    x -= fx;
    y -= fy;
    z -= fz;
    double u = fade(x), v = fade(y), w = fade(z);
    // Hashes the cell's corners by chaining perm over X, Y and Z. The A values belong to the side
    // at X, the B values to the side at X + 1.
    int A = perm(X) + Y, AA = perm(A) + Z, AB = perm(A + 1) + Z;
    int B = perm(X + 1) + Y, BA = perm(B) + Z, BB = perm(B + 1) + Z;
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
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        lua_pushnumber(L, 0);
        return 1;
    }
    lua_pushnumber(L, noise3(x, y, z));
    return 1;
}

int b_countlz(lua_State* L) {
    unsigned v = luaL_checkunsigned(L, 1);
    // __builtin_clz is undefined for 0, so that case is answered here with the full width. An
    // input of 1 gives 31.
    lua_pushinteger(L, v ? __builtin_clz(v) : 32);
    return 1;
}

int b_countrz(lua_State* L) {
    unsigned v = luaL_checkunsigned(L, 1);
    lua_pushinteger(L, v ? __builtin_ctz(v) : 32);
    return 1;
}

int b_byteswap(lua_State* L) {
    lua_pushunsigned(L, __builtin_bswap32(luaL_checkunsigned(L, 1)));
    return 1;
}

// Runs the VM's opener and copies its entries into a new table, which is left on the stack. Later
// additions thus change the copy and not the VM's own table.
void copy_from_vm(lua_State* L, lua_CFunction opener) {
    l52_lua_pushcclosure(L, opener, 0);
    l52_lua_callk(L, 0, 1, 0, nullptr);
    lua_createtable(L, 0, 32);
    lua_pushnil(L);
    while (l52_lua_next(L, -3)) {
        // rawset consumes a key, so a second copy stays behind to continue the traversal.
        l52_lua_pushvalue(L, -2);
        lua_insert(L, -2);
        l52_lua_rawset(L, -4);
    }
    lua_remove(L, -2);
}

} // namespace

int luaopen_math(lua_State* L) {
    copy_from_vm(L, l52_luaopen_math);
    static const luaL_Reg kFuncs[] = {
        {"clamp", m_clamp}, {"sign", m_sign},   {"round", m_round},
        {"noise", m_noise}, {nullptr, nullptr},
    };
    // Registered after the copy, so an addition replaces a VM entry of the same name.
    luaL_register(L, nullptr, kFuncs);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, LUA_MATHLIBNAME);
    return 1;
}

int luaopen_bit32(lua_State* L) {
    copy_from_vm(L, l52_luaopen_bit32);
    static const luaL_Reg kFuncs[] = {
        {"countlz", b_countlz},
        {"countrz", b_countrz},
        {"byteswap", b_byteswap},
        {nullptr, nullptr},
    };
    luaL_register(L, nullptr, kFuncs);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_GLOBALSINDEX, LUA_BITLIBNAME);
    return 1;
}

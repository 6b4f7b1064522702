// Vectors: three 32-bit floats, immutable, with Luau's operators and the vector library.
#include <cmath>
#include <cstring>

#include "layer.h"

using namespace tessaline::luau::rt;

namespace {

// Gives vectors their operators and the functions of the vector library. Operands arrive as
// pointers to three floats, from to_vector where a non-vector must be handled and from check_vec
// where a vector is required. Results are computed in locals or directly and pushed as new
// vectors, so operands are never modified. make_vector_metatable ties the operators to their
// events, and luaopen_vector registers the library and its two constants. The order of the names
// here is the numbering that v_arith and arith_error use.
const char* const kOpNames[] = {"add", "sub", "mul", "div", "mod", "pow", "unm"};

// op is an index into kOpNames, so 4 is mod and 5 is pow. Negation, 6, has one operand and gets
// the shorter message.
[[noreturn]] void arith_error(lua_State* L, int op) {
    const char* a = type_name_of(L, 1);
    const char* b = type_name_of(L, 2);
    if (op == 6) luaL_errorL(L, "attempt to perform arithmetic (%s) on %s", kOpNames[op], a);
    luaL_errorL(L, "attempt to perform arithmetic (%s) on %s and %s", kOpNames[op], a, b);
}

int v_index(lua_State* L) {
    const float* v = to_vector(L, 1);
    size_t len = 0;
    // The type is tested first so that a numeric key is not converted to a string; it falls
    // through to the error that names its type.
    const char* k = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &len) : nullptr;
    if (v && k && len == 1) {
        // Setting the 0x20 bit lowers a letter, so 'Y' and 'y' both give 1. 'w' gives -1 and fails
        // the range test.
        int c = (k[0] | ' ') - 'x';
        if (c >= 0 && c < 3) {
            lua_pushnumber(L, v[c]);
            return 1;
        }
    }
    if (k) luaL_errorL(L, "attempt to index vector with '%s'", k);
    luaL_errorL(L, "attempt to index vector with %s", type_name_of(L, 2));
}

// Raises an error for every key, which is what keeps vectors immutable to scripts.
int v_newindex(lua_State* L) {
    if (lua_type(L, 2) == LUA_TSTRING)
        luaL_errorL(L, "attempt to index vector with '%s'", lua_tostring(L, 2));
    luaL_errorL(L, "attempt to index vector with %s", type_name_of(L, 2));
}

// One body for add, subtract, multiply and divide, chosen at compile time by Op from 0 to 3. Two
// vectors combine by component, multiply and divide also take a number on either side, and
// anything else goes to the other operand's metamethod.
template <int Op> int v_arith(lua_State* L) {
    const float* a = to_vector(L, 1);
    const float* b = to_vector(L, 2);
    float r[3];
    if (a && b) {
        for (int i = 0; i < 3; ++i)
            r[i] = Op == 0   ? a[i] + b[i]
                   : Op == 1 ? a[i] - b[i]
                   : Op == 2 ? a[i] * b[i]
                             : a[i] / b[i];
    } else if ((Op == 2 || Op == 3) && (a || b) && lua_type(L, a ? 2 : 1) == LUA_TNUMBER) {
        float s = float(lua_tonumberx(L, a ? 2 : 1, nullptr));
        const float* v = a ? a : b;
        // Division depends on the side: (2, 4, 6) / 2 gives (1, 2, 3), while 12 / (2, 3, 4) gives
        // (6, 4, 3).
        for (int i = 0; i < 3; ++i) r[i] = Op == 2 ? v[i] * s : a ? v[i] / s : s / v[i];
    } else {
        // As in Luau, an operand other than a number has its own metamethod
        // tried before the operation fails (a CFrame's __mul names its rule).
        static const char* const kEvents[] = {"__add", "__sub", "__mul", "__div"};
        // The operand that is not a vector. Adding a number to a vector also ends up here, as
        // numbers are accepted just for Op 2 and 3.
        const int other = a ? 2 : 1;
        if (luaL_getmetafield(L, other, kEvents[Op]) && lua_type(L, -1) == LUA_TFUNCTION) {
            // Must be read before the call, since lua_pcall replaces the function with its result
            // or its error.
            const bool host_function = lua_iscfunction(L, -1);
            // The operands keep their written order, so the metamethod can tell which side it is
            // on.
            lua_pushvalue(L, 1);
            lua_pushvalue(L, 2);
            if (lua_pcall(L, 2, 1, 0) == LUA_OK) return 1;
            // The VM would have called it from the script's frame; a host
            // function's message then names the script's line, so add it here.
            if (host_function && lua_type(L, -1) == LUA_TSTRING) {
                luaL_where(L, 1);
                // luaL_where pushes the position above the message; the insert puts it below so
                // the two join in reading order.
                lua_insert(L, -2);
                lua_concat(L, 2);
            }
            lua_error(L);
        }
        arith_error(L, Op);
    }
    push_vector(L, r[0], r[1], r[2]);
    return 1;
}

int v_mod(lua_State* L) {
    arith_error(L, 4);
}

int v_pow(lua_State* L) {
    arith_error(L, 5);
}

// Flips the sign of each component, so 0 becomes -0, which v_eq still treats as equal to 0.
int v_unm(lua_State* L) {
    const float* a = to_vector(L, 1);
    push_vector(L, -a[0], -a[1], -a[2]);
    return 1;
}

// Compares as floats without tolerance. A NaN component makes a vector unequal even to itself, and
// an operand that is not a vector gives false.
int v_eq(lua_State* L) {
    const float* a = to_vector(L, 1);
    const float* b = to_vector(L, 2);
    lua_pushboolean(L, a && b && a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
    return 1;
}

// Serves both __lt and __le, so vectors have no order.
int v_compare(lua_State* L) {
    luaL_errorL(L, "attempt to compare %s with %s", type_name_of(L, 1), type_name_of(L, 2));
}

int v_len(lua_State* L) {
    luaL_errorL(L, "attempt to get length of a vector value");
}

int v_concat(lua_State* L) {
    luaL_errorL(L, "attempt to concatenate %s with %s", type_name_of(L, 1), type_name_of(L, 2));
}

// library

const float* check_vec(lua_State* L, int narg) {
    return luaL_checkvector(L, narg);
}

// z defaults to 0. The numbers are narrowed to 32-bit floats, so 0.1 reads back as the nearest
// float rather than the same double.
int vl_create(lua_State* L) {
    double x = luaL_checknumber(L, 1);
    double y = luaL_checknumber(L, 2);
    double z = luaL_optnumber(L, 3, 0);
    push_vector(L, float(x), float(y), float(z));
    return 1;
}

float dot3(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

int vl_magnitude(lua_State* L) {
    const float* v = check_vec(L, 1);
    lua_pushnumber(L, std::sqrt(dot3(v, v)));
    return 1;
}

// Scales by the reciprocal of the length: (0, 3, 4) has length 5 and gives about (0, 0.6, 0.8). A
// zero vector yields NaN components, from 0 times infinity.
int vl_normalize(lua_State* L) {
    const float* v = check_vec(L, 1);
    float inv = 1.0f / std::sqrt(dot3(v, v));
    push_vector(L, v[0] * inv, v[1] * inv, v[2] * inv);
    return 1;
}

// r must not overlap a or b, because its components are written while the inputs are still being
// read. (1, 0, 0) and (0, 1, 0) give (0, 0, 1).
void cross3(const float* a, const float* b, float* r) {
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}

int vl_cross(lua_State* L) {
    float r[3];
    cross3(check_vec(L, 1), check_vec(L, 2), r);
    push_vector(L, r[0], r[1], r[2]);
    return 1;
}

int vl_dot(lua_State* L) {
    lua_pushnumber(L, dot3(check_vec(L, 1), check_vec(L, 2)));
    return 1;
}

int vl_angle(lua_State* L) {
    const float* a = check_vec(L, 1);
    const float* b = check_vec(L, 2);
    const float* axis = luaL_optvector(L, 3, nullptr);
    float c[3];
    cross3(a, b, c);
    // Using the cross product's length with the dot product works for vectors of any length and
    // gives radians from 0 to pi. Perpendicular vectors give pi / 2.
    double angle = std::atan2(std::sqrt(dot3(c, c)), dot3(a, b));
    // The axis supplies the sign: with the cross product (0, 0, 1) and the axis (0, 0, -1) the dot
    // product is -1, so the angle turns negative.
    if (axis && dot3(c, axis) < 0) angle = -angle;
    lua_pushnumber(L, angle);
    return 1;
}

// Fn is a template argument, so each instance is a plain function that can be registered without
// an upvalue.
template <float (*Fn)(float)> int vl_map(lua_State* L) {
    const float* v = check_vec(L, 1);
    push_vector(L, Fn(v[0]), Fn(v[1]), Fn(v[2]));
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
// Zero and NaN both give 0, since neither comparison holds for them.
float f_sign(float x) {
    return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f;
}

int vl_clamp(lua_State* L) {
    const float* v = check_vec(L, 1);
    const float* lo = check_vec(L, 2);
    const float* hi = check_vec(L, 3);
    float r[3];
    for (int i = 0; i < 3; ++i) {
        luaL_argcheck(L, lo[i] <= hi[i], 3, "max.x must be greater than or equal to min.x");
        // With lo no greater than hi, at most one bound applies. (5, -1, 2) between (0, 0, 0) and
        // (3, 3, 3) gives (3, 0, 2).
        r[i] = v[i] < lo[i] ? lo[i] : v[i] > hi[i] ? hi[i] : v[i];
    }
    push_vector(L, r[0], r[1], r[2]);
    return 1;
}

template <bool Max> int vl_minmax(lua_State* L) {
    int n = lua_gettop(L);
    const float* v = check_vec(L, 1);
    float r[3] = {v[0], v[1], v[2]};
    // The second condition makes the loop run once even with a single argument, so argument 2 is
    // always checked.
    for (int a = 2; a <= n || a == 2; ++a) {
        const float* w = check_vec(L, a);
        for (int i = 0; i < 3; ++i)
            r[i] = Max ? (w[i] > r[i] ? w[i] : r[i]) : (w[i] < r[i] ? w[i] : r[i]);
    }
    push_vector(L, r[0], r[1], r[2]);
    return 1;
}

} // namespace

namespace tessaline::luau::rt {

// Leaves the finished metatable on top of the stack for the caller.
void make_vector_metatable(lua_State* L) {
    lua_createtable(L, 0, 16);
    auto put = [&](const char* name, lua_CFunction fn) {
        // Pushing the closure moves the metatable to -2, and setfield pops the closure again.
        l52_lua_pushcclosure(L, fn, 0);
        l52_lua_setfield(L, -2, name);
    };
    put("__index", v_index);
    put("__newindex", v_newindex);
    put("__add", v_arith<0>);
    put("__sub", v_arith<1>);
    put("__mul", v_arith<2>);
    put("__div", v_arith<3>);
    put("__mod", v_mod);
    put("__pow", v_pow);
    put("__unm", v_unm);
    put("__eq", v_eq);
    put("__lt", v_compare);
    put("__le", v_compare);
    put("__len", v_len);
    put("__concat", v_concat);
    l52_lua_pushstring(L, "vector");
    l52_lua_setfield(L, -2, "__type");
    lua_pushboolean(L, 0);
    // The key is an address rather than a string, so it cannot clash with a field name.
    l52_lua_rawsetp(L, -2, &kUserMtKey);
}

} // namespace tessaline::luau::rt

int luaopen_vector(lua_State* L) {
    static const luaL_Reg kFuncs[] = {
        {"create", vl_create},
        {"magnitude", vl_magnitude},
        {"normalize", vl_normalize},
        {"cross", vl_cross},
        {"dot", vl_dot},
        {"angle", vl_angle},
        {"floor", vl_map<f_floor>},
        {"ceil", vl_map<f_ceil>},
        {"abs", vl_map<f_abs>},
        {"sign", vl_map<f_sign>},
        {"clamp", vl_clamp},
        {"max", vl_minmax<true>},
        {"min", vl_minmax<false>},
        {nullptr, nullptr},
    };
    luaL_register(L, LUA_VECLIBNAME, kFuncs);
    // Each constant is pushed above the library table, which is therefore at -2 when the field is
    // set.
    lua_pushvector(L, 0, 0, 0);
    lua_setfield(L, -2, "zero");
    lua_pushvector(L, 1, 1, 1);
    lua_setfield(L, -2, "one");
    return 1;
}

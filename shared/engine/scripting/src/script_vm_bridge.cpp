// The value bridge: Instance, CFrame and Vector3 values between Luau and the
// engine, property values both ways, and the CFrame and Vector3 libraries.
#include "script_vm_bindings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

namespace tessaline::bindings {

// The view points into the string Luau holds, so it is good only while that value stays on the
// stack. A number passes too, because luaL_checklstring converts it in place: key 5 reads as "5".
std::string_view check_key(lua_State* L, int idx) {
    std::size_t len = 0;
    const char* s = luaL_checklstring(L, idx, &len);
    return {s, len};
}

// Each push makes a new userdata with its own counted reference, so the instance lives at least as
// long as the script's value does. Null becomes nil, which spares callers a test of their own.
void push_instance(lua_State* L, const InstanceRef& instance) {
    if (!instance) {
        lua_pushnil(L);
        return;
    }
    void* p = lua_newuserdatataggedwithmetatable(L, sizeof(InstanceRef), kInstanceTag);
    // Nothing may touch the state between the allocation and this construction: a collection there
    // could hand raw bytes to instance_userdata_dtor.
    new (p) InstanceRef(instance);
}

// The lenient form: another type or another tag gives null, where check_instance raises an
// argument error.
InstanceRef to_instance(lua_State* L, int idx) {
    auto* p = static_cast<InstanceRef*>(lua_touserdatatagged(L, idx, kInstanceTag));
    return p ? *p : nullptr;
}

InstanceRef check_instance(lua_State* L, int idx) {
    auto* p = static_cast<InstanceRef*>(lua_touserdatatagged(L, idx, kInstanceTag));
    if (!p) luaL_typeerrorL(L, idx, "Instance");
    return *p;
}

void push_instance_array(lua_State* L, const std::vector<InstanceRef>& list) {
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(list.size(), 1u << 30)), 0);
    int i = 0;
    for (const InstanceRef& instance : list) {
        push_instance(L, instance);
        // Luau arrays start at 1, hence the increment first. The call pops the pushed value, so
        // the table is back at the top for the next round.
        lua_rawseti(L, -2, ++i);
    }
}

void push_cframe(lua_State* L, const CFrame& frame) {
    void* p = lua_newuserdatataggedwithmetatable(L, sizeof(CFrame), kCFrameTag);
    new (p) CFrame(frame);
}

std::optional<CFrame> to_cframe(lua_State* L, int idx) {
    auto* p = static_cast<CFrame*>(lua_touserdatatagged(L, idx, kCFrameTag));
    if (!p) return std::nullopt;
    return *p;
}

namespace {

CFrame check_cframe(lua_State* L, int idx) {
    auto* p = static_cast<CFrame*>(lua_touserdatatagged(L, idx, kCFrameTag));
    if (!p) luaL_typeerrorL(L, idx, "CFrame");
    return *p;
}

} // namespace

// Takes only Luau's native vector type; a table with x, y and z fields is refused with a type
// error.
Vec3 check_vector3(lua_State* L, int idx) {
    const float* v = lua_tovector(L, idx);
    if (!v) luaL_typeerrorL(L, idx, "Vector3");
    return {v[0], v[1], v[2]};
}

void push_vec3(lua_State* L, Vec3 v) {
    lua_pushvector(L, v.x, v.y, v.z);
}

// The tag picks the std::get, so the two must agree or std::get throws.
void push_value(lua_State* L, const PropertyValue& value) {
    switch (tag_of(value)) {
    case kTypeBool:
        lua_pushboolean(L, std::get<bool>(value));
        break;
    case kTypeInt:
        // Luau numbers are doubles, so integers past 2^53 are rounded: 9007199254740993 reaches
        // the script as 9007199254740992.
        lua_pushnumber(L, static_cast<double>(std::get<std::int64_t>(value)));
        break;
    case kTypeFloat:
        lua_pushnumber(L, std::get<double>(value));
        break;
    case kTypeString: {
        const std::string& s = std::get<std::string>(value);
        lua_pushlstring(L, s.data(), s.size());
        break;
    }
    case kTypeVec3:
        push_vec3(L, std::get<Vec3>(value));
        break;
    case kTypeCFrame:
        push_cframe(L, std::get<CFrame>(value));
        break;
    case kTypeNil:
        lua_pushnil(L);
        break;
    }
}

namespace {

// Truncation toward zero; NaN and numbers outside the signed 64-bit range
// have no int value.
std::optional<std::int64_t> number_to_int(double d) {
    double t = std::trunc(d);
    // The upper bound is exclusive because 2^63 is a double but not an int64, while -2^63 is both.
    // The test is written as a negated "inside" so that NaN, which fails each comparison, is
    // refused before the cast, whose result would be undefined. -2.7 gives -2.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

} // namespace

// Nothing is coerced: the Luau type has to match the wanted one, so "5" is no number here although
// luaL_checknumber would take it. An empty result means refused, and the caller words the error.
// Nil is refused for each wanted type, kTypeNil included.
std::optional<PropertyValue> to_value(lua_State* L, int idx, std::int32_t wanted) {
    int type = lua_type(L, idx);
    switch (static_cast<PropertyType>(wanted)) {
    case kTypeBool:
        if (type != LUA_TBOOLEAN) return std::nullopt;
        return PropertyValue(lua_toboolean(L, idx) != 0);
    case kTypeInt: {
        if (type != LUA_TNUMBER) return std::nullopt;
        std::optional<std::int64_t> i = number_to_int(lua_tonumberx(L, idx, nullptr));
        if (!i) return std::nullopt;
        return PropertyValue(*i);
    }
    case kTypeFloat:
        if (type != LUA_TNUMBER) return std::nullopt;
        return PropertyValue(lua_tonumberx(L, idx, nullptr));
    case kTypeString: {
        if (type != LUA_TSTRING) return std::nullopt;
        return PropertyValue(std::string(lua_tolstring(L, idx, nullptr)));
    }
    case kTypeVec3: {
        if (type != LUA_TVECTOR) return std::nullopt;
        const float* v = lua_tovector(L, idx);
        return PropertyValue(Vec3{v[0], v[1], v[2]});
    }
    case kTypeCFrame: {
        std::optional<CFrame> f = to_cframe(L, idx);
        if (!f) return std::nullopt;
        return PropertyValue(*f);
    }
    case kTypeNil:
        break;
    }
    return std::nullopt;
}

const char* value_type_name(std::int32_t type) {
    return type_name(type);
}

// Ends the reference that push_instance built in the userdata. Only the destructor runs, since
// Luau owns and frees the block; the instance itself goes too if this was its last reference.
void instance_userdata_dtor(lua_State*, void* p) {
    static_cast<InstanceRef*>(p)->~InstanceRef();
}

// Missing or nil components count as 0, so one argument of 1 gives (1, 0, 0). Components are
// narrowed to float, and 0.1 reads back as about 0.100000001.
int vector3_new(lua_State* L) {
    float x = static_cast<float>(luaL_optnumber(L, 1, 0));
    float y = static_cast<float>(luaL_optnumber(L, 2, 0));
    float z = static_cast<float>(luaL_optnumber(L, 3, 0));
    lua_pushvector(L, x, y, z);
    return 1;
}

int cframe_new(lua_State* L) {
    CFrame f;
    // The form is chosen by argument count, and an explicit nil counts: a single nil is checked as
    // a vector and fails. Two numbers fail at the check of the third; arguments past the third are
    // ignored.
    int n = lua_gettop(L);
    if (n == 1) {
        f.position = check_vector3(L, 1);
    } else if (n >= 2) {
        f.position.x = static_cast<float>(luaL_checknumber(L, 1));
        f.position.y = static_cast<float>(luaL_checknumber(L, 2));
        f.position.z = static_cast<float>(luaL_checknumber(L, 3));
    }
    f.rotation = Quat{};
    push_cframe(L, f);
    return 1;
}

int cframe_from_axis_angle(lua_State* L) {
    Vec3 axis = check_vector3(L, 1);
    float angle = static_cast<float>(luaL_checknumber(L, 2));
    CFrame f;
    f.rotation = Quat::from_axis_angle(axis, angle);
    push_cframe(L, f);
    return 1;
}

namespace {

// The frame comes from argument 1, not from the closure that cframe_index returned, so
// f.Inverse(g) inverts g and f:Inverse() inverts f.
int cframe_inverse(lua_State* L) {
    push_cframe(L, check_cframe(L, 1).inverse());
    return 1;
}

int cframe_point_to_world_space(lua_State* L) {
    CFrame f = check_cframe(L, 1);
    push_vec3(L, f.point_to_world_space(check_vector3(L, 2)));
    return 1;
}

int cframe_point_to_object_space(lua_State* L) {
    CFrame f = check_cframe(L, 1);
    push_vec3(L, f.point_to_object_space(check_vector3(L, 2)));
    return 1;
}

} // namespace

int cframe_index(lua_State* L) {
    CFrame f = check_cframe(L, 1);
    std::string_view key = check_key(L, 2);
    if (key == "Position") {
        push_vec3(L, f.position);
    } else if (key == "X") {
        lua_pushnumber(L, f.position.x);
    } else if (key == "Y") {
        lua_pushnumber(L, f.position.y);
    } else if (key == "Z") {
        lua_pushnumber(L, f.position.z);
    } else if (key == "LookVector") {
        // Forward is the negative Z axis, turned by the rotation alone; the position has no part
        // in it.
        push_vec3(L, f.rotation.rotate(Vec3{0, 0, -1}));
    } else if (key == "Inverse") {
        lua_pushcclosurek(L, cframe_inverse, "Inverse", 0, nullptr);
    } else if (key == "PointToWorldSpace") {
        lua_pushcclosurek(L, cframe_point_to_world_space, "PointToWorldSpace", 0, nullptr);
    } else if (key == "PointToObjectSpace") {
        lua_pushcclosurek(L, cframe_point_to_object_space, "PointToObjectSpace", 0, nullptr);
    } else {
        luaL_errorL(L, "%s is not a valid member of CFrame", std::string(key).c_str());
    }
    return 1;
}

int cframe_mul(lua_State* L) {
    std::optional<CFrame> left = to_cframe(L, 1);
    // Luau also calls this when only the right operand is a CFrame, so 2 * frame arrives with the
    // number at index 1 and ends here.
    if (!left) luaL_errorL(L, "CFrame must be the left operand of '*'");
    if (std::optional<CFrame> right = to_cframe(L, 2)) {
        push_cframe(L, *left * *right);
    } else if (const float* v = lua_tovector(L, 2)) {
        // The vector is treated as a point, so the frame's position is added as well as its
        // rotation applied.
        push_vec3(L, left->point_to_world_space(Vec3{v[0], v[1], v[2]}));
    } else {
        luaL_typeerrorL(L, 2, "CFrame or Vector3");
    }
    return 1;
}

// Compares exactly, with no tolerance, so frames that differ by rounding are unequal. So are two
// whose quaternions are q and -q, although those turn a vector the same way.
int cframe_eq(lua_State* L) {
    CFrame a = check_cframe(L, 1);
    CFrame b = check_cframe(L, 2);
    bool equal = a.position.x == b.position.x && a.position.y == b.position.y &&
                 a.position.z == b.position.z && a.rotation.x == b.rotation.x &&
                 a.rotation.y == b.rotation.y && a.rotation.z == b.rotation.z &&
                 a.rotation.w == b.rotation.w;
    lua_pushboolean(L, equal);
    return 1;
}

int cframe_tostring(lua_State* L) {
    CFrame f = check_cframe(L, 1);
    // The longest finite float prints as 47 characters with %f (sign, 39 digits, point, 6
    // decimals), so three with their separators need 145 and fit. The rotation is left out, so
    // unequal frames can print alike.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%f, %f, %f", static_cast<double>(f.position.x),
                  static_cast<double>(f.position.y), static_cast<double>(f.position.z));
    lua_pushstring(L, buffer);
    return 1;
}

} // namespace tessaline::bindings

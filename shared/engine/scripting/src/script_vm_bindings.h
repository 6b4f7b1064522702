// What the script host's source files share: the value bridge, Signal
// userdata, the instance member table and the functions the host registers.
// The bindings themselves stay file-local in their own script_vm_*.cpp.
#pragma once

#include "script_vm_impl.h"
#include "tessaline/datamodel/classes.h"

#include "lua.h"
#include "lualib.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessaline::bindings {

using InstanceRef = std::shared_ptr<Instance>;

inline ScriptVM::Impl& host(lua_State* L) {
    return *ScriptVM::from_state(L);
}

// ---- value bridge (script_vm_bridge.cpp) ----

// Argument idx as a string (Luau's argument error otherwise).
std::string_view check_key(lua_State* L, int idx);

// nil for an empty reference.
void push_instance(lua_State* L, const InstanceRef& instance);
InstanceRef to_instance(lua_State* L, int idx);
InstanceRef check_instance(lua_State* L, int idx);
void push_instance_array(lua_State* L, const std::vector<InstanceRef>& list);
void push_cframe(lua_State* L, const CFrame& frame);
std::optional<CFrame> to_cframe(lua_State* L, int idx);
Vec3 check_vector3(lua_State* L, int idx);
void push_vec3(lua_State* L, Vec3 v);
void push_value(lua_State* L, const PropertyValue& value);
// The value at idx as a property value of type wanted; none when it is not one.
std::optional<PropertyValue> to_value(lua_State* L, int idx, std::int32_t wanted);
const char* value_type_name(std::int32_t type);
void instance_userdata_dtor(lua_State* L, void* p);

int vector3_new(lua_State* L);
int cframe_new(lua_State* L);
int cframe_from_axis_angle(lua_State* L);
int cframe_index(lua_State* L);
int cframe_mul(lua_State* L);
int cframe_eq(lua_State* L);
int cframe_tostring(lua_State* L);

// ---- instance members (script_vm_instance.cpp) ----

enum class MemberKind : std::uint8_t {
    Intrinsic, // read before the reflected properties (ClassName, Parent)
    Field,     // a value, read after the properties
    Method,    // a new host function at each read, named after the member
    Event,     // a new Signal userdata at each read
};

// One row of a member table. name points into a string literal, so
// name.data() is NUL-terminated.
struct Member {
    std::string_view name;
    const char* applies_to = nullptr; // the class the instance must be (is_a); null: any
    MemberKind kind = MemberKind::Method;
    lua_CFunction method = nullptr;                         // Method
    int (*field)(lua_State*, const InstanceRef&) = nullptr; // Intrinsic, Field: pushes 1
    SignalKind event = SignalKind::ChildAdded;              // Event
};

// The member tables, one per concern; find_member reads them all.
std::span<const Member> instance_members();
std::span<const Member> remote_members();
std::span<const Member> event_members();
// The row of that name, whatever the class; null when there is none.
const Member* find_member(std::string_view name);

int instance_index(lua_State* L);
int instance_newindex(lua_State* L);
int instance_tostring(lua_State* L);
int instance_eq(lua_State* L);
int instance_new(lua_State* L);

// The bytes of an instance's string properties.
std::uint64_t string_bytes(const Instance& instance);

// ---- signals and connections (script_vm_signals.cpp) ----

struct SignalPayload {
    std::weak_ptr<Instance> instance;
    SignalKind kind;
};

void push_signal(lua_State* L, const InstanceRef& instance, SignalKind kind);
void signal_userdata_dtor(lua_State* L, void* p);
int sig_index(lua_State* L);
int conn_index(lua_State* L);

} // namespace tessaline::bindings

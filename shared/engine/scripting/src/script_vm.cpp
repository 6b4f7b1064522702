#include "tessaline/scripting/script_vm.h"

#include "script_vm_impl.h"
#include "tessaline/core/verify.h"
#include "tessaline/datamodel/classes.h"

#include "lua.h"
#include "luacode.h"
#include "lualib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace tessaline {

namespace {

using InstanceRef = std::shared_ptr<Instance>;

struct SignalPayload {
    std::weak_ptr<Instance> instance;
    SignalKind kind;
};

const char kTimeLimitMessage[] = "script exceeded the execution time limit";
const char kNestingMessage[] = "too many nested resumptions (max 100)";

std::string_view check_key(lua_State* L, int idx) {
    std::size_t len = 0;
    const char* s = luaL_checklstring(L, idx, &len);
    return {s, len};
}

// ---- value bridge ------------------------------------------------------

void push_instance(lua_State* L, const InstanceRef& instance) {
    if (!instance) {
        lua_pushnil(L);
        return;
    }
    void* p = lua_newuserdatataggedwithmetatable(L, sizeof(InstanceRef), kInstanceTag);
    new (p) InstanceRef(instance);
}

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

CFrame check_cframe(lua_State* L, int idx) {
    auto* p = static_cast<CFrame*>(lua_touserdatatagged(L, idx, kCFrameTag));
    if (!p) luaL_typeerrorL(L, idx, "CFrame");
    return *p;
}

Vec3 check_vector3(lua_State* L, int idx) {
    const float* v = lua_tovector(L, idx);
    if (!v) luaL_typeerrorL(L, idx, "Vector3");
    return {v[0], v[1], v[2]};
}

void push_vec3(lua_State* L, Vec3 v) {
    lua_pushvector(L, v.x, v.y, v.z);
}

void push_value(lua_State* L, const PropertyValue& value) {
    switch (value.index()) {
    case 1:
        lua_pushboolean(L, std::get<bool>(value));
        break;
    case 2:
        lua_pushnumber(L, static_cast<double>(std::get<std::int64_t>(value)));
        break;
    case 3:
        lua_pushnumber(L, std::get<double>(value));
        break;
    case 4: {
        const std::string& s = std::get<std::string>(value);
        lua_pushlstring(L, s.data(), s.size());
        break;
    }
    case 5:
        push_vec3(L, std::get<Vec3>(value));
        break;
    case 6:
        push_cframe(L, std::get<CFrame>(value));
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

// Truncation toward zero; NaN and numbers outside the signed 64-bit range
// have no int value.
std::optional<std::int64_t> number_to_int(double d) {
    double t = std::trunc(d);
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::optional<PropertyValue> to_value(lua_State* L, int idx, std::int32_t wanted) {
    int type = lua_type(L, idx);
    switch (wanted) {
    case 1:
        if (type != LUA_TBOOLEAN) return std::nullopt;
        return PropertyValue(lua_toboolean(L, idx) != 0);
    case 2: {
        if (type != LUA_TNUMBER) return std::nullopt;
        std::optional<std::int64_t> i = number_to_int(lua_tonumberx(L, idx, nullptr));
        if (!i) return std::nullopt;
        return PropertyValue(*i);
    }
    case 3:
        if (type != LUA_TNUMBER) return std::nullopt;
        return PropertyValue(lua_tonumberx(L, idx, nullptr));
    case 4: {
        if (type != LUA_TSTRING) return std::nullopt;
        return PropertyValue(std::string(lua_tolstring(L, idx, nullptr)));
    }
    case 5: {
        if (type != LUA_TVECTOR) return std::nullopt;
        const float* v = lua_tovector(L, idx);
        return PropertyValue(Vec3{v[0], v[1], v[2]});
    }
    case 6: {
        std::optional<CFrame> f = to_cframe(L, idx);
        if (!f) return std::nullopt;
        return PropertyValue(*f);
    }
    default:
        return std::nullopt;
    }
}

const char* value_type_name(std::int32_t type) {
    return type_name(type);
}

// ---- registration helpers ---------------------------------------------

void set_table_function(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcclosurek(L, fn, name, 0, nullptr);
    lua_setfield(L, -2, name);
}

void register_userdata_type(lua_State* L, int tag, const char* type_name, lua_CFunction index,
                            lua_CFunction newindex, lua_CFunction tostring, lua_CFunction eq,
                            lua_CFunction mul) {
    lua_createtable(L, 0, 7);
    const std::pair<const char*, lua_CFunction> fields[] = {
        {"__index", index}, {"__newindex", newindex}, {"__tostring", tostring},
        {"__eq", eq},       {"__mul", mul},
    };
    for (const auto& [name, fn] : fields)
        if (fn) set_table_function(L, name, fn);
    lua_pushstring(L, type_name);
    lua_setfield(L, -2, "__type");
    lua_pushstring(L, "The metatable is locked");
    lua_setfield(L, -2, "__metatable");
    lua_setreadonly(L, -1, 1);
    lua_setuserdatametatable(L, tag);
}

void instance_userdata_dtor(lua_State*, void* p) {
    static_cast<InstanceRef*>(p)->~InstanceRef();
}

void signal_userdata_dtor(lua_State*, void* p) {
    static_cast<SignalPayload*>(p)->~SignalPayload();
}

ScriptVM::Impl& host(lua_State* L) {
    return *ScriptVM::from_state(L);
}

// ---- print and warn ------------------------------------------------------

int print_to(lua_State* L, LogLevel level) {
    ScriptVM::Impl& s = host(L);
    std::string text;
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        std::size_t len = 0;
        const char* piece = luaL_tolstring(L, i, &len);
        // The joined copy lives outside the state; it counts against the
        // same limit so that one call cannot make the editor allocate
        // without bound.
        std::size_t extra = len + (i > 1 ? 1 : 0);
        if (text.size() + extra > s.options.memory_limit) luaL_errorL(L, "not enough memory");
        if (i > 1) text += '\t';
        text.append(piece, len);
        lua_settop(L, -2);
    }
    s.log(level, text);
    return 0;
}

int builtin_print(lua_State* L) {
    return print_to(L, LogLevel::INFO);
}

int builtin_warn(lua_State* L) {
    return print_to(L, LogLevel::WARN);
}

// ---- CFrame and Vector3 ----------------------------------------------------

int vector3_new(lua_State* L) {
    float x = static_cast<float>(luaL_optnumber(L, 1, 0));
    float y = static_cast<float>(luaL_optnumber(L, 2, 0));
    float z = static_cast<float>(luaL_optnumber(L, 3, 0));
    lua_pushvector(L, x, y, z);
    return 1;
}

int cframe_new(lua_State* L) {
    CFrame f;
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
    if (!left) luaL_errorL(L, "CFrame must be the left operand of '*'");
    if (std::optional<CFrame> right = to_cframe(L, 2)) {
        push_cframe(L, *left * *right);
    } else if (const float* v = lua_tovector(L, 2)) {
        push_vec3(L, left->point_to_world_space(Vec3{v[0], v[1], v[2]}));
    } else {
        luaL_typeerrorL(L, 2, "CFrame or Vector3");
    }
    return 1;
}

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
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%f, %f, %f", static_cast<double>(f.position.x),
                  static_cast<double>(f.position.y), static_cast<double>(f.position.z));
    lua_pushstring(L, buffer);
    return 1;
}

// ---- scheduler -------------------------------------------------------------

int task_wait(lua_State* L) {
    double seconds = luaL_optnumber(L, 1, 0);
    double delay = seconds > 0 ? seconds : 0;
    if (!lua_isyieldable(L)) luaL_errorL(L, "cannot wait outside of a script thread");
    ScriptVM::Impl& s = host(L);
    // A coroutine a script made itself is not referenced by the host; keep
    // it alive until its record comes due so that no collected thread is
    // ever resumed.
    if (s.thread_refs.find(L) == s.thread_refs.end()) {
        lua_pushthread(L);
        int ref = lua_ref(L, -1);
        lua_settop(L, -2);
        s.thread_refs[L] = ref;
    }
    s.add_record(WaitRecord{L, s.clock + delay, s.clock, 0, true});
    return lua_yield(L, 0);
}

// Moves the function at index i and the arguments after it onto a new thread.
std::pair<lua_State*, int> spawn_thread(lua_State* L, int i) {
    luaL_checktype(L, i, LUA_TFUNCTION);
    int n = lua_gettop(L) - i;
    ScriptVM::Impl& s = host(L);
    lua_State* thread = lua_newthread(L);
    int ref = lua_ref(L, -1);
    lua_settop(L, -2);
    s.thread_refs[thread] = ref;
    // The new thread's stack starts small; many arguments need room.
    if (!lua_checkstack(thread, n + 1)) luaL_errorL(L, "too many arguments");
    lua_xmove(L, thread, n + 1);
    return {thread, n};
}

int task_spawn(lua_State* L) {
    auto [thread, n] = spawn_thread(L, 1);
    host(L).resume(thread, n);
    return 0;
}

int task_delay(lua_State* L) {
    double seconds = luaL_checknumber(L, 1);
    double delay = seconds > 0 ? seconds : 0;
    auto [thread, n] = spawn_thread(L, 2);
    ScriptVM::Impl& s = host(L);
    s.add_record(WaitRecord{thread, s.clock + delay, s.clock, n, false});
    return 0;
}

// ---- instances ---------------------------------------------------------------

void push_signal(lua_State* L, const InstanceRef& instance, SignalKind kind) {
    void* p = lua_newuserdatataggedwithmetatable(L, sizeof(SignalPayload), kSignalTag);
    new (p) SignalPayload{instance, kind};
}

// ---- what scripts make, against the memory limit ------------------------------

// The bytes of an instance's string properties.
std::uint64_t string_bytes(const Instance& instance) {
    std::uint64_t n = 0;
    for (const PropertyInfo* p : instance.class_info()->all_properties())
        if (p->type == 4) n += std::get<std::string>(p->getter(&instance)).size();
    return n;
}

// What a copy of the subtree would hold, counted no further than past cap.
std::uint64_t subtree_cost(const Instance& root, std::uint64_t cap) {
    std::uint64_t bytes = 0;
    std::vector<const Instance*> stack{&root};
    while (!stack.empty() && bytes <= cap) {
        const Instance* i = stack.back();
        stack.pop_back();
        bytes += kInstanceCostBytes + string_bytes(*i);
        for (const auto& child : i->children()) stack.push_back(child.get());
    }
    return bytes;
}

// Counts every instance of a subtree a script just made.
void charge_subtree(ScriptVM::Impl& s, const InstanceRef& root) {
    std::vector<InstanceRef> stack{root};
    while (!stack.empty()) {
        InstanceRef i = std::move(stack.back());
        stack.pop_back();
        s.charge_instance(i, kInstanceCostBytes + string_bytes(*i), true);
        for (const auto& child : i->children()) stack.push_back(child);
    }
}

int m_destroy(lua_State* L) {
    check_instance(L, 1)->destroy();
    return 0;
}

int m_clone(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    ScriptVM::Impl& s = host(L);
    if (!s.reserve_instance_bytes(subtree_cost(*self, s.options.memory_limit)))
        luaL_errorL(L, "not enough memory");
    InstanceRef copy = self->clone();
    if (copy) charge_subtree(s, copy);
    push_instance(L, copy);
    return 1;
}

int m_find_first_child(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    std::string_view name = check_key(L, 2);
    push_instance(L, self->find_first_child(name, lua_toboolean(L, 3) != 0));
    return 1;
}

int m_find_first_child_of_class(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    push_instance(L, self->find_first_child_of_class(check_key(L, 2)));
    return 1;
}

int m_find_first_child_which_is_a(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    push_instance(L, self->find_first_child_which_is_a(check_key(L, 2)));
    return 1;
}

int m_get_children(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    std::vector<InstanceRef> children = self->children();
    push_instance_array(L, children);
    return 1;
}

int m_get_descendants(lua_State* L) {
    push_instance_array(L, check_instance(L, 1)->get_descendants());
    return 1;
}

int m_is_a(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    lua_pushboolean(L, self->is_a(check_key(L, 2)));
    return 1;
}

int m_is_descendant_of(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    InstanceRef other = check_instance(L, 2);
    lua_pushboolean(L, self->is_descendant_of(other.get()));
    return 1;
}

int m_get_full_name(lua_State* L) {
    std::string name = check_instance(L, 1)->get_full_name();
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

int m_get_service(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    std::string_view name = check_key(L, 2);
    auto* model = self->is_a("DataModel") ? dynamic_cast<DataModel*>(self.get()) : nullptr;
    if (!model) luaL_errorL(L, "GetService can only be called on game");
    InstanceRef service = model->get_service(name);
    if (!service) luaL_errorL(L, "'%s' is not a valid service name", std::string(name).c_str());
    push_instance(L, service);
    return 1;
}

int m_raycast(lua_State* L) {
    InstanceRef self = to_instance(L, 1);
    auto* workspace =
        self && self->is_a("Workspace") ? dynamic_cast<Workspace*>(self.get()) : nullptr;
    if (!workspace) luaL_errorL(L, "Raycast can only be called on Workspace");
    Vec3 origin = check_vector3(L, 2);
    Vec3 direction = check_vector3(L, 3);
    std::vector<Instance*> ignore;
    if (!lua_isnoneornil(L, 4)) {
        luaL_checktype(L, 4, LUA_TTABLE);
        int n = lua_objlen(L, 4);
        if (n > 1024) luaL_errorL(L, "ignore list too long (max 1024)");
        ignore.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(L, 4, i);
            // The table keeps the instance alive for the whole call.
            ignore.push_back(check_instance(L, lua_gettop(L)).get());
            lua_settop(L, -2);
        }
    }
    RaycastFilter filter;
    if (!ignore.empty()) {
        filter = [&ignore](const BasePart& part) {
            for (const Instance* skip : ignore)
                if (skip == &part || skip->is_ancestor_of(&part)) return false;
            return true;
        };
    }
    std::optional<RaycastResult> hit = workspace->raycast(origin, direction, filter);
    if (!hit) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    push_instance(L, hit->instance);
    lua_setfield(L, -2, "Instance");
    push_vec3(L, hit->position);
    lua_setfield(L, -2, "Position");
    push_vec3(L, hit->normal);
    lua_setfield(L, -2, "Normal");
    lua_pushnumber(L, hit->distance);
    lua_setfield(L, -2, "Distance");
    return 1;
}

// ---- remote events -----------------------------------------------------------

RemoteEvent* check_remote_event(lua_State* L, InstanceRef& holder) {
    holder = check_instance(L, 1);
    auto* event = holder->is_a("RemoteEvent") ? dynamic_cast<RemoteEvent*>(holder.get()) : nullptr;
    if (!event) luaL_errorL(L, "%s is not a RemoteEvent", holder->get_full_name().c_str());
    return event;
}

RemoteMessage marshal_remote_args(lua_State* L, int first) {
    int last = lua_gettop(L);
    if (last - first + 1 > 16) luaL_errorL(L, "too many arguments for a RemoteEvent (max 16)");
    RemoteMessage list;
    for (int i = first; i <= last; ++i) {
        switch (lua_type(L, i)) {
        case LUA_TNIL:
            list.emplace_back();
            break;
        case LUA_TBOOLEAN:
            list.emplace_back(lua_toboolean(L, i) != 0);
            break;
        case LUA_TNUMBER: {
            double x = lua_tonumberx(L, i, nullptr);
            if (std::floor(x) == x && std::fabs(x) < 9e15)
                list.emplace_back(static_cast<std::int64_t>(x));
            else
                list.emplace_back(x);
            break;
        }
        case LUA_TVECTOR: {
            const float* v = lua_tovector(L, i);
            list.emplace_back(Vec3{v[0], v[1], v[2]});
            break;
        }
        case LUA_TSTRING: {
            std::size_t len = 0;
            const char* s = lua_tolstring(L, i, &len);
            if (len > 65536)
                luaL_errorL(L, "string argument too long for a RemoteEvent (max 64 KB)");
            list.emplace_back(std::string(s, len));
            break;
        }
        default:
            if (std::optional<CFrame> f = to_cframe(L, i)) {
                list.emplace_back(*f);
                break;
            }
            luaL_errorL(L, "cannot send a %s through a RemoteEvent", luaL_typename(L, i));
        }
    }
    return list;
}

int m_fire_server(lua_State* L) {
    InstanceRef holder;
    RemoteEvent* event = check_remote_event(L, holder);
    RemoteMessage list = marshal_remote_args(L, 2);
    event->fire_server(list);
    return 0;
}

int m_fire_client(lua_State* L) {
    InstanceRef holder;
    RemoteEvent* event = check_remote_event(L, holder);
    InstanceRef player = check_instance(L, 2);
    RemoteMessage list = marshal_remote_args(L, 3);
    event->fire_client(player, list);
    return 0;
}

int m_fire_all_clients(lua_State* L) {
    InstanceRef holder;
    RemoteEvent* event = check_remote_event(L, holder);
    RemoteMessage list = marshal_remote_args(L, 2);
    event->fire_all_clients(list);
    return 0;
}

// ---- instance metamethods ------------------------------------------------------

struct Member {
    const char* name;
    lua_CFunction fn;
};

const Member kMethods[] = {
    {"Destroy", m_destroy},
    {"Clone", m_clone},
    {"FindFirstChild", m_find_first_child},
    {"FindFirstChildOfClass", m_find_first_child_of_class},
    {"FindFirstChildWhichIsA", m_find_first_child_which_is_a},
    {"GetChildren", m_get_children},
    {"GetDescendants", m_get_descendants},
    {"IsA", m_is_a},
    {"IsDescendantOf", m_is_descendant_of},
    {"GetFullName", m_get_full_name},
    {"GetService", m_get_service},
};

const std::pair<const char*, SignalKind> kEvents[] = {
    {"ChildAdded", SignalKind::ChildAdded},
    {"ChildRemoved", SignalKind::ChildRemoved},
    {"Changed", SignalKind::Changed},
    {"Destroying", SignalKind::Destroying},
};

int instance_index(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    std::string_view key = check_key(L, 2);
    if (key == "ClassName") {
        lua_pushstring(L, self->class_name());
        return 1;
    }
    if (key == "Parent") {
        Instance* parent = self->parent();
        push_instance(L, parent ? parent->shared_from_this() : nullptr);
        return 1;
    }
    if (std::optional<PropertyValue> value = self->get_property(key)) {
        push_value(L, *value);
        return 1;
    }
    for (const Member& m : kMethods) {
        if (key == m.name) {
            lua_pushcclosurek(L, m.fn, m.name, 0, nullptr);
            return 1;
        }
    }
    for (const auto& [name, kind] : kEvents) {
        if (key == name) {
            push_signal(L, self, kind);
            return 1;
        }
    }
    if (key == "Raycast" && self->is_a("Workspace")) {
        lua_pushcclosurek(L, m_raycast, "Raycast", 0, nullptr);
        return 1;
    }
    if ((key == "Touched" || key == "TouchEnded") && self->is_a("BasePart")) {
        push_signal(L, self, key == "Touched" ? SignalKind::Touched : SignalKind::TouchEnded);
        return 1;
    }
    if (self->is_a("RemoteEvent")) {
        const Member fire[] = {{"FireServer", m_fire_server},
                               {"FireClient", m_fire_client},
                               {"FireAllClients", m_fire_all_clients}};
        for (const Member& m : fire) {
            if (key == m.name) {
                lua_pushcclosurek(L, m.fn, m.name, 0, nullptr);
                return 1;
            }
        }
        if (key == "OnServerEvent" || key == "OnClientEvent") {
            push_signal(L, self,
                        key == "OnServerEvent" ? SignalKind::OnServerEvent
                                               : SignalKind::OnClientEvent);
            return 1;
        }
    }
    if (key == "LocalPlayer" && self->is_a("Players")) {
        auto* players = dynamic_cast<Players*>(self.get());
        push_instance(L, players ? players->local_player() : nullptr);
        return 1;
    }
    if (InstanceRef child = self->find_first_child(key)) {
        push_instance(L, child);
        return 1;
    }
    luaL_errorL(L, "%s is not a valid member of %s \"%s\"", std::string(key).c_str(),
                self->class_name(), self->get_full_name().c_str());
    return 0;
}

int instance_newindex(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    std::string_view key = check_key(L, 2);
    if (key == "Parent") {
        InstanceRef parent = lua_isnil(L, 3) ? nullptr : check_instance(L, 3);
        if (!self->set_parent(parent.get()))
            luaL_errorL(L, "cannot set Parent of %s (destroyed instance or circular hierarchy)",
                        self->get_full_name().c_str());
        return 0;
    }
    if (key == "ClassName") luaL_errorL(L, "ClassName is read-only");
    const PropertyInfo* property = self->class_info()->find_property(key);
    if (!property)
        luaL_errorL(L, "%s is not a valid member of %s", std::string(key).c_str(),
                    self->class_name());
    if (property->read_only) luaL_errorL(L, "%s is read-only", property->name.c_str());
    std::optional<PropertyValue> value = to_value(L, 3, property->type);
    if (!value)
        luaL_errorL(L, "invalid value for %s.%s (expected %s, got %s)", self->class_name(),
                    property->name.c_str(), value_type_name(property->type), luaL_typename(L, 3));
    if (property->type == 4) {
        // The instance keeps its own copy of the text.
        std::uint64_t now = std::get<std::string>(property->getter(self.get())).size();
        std::uint64_t next = std::get<std::string>(*value).size();
        if (next > now) {
            ScriptVM::Impl& s = host(L);
            if (!s.reserve_instance_bytes(next - now)) luaL_errorL(L, "not enough memory");
            s.charge_instance(self, next - now, false);
        }
    }
    self->set_property(property->name, *value);
    return 0;
}

int instance_tostring(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    lua_pushlstring(L, self->name().data(), self->name().size());
    return 1;
}

int instance_eq(lua_State* L) {
    InstanceRef b = check_instance(L, 2);
    InstanceRef a = check_instance(L, 1);
    lua_pushboolean(L, a == b);
    return 1;
}

int instance_new(lua_State* L) {
    std::string_view name = check_key(L, 1);
    InstanceRef instance = create_instance(name);
    if (!instance)
        luaL_errorL(L, "Unable to create an Instance of type '%s'", std::string(name).c_str());
    ScriptVM::Impl& s = host(L);
    std::uint64_t bytes = kInstanceCostBytes + string_bytes(*instance);
    if (!s.reserve_instance_bytes(bytes)) luaL_errorL(L, "not enough memory");
    s.charge_instance(instance, bytes, true);
    if (!lua_isnoneornil(L, 2)) {
        InstanceRef parent = check_instance(L, 2);
        instance->set_parent(parent.get());
    }
    push_instance(L, instance);
    return 1;
}

// ---- signals and connections -----------------------------------------------------

int sig_connect(lua_State* L);
int conn_disconnect(lua_State* L);

int sig_index(lua_State* L) {
    std::string_view key = check_key(L, 2);
    if (key == "Connect") {
        lua_pushcclosurek(L, sig_connect, "Connect", 0, nullptr);
        return 1;
    }
    luaL_errorL(L, "%s is not a valid member of Signal", std::string(key).c_str());
    return 0;
}

// The connected function's registry reference, released with the last copy
// of its handler: a firing in progress works on a copy of the handler list,
// so a handler disconnected meanwhile still runs in that firing.
// The connecting script's globals go with it: a handler thread runs with
// them, as a thread spawned by that script would.
struct FunctionRef {
    ScriptVM::Impl* host;
    int ref;
    int globals = 0;
    FunctionRef(ScriptVM::Impl* h, int r) : host(h), ref(r) {}
    FunctionRef(const FunctionRef&) = delete;
    FunctionRef& operator=(const FunctionRef&) = delete;
    ~FunctionRef() {
        if (!host->L) return;
        lua_unref(host->L, ref);
        lua_unref(host->L, globals);
    }
};

// The handler attached to an instance's signal.
template <class Push> auto make_handler(const std::shared_ptr<FunctionRef>& function, Push push) {
    return [function, push](const auto&... args) {
        function->host->start_handler(function->ref, function->globals,
                                      [&](lua_State* t) { return push(t, args...); });
    };
}

int push_one_instance(lua_State* t, const InstanceRef& instance) {
    push_instance(t, instance);
    return 1;
}

int push_message(lua_State* t, const RemoteMessage& message) {
    lua_checkstack(t, static_cast<int>(message.size()) + 4);
    for (const PropertyValue& v : message) push_value(t, v);
    return static_cast<int>(message.size());
}

int sig_connect(lua_State* L) {
    auto* signal = static_cast<SignalPayload*>(lua_touserdatatagged(L, 1, kSignalTag));
    if (!signal) luaL_typeerrorL(L, 1, "Signal");
    luaL_checktype(L, 2, LUA_TFUNCTION);
    InstanceRef instance = signal->instance.lock();
    if (!instance) luaL_errorL(L, "cannot connect to a signal of a destroyed instance");
    ScriptVM::Impl* s = &host(L);
    lua_pushvalue(L, 2);
    int function_ref = lua_ref(L, -1);
    lua_settop(L, -2);
    auto function = std::make_shared<FunctionRef>(s, function_ref);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    function->globals = lua_ref(L, -1);
    lua_settop(L, -2);
    std::uint64_t id = s->next_connection_id + 1;
    std::uint64_t signal_id = 0;
    switch (signal->kind) {
    case SignalKind::ChildAdded:
        signal_id = instance->ChildAdded.connect(make_handler(function, push_one_instance));
        break;
    case SignalKind::ChildRemoved:
        signal_id = instance->ChildRemoved.connect(make_handler(function, push_one_instance));
        break;
    case SignalKind::Changed:
        signal_id = instance->Changed.connect(
            make_handler(function, [](lua_State* t, const std::string& name) {
                lua_pushlstring(t, name.data(), name.size());
                return 1;
            }));
        break;
    case SignalKind::Destroying:
        signal_id =
            instance->Destroying.connect(make_handler(function, [](lua_State*) { return 0; }));
        break;
    case SignalKind::OnServerEvent:
        signal_id =
            static_cast<RemoteEvent*>(instance.get())
                ->OnServerEvent.connect(make_handler(
                    function, [](lua_State* t, const InstanceRef& player, const RemoteMessage& m) {
                        lua_checkstack(t, static_cast<int>(m.size()) + 4);
                        push_instance(t, player);
                        return push_message(t, m) + 1;
                    }));
        break;
    case SignalKind::OnClientEvent:
        signal_id = static_cast<RemoteEvent*>(instance.get())
                        ->OnClientEvent.connect(make_handler(function, push_message));
        break;
    case SignalKind::Touched:
        signal_id = static_cast<BasePart*>(instance.get())
                        ->Touched.connect(make_handler(function, push_one_instance));
        break;
    case SignalKind::TouchEnded:
        signal_id = static_cast<BasePart*>(instance.get())
                        ->TouchEnded.connect(make_handler(function, push_one_instance));
        break;
    }
    s->next_connection_id = id;
    s->connections[id] = SignalRef{instance, signal->kind, signal_id, function_ref};
    void* p = lua_newuserdatataggedwithmetatable(L, sizeof(std::uint64_t), kConnectionTag);
    std::memcpy(p, &id, sizeof id);
    return 1;
}

std::uint64_t check_connection(lua_State* L) {
    void* p = lua_touserdatatagged(L, 1, kConnectionTag);
    if (!p) luaL_typeerrorL(L, 1, "Connection");
    std::uint64_t id = 0;
    std::memcpy(&id, p, sizeof id);
    return id;
}

int conn_index(lua_State* L) {
    std::uint64_t id = check_connection(L);
    std::string_view key = check_key(L, 2);
    if (key == "Disconnect") {
        lua_pushcclosurek(L, conn_disconnect, "Disconnect", 0, nullptr);
    } else if (key == "Connected") {
        const auto& connections = host(L).connections;
        lua_pushboolean(L, connections.find(id) != connections.end());
    } else {
        luaL_errorL(L, "%s is not a valid member of Connection", std::string(key).c_str());
    }
    return 1;
}

int conn_disconnect(lua_State* L) {
    host(L).disconnect(check_connection(L));
    return 0;
}

// "chunkname:line: " of the running script code, as error messages begin.
std::string where(lua_State* L) {
    lua_Debug ar{};
    if (!lua_getinfo(L, 0, "sl", &ar) || ar.currentline <= 0) return "";
    return std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
}

// Empties the main state's stack back to where a failed host operation
// found it.
struct StackMark {
    lua_State* L;
    int top;
    explicit StackMark(lua_State* state) : L(state), top(lua_gettop(state)) {}
    void restore() const { lua_settop(L, top); }
};

} // namespace

// ---- the host ----------------------------------------------------------------------

ScriptVM::ScriptVM(std::shared_ptr<DataModel> data_model, std::int32_t kind, Options options)
    : impl_(std::make_unique<Impl>()) {
    Impl* s = impl_.get();
    s->data_model = std::move(data_model);
    s->kind = kind;
    s->options = options;
    s->L = lua_newstate(&ScriptVM::allocate, s);
    VERIFY(s->L != nullptr, "failed to create Luau state");
    lua_State* L = s->L;
    lua_Callbacks* cb = lua_callbacks(L);
    cb->userdata = s;
    cb->interrupt = &ScriptVM::interrupt;
    luaL_openlibs(L);
    lua_setuserdatadtor(L, kInstanceTag, instance_userdata_dtor);
    lua_setuserdatadtor(L, kSignalTag, signal_userdata_dtor);
    register_userdata_type(L, kInstanceTag, "Instance", instance_index, instance_newindex,
                           instance_tostring, instance_eq, nullptr);
    register_userdata_type(L, kSignalTag, "Signal", sig_index, nullptr, nullptr, nullptr, nullptr);
    register_userdata_type(L, kConnectionTag, "Connection", conn_index, nullptr, nullptr, nullptr,
                           nullptr);
    register_userdata_type(L, kCFrameTag, "CFrame", cframe_index, nullptr, cframe_tostring,
                           cframe_eq, cframe_mul);

    lua_pushcclosurek(L, builtin_print, "print", 0, nullptr);
    lua_setfield(L, LUA_GLOBALSINDEX, "print");
    lua_pushcclosurek(L, builtin_warn, "warn", 0, nullptr);
    lua_setfield(L, LUA_GLOBALSINDEX, "warn");
    lua_createtable(L, 0, 1);
    set_table_function(L, "new", instance_new);
    lua_setfield(L, LUA_GLOBALSINDEX, "Instance");
    lua_createtable(L, 0, 1);
    set_table_function(L, "new", vector3_new);
    lua_setfield(L, LUA_GLOBALSINDEX, "Vector3");
    lua_createtable(L, 0, 2);
    set_table_function(L, "new", cframe_new);
    set_table_function(L, "fromAxisAngle", cframe_from_axis_angle);
    lua_setfield(L, LUA_GLOBALSINDEX, "CFrame");
    lua_createtable(L, 0, 3);
    set_table_function(L, "wait", task_wait);
    set_table_function(L, "spawn", task_spawn);
    set_table_function(L, "delay", task_delay);
    lua_setfield(L, LUA_GLOBALSINDEX, "task");
    push_instance(L, s->data_model);
    lua_setfield(L, LUA_GLOBALSINDEX, "game");
    InstanceRef workspace;
    if (s->data_model) workspace = s->data_model->get_service<Workspace>();
    push_instance(L, workspace);
    lua_setfield(L, LUA_GLOBALSINDEX, "workspace");

    luaL_sandbox(L);
    lua_settop(L, 0);
}

ScriptVM::~ScriptVM() {
    Impl& s = *impl_;
    // A state at its limit must still run every finaliser (the instance
    // references held by userdata) and take back every reference.
    s.closing = true;
    std::vector<std::uint64_t> ids;
    ids.reserve(s.connections.size());
    for (const auto& entry : s.connections) ids.push_back(entry.first);
    for (std::uint64_t id : ids) s.disconnect(id);
    lua_close(s.L);
    s.L = nullptr;
}

ScriptVM::Impl* ScriptVM::from_state(lua_State* L) {
    return static_cast<Impl*>(lua_callbacks(L)->userdata);
}

void* ScriptVM::allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
    Impl* s = static_cast<Impl*>(ud);
    std::uint64_t old = block ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        s->memory_used -= old;
        return nullptr;
    }
    // memory_used - old never exceeds the limit, so this cannot wrap.
    std::uint64_t rest = s->memory_used - old;
    if (new_size > old && !s->closing) {
        std::uint64_t limit = s->options.memory_limit;
        // What scripts made outside the state shares the limit.
        auto room = [&] { return limit - std::min(limit, rest + s->instance_bytes); };
        if (new_size > room() && s->instance_bytes > 0) s->sweep_script_made();
        if (new_size > room()) return nullptr;
    }
    void* p = std::realloc(block, new_size);
    if (!p) return nullptr;
    s->memory_used = rest + new_size;
    return p;
}

void ScriptVM::interrupt(lua_State* L, int gc) {
    if (gc >= 0) return;
    Impl* s = from_state(L);
    if (s->resume_depth == 0 || !(s->options.time_limit > 0)) return;
    if (!s->out_of_time) {
        s->interrupt_count += 1;
        if (s->interrupt_count % 1024 != 0) return;
        if (!(std::chrono::steady_clock::now() > s->deadline)) return;
        s->out_of_time = true;
        luaL_errorL(L, "%s", kTimeLimitMessage);
    }
    // The budget is spent and the code still runs: it caught the error
    // (pcall). Suspend the thread for good where it can be suspended, else
    // raise again until it reaches such a place.
    if (lua_isyieldable(L)) {
        s->stopped_thread = L;
        s->stopped_at = where(L);
        lua_yield(L, 0);
        return;
    }
    luaL_errorL(L, "%s", kTimeLimitMessage);
}

void ScriptVM::set_log_sink(LogSink sink) {
    impl_->log_sink = std::move(sink);
}

double ScriptVM::clock() const {
    return impl_->clock;
}

std::uint64_t ScriptVM::memory_used() const {
    return impl_->memory_used;
}

std::size_t ScriptVM::thread_count() const {
    return impl_->thread_refs.size();
}

std::int32_t ScriptVM::run_all_scripts(const Instance& root) {
    const char* wanted = impl_->kind == 0 ? "Script" : "LocalScript";
    std::int32_t count = 0;
    for (const InstanceRef& instance : root.get_descendants()) {
        if (std::string_view(instance->class_name()) != wanted) continue;
        auto script = std::static_pointer_cast<BaseScript>(instance);
        if (!script->enabled()) continue;
        run_script(script);
        ++count;
    }
    return count;
}

namespace {

// Compiles and starts one chunk in a new sandboxed thread. Running out of
// memory while the host builds the thread or loads the chunk is reported as
// that operation's failure; the state stays usable.
std::optional<std::string> start_chunk(ScriptVM::Impl& s, const std::string& source,
                                       const std::string& chunk_name, const InstanceRef& script) {
    lua_CompileOptions options = {};
    options.optimizationLevel = 1;
    options.debugLevel = 1;
    std::size_t size = 0;
    char* bytecode = luau_compile(source.data(), source.size(), &options, &size);
    if (!bytecode) {
        std::string message = "failed to load script";
        s.log(LogLevel::ERROR, message);
        return message;
    }
    lua_State* L = s.L;
    StackMark mark(L);
    lua_State* thread = nullptr;
    int ref = 0;
    bool referenced = false;
    int status = 0;
    try {
        thread = lua_newthread(L);
        luaL_sandboxthread(thread);
        ref = lua_ref(L, -1);
        referenced = true;
        lua_settop(L, -2);
        if (script) {
            push_instance(thread, script);
            lua_setfield(thread, LUA_GLOBALSINDEX, "script");
        }
        status = luau_load(thread, chunk_name.c_str(), bytecode, size, 0);
    } catch (...) {
        std::free(bytecode);
        mark.restore();
        if (referenced) lua_unref(L, ref);
        std::string message = "failed to start script (out of memory?)";
        s.log(LogLevel::ERROR, message);
        return message;
    }
    std::free(bytecode);
    if (status != 0) {
        std::string message = "failed to load script";
        if (lua_gettop(thread) > 0 && lua_type(thread, -1) == LUA_TSTRING) {
            std::size_t len = 0;
            const char* text = lua_tolstring(thread, -1, &len);
            message.assign(text, len);
        }
        lua_unref(L, ref);
        s.log(LogLevel::ERROR, message);
        return message;
    }
    s.thread_refs[thread] = ref;
    return s.resume(thread, 0);
}

} // namespace

std::optional<std::string> ScriptVM::run_script(const std::shared_ptr<BaseScript>& script) {
    return start_chunk(*impl_, script->source(), "=" + script->get_full_name(), script);
}

std::optional<std::string> ScriptVM::run_source(const std::string& source,
                                                const std::string& name) {
    return start_chunk(*impl_, source, "=" + name, nullptr);
}

void ScriptVM::update(double dt) {
    Impl& s = *impl_;
    s.clock += dt;
    std::vector<WaitRecord> due;
    std::vector<WaitRecord> rest;
    for (const WaitRecord& w : s.waits) (s.clock >= w.resume_at ? due : rest).push_back(w);
    s.waits = std::move(rest);
    std::stable_sort(due.begin(), due.end(), [](const WaitRecord& a, const WaitRecord& b) {
        return a.resume_at < b.resume_at;
    });
    // Kept last-first so that each record leaves the list as it is resumed.
    std::reverse(due.begin(), due.end());
    s.due = std::move(due);
    using Clock = std::chrono::steady_clock;
    Clock::time_point budget_end = Clock::time_point::max();
    if (s.options.time_limit > 0)
        budget_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(kUpdateBudgetSeconds));
    while (!s.due.empty()) {
        WaitRecord w = s.due.back();
        s.due.pop_back();
        if (--s.pending_records[w.thread] == 0) s.pending_records.erase(w.thread);
        // A script can resume a waiting thread itself (coroutine.resume);
        // then it is no longer suspended where this record expects it, and
        // resuming a finished thread would read below its stack.
        if (w.is_wait && lua_status(w.thread) != LUA_YIELD) {
            s.release_thread(w.thread);
            continue;
        }
        // Many due threads that each spin to their own limit must not hold
        // the editor's frame for long: past the budget the rest are ended.
        if (Clock::now() > budget_end) {
            std::string message = kTimeLimitMessage;
            const char* trace = lua_debugtrace(w.thread);
            if (trace && *trace) {
                message += '\n';
                message += trace;
            }
            s.release_thread(w.thread);
            s.log(LogLevel::ERROR, message);
            continue;
        }
        if (!w.is_wait) {
            s.resume(w.thread, w.arg_count);
            continue;
        }
        lua_pushnumber(w.thread, s.clock - w.waited_since);
        s.resume(w.thread, 1);
    }
}

// ---- Impl --------------------------------------------------------------------------

std::optional<std::string> ScriptVM::Impl::resume(lua_State* thread, int n) {
    // Many short nested threads may never reach an interrupt check of their
    // own; each nested start looks at the shared budget instead.
    if (resume_depth > 0 && options.time_limit > 0 && !out_of_time &&
        std::chrono::steady_clock::now() > deadline)
        out_of_time = true;
    if (resume_depth >= kMaxResumeDepth || (resume_depth > 0 && out_of_time)) {
        std::string message = out_of_time ? kTimeLimitMessage : kNestingMessage;
        release_thread(thread);
        log(LogLevel::ERROR, message);
        return message;
    }
    if (resume_depth == 0) {
        out_of_time = false;
        auto now = std::chrono::steady_clock::now();
        double limit = options.time_limit;
        if (limit > 0 && limit < 1e9)
            deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(limit));
        else
            deadline = std::chrono::steady_clock::time_point::max();
    }
    if (stopped_thread == thread) stopped_thread = nullptr;
    ++resume_depth;
    int status = lua_resume(thread, L, n);
    --resume_depth;
    if (status == LUA_OK) {
        release_thread(thread);
        return std::nullopt;
    }
    std::string message;
    if (status == LUA_YIELD) {
        if (stopped_thread != thread) {
            release_thread(thread);
            return std::nullopt;
        }
        stopped_thread = nullptr;
        message = stopped_at + kTimeLimitMessage;
    } else {
        std::size_t len = 0;
        int type = lua_gettop(thread) > 0 ? lua_type(thread, -1) : LUA_TNIL;
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            const char* text = lua_tolstring(thread, -1, &len);
            message.assign(text, len);
        } else {
            message = "(error object is not a string)";
        }
    }
    const char* trace = lua_debugtrace(thread);
    if (trace && *trace) {
        message += '\n';
        message += trace;
    }
    release_thread(thread);
    log(LogLevel::ERROR, message);
    return message;
}

void ScriptVM::Impl::release_thread(lua_State* thread) {
    // A thread still named by a pending or due record stays referenced until
    // that record is taken, so the record never points at a collected thread.
    if (is_waiting(thread)) return;
    auto it = thread_refs.find(thread);
    if (it == thread_refs.end()) return;
    lua_unref(L, it->second);
    thread_refs.erase(it);
}

bool ScriptVM::Impl::is_waiting(lua_State* thread) const {
    return pending_records.find(thread) != pending_records.end();
}

bool ScriptVM::Impl::reserve_instance_bytes(std::uint64_t bytes) {
    auto fits = [&] {
        std::uint64_t used = memory_used + instance_bytes;
        return used <= options.memory_limit && bytes <= options.memory_limit - used;
    };
    if (fits()) return true;
    sweep_script_made();
    return fits();
}

void ScriptVM::Impl::charge_instance(const std::shared_ptr<Instance>& instance, std::uint64_t bytes,
                                     bool made) {
    auto [it, added] = script_made.try_emplace(instance.get());
    ScriptMadeRecord& record = it->second;
    if (record.instance.expired()) {
        // A new record, or one left by a freed instance at the same address.
        instance_bytes -= record.bytes;
        record = ScriptMadeRecord{instance, 0, false};
    }
    record.bytes += bytes;
    record.counts_instance = record.counts_instance || made;
    instance_bytes += bytes;
    // Records of freed instances go now and then, so the map stays near the
    // number of live ones.
    if (script_made.size() > 2 * script_made_after_sweep + 4096) sweep_script_made();
}

void ScriptVM::Impl::sweep_script_made() {
    instance_bytes = 0;
    for (auto it = script_made.begin(); it != script_made.end();) {
        std::shared_ptr<Instance> instance = it->second.instance.lock();
        if (!instance) {
            it = script_made.erase(it);
            continue;
        }
        ScriptMadeRecord& record = it->second;
        record.bytes = (record.counts_instance ? kInstanceCostBytes : 0) + string_bytes(*instance);
        instance_bytes += record.bytes;
        ++it;
    }
    script_made_after_sweep = script_made.size();
}

void ScriptVM::Impl::add_record(const WaitRecord& record) {
    waits.push_back(record);
    ++pending_records[record.thread];
}

void ScriptVM::Impl::log(LogLevel level, const std::string& text) {
    if (log_sink)
        log_sink(level, text);
    else
        log_message(level, "lua", text);
}

void ScriptVM::Impl::start_handler(std::int32_t function_ref, std::int32_t globals_ref,
                                   const ArgPusher& pusher) {
    StackMark mark(L);
    lua_State* thread = nullptr;
    try {
        thread = lua_newthread(L);
        int ref = lua_ref(L, -1);
        lua_settop(L, -2);
        thread_refs[thread] = ref;
        if (globals_ref > 0) {
            lua_rawgeti(thread, LUA_REGISTRYINDEX, globals_ref);
            lua_replace(thread, LUA_GLOBALSINDEX);
        }
        lua_rawgeti(thread, LUA_REGISTRYINDEX, function_ref);
        int n = pusher ? pusher(thread) : 0;
        resume(thread, n);
    } catch (...) {
        mark.restore();
        if (thread) release_thread(thread);
        log(LogLevel::ERROR, "failed to start event handler (out of memory?)");
    }
}

void ScriptVM::Impl::disconnect(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    SignalRef ref = it->second;
    if (InstanceRef instance = ref.instance.lock()) {
        switch (ref.kind) {
        case SignalKind::ChildAdded:
            instance->ChildAdded.disconnect(ref.signal_id);
            break;
        case SignalKind::ChildRemoved:
            instance->ChildRemoved.disconnect(ref.signal_id);
            break;
        case SignalKind::Changed:
            instance->Changed.disconnect(ref.signal_id);
            break;
        case SignalKind::Destroying:
            instance->Destroying.disconnect(ref.signal_id);
            break;
        case SignalKind::OnServerEvent:
        case SignalKind::OnClientEvent:
            if (auto* event = dynamic_cast<RemoteEvent*>(instance.get())) {
                if (ref.kind == SignalKind::OnServerEvent)
                    event->OnServerEvent.disconnect(ref.signal_id);
                else
                    event->OnClientEvent.disconnect(ref.signal_id);
            }
            break;
        case SignalKind::Touched:
        case SignalKind::TouchEnded:
            if (instance->is_a("BasePart")) {
                auto* part = static_cast<BasePart*>(instance.get());
                if (ref.kind == SignalKind::Touched)
                    part->Touched.disconnect(ref.signal_id);
                else
                    part->TouchEnded.disconnect(ref.signal_id);
            }
            break;
        }
    }
    // The last copy of the handler releases the function's reference.
    connections.erase(it);
}

} // namespace tessaline

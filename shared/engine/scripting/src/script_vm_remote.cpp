// Remote events: firing a RemoteEvent from a script, with its arguments
// copied out of the state. Its two events are in the signals' table.
#include "script_vm_bindings.h"

#include <cmath>
#include <string>

namespace tessaline::bindings {

namespace {

RemoteEvent* check_remote_event(lua_State* L, InstanceRef& holder) {
    holder = check_instance(L, 1);
    auto* event = holder->is_a("RemoteEvent") ? dynamic_cast<RemoteEvent*>(holder.get()) : nullptr;
    if (!event) luaL_errorL(L, "%s is not a RemoteEvent", holder->get_full_name().c_str());
    return event;
}

// Copies the arguments from first to the top into a message: nil, booleans,
// numbers (integral ones below 9e15 as integers), vectors, strings of 64 KB at
// most and CFrames; anything else, or more than 16, raises an error.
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

// The event, then the whole message (FireServer, FireAllClients).
template <void (RemoteEvent::*Fire)(const RemoteMessage&)> int fire_message(lua_State* L) {
    InstanceRef holder;
    RemoteEvent* event = check_remote_event(L, holder);
    RemoteMessage list = marshal_remote_args(L, 2);
    (event->*Fire)(list);
    return 0;
}

int m_fire_server(lua_State* L) {
    return fire_message<&RemoteEvent::fire_server>(L);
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
    return fire_message<&RemoteEvent::fire_all_clients>(L);
}

constexpr Member kRemoteMembers[] = {
    {.name = "FireServer", .applies_to = "RemoteEvent", .method = m_fire_server},
    {.name = "FireClient", .applies_to = "RemoteEvent", .method = m_fire_client},
    {.name = "FireAllClients", .applies_to = "RemoteEvent", .method = m_fire_all_clients},
};

} // namespace

std::span<const Member> remote_members() {
    return kRemoteMembers;
}

} // namespace tessaline::bindings

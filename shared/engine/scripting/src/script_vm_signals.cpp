// Signals and connections: Signal userdata, Connect and the handlers it
// attaches, Connection userdata and disconnection, over one table of events.
#include "script_vm_bindings.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

namespace tessaline::bindings {

namespace {

// The connected function's registry reference, released with the last copy
// of its handler: a firing in progress works on a copy of the handler list,
// so a handler disconnected meanwhile still runs in that firing.
// The connecting script's globals go with it: a handler thread runs with
// them, as a thread spawned by that script would.
struct FunctionRef {
    ScriptVM::Impl* host;
    int ref;
    // Filled in by sig_connect after construction; the destructor releases it together with ref.
    int globals = 0;
    FunctionRef(ScriptVM::Impl* h, int r) : host(h), ref(r) {}
    // A copy would release the same two registry slots a second time, when they may already hold
    // other values. Handler copies share one object through shared_ptr instead.
    FunctionRef(const FunctionRef&) = delete;
    FunctionRef& operator=(const FunctionRef&) = delete;
    ~FunctionRef() {
        // Instances hold the handlers and can keep them after the Lua state is closed. With L null
        // there is no registry left to release into. The host object itself must still exist here.
        if (!host->L) return;
        lua_unref(host->L, ref);
        lua_unref(host->L, globals);
    }
};

// The handler attached to an instance's signal.
template <class Push> auto make_handler(const std::shared_ptr<FunctionRef>& function, Push push) {
    // Capturing the shared_ptr by value makes each copy of the handler a co-owner of the function.
    // The inner lambda refers to the signal's arguments, so it is valid only while this call
    // lasts.
    return [function, push](const auto&... args) {
        function->host->start_handler(function->ref, function->globals,
                                      [&](lua_State* t) { return push(t, args...); });
    };
}

// Like the other push functions, returns how many values it left on the stack, which becomes the
// handler's argument count.
int push_one_instance(lua_State* t, const InstanceRef& instance) {
    push_instance(t, instance);
    return 1;
}

int push_property_name(lua_State* t, const std::string& name) {
    lua_pushlstring(t, name.data(), name.size());
    return 1;
}

int push_nothing(lua_State*) {
    return 0;
}

int push_message(lua_State* t, const RemoteMessage& message) {
    // A message can need more slots than Lua guarantees a C function, so the room is requested
    // before the first push; the 4 is slack.
    lua_checkstack(t, static_cast<int>(message.size()) + 4);
    for (const PropertyValue& v : message) push_value(t, v);
    return static_cast<int>(message.size());
}

// The player goes below the message, so the handler receives it first. A message of two values
// gives 3. A null player still takes its place, as nil.
int push_player_message(lua_State* t, const InstanceRef& player, const RemoteMessage& m) {
    lua_checkstack(t, static_cast<int>(m.size()) + 4);
    push_instance(t, player);
    return push_message(t, m) + 1;
}

using FunctionHandle = std::shared_ptr<FunctionRef>;

// Attaches to a signal every instance has.
template <auto Signal, auto Push> std::uint64_t connect_own(Instance& i, const FunctionHandle& f) {
    // Signal and Push are template arguments, so each instantiation is a plain function whose
    // address fits EventInfo::connect.
    return (i.*Signal).connect(make_handler(f, Push));
}

// Attaches to a signal of class T, unchecked: only a T hands out Signal
// userdata of such a kind.
template <class T, auto Signal, auto Push>
std::uint64_t connect_as(Instance& i, const FunctionHandle& f) {
    // T must agree with the applies_to name in the same row, because a cast to the wrong class is
    // undefined behaviour.
    return (static_cast<T&>(i).*Signal).connect(make_handler(f, Push));
}

// The id here is the one the signal itself gave out, not the id a Connection carries.
template <auto Signal> void disconnect_own(Instance& i, std::uint64_t id) {
    (i.*Signal).disconnect(id);
}

// Unlike the connect side, this checks the class and does nothing on a mismatch.
template <auto Signal> void disconnect_remote(Instance& i, std::uint64_t id) {
    if (auto* event = dynamic_cast<RemoteEvent*>(&i)) (event->*Signal).disconnect(id);
}

template <auto Signal> void disconnect_part(Instance& i, std::uint64_t id) {
    if (i.is_a("BasePart")) (static_cast<BasePart&>(i).*Signal).disconnect(id);
}

// One row per SignalKind, in kind order: the member name, the class that has
// it (null: every instance) and how a handler is attached and removed.
struct EventInfo {
    // Must equal the row's own index in kEvents.
    SignalKind kind;
    std::string_view name;
    const char* applies_to;
    // Returns the signal's own id for the handler, which sig_connect stores for the later
    // disconnect call.
    std::uint64_t (*connect)(Instance&, const FunctionHandle&);
    void (*disconnect)(Instance&, std::uint64_t signal_id);
};

// To add an event, put its row at the index equal to its SignalKind: Touched is row 6, so its kind
// must have the value 6. Lookup, the member list and disconnection all read this table.
constexpr EventInfo kEvents[] = {
    {SignalKind::ChildAdded, "ChildAdded", nullptr,
     connect_own<&Instance::ChildAdded, push_one_instance>, disconnect_own<&Instance::ChildAdded>},
    {SignalKind::ChildRemoved, "ChildRemoved", nullptr,
     connect_own<&Instance::ChildRemoved, push_one_instance>,
     disconnect_own<&Instance::ChildRemoved>},
    {SignalKind::Changed, "Changed", nullptr, connect_own<&Instance::Changed, push_property_name>,
     disconnect_own<&Instance::Changed>},
    {SignalKind::Destroying, "Destroying", nullptr,
     connect_own<&Instance::Destroying, push_nothing>, disconnect_own<&Instance::Destroying>},
    {SignalKind::OnServerEvent, "OnServerEvent", "RemoteEvent",
     connect_as<RemoteEvent, &RemoteEvent::OnServerEvent, push_player_message>,
     disconnect_remote<&RemoteEvent::OnServerEvent>},
    {SignalKind::OnClientEvent, "OnClientEvent", "RemoteEvent",
     connect_as<RemoteEvent, &RemoteEvent::OnClientEvent, push_message>,
     disconnect_remote<&RemoteEvent::OnClientEvent>},
    {SignalKind::Touched, "Touched", "BasePart",
     connect_as<BasePart, &BasePart::Touched, push_one_instance>,
     disconnect_part<&BasePart::Touched>},
    {SignalKind::TouchEnded, "TouchEnded", "BasePart",
     connect_as<BasePart, &BasePart::TouchEnded, push_one_instance>,
     disconnect_part<&BasePart::TouchEnded>},
};

constexpr std::size_t kEventCount = std::size(kEvents);

// Evaluated by the static_assert below. Swapping the Changed and Destroying rows would put kind 3
// at index 2 and stop the build.
constexpr bool events_in_kind_order() {
    for (std::size_t i = 0; i < kEventCount; ++i)
        if (static_cast<std::size_t>(kEvents[i].kind) != i) return false;
    return true;
}
static_assert(events_in_kind_order(), "kEvents is indexed by SignalKind");

// There is no range check, so the kind must have a row.
const EventInfo& event_info(SignalKind kind) {
    return kEvents[static_cast<std::size_t>(kind)];
}

// Derives the member list from kEvents at compile time, so an event's name and class are written
// in one place.
constexpr std::array<Member, kEventCount> make_event_members() {
    std::array<Member, kEventCount> members{};
    for (std::size_t i = 0; i < kEventCount; ++i)
        members[i] = Member{.name = kEvents[i].name,
                            .applies_to = kEvents[i].applies_to,
                            .kind = MemberKind::Event,
                            .event = kEvents[i].kind};
    return members;
}

constexpr std::array<Member, kEventCount> kEventMembers = make_event_members();

int sig_connect(lua_State* L) {
    auto* signal = static_cast<SignalPayload*>(lua_touserdatatagged(L, 1, kSignalTag));
    // Raises a Lua error and does not return, so signal is non-null below.
    if (!signal) luaL_typeerrorL(L, 1, "Signal");
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // The userdata does not keep its instance alive, so it may have been freed since. An instance
    // that was destroyed but is still referenced locks normally and can be connected to.
    InstanceRef instance = signal->instance.lock();
    if (!instance) luaL_errorL(L, "cannot connect to a signal of a destroyed instance");
    ScriptVM::Impl* s = &host(L);
    lua_pushvalue(L, 2);
    // Luau's lua_ref leaves the value on the stack, hence the lua_settop to -2, which pops it.
    int function_ref = lua_ref(L, -1);
    lua_settop(L, -2);
    // From here the shared object owns the reference and releases it when its last holder goes.
    auto function = std::make_shared<FunctionRef>(s, function_ref);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    function->globals = lua_ref(L, -1);
    lua_settop(L, -2);
    // The counter advances only after the handler is attached, so a connect that throws uses up no
    // id.
    std::uint64_t id = s->next_connection_id + 1;
    std::uint64_t signal_id = event_info(signal->kind).connect(*instance, function);
    s->next_connection_id = id;
    // This entry is what makes Connected true, and it is how disconnect finds the signal again. It
    // does not keep the instance alive.
    s->connections[id] = SignalRef{instance, signal->kind, signal_id, function_ref};
    void* p = lua_newuserdatataggedwithmetatable(L, sizeof(std::uint64_t), kConnectionTag);
    // The userdata carries just the id, so a script may keep it after the connection has ended.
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

int conn_disconnect(lua_State* L) {
    host(L).disconnect(check_connection(L));
    return 0;
}

} // namespace

// The span views a static array and stays valid for the whole run.
std::span<const Member> event_members() {
    return kEventMembers;
}

void push_signal(lua_State* L, const InstanceRef& instance, SignalKind kind) {
    void* p = lua_newuserdatataggedwithmetatable(L, sizeof(SignalPayload), kSignalTag);
    // Luau hands out raw memory, so the payload is constructed in place and signal_userdata_dtor
    // has to undo it.
    new (p) SignalPayload{instance, kind};
}

// Ends the payload's lifetime without freeing the memory, which belongs to Luau.
void signal_userdata_dtor(lua_State*, void* p) {
    static_cast<SignalPayload*>(p)->~SignalPayload();
}

// Connect comes back as a closure without upvalues; it learns its signal from argument 1, which
// the colon call supplies. Other keys raise an error instead of giving nil.
int sig_index(lua_State* L) {
    std::string_view key = check_key(L, 2);
    if (key == "Connect") {
        lua_pushcclosurek(L, sig_connect, "Connect", 0, nullptr);
        return 1;
    }
    // The key is copied into a std::string because %s needs a terminating zero, which a
    // string_view does not promise.
    luaL_errorL(L, "%s is not a valid member of Signal", std::string(key).c_str());
    return 0;
}

int conn_index(lua_State* L) {
    std::uint64_t id = check_connection(L);
    std::string_view key = check_key(L, 2);
    if (key == "Disconnect") {
        lua_pushcclosurek(L, conn_disconnect, "Disconnect", 0, nullptr);
    } else if (key == "Connected") {
        const auto& connections = host(L).connections;
        // No flag is stored: a connection counts as connected while its id is in the table.
        lua_pushboolean(L, connections.find(id) != connections.end());
    } else {
        luaL_errorL(L, "%s is not a valid member of Connection", std::string(key).c_str());
    }
    return 1;
}

} // namespace tessaline::bindings

namespace tessaline {

// An id that is no longer in the table is ignored, which lets a script call Disconnect twice.
void ScriptVM::Impl::disconnect(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    SignalRef ref = it->second;
    // If the instance is gone, its signal and handlers went with it, and just the table entry is
    // left to remove.
    if (std::shared_ptr<Instance> instance = ref.instance.lock())
        bindings::event_info(ref.kind).disconnect(*instance, ref.signal_id);
    // The last copy of the handler releases the function's reference.
    connections.erase(it);
}

} // namespace tessaline

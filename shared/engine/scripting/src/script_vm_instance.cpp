// The instance interface: member reads and writes, the methods every instance
// has, the class-specific members, Instance.new, and the share of the memory
// limit held by the instances scripts make.
#include "script_vm_bindings.h"

#include "tessaline/core/verify.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tessaline::bindings {

// Reads the current text of each string property through its getter, so the result is right only
// for this moment; sweep_script_made calls it again to correct older counts.
std::uint64_t string_bytes(const Instance& instance) {
    std::uint64_t n = 0;
    for (const PropertyInfo* p : instance.class_info()->all_properties())
        if (p->type == kTypeString) n += std::get<std::string>(p->getter(&instance)).size();
    return n;
}

namespace {

// What a copy of the subtree would hold, counted no further than past cap.
std::uint64_t subtree_cost(const Instance& root, std::uint64_t cap) {
    std::uint64_t bytes = 0;
    std::vector<const Instance*> stack{&root};
    // Stopping past cap bounds the walk of a huge tree without changing the answer: the caller
    // passes the memory limit, and a sum above it cannot fit. An explicit stack keeps a deep tree
    // from using up the native one.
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
        // Each instance gets a record of its own, so when part of the copy is freed later, only
        // that part's bytes are given back.
        s.charge_instance(i, kInstanceCostBytes + string_bytes(*i), true);
        for (const auto& child : i->children()) stack.push_back(child);
    }
}

int m_destroy(lua_State* L) {
    // The reference returned by check_instance lives until the end of the statement, so the object
    // outlasts its own destroy call even if the tree drops it.
    check_instance(L, 1)->destroy();
    return 0;
}

// The cost is measured on the original and tested before copying, so a refused clone has built
// nothing. The charge is then taken from the copy itself. If clone gives null, nothing is charged
// and the script gets nil.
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
    // A missing or nil third argument counts as false. A null result reaches the script as nil
    // through push_instance.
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
    // The local vector holds a reference to each child and stays fixed while the table is filled.
    // The script gets a snapshot: changing the table does not change the tree.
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
    // GetService is listed for every class, so the restriction is made here and a wrong receiver
    // gets this specific message instead of "not a valid member".
    auto* model = self->is_a("DataModel") ? dynamic_cast<DataModel*>(self.get()) : nullptr;
    if (!model) luaL_errorL(L, "GetService can only be called on game");
    InstanceRef service = model->get_service(name);
    if (!service) luaL_errorL(L, "'%s' is not a valid service name", std::string(name).c_str());
    push_instance(L, service);
    return 1;
}

// Casts a ray through the workspace's physics world; gives the hit as a table
// (Instance, Position, Normal, Distance) or nil.
int m_raycast(lua_State* L) {
    // The lenient read lets a value that is no instance end in the same message as an instance of
    // the wrong class.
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
        // The filter may walk the whole list for each part it is asked about, so the cap bounds
        // the cost of one ray.
        if (n > 1024) luaL_errorL(L, "ignore list too long (max 1024)");
        ignore.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 1; i <= n; ++i) {
            // Raw access runs no metamethods. A hole in the list reads as nil and fails the
            // instance check.
            lua_rawgeti(L, 4, i);
            // The table keeps the instance alive for the whole call.
            ignore.push_back(check_instance(L, lua_gettop(L)).get());
            // Pops the entry; left in place, up to 1024 of them would outgrow the stack space a C
            // function is given.
            lua_settop(L, -2);
        }
    }
    RaycastFilter filter;
    if (!ignore.empty()) {
        // The list is captured by reference, so it has to outlive the raycast call below. A part
        // is skipped if it is listed or lies under a listed instance, so listing a model hides all
        // its parts. With no list the filter stays empty.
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

// ---- member table ----

int field_class_name(lua_State* L, const InstanceRef& self) {
    lua_pushstring(L, self->class_name());
    return 1;
}

int field_parent(lua_State* L, const InstanceRef& self) {
    Instance* parent = self->parent();
    // The parent comes as a plain pointer, and shared_from_this joins the ownership that already
    // exists; a second shared_ptr made from the pointer would free the parent twice. No parent
    // reads as nil.
    push_instance(L, parent ? parent->shared_from_this() : nullptr);
    return 1;
}

int field_local_player(lua_State* L, const InstanceRef& self) {
    auto* players = dynamic_cast<Players*>(self.get());
    push_instance(L, players ? players->local_player() : nullptr);
    return 1;
}

// The kind decides which function pointer push_member uses, so method must go with
// MemberKind::Method, and field with Field or Intrinsic.
constexpr Member method(std::string_view name, lua_CFunction fn, const char* applies_to = nullptr) {
    return Member{.name = name, .applies_to = applies_to, .kind = MemberKind::Method, .method = fn};
}

constexpr Member field(std::string_view name, int (*fn)(lua_State*, const InstanceRef&),
                       const char* applies_to = nullptr, MemberKind kind = MemberKind::Field) {
    return Member{.name = name, .applies_to = applies_to, .kind = kind, .field = fn};
}

// Intrinsic marks the two names that instance_index answers before it looks at properties. An
// entry with no class applies to every instance. A name may appear only once across all the
// tables, which build_member_index verifies.
constexpr Member kInstanceMembers[] = {
    field("ClassName", field_class_name, nullptr, MemberKind::Intrinsic),
    field("Parent", field_parent, nullptr, MemberKind::Intrinsic),
    method("Destroy", m_destroy),
    method("Clone", m_clone),
    method("FindFirstChild", m_find_first_child),
    method("FindFirstChildOfClass", m_find_first_child_of_class),
    method("FindFirstChildWhichIsA", m_find_first_child_which_is_a),
    method("GetChildren", m_get_children),
    method("GetDescendants", m_get_descendants),
    method("IsA", m_is_a),
    method("IsDescendantOf", m_is_descendant_of),
    method("GetFullName", m_get_full_name),
    method("GetService", m_get_service),
    method("Raycast", m_raycast, "Workspace"),
    field("LocalPlayer", field_local_player, "Players"),
};

// Every member table in one array by name length, with where each length
// starts: a look-up compares bytes only with the few names of its length.
struct MemberIndex {
    std::vector<Member> members;
    // Names of length n occupy the range from entry n up to, not including, entry n + 1; an empty
    // range has both equal.
    std::vector<std::size_t> first_of_length; // indexed by length, one past the longest
};

MemberIndex build_member_index() {
    MemberIndex index;
    std::vector<Member>& all = index.members;
    for (std::span<const Member> table : {instance_members(), remote_members(), event_members()})
        all.insert(all.end(), table.begin(), table.end());
    // Sorting by length makes each length one run, and by text within a length puts equal names
    // side by side, so the duplicate test below need only compare neighbours.
    std::sort(all.begin(), all.end(), [](const Member& a, const Member& b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    for (std::size_t k = 1; k < all.size(); ++k)
        VERIFY(all[k - 1].name != all[k].name, "two instance members share a name");
    std::size_t longest = all.empty() ? 0 : all.back().name.size();
    std::size_t k = 0;
    // Runs to longest + 1 so that the longest names have an end entry too. k is never reset, since
    // the starts can only grow: lengths 3, 3, 5 give the entries 0, 0, 0, 0, 2, 2, 3.
    for (std::size_t length = 0; length <= longest + 1; ++length) {
        while (k < all.size() && all[k].name.size() < length) ++k;
        index.first_of_length.push_back(k);
    }
    return index;
}

// Expects that the caller has already checked applies_to; field and event entries are used on self
// as they are.
int push_member(lua_State* L, const InstanceRef& self, const Member& member) {
    switch (member.kind) {
    case MemberKind::Intrinsic:
    case MemberKind::Field:
        return member.field(L, self);
    case MemberKind::Method:
        // One upvalue makes a closure of its own on every VM: each read is a new value.
        lua_pushnil(L);
        // Luau keeps the name pointer without copying the text, so a method's name has to be a
        // null-terminated string that outlives the state, such as the literals in these tables.
        lua_pushcclosurek(L, member.method, member.name.data(), 1, nullptr);
        return 1;
    case MemberKind::Event:
        push_signal(L, self, member.event);
        return 1;
    }
    return 0;
}

} // namespace

std::span<const Member> instance_members() {
    return kInstanceMembers;
}

// The index is built on the first call and never changed, so the returned pointers stay valid.
// With a longest name of 22 characters there are 24 entries: a key of 22 reads entry 23 as its
// end, and one of 23 is turned away before any read.
const Member* find_member(std::string_view name) {
    static const MemberIndex index = build_member_index();
    if (name.size() + 1 >= index.first_of_length.size()) return nullptr;
    std::size_t end = index.first_of_length[name.size() + 1];
    for (std::size_t k = index.first_of_length[name.size()]; k < end; ++k)
        if (index.members[k].name == name) return &index.members[k];
    return nullptr;
}

// ---- instance metamethods ----

// Reads a member: ClassName and Parent, then reflected properties (which hide
// every other member), then the member tables, then a child of that name.
int instance_index(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    std::string_view key = check_key(L, 2);
    const Member* member = find_member(key);
    // Dropping the entry, instead of raising an error, lets the search go on: on an instance that
    // is no Workspace, "Raycast" can still name a property or a child.
    if (member && member->applies_to && !self->is_a(member->applies_to)) member = nullptr;
    if (member && member->kind == MemberKind::Intrinsic) return push_member(L, self, *member);
    if (std::optional<PropertyValue> value = self->get_property(key)) {
        push_value(L, *value);
        return 1;
    }
    if (member) return push_member(L, self, *member);
    // Children come last, so one named "Clone" is hidden by the method and can be reached only
    // through calls such as FindFirstChild.
    if (InstanceRef child = self->find_first_child(key)) {
        push_instance(L, child);
        return 1;
    }
    luaL_errorL(L, "%s is not a valid member of %s \"%s\"", std::string(key).c_str(),
                self->class_name(), self->get_full_name().c_str());
    return 0;
}

// Parent and ClassName are handled by name before the property look-up; only reflected properties
// can be written otherwise. Each check raises before set_property runs, so a refused write leaves
// the old value.
int instance_newindex(lua_State* L) {
    InstanceRef self = check_instance(L, 1);
    std::string_view key = check_key(L, 2);
    if (key == "Parent") {
        // Nil detaches the instance; any other value that is not an instance raises an argument
        // error.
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
    if (property->type == kTypeString) {
        // The instance keeps its own copy of the text.
        std::uint64_t now = std::get<std::string>(property->getter(self.get())).size();
        std::uint64_t next = std::get<std::string>(*value).size();
        // Only growth is tested and charged: going from 10 to 25 bytes charges 15. A shorter text
        // gives nothing back here; the next sweep recounts the real size. The false marks the
        // instance as written to, so one no script made is not charged the fixed instance cost.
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

// Two reads of one instance give two userdata, so this comparison of the references inside is what
// makes them equal to a script.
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
    // The instance has to exist before its cost is known, because its default strings count. If
    // the reservation is refused, the only reference goes out of scope and the instance is freed.
    std::uint64_t bytes = kInstanceCostBytes + string_bytes(*instance);
    if (!s.reserve_instance_bytes(bytes)) luaL_errorL(L, "not enough memory");
    // Charged before the parent argument is checked; if that check raises, the instance is freed
    // and its record stays until a sweep or a reuse of the address.
    s.charge_instance(instance, bytes, true);
    if (!lua_isnoneornil(L, 2)) {
        InstanceRef parent = check_instance(L, 2);
        instance->set_parent(parent.get());
    }
    push_instance(L, instance);
    return 1;
}

} // namespace tessaline::bindings

namespace tessaline {

using bindings::string_bytes;

// Only tests for room and sets nothing aside, so a caller that gets true still has to call
// charge_instance. The sweep walks every record, which is why it runs only after the first test
// fails.
bool ScriptVM::Impl::reserve_instance_bytes(std::uint64_t bytes) {
    auto fits = [&] {
        std::uint64_t used = memory_used + instance_bytes;
        // The first comparison guards the subtraction, which is unsigned and would wrap if use
        // were already over the limit. With a limit of 100 and 90 used, 10 bytes fit and 11 do
        // not.
        return used <= options.memory_limit && bytes <= options.memory_limit - used;
    };
    if (fits()) return true;
    sweep_script_made();
    return fits();
}

void ScriptVM::Impl::charge_instance(const std::shared_ptr<Instance>& instance, std::uint64_t bytes,
                                     bool made) {
    // Keyed by address, one record per instance, so repeated charges add up in the same record. A
    // new record holds an empty weak_ptr, which counts as expired and takes the branch below with
    // 0 bytes to subtract.
    auto [it, added] = script_made.try_emplace(instance.get());
    ScriptMadeRecord& record = it->second;
    if (record.instance.expired()) {
        // A new record, or one left by a freed instance at the same address.
        instance_bytes -= record.bytes;
        record = ScriptMadeRecord{instance, 0, false};
    }
    record.bytes += bytes;
    // Once set the mark stays, so a later string write cannot make a sweep forget the fixed cost.
    record.counts_instance = record.counts_instance || made;
    instance_bytes += bytes;
    // Records of freed instances go now and then, so the map stays near the
    // number of live ones.
    if (script_made.size() > 2 * script_made_after_sweep + 4096) sweep_script_made();
}

// Rebuilds instance_bytes from nothing instead of adjusting it, which drops the bytes of freed
// instances and also corrects records whose strings have since shrunk or been changed by the
// engine.
void ScriptVM::Impl::sweep_script_made() {
    instance_bytes = 0;
    for (auto it = script_made.begin(); it != script_made.end();) {
        // The locked reference keeps the instance alive while its strings are read.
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
    // Sets the next threshold in charge_instance, which is twice this count plus 4096. The first
    // sweep there comes at 4097 records; if 3000 survive, the next comes at 10097, so the cost is
    // spread over many charges.
    script_made_after_sweep = script_made.size();
}

} // namespace tessaline

/*
 * Registers the built-in classes with reflection, maps class names to functions that make
 * instances, and defines the property setters. Registration runs once, on the first demand from
 * find_instance_maker or Instance::class_info, and fills both the class registry and the factory
 * map. Cloning relies on both: it makes a copy by class name, then passes each writable property
 * through the registered getter and setter. The setters follow one order, store first and then
 * notify_changed, so a Changed handler or a tree cache reads the new value.
 */
#include "tessaline/datamodel/classes.h"

#include <mutex>
#include <unordered_map>

namespace tessaline {

namespace {

// A factory makes a new, default instance of its class.
using Factory = InstanceMaker;

// One plain function per class, so the map can hold its address. The instance must come from
// make_shared, because set_parent and destroy call shared_from_this.
template <class T> std::shared_ptr<Instance> make_instance() {
    return std::make_shared<T>();
}

// is_transparent, together with std::equal_to<>, lets find take a string_view without building a
// std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Built on first use, so it does not depend on the order of static initialisation. It is filled
// only during the one registration and just read afterwards, which is why lookups take no lock.
std::unordered_map<std::string, Factory, StringHash, std::equal_to<>>& instance_factories() {
    static std::unordered_map<std::string, Factory, StringHash, std::equal_to<>> factories;
    return factories;
}

// The key has to match what class_name() returns, since clone() looks the maker up by that name.
template <class T> void make_creatable() {
    instance_factories()[T::static_class_name] = &make_instance<T>;
}

// Runs inside call_once, so nothing here may lead back to ensure_classes_registered, for instance
// through class_info() or create_instance: re-entering the same flag would deadlock. Taking the
// makers' addresses below constructs nothing. Each base comes before the classes that name it.
void register_builtin_classes() {
    ClassBuilder<Instance>("Instance", "").property("Name", &Instance::name, &Instance::set_name);
    ClassBuilder<Folder>("Folder", "Instance");
    ClassBuilder<Model>("Model", "Instance");
    // Position is a view of CFrame's translation, not a value of its own. A clone sets both from
    // the same source, so either order ends in the same frame.
    ClassBuilder<BasePart>("BasePart", "Instance")
        .property("CFrame", &BasePart::cframe, &BasePart::set_cframe)
        .property("Position", &BasePart::position, &BasePart::set_position)
        .transient()
        .property("Size", &BasePart::size, &BasePart::set_size)
        .property("Color", &BasePart::color, &BasePart::set_color)
        .property("Anchored", &BasePart::anchored, &BasePart::set_anchored)
        .property("CanCollide", &BasePart::can_collide, &BasePart::set_can_collide)
        .property("Locked", &BasePart::locked, &BasePart::set_locked)
        .property("Transparency", &BasePart::transparency, &BasePart::set_transparency)
        .property("Density", &BasePart::density, &BasePart::set_density)
        .property("Friction", &BasePart::friction, &BasePart::set_friction)
        .property("Elasticity", &BasePart::elasticity, &BasePart::set_elasticity)
        .property("AssemblyLinearVelocity", &BasePart::velocity, &BasePart::set_velocity)
        .transient()
        .property("AssemblyAngularVelocity", &BasePart::angular_velocity,
                  &BasePart::set_angular_velocity)
        .transient();
    ClassBuilder<Part>("Part", "BasePart");
    ClassBuilder<LuaSourceContainer>("LuaSourceContainer", "Instance")
        .property("Source", &LuaSourceContainer::source, &LuaSourceContainer::set_source);
    ClassBuilder<BaseScript>("BaseScript", "LuaSourceContainer")
        .property("Enabled", &BaseScript::enabled, &BaseScript::set_enabled);
    ClassBuilder<Script>("Script", "BaseScript");
    ClassBuilder<LocalScript>("LocalScript", "BaseScript");
    ClassBuilder<ModuleScript>("ModuleScript", "LuaSourceContainer");
    // Grounded has no setter: set_property returns false for it and clone() skips it, so a copy
    // keeps its own initial value.
    ClassBuilder<Humanoid>("Humanoid", "Instance")
        .property("WalkSpeed", &Humanoid::walk_speed, &Humanoid::set_walk_speed)
        .property("JumpPower", &Humanoid::jump_power, &Humanoid::set_jump_power)
        .property("MoveDirection", &Humanoid::move_direction, &Humanoid::set_move_direction)
        .transient()
        .property("Jump", &Humanoid::jump, &Humanoid::set_jump)
        .transient()
        .read_only_property("Grounded", &Humanoid::grounded)
        .transient()
        .property("Emote", &Humanoid::emote, &Humanoid::set_emote);
    ClassBuilder<Workspace>("Workspace", "Instance")
        .property("Gravity", &Workspace::gravity, &Workspace::set_gravity);
    ClassBuilder<Player>("Player", "Instance")
        .property("UserId", &Player::user_id, &Player::set_user_id);
    ClassBuilder<Players>("Players", "Instance")
        .property("MaxPlayers", &Players::max_players, &Players::set_max_players);
    ClassBuilder<RemoteEvent>("RemoteEvent", "Instance");
    ClassBuilder<ReplicatedStorage>("ReplicatedStorage", "Instance");
    ClassBuilder<ServerStorage>("ServerStorage", "Instance");
    ClassBuilder<DataModel>("DataModel", "Instance");

    // Instance, BasePart, LuaSourceContainer and BaseScript are registered but have no maker, so
    // they answer is_a and hand down properties, yet create_instance returns null for them.
    make_creatable<Folder>();
    make_creatable<Model>();
    make_creatable<Part>();
    make_creatable<Script>();
    make_creatable<LocalScript>();
    make_creatable<ModuleScript>();
    make_creatable<Humanoid>();
    make_creatable<Workspace>();
    make_creatable<Player>();
    make_creatable<Players>();
    make_creatable<RemoteEvent>();
    make_creatable<ReplicatedStorage>();
    make_creatable<ServerStorage>();
    make_creatable<DataModel>();
}

} // namespace

// Threads arriving during the first call wait until registration is complete. If it throws, the
// flag stays unset and the next call tries again.
void ensure_classes_registered() {
    static std::once_flag once;
    std::call_once(once, register_builtin_classes);
}

// Registration comes first, or an early lookup would search an empty map. An unknown name gives
// null, which create_instance passes on as an empty pointer.
InstanceMaker find_instance_maker(std::string_view class_name) {
    ensure_classes_registered();
    const auto& factories = instance_factories();
    auto it = factories.find(class_name);
    return it == factories.end() ? nullptr : it->second;
}

std::shared_ptr<Instance> create_instance(std::string_view class_name) {
    InstanceMaker make = find_instance_maker(class_name);
    return make ? make() : nullptr;
}

// Each creatable class starts named after itself.
Folder::Folder() {
    // Notifying from a constructor is harmless here: the instance has no parent, side block or
    // handlers yet, so no counter moves and nothing fires. In a clone the copied Name replaces
    // this one.
    set_name(static_class_name);
}
Model::Model() {
    set_name(static_class_name);
}
Part::Part() {
    set_name(static_class_name);
}
Script::Script() {
    set_name(static_class_name);
}
LocalScript::LocalScript() {
    set_name(static_class_name);
}
ModuleScript::ModuleScript() {
    set_name(static_class_name);
}
Humanoid::Humanoid() {
    set_name(static_class_name);
}
Workspace::Workspace() {
    set_name(static_class_name);
}
Player::Player() {
    set_name(static_class_name);
}
Players::Players() {
    set_name(static_class_name);
}
RemoteEvent::RemoteEvent() {
    set_name(static_class_name);
}
ReplicatedStorage::ReplicatedStorage() {
    set_name(static_class_name);
}
ServerStorage::ServerStorage() {
    set_name(static_class_name);
}
DataModel::DataModel() {
    set_name(static_class_name);
}

void BasePart::set_cframe(const CFrame& f) {
    cframe_ = f;
    notify_changed("CFrame");
}
void BasePart::set_position(const Vec3& p) {
    // The rest of the frame is kept. Both names are announced because both properties changed, so
    // a root whose counter stands at 7 reaches 9, if no handler changes anything.
    cframe_.position = p;
    notify_changed("Position");
    notify_changed("CFrame");
}
// There is no comparison with the old value: setting the same size again still advances the tree
// version and fires Changed. The other setters do likewise.
void BasePart::set_size(const Vec3& s) {
    size_ = s;
    notify_changed("Size");
}
void BasePart::set_color(const Vec3& c) {
    color_ = c;
    notify_changed("Color");
}
void BasePart::set_anchored(bool v) {
    anchored_ = v;
    notify_changed("Anchored");
}
void BasePart::set_can_collide(bool v) {
    can_collide_ = v;
    notify_changed("CanCollide");
}
void BasePart::set_locked(bool v) {
    locked_ = v;
    notify_changed("Locked");
}
// Once made, the block is kept even if its values return to their defaults.
BasePart::Rare& BasePart::rare() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
}

void BasePart::set_transparency(double v) {
    // When needs_rare declines, nothing is stored and no block is made, but the change is still
    // announced.
    if (needs_rare(v, kDefaultTransparency)) rare().transparency = v;
    notify_changed("Transparency");
}
void BasePart::set_density(double v) {
    if (needs_rare(v, kDefaultDensity)) rare().density = v;
    notify_changed("Density");
}
void BasePart::set_friction(double v) {
    if (needs_rare(v, kDefaultFriction)) rare().friction = v;
    notify_changed("Friction");
}
void BasePart::set_elasticity(double v) {
    if (needs_rare(v, kDefaultElasticity)) rare().elasticity = v;
    notify_changed("Elasticity");
}
void BasePart::set_velocity(const Vec3& v) {
    // Zero on a part without the block needs no storing. Once the block exists zero must be
    // written too: after (0, 5, 0), a set to (0, 0, 0) that was skipped would leave the part at
    // the old velocity. Cloning a resting part therefore allocates nothing here.
    if (rare_ || !is_zero(v)) rare().velocity = v;
    notify_changed("AssemblyLinearVelocity");
}
void BasePart::set_angular_velocity(const Vec3& v) {
    if (rare_ || !is_zero(v)) rare().angular_velocity = v;
    notify_changed("AssemblyAngularVelocity");
}

void LuaSourceContainer::set_source(const std::string& s) {
    source_ = s;
    notify_changed("Source");
}
void BaseScript::set_enabled(bool v) {
    enabled_ = v;
    notify_changed("Enabled");
}

void Humanoid::set_walk_speed(double v) {
    walk_speed_ = v;
    notify_changed("WalkSpeed");
}
void Humanoid::set_jump_power(double v) {
    jump_power_ = v;
    notify_changed("JumpPower");
}
// The vector is stored as given, without being normalised.
void Humanoid::set_move_direction(const Vec3& v) {
    move_direction_ = v;
    notify_changed("MoveDirection");
}
void Humanoid::set_jump(bool v) {
    jump_ = v;
    notify_changed("Jump");
}
void Humanoid::set_emote(const std::string& e) {
    emote_ = e;
    notify_changed("Emote");
}

void Workspace::set_gravity(double v) {
    gravity_ = v;
    notify_changed("Gravity");
}
void Player::set_user_id(std::int64_t v) {
    user_id_ = v;
    notify_changed("UserId");
}
// Lowering the limit only stores and announces it; the setter itself removes no children.
void Players::set_max_players(std::int64_t v) {
    max_players_ = v;
    notify_changed("MaxPlayers");
}

} // namespace tessaline

// The built-in classes of a place, their typed accessors and creation by name.
// Class-specific state is reached through reflection by property name or,
// after a class test, through these accessors.
#pragma once

#include "tessaline/datamodel/instance.h"
#include "tessaline/datamodel/spatial_query.h"

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

#define TESSALINE_CLASS(Name)                                                                      \
    static constexpr const char* static_class_name = #Name;                                        \
    const char* class_name() const override {                                                      \
        return static_class_name;                                                                  \
    }

// Creates an unparented instance by exact class name; empty for abstract or
// unknown names.
std::shared_ptr<Instance> create_instance(std::string_view class_name);
// A class's factory, looked up once by a caller that makes many instances of
// few classes (a place reader): null for abstract or unknown names; calling it
// is create_instance of that name.
using InstanceMaker = std::shared_ptr<Instance> (*)();
InstanceMaker find_instance_maker(std::string_view class_name);
template <class T> std::shared_ptr<T> create_instance() {
    return std::static_pointer_cast<T>(create_instance(T::static_class_name));
}
// Registers the classes and their factories once per process.
void ensure_classes_registered();

class Folder : public Instance {
public:
    TESSALINE_CLASS(Folder)
    Folder();
};

class Model : public Instance {
public:
    TESSALINE_CLASS(Model)
    Model();
};

class BasePart : public Instance {
public:
    static constexpr double kDefaultDensity = 0.7;
    static constexpr double kDefaultFriction = 0.3;
    static constexpr double kDefaultElasticity = 0.2;
    static constexpr double kDefaultTransparency = 0;

private:
    // Ordered for size: the flags fill the tail of Instance, the four-byte
    // vectors follow them, the eight-byte members come last.
    bool anchored_ = false;
    bool can_collide_ = true;
    bool locked_ = false;
    CFrame cframe_;
    Vec3 size_{4, 1, 2};
    Vec3 color_{0.64f, 0.64f, 0.64f};

public:
    TESSALINE_CLASS(BasePart)

    using InstanceSignals::Touched;
    using InstanceSignals::TouchEnded;

    const CFrame& cframe() const { return cframe_; }
    void set_cframe(const CFrame& f);
    Vec3 position() const { return cframe_.position; }
    void set_position(const Vec3& p); // fires "Position", then "CFrame"
    const Vec3& size() const { return size_; }
    void set_size(const Vec3& s);
    const Vec3& color() const { return color_; }
    void set_color(const Vec3& c);
    bool anchored() const { return anchored_; }
    void set_anchored(bool v);
    bool can_collide() const { return can_collide_; }
    void set_can_collide(bool v);
    bool locked() const { return locked_; }
    void set_locked(bool v);
    double transparency() const { return rare_ ? rare_->transparency : kDefaultTransparency; }
    void set_transparency(double v);
    double density() const { return rare_ ? rare_->density : kDefaultDensity; }
    void set_density(double v);
    double friction() const { return rare_ ? rare_->friction : kDefaultFriction; }
    void set_friction(double v);
    double elasticity() const { return rare_ ? rare_->elasticity : kDefaultElasticity; }
    void set_elasticity(double v);
    Vec3 velocity() const { return rare_ ? rare_->velocity : Vec3(); }
    void set_velocity(const Vec3& v);
    Vec3 angular_velocity() const { return rare_ ? rare_->angular_velocity : Vec3(); }
    void set_angular_velocity(const Vec3& v);

    // The physics write-back: stores without events.
    void set_velocities(const Vec3& linear, const Vec3& angular) {
        if (!rare_ && is_zero(linear) && is_zero(angular)) return;
        Rare& r = rare();
        r.velocity = linear;
        r.angular_velocity = angular;
    }

protected:
    BasePart() = default;

private:
    // What most parts of a place keep at its default: the velocities (zero
    // for anchored and resting parts) and the material numbers. Made by the
    // first write of anything else and kept from then on; a million parts
    // spare 48 bytes each.
    struct Rare {
        Vec3 velocity;
        Vec3 angular_velocity;
        double density = kDefaultDensity;
        double friction = kDefaultFriction;
        double elasticity = kDefaultElasticity;
        double transparency = kDefaultTransparency;
    };
    Rare& rare();
    // Bit for bit, so that a -0 is stored and reads back as written.
    static bool is_zero(const Vec3& v) {
        return std::bit_cast<std::uint32_t>(v.x) == 0 && std::bit_cast<std::uint32_t>(v.y) == 0 &&
               std::bit_cast<std::uint32_t>(v.z) == 0;
    }
    // Whether storing v where default_value is kept needs the block.
    bool needs_rare(double v, double default_value) const {
        return rare_ ||
               std::bit_cast<std::uint64_t>(v) != std::bit_cast<std::uint64_t>(default_value);
    }

    std::unique_ptr<Rare> rare_;
};

class Part : public BasePart {
public:
    TESSALINE_CLASS(Part)
    Part();
};

class LuaSourceContainer : public Instance {
public:
    TESSALINE_CLASS(LuaSourceContainer)
    const std::string& source() const { return source_; }
    void set_source(const std::string& s);

protected:
    LuaSourceContainer() = default;

private:
    std::string source_;
};

class BaseScript : public LuaSourceContainer {
public:
    TESSALINE_CLASS(BaseScript)
    bool enabled() const { return enabled_; }
    void set_enabled(bool v);

protected:
    BaseScript() = default;

private:
    bool enabled_ = true;
};

class Script : public BaseScript {
public:
    TESSALINE_CLASS(Script)
    Script();
};

class LocalScript : public BaseScript {
public:
    TESSALINE_CLASS(LocalScript)
    LocalScript();
};

class ModuleScript : public LuaSourceContainer {
public:
    TESSALINE_CLASS(ModuleScript)
    ModuleScript();
};

class Humanoid : public Instance {
public:
    TESSALINE_CLASS(Humanoid)
    Humanoid();

    double walk_speed() const { return walk_speed_; }
    void set_walk_speed(double v);
    double jump_power() const { return jump_power_; }
    void set_jump_power(double v);
    Vec3 move_direction() const { return move_direction_; }
    void set_move_direction(const Vec3& v);
    bool jump() const { return jump_; }
    void set_jump(bool v);
    bool grounded() const { return grounded_; }
    const std::string& emote() const { return emote_; }
    void set_emote(const std::string& e);

    // The physics write-back: no events.
    void set_grounded(bool v) { grounded_ = v; }
    void clear_jump() { jump_ = false; }

private:
    double walk_speed_ = 16;
    double jump_power_ = 50;
    Vec3 move_direction_;
    bool jump_ = false;
    bool grounded_ = false;
    std::string emote_;
};

class Workspace : public Instance {
public:
    TESSALINE_CLASS(Workspace)
    Workspace();

    double gravity() const { return gravity_; }
    void set_gravity(double v);

    // The installer removes its query before the query goes away.
    void set_spatial_query(SpatialQuery* query) { spatial_query_ = query; }
    SpatialQuery* spatial_query() const { return spatial_query_; }
    // Empty without an installed query.
    std::optional<RaycastResult> raycast(Vec3 origin, Vec3 direction,
                                         const RaycastFilter& filter = {}) const;

private:
    double gravity_ = 196.2;
    SpatialQuery* spatial_query_ = nullptr;
};

class Player : public Instance {
public:
    TESSALINE_CLASS(Player)
    Player();
    std::int64_t user_id() const { return user_id_; }
    void set_user_id(std::int64_t v);

private:
    std::int64_t user_id_ = 0;
};

class Players : public Instance {
public:
    TESSALINE_CLASS(Players)
    Players();
    std::int64_t max_players() const { return max_players_; }
    void set_max_players(std::int64_t v);

    std::shared_ptr<Player> local_player() const { return local_player_.lock(); }
    void set_local_player(const std::shared_ptr<Player>& p) { local_player_ = p; }

private:
    std::int64_t max_players_ = 50;
    std::weak_ptr<Player> local_player_;
};

using RemoteMessage = std::vector<PropertyValue>;

class RemoteEvent : public Instance {
public:
    TESSALINE_CLASS(RemoteEvent)
    RemoteEvent();

    Signal<RemoteMessage> OnClientEvent;
    Signal<std::shared_ptr<Instance>, RemoteMessage> OnServerEvent;

    // Hosts install these; the fire operations call them at once, if set.
    std::function<void(const RemoteMessage&)> server_hook;
    std::function<void(const std::shared_ptr<Instance>& player, const RemoteMessage&)> client_hook;

    void fire_server(const RemoteMessage& message);
    void fire_client(const std::shared_ptr<Instance>& player, const RemoteMessage& message);
    void fire_all_clients(const RemoteMessage& message);
};

class ReplicatedStorage : public Instance {
public:
    TESSALINE_CLASS(ReplicatedStorage)
    ReplicatedStorage();
};

class ServerStorage : public Instance {
public:
    TESSALINE_CLASS(ServerStorage)
    ServerStorage();
};

bool is_service_class(std::string_view class_name);

class DataModel : public Instance {
public:
    TESSALINE_CLASS(DataModel)
    DataModel();

    static bool is_service_class(std::string_view name) {
        return tessaline::is_service_class(name);
    }
    // The first child of that service class, attached anew when there is none;
    // empty for a name that is not a service class.
    std::shared_ptr<Instance> get_service(std::string_view class_name);
    template <class T> std::shared_ptr<T> get_service() {
        return std::static_pointer_cast<T>(get_service(T::static_class_name));
    }
};

#undef TESSALINE_CLASS

} // namespace tessaline

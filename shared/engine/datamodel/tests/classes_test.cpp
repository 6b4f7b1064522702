/*
 * Checks the built-in classes mainly through reflection: instances are made by class name, then
 * read and written by property name. The tests fix the creatable names, defaults, property order,
 * flags and inheritance, then which writes are converted, refused or announced through Changed.
 * The last test compares raw bytes, so that parts which carry no storage for default values behave
 * just like parts which do. Each test builds its own instances, and they share only the class
 * registry.
 */
#include "tessaline/datamodel/classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string_view>

using namespace tessaline;

namespace {

// A missing property is recorded as a failure under its name, and a default PropertyValue is
// returned. The caller's std::get may then throw if that default holds another type.
PropertyValue prop(const std::shared_ptr<Instance>& i, const char* name) {
    auto v = i->get_property(name);
    EXPECT_TRUE(v.has_value()) << name;
    return v.value_or(PropertyValue());
}

} // namespace

TEST(Classes, CreatableClassesAndDefaults) {
    const char* creatable[] = {"Folder",        "Model",        "Part",        "Script",
                               "LocalScript",   "ModuleScript", "Humanoid",    "Workspace",
                               "Player",        "Players",      "RemoteEvent", "ReplicatedStorage",
                               "ServerStorage", "DataModel"};
    for (const char* name : creatable) {
        auto inst = create_instance(name);
        // Stops here on null, since the lines below dereference inst.
        ASSERT_TRUE(inst) << name;
        EXPECT_STREQ(inst->class_name(), name);
        EXPECT_EQ(inst->name(), name);
        EXPECT_EQ(inst->parent(), nullptr);
        EXPECT_FALSE(inst->destroyed());
        EXPECT_EQ(std::get<std::string>(prop(inst, "Name")), name);
    }
    // The first four are bases that the registry knows but that cannot be instantiated. "part"
    // shows that names are case-sensitive, and an empty name also yields null.
    for (const char* name :
         {"Instance", "BasePart", "LuaSourceContainer", "BaseScript", "part", "Nothing", ""})
        EXPECT_EQ(create_instance(name), nullptr) << name;
}

TEST(Classes, PropertyDefaults) {
    auto part = create_instance("Part");
    EXPECT_EQ(std::get<CFrame>(prop(part, "CFrame")), CFrame());
    EXPECT_EQ(std::get<Vec3>(prop(part, "Position")), Vec3());
    EXPECT_EQ(std::get<Vec3>(prop(part, "Size")), Vec3(4, 1, 2));
    EXPECT_EQ(std::get<Vec3>(prop(part, "Color")), Vec3(0.64f, 0.64f, 0.64f));
    EXPECT_EQ(std::get<bool>(prop(part, "Anchored")), false);
    EXPECT_EQ(std::get<bool>(prop(part, "CanCollide")), true);
    EXPECT_EQ(std::get<bool>(prop(part, "Locked")), false);
    EXPECT_EQ(std::get<double>(prop(part, "Transparency")), 0.0);
    EXPECT_EQ(std::get<double>(prop(part, "Density")), 0.7);
    EXPECT_EQ(std::get<double>(prop(part, "Friction")), 0.3);
    EXPECT_EQ(std::get<double>(prop(part, "Elasticity")), 0.2);
    EXPECT_EQ(std::get<Vec3>(prop(part, "AssemblyLinearVelocity")), Vec3());
    EXPECT_EQ(std::get<Vec3>(prop(part, "AssemblyAngularVelocity")), Vec3());

    auto script = create_instance("Script");
    EXPECT_EQ(std::get<bool>(prop(script, "Enabled")), true);
    EXPECT_EQ(std::get<std::string>(prop(script, "Source")), "");
    // An unknown property gives an empty optional, not a default: ModuleScript has Source but no
    // Enabled.
    EXPECT_FALSE(create_instance("ModuleScript")->get_property("Enabled"));

    auto h = create_instance("Humanoid");
    EXPECT_EQ(std::get<double>(prop(h, "WalkSpeed")), 16.0);
    EXPECT_EQ(std::get<double>(prop(h, "JumpPower")), 50.0);
    EXPECT_EQ(std::get<Vec3>(prop(h, "MoveDirection")), Vec3());
    EXPECT_EQ(std::get<bool>(prop(h, "Jump")), false);
    EXPECT_EQ(std::get<bool>(prop(h, "Grounded")), false);
    EXPECT_EQ(std::get<std::string>(prop(h, "Emote")), "");

    EXPECT_EQ(std::get<double>(prop(create_instance("Workspace"), "Gravity")), 196.2);
    // std::get needs the exact stored type. These two are 64-bit integers while Gravity is a
    // double, so changing a property's type breaks the test even if its value stays equal.
    EXPECT_EQ(std::get<std::int64_t>(prop(create_instance("Player"), "UserId")), 0);
    EXPECT_EQ(std::get<std::int64_t>(prop(create_instance("Players"), "MaxPlayers")), 50);
}

TEST(Classes, PropertyTablesAndFlags) {
    struct Row {
        const char* cls;
        std::vector<std::string> names;
    };
    const Row rows[] = {
        {"Part",
         {"Name", "CFrame", "Position", "Size", "Color", "Anchored", "CanCollide", "Locked",
          "Transparency", "Density", "Friction", "Elasticity", "AssemblyLinearVelocity",
          "AssemblyAngularVelocity"}},
        {"Script", {"Name", "Source", "Enabled"}},
        {"ModuleScript", {"Name", "Source"}},
        {"Humanoid",
         {"Name", "WalkSpeed", "JumpPower", "MoveDirection", "Jump", "Grounded", "Emote"}},
        {"Folder", {"Name"}},
        {"RemoteEvent", {"Name"}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> names;
        // The comparison includes order: inherited properties come first, so Name leads each row
        // and Source precedes Enabled. Adding or moving a property means updating its row here.
        for (const PropertyInfo* p : create_instance(r.cls)->class_info()->all_properties())
            names.push_back(p->name);
        EXPECT_EQ(names, r.names) << r.cls;
    }
    std::vector<std::string> transient;
    std::vector<std::string> read_only;
    // The result of find() is dereferenced unchecked below, so the classes must be registered by
    // now.
    ensure_classes_registered();
    for (const char* cls : {"Instance", "BasePart", "Humanoid", "Workspace", "Players", "Player",
                            "LuaSourceContainer", "BaseScript"}) {
        for (const PropertyInfo& p : ClassRegistry::instance().find(cls)->properties) {
            if (p.transient) transient.push_back(p.name);
            if (p.read_only) read_only.push_back(p.name);
        }
    }
    // The order follows the class loop: three from BasePart, then three from Humanoid. Grounded is
    // in both lists, as it is transient as well as read-only.
    EXPECT_EQ(transient, (std::vector<std::string>{"Position", "AssemblyLinearVelocity",
                                                   "AssemblyAngularVelocity", "MoveDirection",
                                                   "Jump", "Grounded"}));
    EXPECT_EQ(read_only, (std::vector<std::string>{"Grounded"}));
    auto names = ClassRegistry::instance().class_names();
    // Guards begin() + 4 below. The names come back in alphabetical order and include bases that
    // cannot be created, such as BasePart.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"BasePart", "BaseScript", "DataModel", "Folder"}));
}

TEST(Classes, IsA) {
    auto part = create_instance("Part");
    EXPECT_TRUE(part->is_a("Part"));
    EXPECT_TRUE(part->is_a("BasePart"));
    EXPECT_TRUE(part->is_a("Instance"));
    EXPECT_FALSE(part->is_a("Model"));
    for (const char* s : {"Script", "LocalScript", "ModuleScript"})
        EXPECT_TRUE(create_instance(s)->is_a("LuaSourceContainer")) << s;
    EXPECT_TRUE(create_instance("LocalScript")->is_a("BaseScript"));
    EXPECT_FALSE(create_instance("ModuleScript")->is_a("BaseScript"));
}

TEST(Classes, ReflectedWrites) {
    auto players = create_instance("Players");
    // MaxPlayers is an integer, so a double is taken only if it is whole and fits: 10.0 is stored
    // as 10, while 10.5, infinity, NaN and 1e30 are refused and leave the 10 in place.
    EXPECT_TRUE(players->set_property("MaxPlayers", 10.0));
    EXPECT_EQ(std::static_pointer_cast<Players>(players)->max_players(), 10);
    EXPECT_FALSE(players->set_property("MaxPlayers", 10.5));
    EXPECT_FALSE(players->set_property("MaxPlayers", std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(players->set_property("MaxPlayers", std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(players->set_property("MaxPlayers", 1e30));
    EXPECT_EQ(std::static_pointer_cast<Players>(players)->max_players(), 10);

    auto ws = create_instance("Workspace");
    // The other direction converts too: integer 100 is stored in the double property as 100.0.
    EXPECT_TRUE(ws->set_property("Gravity", std::int64_t(100)));
    EXPECT_EQ(std::get<double>(*ws->get_property("Gravity")), 100.0);

    auto h = std::static_pointer_cast<Humanoid>(create_instance("Humanoid"));
    int fired = 0;
    h->Changed.connect([&](const std::string&) { ++fired; });
    // Read-only binds only the reflected path; the typed setter below still changes the value.
    // Neither set_grounded nor clear_jump fires Changed, which leaves set_jump as the one event
    // counted.
    EXPECT_FALSE(h->set_property("Grounded", true));
    EXPECT_FALSE(h->grounded());
    h->set_grounded(true);
    EXPECT_TRUE(h->grounded());
    h->set_jump(true);
    h->clear_jump();
    EXPECT_FALSE(h->jump());
    EXPECT_EQ(fired, 1); // only set_jump

    auto part = std::static_pointer_cast<Part>(create_instance("Part"));
    // A unit rotation, as 0.36 + 0.64 = 1. It differs from the identity, so losing it in the
    // Position write would show.
    const Quat r(0, 0.6f, 0, 0.8f);
    part->set_cframe(CFrame(Vec3(9, 9, 9), r));
    std::vector<std::string> changed;
    part->Changed.connect([&](const std::string& p) { changed.push_back(p); });
    // Position is a view of the CFrame: writing it replaces the translation, keeps the rotation,
    // and fires Changed for both names, Position first.
    EXPECT_TRUE(part->set_property("Position", Vec3(1, 2, 3)));
    EXPECT_EQ(changed, (std::vector<std::string>{"Position", "CFrame"}));
    EXPECT_EQ(std::get<CFrame>(*part->get_property("CFrame")), CFrame(Vec3(1, 2, 3), r));
    part->set_velocities(Vec3(1, 1, 1), Vec3(2, 2, 2));
    // Still the two entries from the Position write, because set_velocities fires nothing.
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_EQ(part->velocity(), Vec3(1, 1, 1));

    // An unknown name, a wrongly cased name and a value of the wrong type are all reported through
    // the return value, without an exception.
    EXPECT_FALSE(part->set_property("Nope", true));
    EXPECT_FALSE(part->get_property("nope"));
    EXPECT_FALSE(part->set_property("Size", CFrame()));
}

// The typed setters neither clamp nor reject, so code that reads a size or transparency cannot
// assume a positive size or a value between 0 and 1.
TEST(Classes, TypedSettersStoreAnything) {
    auto part = std::static_pointer_cast<Part>(create_instance("Part"));
    part->set_size(Vec3(-1, 0, 0));
    part->set_transparency(5);
    EXPECT_EQ(part->size(), Vec3(-1, 0, 0));
    EXPECT_EQ(part->transparency(), 5.0);
}

// Most parts keep their velocities and material numbers at the defaults and
// carry no storage for them; every write must still read back exactly as
// written, the signs of zeros and NaN included, and fire its event.
TEST(Classes, PartStateReadsBackBitForBit) {
    struct Case {
        const char* property;
        PropertyValue value;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Mixes exact defaults, values that differ from a default only in the sign of a zero, and
    // plain non-defaults. A test for "is it the default" made with == would take -0.0 for 0.0 and
    // lose the sign.
    const Case cases[] = {
        {"Density", 0.7},
        {"Density", -0.0},
        {"Density", nan},
        {"Friction", 0.3},
        {"Friction", 0.0},
        {"Elasticity", 0.2},
        {"Elasticity", 1e300},
        {"Transparency", 0.0},
        {"Transparency", -0.0},
        {"Transparency", 0.5},
        {"AssemblyLinearVelocity", Vec3()},
        {"AssemblyLinearVelocity", Vec3(-0.0f, 0, 0)},
        {"AssemblyAngularVelocity", Vec3(0, 0, -0.0f)},
        {"AssemblyAngularVelocity", Vec3(1, 2, 3)},
    };
    // Compares bytes because == calls -0.0 and 0.0 equal and NaN unequal to itself. The stored
    // types must match first. Only double and Vec3 are handled; a case of another type would make
    // std::get throw.
    auto same_bits = [](const PropertyValue& a, const PropertyValue& b) {
        if (a.index() != b.index()) return false;
        if (auto* d = std::get_if<double>(&a))
            return std::memcmp(d, &std::get<double>(b), sizeof(double)) == 0;
        const Vec3& u = std::get<Vec3>(a);
        const Vec3& v = std::get<Vec3>(b);
        return std::memcmp(&u, &v, sizeof(Vec3)) == 0;
    };
    for (const Case& c : cases) {
        // A new part for each case, so each write starts from the all-default state.
        auto part = create_instance("Part");
        std::vector<std::string> changed;
        part->Changed.connect([&](const std::string& p) { changed.push_back(p); });
        ASSERT_TRUE(part->set_property(c.property, c.value)) << c.property;
        EXPECT_TRUE(same_bits(prop(part, c.property), c.value)) << c.property;
        // Exactly one event, even when the value written is the default, as with Density 0.7.
        EXPECT_EQ(changed, std::vector<std::string>{c.property}) << c.property;
        // The other numbers keep their defaults.
        auto fresh = create_instance("Part");
        // A first non-default write may be what gives the part its storage. The untouched numbers
        // must then still read as their defaults, Friction as 0.3 for example, and not as zero.
        for (const char* other : {"Density", "Friction", "Elasticity", "Transparency",
                                  "AssemblyLinearVelocity", "AssemblyAngularVelocity"})
            if (std::string_view(other) != c.property) {
                EXPECT_TRUE(same_bits(prop(part, other), prop(fresh, other)))
                    << c.property << " changed " << other;
            }
    }

    // The physics write-back stores without events, zeros and their signs too.
    auto part = std::static_pointer_cast<Part>(create_instance("Part"));
    int fired = 0;
    part->Changed.connect([&](const std::string&) { ++fired; });
    // Goes from plain zeros to signed zeros and back. The last step proves that a plain zero
    // overwrites a stored -0.0 instead of being skipped as equal.
    part->set_velocities(Vec3(), Vec3());
    EXPECT_TRUE(same_bits(part->velocity(), Vec3()));
    part->set_velocities(Vec3(0, -0.0f, 0), Vec3(-0.0f, 0, 0));
    EXPECT_TRUE(same_bits(part->velocity(), Vec3(0, -0.0f, 0)));
    EXPECT_TRUE(same_bits(part->angular_velocity(), Vec3(-0.0f, 0, 0)));
    part->set_velocities(Vec3(), Vec3());
    EXPECT_TRUE(same_bits(part->velocity(), Vec3()));
    EXPECT_EQ(part->density(), 0.7);
    EXPECT_EQ(fired, 0);

    // A clone carries the state over, defaults and non-defaults alike.
    part->set_friction(0.9);
    // This property is flagged transient, yet clone() copies it, so the flag does not keep a value
    // out of a clone.
    part->set_velocity(Vec3(4, 5, 6));
    auto copy = std::static_pointer_cast<Part>(part->clone());
    EXPECT_EQ(copy->friction(), 0.9);
    EXPECT_EQ(copy->velocity(), Vec3(4, 5, 6));
    EXPECT_EQ(copy->elasticity(), 0.2);
}

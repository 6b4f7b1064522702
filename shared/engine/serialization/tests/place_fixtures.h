// Trees and comparisons shared by the place file tests.
#pragma once

#include "tessaline/datamodel/classes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace tessaline::testing {

// Creates a `cls` instance, parents it and hands it back, so calls can nest: add(add(dm,
// "Workspace"), "Part") builds two levels. Siblings end up in the order of the calls, which the
// text tests rely on.
inline std::shared_ptr<Instance> add(const std::shared_ptr<Instance>& parent, const char* cls) {
    auto child = create_instance(cls);
    EXPECT_TRUE(child) << cls;
    EXPECT_TRUE(child->set_parent(parent.get()));
    return child;
}

// Properties are looked up by string, so a misspelt name shows up here as a failure that prints
// the name. The failure is non-fatal and the rest of the tree is still built.
inline void set(const std::shared_ptr<Instance>& i, const char* name, const PropertyValue& v) {
    EXPECT_TRUE(i->set_property(name, v)) << name;
}

// Every creatable class and every property type, with the values formats get
// wrong: the int64 extremes and the 2^53 edges, huge, tiny and non-finite
// floats, -0.0, and script text with quotes, control bytes, zero bytes and UTF-8.
inline std::shared_ptr<Instance> make_rich_place() {
    const double inf = std::numeric_limits<double>::infinity();
    auto dm = create_instance("DataModel");
    set(dm, "Name", std::string("Caf\xC3\xA9 \"place\" \xF0\x9F\x98\x80"));
    auto ws = add(dm, "Workspace");
    set(ws, "Gravity", 1.7976931348623157e308);

    auto part = add(ws, "Part");
    set(part, "Name", std::string(""));
    set(part, "CFrame", CFrame(Vec3(1.5f, -2.25f, 1e-30f), Quat(0.1f, 0.2f, 0.3f, 0.9f)));
    set(part, "Size", Vec3(FLT_MAX, std::numeric_limits<float>::denorm_min(), -0.0f));
    set(part, "Color", Vec3(0.1f, 1.0f / 3.0f, 0.0f));
    set(part, "Anchored", true);
    set(part, "CanCollide", false);
    set(part, "Locked", true);
    set(part, "Transparency", 5e-324);
    set(part, "Density", std::numeric_limits<double>::quiet_NaN());
    set(part, "Friction", inf);
    set(part, "Elasticity", -inf);
    // Run-time state, not saved.
    set(part, "AssemblyLinearVelocity", Vec3(1, 2, 3));
    set(part, "AssemblyAngularVelocity", Vec3(4, 5, 6));

    auto model = add(ws, "Model");
    set(model, "Name", std::string("Character"));
    auto humanoid = add(model, "Humanoid");
    set(humanoid, "WalkSpeed", 0.1);
    set(humanoid, "JumpPower", 1e300);
    set(humanoid, "Emote", std::string("wave"));
    set(humanoid, "MoveDirection", Vec3(0, 0, -1));
    set(humanoid, "Jump", true);
    auto limb = add(model, "Part");
    set(limb, "Name", std::string("HumanoidRootPart"));
    set(limb, "Position", Vec3(0, 5, 0));

    auto folder = add(ws, "Folder");
    // The middle piece of Source is given its length, 6, because a std::string made from the bare
    // literal would stop at the leading zero byte and drop the whole piece.
    auto script = add(folder, "Script");
    set(script, "Source",
        std::string("print(\"hi\\n\")\t\x01\x1F\x7F\r\n") + std::string("\0zero\0", 6) +
            "\xE2\x9C\x93 'q' \\");
    set(script, "Enabled", false);
    // Left at its defaults, like the RemoteEvent and ServerStorage below, so the tree also holds
    // instances with no property to write.
    add(folder, "LocalScript");
    auto module = add(folder, "ModuleScript");
    set(module, "Source", std::string("return {}"));

    auto players = add(dm, "Players");
    set(players, "MaxPlayers", std::numeric_limits<std::int64_t>::max());
    // 2^53 + 1 has no exact double: sent through a plain JSON number it would come back as
    // 9007199254740992. 10^15 does fit, but is written as 1e+15 and must still read back as an
    // integer.
    const std::int64_t ids[] = {std::numeric_limits<std::int64_t>::min(),
                                9007199254740993,  // 2^53 + 1
                                -9007199254740992, // -2^53
                                1000000000000000, -1};
    for (std::int64_t id : ids) set(add(players, "Player"), "UserId", id);

    auto storage = add(dm, "ReplicatedStorage");
    add(storage, "RemoteEvent");
    add(dm, "ServerStorage");
    return dm;
}

// Bit-exact for floats (so NaN equals NaN and -0.0 differs from 0.0).
inline bool same_value(const PropertyValue& a, const PropertyValue& b) {
    // Has to come first: the cases below pick the type from `a` alone, and std::get on `b` would
    // throw if it held another one.
    if (a.index() != b.index()) return false;
    auto f = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    auto v3 = [&](Vec3 x, Vec3 y) {
        return f(x.x) == f(y.x) && f(x.y) == f(y.y) && f(x.z) == f(y.z);
    };
    // The case numbers are positions in the PropertyValue variant: 3 is double, 5 is Vec3, 6 is
    // CFrame. If the alternatives are reordered, these must follow, or floating-point values land
    // in the default branch, where == makes NaN unequal to itself.
    switch (a.index()) {
    case 3:
        return std::bit_cast<std::uint64_t>(std::get<double>(a)) ==
               std::bit_cast<std::uint64_t>(std::get<double>(b));
    case 5:
        return v3(std::get<Vec3>(a), std::get<Vec3>(b));
    case 6: {
        const CFrame& x = std::get<CFrame>(a);
        const CFrame& y = std::get<CFrame>(b);
        return v3(x.position, y.position) && f(x.rotation.x) == f(y.rotation.x) &&
               f(x.rotation.y) == f(y.rotation.y) && f(x.rotation.z) == f(y.rotation.z) &&
               f(x.rotation.w) == f(y.rotation.w);
    }
    default:
        return a == b;
    }
}

// Same classes and child order, same saved (writable, non-transient) values.
inline void expect_same_tree(const Instance& a, const Instance& b, const std::string& path = "") {
    std::string here = path + "/" + a.name();
    // Fatal, because the loop below runs the getters of a's class on `b` as well. It only leaves
    // this call, so the siblings of a mismatched instance are still compared.
    ASSERT_STREQ(a.class_name(), b.class_name()) << here;
    for (const PropertyInfo* p : a.class_info()->all_properties()) {
        if (p->read_only || p->transient) continue;
        EXPECT_TRUE(same_value(p->getter(&a), p->getter(&b))) << here << " " << p->name;
    }
    // Also guards the indexing of b's children in the loop below.
    ASSERT_EQ(a.children().size(), b.children().size()) << here;
    for (std::size_t i = 0; i < a.children().size(); ++i)
        expect_same_tree(*a.children()[i], *b.children()[i], here);
}

// A chain of Folders: the root and `levels - 1` nested below it.
inline std::shared_ptr<Instance> make_chain(int levels, const char* leaf_class = "Folder") {
    auto root = create_instance(levels == 1 ? leaf_class : "Folder");
    auto at = root;
    // With levels = 3 and leaf "Part", i = 1 adds a Folder and i = 2, the last, adds the Part.
    // With levels = 1 the loop does not run, which is why the root's class is chosen separately
    // above.
    for (int i = 1; i < levels; ++i) at = add(at, i == levels - 1 ? leaf_class : "Folder");
    return root;
}

// Follows first children only, and returns the root itself when it has none. The pointer does not
// own anything, so the tree must outlive it.
inline const Instance* deepest(const Instance& root) {
    const Instance* at = &root;
    while (!at->children().empty()) at = at->children().front().get();
    return at;
}

} // namespace tessaline::testing

/*
 * Checks value conversion, type-erased setters and getters, chain lookups and registration
 * failures. Most of it runs on three classes, TestRoot, TestMiddle and TestLeaf, all bound to the
 * one struct Thing. They live in the process-wide registry, where a name can be registered only
 * once, so the tests reach them through thing_class(), which registers them on its first call. The
 * conversion tests need no registry and call value_as directly.
 */
#include "tessaline/reflection/reflection.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tessaline;

namespace {

// Each setter bumps writes, so a test can tell a refused value, which never reaches the object,
// from one that was stored. Label and Frame have getters returning references, which the builder
// must decay to value types.
struct Thing {
    std::int64_t count = 0;
    double weight = 0;
    bool flag = false;
    std::string label;
    Vec3 where;
    CFrame frame;
    int writes = 0;

    std::int64_t get_count() const { return count; }
    // Assignment binds tighter than the comma, so the member takes v and the count then goes up.
    void set_count(std::int64_t v) { count = v, ++writes; }
    double get_weight() const { return weight; }
    void set_weight(double v) { weight = v, ++writes; }
    bool get_flag() const { return flag; }
    void set_flag(bool v) { flag = v, ++writes; }
    const std::string& get_label() const { return label; }
    void set_label(const std::string& v) { label = v, ++writes; }
    Vec3 get_where() const { return where; }
    void set_where(const Vec3& v) { where = v, ++writes; }
    const CFrame& get_frame() const { return frame; }
    void set_frame(const CFrame& v) { frame = v, ++writes; }
};

// The static initialiser runs once, bases before derived classes. TestRoot has no properties,
// which lets the tests cover an empty record.
const ClassInfo* thing_class() {
    static const ClassInfo* info = [] {
        ClassBuilder<Thing>("TestRoot", "");
        // transient() marks only the property appended last, so Weight is transient and Count is
        // not.
        ClassBuilder<Thing>("TestMiddle", "TestRoot")
            .property("Count", &Thing::get_count, &Thing::set_count)
            .property("Weight", &Thing::get_weight, &Thing::set_weight)
            .transient();
        ClassBuilder<Thing>("TestLeaf", "TestMiddle")
            .property("Flag", &Thing::get_flag, &Thing::set_flag)
            .property("Label", &Thing::get_label, &Thing::set_label)
            .property("Where", &Thing::get_where, &Thing::set_where)
            .property("Frame", &Thing::get_frame, &Thing::set_frame)
            .read_only_property("ReadCount", &Thing::get_count);
        return ClassRegistry::instance().find("TestLeaf");
    }();
    return info;
}

// An unknown name and a refused value both give false.
bool set(Thing& t, const char* name, const PropertyValue& v) {
    const PropertyInfo* p = thing_class()->find_property(name);
    return p && p->setter(&t, v);
}

const double inf = std::numeric_limits<double>::infinity();
const double nan_d = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(Reflection, TypeTagsAndNames) {
    EXPECT_EQ(type_of(PropertyValue()), 0);
    EXPECT_EQ(type_of(PropertyValue(true)), 1);
    EXPECT_EQ(type_of(PropertyValue(std::int64_t(1))), 2);
    EXPECT_EQ(type_of(PropertyValue(1.0)), 3);
    EXPECT_EQ(type_of(PropertyValue(std::string("s"))), 4);
    EXPECT_EQ(type_of(PropertyValue(Vec3())), 5);
    EXPECT_EQ(type_of(PropertyValue(CFrame())), 6);
    // One entry more than there are tags, so the loop also covers 7, the first number outside the
    // list.
    const char* names[] = {"nil", "bool", "int", "float", "string", "Vec3", "CFrame", "?"};
    for (int tag = 0; tag <= 7; ++tag) EXPECT_STREQ(type_name(tag), names[tag]);
    EXPECT_STREQ(type_name(-1), "?");
}

TEST(Reflection, IntConversions) {
    struct Case {
        PropertyValue in;
        std::optional<std::int64_t> out;
    };
    // The doubles probe each condition of the conversion: 2.5 fails the floor test, NaN compares
    // unequal to itself, and 1e300 is integral but too large. The lower limit -2^63 is accepted,
    // while 2^63 is not.
    const Case cases[] = {
        {std::int64_t(7), 7},
        {3.0, 3},
        {-0.0, 0},
        {1e15, 1000000000000000},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {2.5, std::nullopt},
        {nan_d, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {9223372036854775808.0, std::nullopt}, // 2^63: one past the range
        {1e300, std::nullopt},
        {true, std::nullopt},
        {std::string("1"), std::nullopt},
        {PropertyValue(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(value_as<std::int64_t>(c.in), c.out) << c.in.index();
}

// Ints widen to double, but bools and numbers never convert into each other, and neither do Vec3
// and CFrame.
TEST(Reflection, OtherConversions) {
    EXPECT_EQ(value_as<double>(PropertyValue(std::int64_t(5))), 5.0);
    EXPECT_EQ(value_as<double>(PropertyValue(2.5)), 2.5);
    EXPECT_FALSE(value_as<double>(PropertyValue(true)));
    EXPECT_FALSE(value_as<bool>(PropertyValue(std::int64_t(1))));
    EXPECT_EQ(value_as<bool>(PropertyValue(false)), false);
    EXPECT_FALSE(value_as<std::string>(PropertyValue()));
    EXPECT_FALSE(value_as<Vec3>(PropertyValue(CFrame())));
    EXPECT_FALSE(value_as<CFrame>(PropertyValue(Vec3())));
}

TEST(Reflection, SettersConvertOrRefuse) {
    Thing t;
    EXPECT_TRUE(set(t, "Count", 10.0));
    EXPECT_EQ(t.count, 10);
    EXPECT_FALSE(set(t, "Count", 10.5));
    EXPECT_EQ(t.count, 10);
    EXPECT_TRUE(set(t, "Weight", std::int64_t(5)));
    EXPECT_EQ(t.weight, 5.0);
    EXPECT_FALSE(set(t, "Flag", std::int64_t(1)));
    EXPECT_FALSE(set(t, "Label", PropertyValue()));
    EXPECT_FALSE(set(t, "Where", CFrame()));
    EXPECT_TRUE(set(t, "Where", Vec3(1, 2, 3)));
    EXPECT_EQ(t.where, Vec3(1, 2, 3));
    EXPECT_FALSE(set(t, "ReadCount", std::int64_t(1)));
    // Only Count from 10.0, Weight from 5 and Where were stored; the five refusals left the
    // counter alone.
    EXPECT_EQ(t.writes, 3);
    const PropertyInfo* frame = thing_class()->find_property("Frame");
    CFrame f(Vec3(1, 2, 3), Quat(0, 1, 0, 0));
    ASSERT_TRUE(frame->setter(&t, f));
    EXPECT_EQ(std::get<CFrame>(frame->getter(&t)), f);
}

TEST(Reflection, RecordsAndLookups) {
    const ClassInfo* leaf = thing_class();
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->base->name, "TestMiddle");
    EXPECT_EQ(leaf->base->base->name, "TestRoot");
    EXPECT_EQ(leaf->find_property("count"), nullptr); // case-sensitive
    const PropertyInfo* count = leaf->find_property("Count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->type, 2);
    EXPECT_FALSE(count->transient);
    EXPECT_TRUE(leaf->find_property("Weight")->transient);
    EXPECT_TRUE(leaf->find_property("ReadCount")->read_only);
    EXPECT_EQ(leaf->find_property("Frame")->type, 6);
    EXPECT_EQ(leaf->find_property("Label")->type, 4);

    std::vector<std::string> order;
    // TestRoot adds nothing, so TestMiddle's two come first and the leaf's five follow in
    // declaration order.
    for (const PropertyInfo* p : leaf->all_properties()) order.push_back(p->name);
    EXPECT_EQ(order, (std::vector<std::string>{"Count", "Weight", "Flag", "Label", "Where", "Frame",
                                               "ReadCount"}));
    EXPECT_TRUE(ClassRegistry::instance().find("TestRoot")->all_properties().empty());

    EXPECT_TRUE(leaf->is_a("TestLeaf"));
    EXPECT_TRUE(leaf->is_a("TestRoot"));
    // is_a looks upwards only: a base is not one of its derived classes.
    EXPECT_FALSE(leaf->base->is_a("TestLeaf"));
    EXPECT_FALSE(leaf->is_a("Nope"));
    EXPECT_EQ(ClassRegistry::instance().find("Nope"), nullptr);
    auto names = ClassRegistry::instance().class_names();
    // The registry's map is ordered by name, so the list comes out sorted.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(ReflectionDeathTest, RegistrationFaultsVerify) {
    // In this style the child process runs the test binary again from the start, with only this
    // test, so thing_class() below must register TestRoot there as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    thing_class();
    // The pattern holds the position of the VERIFY call in reflection.cpp, so moving that call
    // means updating the text here, and likewise below. Parentheses are escaped because the text
    // is a regular expression.
    EXPECT_DEATH(ClassRegistry::instance().register_class("TestRoot", ""),
                 "VERIFY FAILED shared/engine/reflection/src/reflection.cpp:13: "
                 "!classes_.contains\\(name\\) \\(class registered twice\\)");
    EXPECT_DEATH(ClassRegistry::instance().register_class("TestOrphan", "TestMissing"),
                 "VERIFY FAILED shared/engine/reflection/src/reflection.cpp:18: info->base != "
                 "nullptr \\(base class must be registered before derived class\\)");
}

// Properties panel: rows, value text, parsing, Euler angles, edits through the boxes and
// scrolling. At 1298 x 729 every scale is 1: the panel is (1062, 499, 228, 222), its list
// runs from y 521 to 717, the first row's top is at 525 and rows are 17 high, 25 apart;
// value boxes start at x 1177 and are 106 wide.
#include "studio_harness.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace tessaline::studio::testing {
namespace {

constexpr float first_top = 525, pitch = 25;
constexpr float box_x = 1230;    // inside every value box
constexpr float toggle_x = 1100; // inside the open/close strip of expandable rows
constexpr float gap_x = 1174;    // on a row's background between its name and its box
constexpr std::uint32_t panel = 0xFF262626, row_bg = 0xFF3A3A3A;

float row_top(int i) {
    return first_top + pitch * static_cast<float>(i);
}

// Rows of a Part before any is opened.
enum PartRow { Name, Position, Orientation, Size, Color, Anchored, CanCollide, Locked };

class PropertiesTest : public ::testing::Test {
protected:
    Harness h;
    std::shared_ptr<Part> part;

    void SetUp() override {
        part = h.add_part({0, 5, 0}, {4, 1, 2});
        h->selection_ = part;
        h.frame();
    }

    void click(float x, float y) { h.frame(Input().at(x, y).press(MouseButton::Left)); }
    void key(Key k) { h.frame(Input().at(0, 0).press(k)); }
    void type(const std::string& text) {
        Input in;
        in.state.text = text;
        h.frame(in);
    }
    // Replaces the edit box's text the way a user does: Backspace until empty, then typing.
    void retype(const std::string& text) {
        for (int guard = 0; !h->edit_text_.empty() && guard < 64; ++guard) key(Key::Backspace);
        type(text);
    }
    // Starts an edit as a click on the row would, then types the text and presses Enter.
    void commit(const std::string& name, const std::string& text, std::int32_t component = -1) {
        h->begin_edit(name, "", component);
        type(text);
        key(Key::Enter);
    }
};

TEST(PropertyRows, PartOrderAndKinds) {
    auto part = create_instance<Part>();
    std::vector<std::string> names;
    std::vector<std::string> expandable;
    for (const PropertyRow& row : property_rows(*part)) {
        names.push_back(row.name);
        if (row.expandable) expandable.push_back(row.name);
        EXPECT_EQ(row.property == nullptr, row.name == "Orientation") << row.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Name", "Position", "Orientation", "Size", "Color",
                                               "Anchored", "CanCollide", "Locked", "Density",
                                               "Friction", "Elasticity", "AssemblyLinearVelocity",
                                               "AssemblyAngularVelocity"}));
    EXPECT_EQ(expandable,
              (std::vector<std::string>{"Position", "Orientation", "Size", "Color",
                                        "AssemblyLinearVelocity", "AssemblyAngularVelocity"}));
}

TEST(PropertyRows, OtherClassesKeepTheirOwnProperties) {
    auto humanoid = create_instance("Humanoid");
    ASSERT_TRUE(humanoid);
    std::vector<std::string> names;
    for (const PropertyRow& row : property_rows(*humanoid)) names.push_back(row.name);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Name");
    EXPECT_EQ(std::count(names.begin(), names.end(), "Orientation"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Grounded"), 1);
}

TEST(FormatNumber, Forms) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {2.5, "2.5"},       {4, "4"},
        {0.0004, "0"},      {-0.0001, "0"},
        {1.23456, "1.235"}, {10, "10"},
        {100.5, "100.5"},   {-2.25, "-2.25"},
        {-7.25, "-7.25"},   {0, "0"},
        {-0.0, "0"},        {1000, "1000"},
        {0.1, "0.1"},       {1e20, "100000000000000000000"},
        {0.64f, "0.64"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.value;
}

// Values whose "%.3f" text runs to hundreds of characters come back whole.
TEST(FormatNumber, HugeValuesInFull) {
    std::string big = format_number(1e300);
    EXPECT_EQ(big.size(), 301u);
    EXPECT_EQ(big.substr(0, 5), "10000");
    EXPECT_EQ(big.find('.'), std::string::npos);
    std::string most = format_number(-DBL_MAX);
    EXPECT_EQ(most.size(), 310u); // sign and 309 digits
    EXPECT_EQ(most.substr(0, 6), "-17976");
    EXPECT_EQ(format_number(std::numeric_limits<double>::infinity()), "inf");
}

TEST(ValueText, EachType) {
    EXPECT_EQ(value_to_text(PropertyValue(true)), "true");
    EXPECT_EQ(value_to_text(PropertyValue(false)), "false");
    EXPECT_EQ(value_to_text(PropertyValue(std::int64_t{-42})), "-42");
    EXPECT_EQ(value_to_text(PropertyValue(0.5)), "0.5");
    EXPECT_EQ(value_to_text(PropertyValue(std::string("a, b"))), "a, b");
    EXPECT_EQ(value_to_text(PropertyValue(Vec3{1, -2.5f, 0})), "1, -2.5, 0");
    CFrame f({3, 4, 5}, Quat::from_axis_angle({0, 1, 0}, 1));
    EXPECT_EQ(value_to_text(PropertyValue(f)), "3, 4, 5");
    EXPECT_EQ(value_to_text(PropertyValue()), "");
}

TEST(ParseNumbers, Separators) {
    const struct {
        const char* text;
        bool ok;
        std::vector<double> numbers;
    } cases[] = {
        {"1,2,3", true, {1, 2, 3}},
        {"1 2 3", true, {1, 2, 3}},
        {"  1 ,  2 ,3  ", true, {1, 2, 3}},
        {"\t-1.5\t2e3", true, {-1.5, 2000}},
        {"2,5", true, {2, 5}},
        {"", true, {}},
        {" , ", true, {}},
        {"1;2", false, {}},
        {"abc", false, {}},
        {"1 x", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<double> out{99};
        EXPECT_EQ(parse_numbers(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.numbers) << c.text;
        }
    }
    std::vector<double> out;
    ASSERT_TRUE(parse_numbers("inf -nan", out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(std::isinf(out[0]));
    EXPECT_TRUE(std::isnan(out[1]));
    // An embedded NUL is not a separator.
    EXPECT_FALSE(parse_numbers(std::string("1\0 2", 4), out));
}

TEST(ParseValue, ByPrototype) {
    const PropertyValue b(false), i(std::int64_t{0}), f(0.0), s(std::string{}), v(Vec3{});
    PropertyValue out;
    // bool: only "true" and "1" are true, anything else is false
    for (const char* t : {"true", "1"}) {
        ASSERT_TRUE(parse_value(t, b, out));
        EXPECT_EQ(out, PropertyValue(true)) << t;
    }
    for (const char* t : {"false", "True", "yes", "1.0", "", "0"}) {
        ASSERT_TRUE(parse_value(t, b, out));
        EXPECT_EQ(out, PropertyValue(false)) << t;
    }
    // int: the fraction dropped toward zero
    const struct {
        const char* text;
        std::int64_t value;
    } ints[] = {{"3.9", 3}, {"-3.9", -3}, {"7", 7}, {"-0.5", 0}};
    for (const auto& c : ints) {
        ASSERT_TRUE(parse_value(c.text, i, out)) << c.text;
        EXPECT_EQ(out, PropertyValue(c.value)) << c.text;
    }
    // ... and refused where no int holds it
    for (const char* t : {"1e300", "-1e19", "9.3e18", "inf", "nan", "1 2", ""})
        EXPECT_FALSE(parse_value(t, i, out)) << t;
    // float: one finite number
    ASSERT_TRUE(parse_value("2.5", f, out));
    EXPECT_EQ(out, PropertyValue(2.5));
    for (const char* t : {"2,5", "inf", "-inf", "nan", "", "1 2"})
        EXPECT_FALSE(parse_value(t, f, out)) << t;
    // string: the text itself
    ASSERT_TRUE(parse_value("a; b", s, out));
    EXPECT_EQ(out, PropertyValue(std::string("a; b")));
    // Vec3: three numbers, each finite as a 32-bit float
    ASSERT_TRUE(parse_value("1, 2.5, -3", v, out));
    EXPECT_EQ(out, PropertyValue(Vec3{1, 2.5f, -3}));
    for (const char* t : {"1, 2", "1 2 3 4", "1, nan, 3", "inf 0 0", "0 0 1e300"})
        EXPECT_FALSE(parse_value(t, v, out)) << t;
    // CFrame: a new position, the rotation kept
    const Quat turn = Quat::from_axis_angle({0, 1, 0}, 0.5f);
    ASSERT_TRUE(parse_value("7 8 9", PropertyValue(CFrame({1, 1, 1}, turn)), out));
    EXPECT_EQ(out, PropertyValue(CFrame({7, 8, 9}, turn)));
    EXPECT_FALSE(parse_value("7 8", PropertyValue(CFrame()), out));
    // nil takes nothing
    EXPECT_FALSE(parse_value("", PropertyValue(), out));
}

void expect_near(Vec3 a, Vec3 b, float tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(Euler, RoundTripAndStraightUp) {
    const Vec3 cases[] = {{0, 0, 0},   {30, 0, 0},     {0, 45, 0},
                          {0, 0, -60}, {10, -120, 35}, {-80, 170, -5}};
    for (Vec3 d : cases) {
        SCOPED_TRACE(d.x + d.y + d.z);
        expect_near(to_euler_degrees(from_euler_degrees(d)), d, 0.01f);
    }
    // a quarter turn about +Y takes +X to -Z
    expect_near(from_euler_degrees({0, 90, 0}).rotate({1, 0, 0}), {0, 0, -1}, 1e-5f);
    // pitched straight up, the whole yaw shows in Y and none in Z
    const float rad = 0.0174533f;
    Quat q =
        Quat::from_axis_angle({0, 1, 0}, 30 * rad) * Quat::from_axis_angle({1, 0, 0}, 90 * rad);
    Vec3 e = to_euler_degrees(q);
    // asin is steep next to 1: the float rotation gives 90 within 0.02 degrees
    EXPECT_NEAR(e.x, 90, 0.05f);
    EXPECT_NEAR(e.y, 30, 0.05f);
    EXPECT_EQ(e.z, 0);
}

TEST_F(PropertiesTest, SubRowEditChangesOneComponent) {
    click(toggle_x, row_top(Size) + 8); // open Size
    ASSERT_TRUE(h->expanded_properties_.count("Size"));
    const float y_box = row_top(Size) + 17 + 3 + 15 + 7; // sub-row 1's box
    click(box_x, y_box);
    ASSERT_TRUE(h->editing_);
    EXPECT_EQ(h->edit_property_, "Size");
    EXPECT_EQ(h->edit_component_, 1);
    EXPECT_EQ(h->edit_text_, "1");
    retype("10");
    key(Key::Enter);
    EXPECT_FALSE(h->editing_);
    EXPECT_EQ(part->size(), (Vec3{4, 10, 2}));
    EXPECT_EQ(h->undo_stack_.size(), 1u);
}

TEST_F(PropertiesTest, SummaryBoxTakesThreeNumbersOnly) {
    click(box_x, row_top(Size) + 8);
    ASSERT_TRUE(h->editing_);
    EXPECT_EQ(h->edit_text_, "4, 1, 2");
    EXPECT_EQ(h->edit_component_, -1);
    retype("5 6");
    key(Key::Enter);
    EXPECT_EQ(h->status_, "That value does not fit Size.");
    EXPECT_EQ(part->size(), (Vec3{4, 1, 2}));
    click(box_x, row_top(Size) + 8);
    retype("5, 6, 7");
    key(Key::Enter);
    EXPECT_EQ(part->size(), (Vec3{5, 6, 7}));
}

// Components that no part can be drawn, simulated or saved with are refused.
TEST_F(PropertiesTest, VectorsRefuseNonFiniteComponents) {
    const struct {
        const char* name;
        const char* text;
        std::int32_t component;
    } cases[] = {
        {"Size", "1, nan, 1", -1},    {"Size", "inf", 0},        {"Size", "1e300", 2},
        {"Position", "0 -inf 0", -1}, {"Orientation", "nan", 1}, {"Color", "nan, 0, 0", -1},
        {"Color", "inf", 3},
    };
    const CFrame frame = part->cframe();
    const Vec3 colour = part->color();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.text);
        h->status_ = "Ready";
        commit(c.name, c.text, c.component);
        EXPECT_EQ(h->status_, std::string("That value does not fit ") + c.name + ".");
    }
    EXPECT_EQ(part->size(), (Vec3{4, 1, 2}));
    EXPECT_EQ(part->cframe(), frame);
    EXPECT_EQ(part->color(), colour);
    EXPECT_EQ(part->transparency(), 0);
    EXPECT_TRUE(h->undo_stack_.empty());
}

TEST_F(PropertiesTest, ColourWithThreeAndFourNumbers) {
    click(box_x, row_top(Color) + 8);
    ASSERT_TRUE(h->editing_);
    EXPECT_EQ(h->edit_text_, "163, 163, 163, 255");
    retype("255, 0, 0");
    key(Key::Enter);
    EXPECT_EQ(part->color(), (Vec3{1, 0, 0}));
    EXPECT_EQ(part->transparency(), 0);
    EXPECT_EQ(h->undo_stack_.size(), 1u); // the transparency did not change

    commit("Color", "255 0 0 128");
    EXPECT_EQ(part->color(), (Vec3{1, 0, 0}));
    EXPECT_NEAR(part->transparency(), 1 - 128.0 / 255.0, 1e-12);
    EXPECT_EQ(h->selected_color()[3], 128);

    h->status_ = "Ready";
    commit("Color", "10, 20");
    EXPECT_EQ(h->status_, "Colour needs R, G, B, A (0 to 255).");
    EXPECT_EQ(part->color(), (Vec3{1, 0, 0}));
}

TEST_F(PropertiesTest, ColourComponentsAreClamped) {
    click(toggle_x, row_top(Color) + 8);
    ASSERT_TRUE(h->expanded_properties_.count("Color"));
    click(box_x, row_top(Color) + 17 + 3 + 7); // the R sub-row
    ASSERT_EQ(h->edit_component_, 0);
    retype("300");
    key(Key::Enter);
    EXPECT_EQ(part->color().x, 1.0f);
    EXPECT_EQ(h->selected_color()[0], 255);
    commit("Color", "-20", 3); // alpha below 0: fully transparent
    EXPECT_EQ(part->transparency(), 1.0);
    h->status_ = "Ready";
    commit("Color", "1 2", 0); // one number for one component
    EXPECT_EQ(h->status_, "Colour needs R, G, B, A (0 to 255).");
}

// A colour set by a script or a file can be anything; the swatch still draws.
TEST_F(PropertiesTest, SwatchOfNonFiniteColour) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int x = 1166, y = static_cast<int>(row_top(Color)) + 8; // inside the swatch
    part->set_color({nan, inf, -inf});
    h.frame();
    EXPECT_EQ(canvas_pixel(h->canvas_, x, y), 0xFF00FF00u); // NaN 0, inf 255, -inf 0
    part->set_color({0.5f, 2.0f, -1.0f});
    h.frame();
    EXPECT_EQ(canvas_pixel(h->canvas_, x, y), 0xFF00FF7Fu);
}

TEST_F(PropertiesTest, OrientationTurnsThePart) {
    click(box_x, row_top(Orientation) + 8);
    ASSERT_TRUE(h->editing_);
    EXPECT_EQ(h->edit_text_, "0, 0, 0");
    retype("0, 90, 0");
    key(Key::Enter);
    expect_near(part->cframe().rotation.rotate({1, 0, 0}), {0, 0, -1}, 1e-5f);
    EXPECT_EQ(part->position(), (Vec3{0, 5, 0})); // the turn keeps the part in place
    EXPECT_EQ(h->undo_stack_.size(), 1u);         // one step, as CFrame
    expect_near(h->vec3_property("Orientation"), {0, 90, 0}, 0.01f);
    // a part pitched straight up shows its whole yaw in Y
    commit("Orientation", "90, 30, 20");
    // (a roll after a 90-degree pitch is a yaw the other way: 30 - 20)
    expect_near(h->vec3_property("Orientation"), {90, 10, 0}, 0.05f);
}

TEST_F(PropertiesTest, FloatsNeedOneFiniteNumber) {
    const struct {
        const char* text;
        bool fits;
    } cases[] = {{"2,5", false}, {"inf", false}, {"nan", false}, {"", false}, {"2.5", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        h->status_ = "Ready";
        commit("Density", c.text);
        EXPECT_EQ(h->status_, c.fits ? "Ready" : "That value does not fit Density.");
    }
    EXPECT_EQ(part->density(), 2.5);
}

TEST_F(PropertiesTest, IntsTruncateThroughTheCheckedConversion) {
    auto players = h->place_->get_service<Players>();
    h->selection_ = players;
    const struct {
        const char* text;
        std::int64_t expect;
    } cases[] = {{"3.9", 3}, {"-3.9", -3}, {"1e300", -3}, {"inf", -3}, {"nan", -3}, {"12", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        commit("MaxPlayers", c.text);
        EXPECT_EQ(players->max_players(), c.expect);
    }
}

TEST_F(PropertiesTest, CheckboxToggles) {
    const float k_top = row_top(Anchored) + 2; // the 13-pixel box
    h.frame();
    EXPECT_EQ(canvas_pixel(h->canvas_, 1183, static_cast<int>(k_top + 3)), 0xFFFFFFFFu);
    click(1183, row_top(Anchored) + 8);
    EXPECT_FALSE(part->anchored());
    h.frame();
    EXPECT_EQ(canvas_pixel(h->canvas_, 1183, static_cast<int>(k_top + 3)), 0xFF101010u);
    // the hit area reaches 4 pixels left of the box
    click(1174, row_top(Anchored) + 8);
    EXPECT_TRUE(part->anchored());
    EXPECT_FALSE(h->editing_);
}

TEST_F(PropertiesTest, BackspaceRemovesWholeCharacters) {
    for (const char* ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        click(box_x, row_top(Name) + 8);
        ASSERT_TRUE(h->editing_);
        retype(std::string("a") + ch);
        key(Key::Backspace);
        EXPECT_EQ(h->edit_text_, "a");
        key(Key::Escape);
    }
    EXPECT_EQ(part->name(), "Part");
}

TEST_F(PropertiesTest, EscapeDropsAndANewEditCommitsTheOldOne) {
    click(box_x, row_top(Name) + 8);
    retype("Dropped");
    key(Key::Escape);
    EXPECT_FALSE(h->editing_);
    EXPECT_EQ(part->name(), "Part");
    click(box_x, row_top(Name) + 8);
    retype("Kept");
    click(box_x, row_top(Size) + 8); // another box: the name edit is committed first
    EXPECT_EQ(part->name(), "Kept");
    EXPECT_TRUE(h->editing_);
    EXPECT_EQ(h->edit_property_, "Size");
}

// A click elsewhere during an edit must not write the typed text into another instance.
TEST_F(PropertiesTest, EditCommitsToTheInstanceItBeganOn) {
    auto other = h.add_part({10, 5, 0}, {1, 1, 1});
    other->set_name("Other");
    click(box_x, row_top(Name) + 8);
    retype("Renamed");
    h->selection_ = other; // as a click in the viewport or the Explorer would
    h.frame();
    key(Key::Enter);
    EXPECT_EQ(part->name(), "Renamed");
    EXPECT_EQ(other->name(), "Other");

    // an edit whose instance is gone writes nothing anywhere
    auto doomed = h.add_part({0, 9, 0}, {1, 1, 1});
    h->selection_ = doomed;
    h.frame();
    click(box_x, row_top(Name) + 8);
    retype("Ghost");
    h->selection_ = other;
    doomed->set_parent(nullptr);
    h->undo_stack_.clear();
    doomed.reset();
    key(Key::Enter);
    EXPECT_FALSE(h->editing_);
    EXPECT_EQ(other->name(), "Other");
}

// No edit box is left active where it cannot be seen: once its instance is no longer
// selected, the edit is committed to that instance and the keys work again.
TEST_F(PropertiesTest, EditEndsWhenItsInstanceIsNoLongerSelected) {
    auto other = h.add_part({10, 5, 0}, {1, 1, 1});
    other->set_name("Other");
    struct Case {
        const char* typed;
        bool select_other; // else nothing is selected, as after a run starts or New
    } cases[] = {{"Elsewhere", true}, {"Nowhere", false}};
    for (const Case& c : cases) {
        h->selection_ = part;
        h.frame();
        click(box_x, row_top(Name) + 8);
        retype(c.typed);
        h->selection_ = c.select_other ? std::shared_ptr<Instance>(other) : nullptr;
        h.frame();
        EXPECT_FALSE(h->editing_) << c.typed;
        EXPECT_EQ(part->name(), c.typed);
        EXPECT_EQ(other->name(), "Other");
        h->tool_ = Tool::Move;
        key(Key::Digit3);
        EXPECT_EQ(h->tool_, Tool::Scale) << "a tool key after the edit ended: " << c.typed;
        type("x"); // typed text goes nowhere now
        EXPECT_EQ(part->name(), c.typed);
    }
}

// An edit of a part that the toolbar's Undo takes out of the place is dropped: it writes
// nothing and records nothing, so the undone insertion can still be redone.
TEST_F(PropertiesTest, EditOfAnInstanceThatLeftThePlaceIsDropped) {
    h->insert_part();
    std::shared_ptr<Instance> inserted = h->selection_;
    h.frame();
    click(box_x, row_top(Name) + 8);
    retype("Ghost");
    click(311, 22); // the toolbar's Undo
    h.frame();
    EXPECT_FALSE(h->editing_);
    EXPECT_EQ(inserted->parent(), nullptr);
    EXPECT_EQ(inserted->name(), "Part");
    EXPECT_TRUE(h->undo_stack_.empty());
    ASSERT_EQ(h->redo_stack_.size(), 1u);
    h->redo();
    EXPECT_EQ(inserted->parent(), h->place_->get_service<Workspace>().get());
}

TEST_F(PropertiesTest, WheelScrollsAndHidesCutRows) {
    // 13 rows: content 4 + 13 x 25 = 329 in a list of 196, so at most 133 of scroll
    Input over = Input().at(1150, 600);
    h.frame(Input(over).wheel(-1));
    EXPECT_EQ(h->properties_scroll_, 50);
    h.frame(Input(over).wheel(-10));
    EXPECT_EQ(h->properties_scroll_, 133);
    h.frame(Input(over).wheel(10));
    EXPECT_EQ(h->properties_scroll_, 0);
    // outside the list the wheel does nothing here
    h.frame(Input().at(500, 300).wheel(-1));
    EXPECT_EQ(h->properties_scroll_, 0);

    // 10 down: Name (515..532) straddles the top, Density (715..732) the bottom; both vanish
    h->properties_scroll_ = 10;
    h.frame(Input().at(0, 0));
    EXPECT_EQ(canvas_pixel(h->canvas_, gap_x, 528), panel);
    EXPECT_EQ(canvas_pixel(h->canvas_, gap_x, 716), panel);
    EXPECT_EQ(canvas_pixel(h->canvas_, gap_x, 543), row_bg); // Position, whole
    EXPECT_EQ(canvas_pixel(h->canvas_, gap_x, 693), row_bg); // Locked, whole
}

// A notch is 50 reference units of height, so it scrolls twice as far in a window twice as tall.
TEST(PropertiesScroll, NotchScalesWithTheHeight) {
    const struct {
        std::int32_t width, height;
        float step;
    } cases[] = {{1298, 729, 50}, {2596, 1458, 100}, {1298, 1458, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        Harness h(c.width, c.height);
        h->selection_ = h.add_part({0, 5, 0}, {4, 1, 2});
        h.frame();
        const Rect& p = h->properties_rect_;
        h.frame(Input().at(p.x + p.w / 2, p.y + p.h / 2).wheel(-1));
        EXPECT_FLOAT_EQ(h->properties_scroll_, c.step);
    }
}

TEST_F(PropertiesTest, NothingSelected) {
    h->selection_ = nullptr;
    h->properties_scroll_ = 40;
    h.frame();
    EXPECT_EQ(h->properties_scroll_, 0); // nothing to scroll
    click(box_x, row_top(Name) + 8);
    EXPECT_FALSE(h->editing_);
    EXPECT_EQ(canvas_pixel(h->canvas_, gap_x, static_cast<int>(row_top(Name)) + 3), panel);
}

TEST_F(PropertiesTest, ReadOnlyDuringATestRun) {
    h->start_run();
    if (!h->run_place_) GTEST_SKIP() << "the test run did not start";
    // the running copy's part, as picking it in the viewport would select it
    auto copy = std::dynamic_pointer_cast<Part>(
        h->run_place_->get_service<Workspace>()->find_first_child("Part"));
    ASSERT_TRUE(copy);
    h->selection_ = copy;
    h.frame();
    click(box_x, row_top(Name) + 8);
    EXPECT_FALSE(h->editing_);
    click(1183, row_top(Anchored) + 8);
    EXPECT_TRUE(copy->anchored());
    click(toggle_x, row_top(Size) + 8); // opening a row is still allowed
    EXPECT_TRUE(h->expanded_properties_.count("Size"));
    h->stop_run();
}

} // namespace
} // namespace tessaline::studio::testing

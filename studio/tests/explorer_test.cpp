// Explorer rows, chevrons, selection, the plus button, scrolling and the identity of open
// rows. At 1298 x 729 the panel is (1062, 130, 228, 362), its list starts at y 152 and
// rows are 17 px high; row i's centre is at 160.5 + 17 i.
#include "panels_fixture.h"

#include <cmath>
#include <new>

namespace panels_test {
namespace {

constexpr float list_top = 152, row_h = 17, list_bottom = 152 + 336;
constexpr std::uint32_t panel = 0xFF262626;

float row_cy(int i) {
    return list_top + row_h * float(i) + 8.5f;
}

class ExplorerTest : public PanelsTest {
protected:
    std::vector<ExplorerRow> rows() const {
        std::vector<ExplorerRow> out;
        s.flatten_tree(s.active_place()->shared_from_this(), 0, out);
        return out;
    }
    std::vector<std::string> row_names() const {
        std::vector<std::string> out;
        for (const ExplorerRow& r : rows())
            out.push_back(std::string(r.depth, ' ') + r.instance->name());
        return out;
    }
    std::shared_ptr<Instance> add(const std::string& cls, const std::string& name,
                                  Instance* parent) {
        auto inst = create_instance(cls);
        inst->set_name(name);
        inst->set_parent(parent);
        return inst;
    }
    // Centre of the plus button of row i at `depth`, as the row lays it out.
    float plus_x(const std::string& name, int depth) const {
        const float name_x = 1062 + 10 + 12.0f * float(depth) + 28;
        const float fitted = s.text_width(s.elide(name, 8, 1286 - name_x - 24, true), 8, true);
        return name_x + fitted + 10;
    }
};

TEST_F(ExplorerTest, StartsWithTheOpenWorkspaceAndItsBaseplate) {
    frame();
    save("explorer_startup");
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].instance, workspace());
    EXPECT_EQ(r[0].depth, 0);
    EXPECT_EQ(r[1].instance->name(), "Baseplate");
    EXPECT_EQ(r[1].depth, 1);
    // Workspace has a chevron at x 1075; the childless Baseplate row has none at 1087.
    EXPECT_GE(max_red(1071, 156, 1080, 165), 0xC0);
    EXPECT_TRUE(all_of(1082, 170, 1092, 186, panel));
    // Names start 28 px right of the indent: Workspace at 1100, Baseplate at 1112.
    EXPECT_GE(max_red(1100, 154, 1106, 168), 0xC0);
    EXPECT_GE(max_red(1112, 171, 1118, 185), 0xC0);
    EXPECT_TRUE(all_of(1106, 171, 1111, 185, panel)); // between icon and name
    // Nothing below the last row.
    EXPECT_TRUE(all_of(1070, 190, 1280, 480, panel));
}

TEST_F(ExplorerTest, ChevronTogglesTheRowWithoutSelecting) {
    auto model = add("Model", "Castle", workspace().get());
    add("Part", "Wall", model.get());
    s.expanded_.insert(model.get());
    frame();
    const std::vector<std::string> open = {"Workspace", " Baseplate", " Castle", "  Wall"};
    EXPECT_EQ(row_names(), open);
    frame(click(1075, row_cy(0)));
    EXPECT_EQ(row_names(), std::vector<std::string>{"Workspace"});
    EXPECT_FALSE(s.selection_);
    frame();
    EXPECT_TRUE(all_of(1070, 172, 1280, 200, panel)) << "closed rows are not drawn";
    // Reopening shows the descendants as they were.
    frame(click(1076, row_cy(0)));
    EXPECT_EQ(row_names(), open);
    EXPECT_FALSE(s.selection_);
    // A click left of the chevron limit on a childless row selects it.
    frame(click(1087, row_cy(1)));
    EXPECT_EQ(s.selection_->name(), "Baseplate");
    EXPECT_EQ(row_names(), open);
}

TEST_F(ExplorerTest, ClickingARowSelectsItAndPaintsItSelected) {
    frame(click(1250, row_cy(1)));
    ASSERT_EQ(s.selection_->name(), "Baseplate");
    frame(at(1150, row_cy(0)));
    EXPECT_EQ(px(1270, int(row_cy(1))), 0xFF404040u) << "selected row";
    EXPECT_EQ(px(1270, int(row_cy(0))), 0xFF3A3A3Au) << "hovered row";
    frame(at(1150, 300));
    EXPECT_EQ(px(1270, int(row_cy(0))), panel) << "row neither hovered nor selected";
}

TEST_F(ExplorerTest, PlusButtonOpensThePopupBelowItWithoutSelecting) {
    frame(at(1150, row_cy(0)));
    const float bx = plus_x("Workspace", 0);
    // The plus sits on the hovered row only: a light disc with a white cross in the middle.
    EXPECT_GE(max_red(int(bx) - 1, int(row_cy(0)) - 1, int(bx) + 2, int(row_cy(0)) + 2), 0xF0);
    const float bx1 = plus_x("Baseplate", 1);
    EXPECT_LE(max_red(int(bx1) - 6, int(row_cy(1)) - 5, int(bx1) + 6, int(row_cy(1)) + 5), 0x40);
    s.popup_search_ = "left over";
    s.popup_scroll_ = 9;
    frame(click(bx + 3, row_cy(0) + 2));
    save("explorer_plus_opened");
    ASSERT_EQ(s.popup_parent_, workspace());
    EXPECT_FALSE(s.selection_);
    EXPECT_EQ(s.popup_search_, "");
    EXPECT_EQ(s.popup_scroll_, 0);
    EXPECT_FLOAT_EQ(s.popup_x_, bx);
    EXPECT_FLOAT_EQ(s.popup_y_, row_cy(0) + 5.5f + 2);
    // Drawn in the same frame, pushed left to stay inside the window.
    EXPECT_FLOAT_EQ(s.popup_rect_.y, row_cy(0) + 7.5f);
    EXPECT_FLOAT_EQ(s.popup_rect_.x, std::min(bx, 1298.0f - 200 - 4));
}

TEST_F(ExplorerTest, PlusButtonIsHotOnlyNearItsCentre) {
    const float bx = plus_x("Workspace", 0);
    // 7.5 px (radius + 2) is the edge: just inside opens, just outside selects.
    frame(click(bx + 7.4f, row_cy(0)));
    EXPECT_TRUE(s.popup_parent_);
    s.close_insert_menu();
    frame(click(bx + 7.6f, row_cy(0)));
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_EQ(s.selection_, workspace());
}

TEST_F(ExplorerTest, RunningCopyIsListedAndSelectableWithoutThePlusButton) {
    frame(click(96, 22)); // the play cell
    ASSERT_TRUE(s.run_place_) << s.status_;
    frame(at(1150, row_cy(0)));
    save("explorer_running");
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].instance, workspace());
    EXPECT_EQ(r[0].instance->parent(), s.run_place_.get());
    EXPECT_EQ(r[1].instance->name(), "Baseplate");
    const float bx = plus_x("Workspace", 0);
    EXPECT_LE(max_red(int(bx) - 6, int(row_cy(0)) - 5, int(bx) + 6, int(row_cy(0)) + 5), 0x40);
    frame(click(bx, row_cy(0)));
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_EQ(s.selection_, r[0].instance);
    frame(click(1250, row_cy(1)));
    EXPECT_EQ(s.selection_, r[1].instance);
    EXPECT_TRUE(s.selection_->is_descendant_of(s.run_place_.get()));
}

class ScrollTest : public ExplorerTest {
protected:
    void SetUp() override {
        ExplorerTest::SetUp();
        for (int i = 0; i < 100; ++i)
            add("Folder", "Folder" + std::to_string(i), workspace().get());
    }
    static constexpr float max_scroll = 102 * 17 - 336; // 102 rows, 336 px list
};

TEST_F(ScrollTest, WheelScrollsTwoRowsANotchWithinTheContent) {
    struct Step {
        float x, y, notches, expected;
    };
    const Step steps[] = {
        {1150, 300, -1, 34},            // two rows down
        {1150, 300, -0.5f, 51},         // fractional notches
        {1150, 300, 1, 17},             // back up
        {900, 300, -1, 17},             // not over the list
        {1150, 140, -1, 17},            // over the header, not the list
        {1150, 300, 5, 0},              // clamped at the top
        {1150, 300, -1000, max_scroll}, // clamped at the bottom
    };
    for (const Step& st : steps) {
        frame(wheel(st.x, st.y, st.notches));
        EXPECT_FLOAT_EQ(s.explorer_scroll_, st.expected) << st.notches << " at " << st.y;
    }
    frame();
    save("explorer_scrolled_to_end");
    // The last row ends at the bottom of the list area.
    const float last_top = list_top - max_scroll + 101 * row_h;
    EXPECT_FLOAT_EQ(last_top + row_h, list_bottom);
    EXPECT_GE(max_red(1112, int(last_top) + 3, 1118, int(last_top) + 14), 0xC0);
    frame(click(1250, last_top + 8)); // clear of the plus button
    ASSERT_TRUE(s.selection_);
    EXPECT_EQ(s.selection_->name(), "Folder99");
}

TEST_F(ScrollTest, HalfHiddenRowsAreNeitherDrawnNorClickable) {
    frame(wheel(1150, 300, -0.25f)); // 8.5 px: row 0 half under the header
    ASSERT_FLOAT_EQ(s.explorer_scroll_, 8.5f);
    save("explorer_half_row");
    // Row 0 would show in 152..160.5; row 1 starts at 160.5 and is whole.
    EXPECT_TRUE(all_of(1064, 152, 1288, 160, panel));
    EXPECT_GE(max_red(1112, 163, 1118, 175), 0xC0); // Baseplate, depth 1
    frame(click(1250, 155));
    EXPECT_FALSE(s.selection_);
    // At the bottom: a row that would cross y 488 is not drawn either.
    const int first_cut = int((list_bottom - (list_top - 8.5f)) / row_h); // row 19 crosses
    const float cut_top = list_top - 8.5f + row_h * float(first_cut);
    ASSERT_GT(cut_top + row_h, list_bottom);
    EXPECT_TRUE(all_of(1064, int(std::ceil(cut_top)), 1288, int(list_bottom), panel));
    frame(click(1250, cut_top + 3));
    EXPECT_FALSE(s.selection_);
}

TEST_F(ExplorerTest, AFreedRowIsNotOpenForANewInstanceAtItsAddress) {
    // Two folders built in the same storage, one after the other: same address.
    alignas(Folder) static unsigned char storage[sizeof(Folder)];
    auto make = [&](const std::string& name) {
        auto* f = new (storage) Folder();
        f->set_name(name);
        return std::shared_ptr<Folder>(f, [](Folder* p) { p->~Folder(); });
    };
    auto first = make("First");
    add("Part", "Inner", first.get());
    first->set_parent(workspace().get());
    s.expanded_.insert(first.get());
    frame();
    EXPECT_EQ(row_names().back(), "  Inner");
    const Instance* address = first.get();
    first->set_parent(nullptr);
    first.reset();

    auto second = make("Second");
    ASSERT_EQ(second.get(), address);
    add("Part", "Hidden", second.get());
    second->set_parent(workspace().get());
    EXPECT_FALSE(s.expanded_.contains(second.get()));
    frame();
    EXPECT_EQ(row_names().back(), " Second");
    // Opening it through its chevron works as for any row.
    frame(click(1087, row_cy(2)));
    EXPECT_EQ(row_names().back(), "  Hidden");
    second->set_parent(nullptr);
}

TEST(InstanceSet, HoldsInstancesByIdentity) {
    InstanceSet set;
    EXPECT_FALSE(set.insert(nullptr));
    Folder loose; // not held by a shared owner: it cannot be tracked
    EXPECT_FALSE(set.insert(&loose));
    EXPECT_FALSE(set.contains(&loose));

    auto a = create_instance("Folder");
    EXPECT_TRUE(set.insert(a.get()));
    EXPECT_FALSE(set.insert(a.get()));
    EXPECT_TRUE(set.contains(a.get()));
    EXPECT_EQ(set.count(a.get()), 1u);
    EXPECT_TRUE(set.erase(a.get()));
    EXPECT_FALSE(set.erase(a.get()));
    EXPECT_FALSE(set.contains(a.get()));

    set.insert(a.get());
    a.reset();
    EXPECT_EQ(set.size(), 1u);
    set.prune();
    EXPECT_EQ(set.size(), 0u);
}

} // namespace
} // namespace panels_test

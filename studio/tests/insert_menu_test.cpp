// The insert popup's rows, search, keys, clicks, placement and scrolling, and the icon
// store's folders, cache and fallbacks.
#include "panels_fixture.h"

#include <fstream>

namespace panels_test {
namespace {

class PopupTest : public PanelsTest {
protected:
    // Opens the popup for the Workspace at a requested corner and draws it once, so the
    // next frame's clicks meet the rows as drawn.
    void open_at(float x, float y) {
        s.popup_parent_ = workspace();
        s.popup_search_.clear();
        s.popup_scroll_ = 0;
        s.popup_x_ = x;
        s.popup_y_ = y;
        frame();
    }
    std::vector<std::string> classes_under_workspace() {
        std::vector<std::string> out;
        for (const auto& c : workspace()->children())
            if (c->name() != "Baseplate") out.push_back(c->class_name());
        return out;
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const InsertRow& r : s.insert_rows())
            out.push_back(r.is_header ? "#" + r.text : r.text);
        return out;
    }
};

TEST_F(PopupTest, UnfilteredListHasFiveHeadersAndElevenClasses) {
    const std::vector<std::string> expected = {
        "#Frequently Used", "Part",        "Script",       "Model",         "Folder", "#Scripting",
        "Script",           "LocalScript", "ModuleScript", "#Organization", "Model",  "Folder",
        "#Networking",      "RemoteEvent", "#3D Objects",  "Part"};
    EXPECT_EQ(listed(), expected);
}

TEST_F(PopupTest, SearchFiltersCaseInsensitivelyListingEachClassOnce) {
    struct Case {
        std::string search;
        std::vector<std::string> classes;
    };
    const Case cases[] = {
        {"LOCAL", {"LocalScript"}},
        {"script", {"Script", "LocalScript", "ModuleScript"}},
        {"sCrIpT", {"Script", "LocalScript", "ModuleScript"}},
        {"part", {"Part"}},
        {"o", {"Model", "Folder", "LocalScript", "ModuleScript", "RemoteEvent"}},
        {"zzz", {}},
        {"\xC3\xA9", {}}, // bytes above 0x7F are left as they are and match nothing here
    };
    for (const Case& c : cases) {
        s.popup_search_ = c.search;
        EXPECT_EQ(listed(), c.classes) << c.search;
    }
    EXPECT_EQ(to_lower("AbC-Z\xC3\x89"), "abc-z\xC3\x89");
}

TEST_F(PopupTest, EnterOnAnEmptySearchInsertsAPart) {
    open_at(300, 300);
    save("popup_open");
    frame(key(Key::Enter));
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_EQ(classes_under_workspace(), std::vector<std::string>{"Part"});
}

TEST_F(PopupTest, TypedSearchPicksTheFirstMatchAndNoMatchInsertsNothing) {
    open_at(300, 300);
    frame(typed("LOC"));
    frame(typed("al"));
    EXPECT_EQ(s.popup_search_, "LOCal");
    frame();
    save("popup_search");
    frame(key(Key::Enter));
    EXPECT_EQ(classes_under_workspace(), std::vector<std::string>{"LocalScript"});

    open_at(300, 300);
    frame(typed("nothing like it"));
    frame(key(Key::Enter));
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_EQ(classes_under_workspace().size(), 1u);
}

TEST_F(PopupTest, BackspaceRemovesOneWholeCharacter) {
    struct Case {
        std::string before, after;
    };
    const Case cases[] = {
        {"ab", "a"},
        {"a\xC3\xA9", "a"},       // two-byte character
        {"a\xE2\x82\xAC", "a"},   // three-byte character
        {"\xF0\x9F\x99\x82", ""}, // four-byte character
        {"\x80\x80", ""},         // stray continuation bytes: never past the first byte
        {"", ""},
    };
    for (const Case& c : cases) {
        open_at(300, 300);
        s.popup_search_ = c.before;
        s.popup_scroll_ = 3;
        frame(key(Key::Backspace));
        EXPECT_EQ(s.popup_search_, c.after) << c.before;
        if (!c.before.empty()) {
            EXPECT_EQ(s.popup_scroll_, 0) << c.before;
        }
    }
    // Auto-repeat deletes as well.
    open_at(300, 300);
    s.popup_search_ = "abc";
    input::InputState held;
    held.keys_down[int(Key::Backspace)] = held.keys_repeated[int(Key::Backspace)] = true;
    frame(held);
    frame(held);
    EXPECT_EQ(s.popup_search_, "a");
}

TEST_F(PopupTest, TypingResetsTheScroll) {
    open_at(300, 100);
    frame(wheel(400, 300, -1));
    ASSERT_GT(s.popup_scroll_, 0);
    frame(typed("s"));
    EXPECT_EQ(s.popup_scroll_, 0);
}

TEST_F(PopupTest, EscapeClosesWithoutInserting) {
    open_at(300, 300);
    s.popup_search_ = "part";
    frame(key(Key::Escape));
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_EQ(s.popup_search_, "");
    EXPECT_TRUE(classes_under_workspace().empty());
}

// Placed over the Explorer's Workspace row (1062.., 152..169): the popup's list starts at
// y 150, so its first header covers that row.
TEST_F(PopupTest, HeaderClickKeepsItOpenAndReachesNothingBehind) {
    open_at(1070, 120);
    ASSERT_FLOAT_EQ(s.popup_rect_.y, 120);
    frame(click(1120, 160));
    EXPECT_TRUE(s.popup_parent_);
    EXPECT_FALSE(s.selection_) << "the Explorer row behind must not see the click";
    EXPECT_TRUE(classes_under_workspace().empty());
    // A click inside the popup on the search field also keeps it open.
    frame(click(1100, 135));
    EXPECT_TRUE(s.popup_parent_);
}

TEST_F(PopupTest, ClassRowClickInsertsThatClass) {
    open_at(1070, 120);
    // Rows from y 150, 19 px each: header, Part, Script...
    frame(click(1120, 150 + 2 * 19 + 9));
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_EQ(classes_under_workspace(), std::vector<std::string>{"Script"});
}

TEST_F(PopupTest, ClickOutsideClosesAndSelectsNothing) {
    open_at(300, 300);
    frame(click(1150, 160.5f)); // the Workspace row of the Explorer
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_FALSE(s.selection_);
    EXPECT_TRUE(classes_under_workspace().empty());
}

TEST_F(PopupTest, ClickOutsideDoesNotPickInTheViewport) {
    auto part = create_instance<Part>();
    part->set_size(Vec3(6, 6, 6));
    part->set_parent(workspace().get());
    frame();
    float x = 0, y = 0;
    ASSERT_TRUE(s.world_to_screen(part->cframe().position, x, y));
    ASSERT_TRUE(s.viewport_rect_.contains(x, y));
    frame(click(x, y));
    ASSERT_EQ(s.selection_, part) << "without the popup the click picks the part";
    s.selection_.reset();
    frame(); // a frame between the clicks, so the second one is a new press
    open_at(1000, 160);
    ASSERT_FALSE(s.popup_rect_.contains(x, y));
    frame(click(x, y));
    EXPECT_FALSE(s.popup_parent_);
    EXPECT_FALSE(s.selection_);
}

TEST_F(PopupTest, StaysFourPixelsInsideTheWindow) {
    // Full list: 16 rows of 19 px capped at 300, so the popup is 20 + 15 + 300 high.
    open_at(1290, 720);
    save("popup_corner");
    EXPECT_FLOAT_EQ(s.popup_rect_.x, 1298 - 200 - 4);
    EXPECT_FLOAT_EQ(s.popup_rect_.y, 729 - 335 - 4);
    EXPECT_FLOAT_EQ(s.popup_rect_.w, 200);
    EXPECT_FLOAT_EQ(s.popup_rect_.h, 335);
    EXPECT_EQ(px(1294, 500), 0xFF4A4646u) << "border";
    EXPECT_NE(px(1295, 500), 0xFF4A4646u);
    EXPECT_EQ(px(1200, 725), 0xFF4A4646u) << "border";
    EXPECT_NE(px(1200, 726), 0xFF4A4646u);
    // A short list keeps the requested corner.
    s.popup_search_ = "folder";
    frame();
    EXPECT_FLOAT_EQ(s.popup_rect_.y, 729 - (20 + 15 + 19) - 4);
    open_at(100, 200);
    EXPECT_FLOAT_EQ(s.popup_rect_.x, 100);
    EXPECT_FLOAT_EQ(s.popup_rect_.y, 200);
}

TEST_F(PopupTest, ScrollIsClampedToTheContent) {
    open_at(300, 100);
    // List area from y 130, 300 high; content 304.
    frame(wheel(400, 200, -1));
    EXPECT_FLOAT_EQ(s.popup_scroll_, 4);
    frame(wheel(400, 200, 1));
    EXPECT_FLOAT_EQ(s.popup_scroll_, 0);
    frame(wheel(400, 110, -1)); // over the search field, not the list
    EXPECT_FLOAT_EQ(s.popup_scroll_, 0);
    s.popup_search_ = "script"; // three rows: nothing to scroll
    frame(wheel(400, 140, -1));
    EXPECT_FLOAT_EQ(s.popup_scroll_, 0);
}

TEST_F(PopupTest, HalfVisibleRowsAreNotClickable) {
    open_at(300, 100);
    frame(wheel(400, 200, -1)); // 4 px: the first header is cut, the last row whole
    frame();
    // The last class row ("Part" of "3D Objects") now ends at 130 + 300.
    ASSERT_EQ(s.insert_hits_.size(), 11u);
    EXPECT_FLOAT_EQ(s.insert_hits_.back().rect.y + s.insert_hits_.back().rect.h, 430);
    frame(click(400, 325)); // row 10, "Model" of "Organization", now at 316..335
    EXPECT_FALSE(s.popup_parent_) << "a class row inserts and closes";
    EXPECT_EQ(classes_under_workspace(), std::vector<std::string>{"Model"});
    open_at(300, 100);
    s.popup_scroll_ = 2;
    frame();
    EXPECT_EQ(s.insert_hits_.size(), 10u) << "the last row crosses the list's bottom";
}

class IconTest : public PanelsTest {
protected:
    void SetUp() override {
        PanelsTest::SetUp();
        s.asset_roots_ = {(tmp / "a").string(), (tmp / "b").string()};
        // No frame: it would cache the Explorer's icons before the test writes them.
        resize(200, 200);
        h.layout();
        s.canvas_.resize(200, 200);
    }
};

TEST_F(IconTest, MissesAreCachedAndLookedForOnce) {
    EXPECT_FALSE(s.load_icon("Part", 100, "icons"));
    write_icon(tmp / "a/icons/100/Part.png", 4, 4, 0xFF0000FF);
    EXPECT_FALSE(s.load_icon("Part", 100, "icons")) << "a miss is remembered";
    const IconKey key{"icons", 100, "Part"};
    ASSERT_EQ(s.icon_cache_.count(key), 1u);
    EXPECT_FALSE(s.icon_cache_.at(key));
    // Another size or folder is a different key, looked up afresh.
    write_icon(tmp / "a/icons/150/Part.png", 6, 6, 0xFF0000FF);
    write_icon(tmp / "a/tools/100/Part.png", 5, 5, 0xFF0000FF);
    ASSERT_TRUE(s.load_icon("Part", 150, "icons"));
    EXPECT_EQ(s.load_icon("Part", 150, "icons")->width, 6);
    EXPECT_EQ(s.load_icon("Part", 100, "tools")->width, 5);
    EXPECT_EQ(s.load_icon("Part", 150, "icons"), s.load_icon("Part", 150, "icons"));
}

TEST_F(IconTest, RootsAreSearchedInOrderSkippingBrokenFiles) {
    write_icon(tmp / "a/icons/100/Model.png", 3, 3, 0xFF0000FF);
    write_icon(tmp / "b/icons/100/Model.png", 7, 7, 0xFF00FF00);
    EXPECT_EQ(s.load_icon("Model", 100, "icons")->width, 3);

    std::filesystem::create_directories(tmp / "a/icons/100");
    std::ofstream(tmp / "a/icons/100/Folder.png") << "not a png";
    write_icon(tmp / "b/icons/100/Folder.png", 7, 7, 0xFF00FF00);
    auto folder = s.load_icon("Folder", 100, "icons");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->width, 7);

    std::filesystem::create_directories(tmp / "a/icons/100/Script.png"); // a folder, not a file
    write_icon(tmp / "b/icons/100/Script.png", 2, 2, 0xFF00FF00);
    ASSERT_TRUE(s.load_icon("Script", 100, "icons"));
    EXPECT_EQ(s.load_icon("Script", 100, "icons")->width, 2);
}

TEST_F(IconTest, ClassIconSizeFolders) {
    const std::uint32_t colour[] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
    const int folders[] = {100, 150, 200};
    for (int i = 0; i < 3; ++i)
        write_icon(tmp / "b/icons" / std::to_string(folders[i]) / "Part.png", 10, 10, colour[i]);
    struct Case {
        float size;
        std::uint32_t colour;
    };
    const Case cases[] = {{12, colour[0]},    {19.9f, colour[0]}, {20, colour[1]},
                          {21.6f, colour[1]}, {27.9f, colour[1]}, {28, colour[2]},
                          {60, colour[2]}};
    for (const Case& c : cases) {
        s.canvas_.clear();
        s.draw_class_icon("Part", 50, 50, c.size);
        // Drawn at its own 10 x 10 size whatever was asked: (45, 45) to (54, 54).
        EXPECT_EQ(px(45, 45), c.colour) << c.size;
        EXPECT_EQ(px(54, 54), c.colour) << c.size;
        EXPECT_EQ(px(44, 50), 0u) << c.size;
        EXPECT_EQ(px(55, 50), 0u) << c.size;
    }
}

TEST_F(IconTest, OddSizedIconsRoundTheirCornerToTheNearestPixel) {
    write_icon(tmp / "a/icons/100/Part.png", 5, 3, 0xFF0000FF);
    s.draw_class_icon("Part", 50, 50.25f, 12); // corner (47.5, 48.75) rounds to (48, 49)
    EXPECT_EQ(px(48, 49), 0xFF0000FFu);
    EXPECT_EQ(px(52, 51), 0xFF0000FFu);
    EXPECT_EQ(px(47, 49), 0u);
    EXPECT_EQ(px(48, 48), 0u);
    EXPECT_EQ(px(53, 51), 0u);
    EXPECT_EQ(px(52, 52), 0u);
}

TEST_F(IconTest, MissingClassIconFallsBackToInstanceThenToAGreySquare) {
    write_icon(tmp / "b/icons/100/Instance.png", 6, 6, 0xFF00FF00);
    s.draw_class_icon("RemoteEvent", 50, 50, 12);
    EXPECT_EQ(px(50, 50), 0xFF00FF00u);
    EXPECT_EQ(px(47, 47), 0xFF00FF00u);
    EXPECT_EQ(px(46, 50), 0u);

    // At 150 neither exists: a grey square of 0.8 x size, (41.6, 41.6) to (58.4, 58.4).
    s.canvas_.clear();
    s.draw_class_icon("RemoteEvent", 50, 50, 21);
    EXPECT_EQ(px(50, 50), 0xFF969696u);
    EXPECT_EQ(px(43, 50), 0xFF969696u);
    EXPECT_EQ(px(40, 50), 0u);
    EXPECT_EQ(px(60, 50), 0u);
    // Both misses are cached.
    EXPECT_EQ(s.icon_cache_.count(IconKey{"icons", 150, "RemoteEvent"}), 1u);
    EXPECT_EQ(s.icon_cache_.count(IconKey{"icons", 150, "Instance"}), 1u);
}

TEST_F(PanelsTest, UiScaleOf1Point8TakesExplorerIconsFromThe150Folder) {
    const std::uint32_t colour[] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
    const int folders[] = {100, 150, 200};
    for (int i = 0; i < 3; ++i)
        write_icon(tmp / "icons" / std::to_string(folders[i]) / "Workspace.png", 16, 16, colour[i]);
    s.asset_roots_ = {tmp.string()};
    resize(2337, 1313); // 1.8 x 1298 by 1.8 x 729, rounded up
    frame();
    save("explorer_scale_1_8");
    ASSERT_NEAR(s.ui_scale_, 1.8f, 0.001f);
    // The Workspace row's icon: centre (X + 26 sx, list top + 8.5 sy).
    const Rect e = s.explorer_rect_;
    const float cx = e.x + 26 * s.scale_x_, cy = e.y + 22 * s.scale_y_ + 8.5f * s.scale_y_;
    EXPECT_EQ(px(int(cx), int(cy)), colour[1]);
    EXPECT_EQ(s.icon_cache_.count(IconKey{"icons", 150, "Workspace"}), 1u);
    EXPECT_EQ(s.icon_cache_.count(IconKey{"icons", 100, "Workspace"}), 0u);
}

} // namespace
} // namespace panels_test

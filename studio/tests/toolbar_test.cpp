// Toolbar, document tab and viewport frame, driven frame by frame at 1298 x 729, where one
// reference unit is one pixel and reference y maps to y - 22.
#include "panels_fixture.h"

#include <cmath>

namespace panels_test {
namespace {

// Reference centres of the run-control cells and of the command buttons (y 22 on screen).
constexpr float play_x = 96, pause_x = 111, stop_x = 126, cell_y = 22;
struct ButtonSpot {
    const char* label;
    int x0, x1;
};
constexpr ButtonSpot buttons[] = {{"New", 160, 196},   {"Open", 201, 241}, {"Save", 246, 286},
                                  {"Undo", 291, 331},  {"Redo", 336, 376}, {"Part", 381, 421},
                                  {"Script", 426, 472}};

constexpr std::uint32_t button_colour = 0xFF3A3A3A, button_hot = 0xFF464646;
constexpr std::uint32_t outside = 0xFF1A1A1A;

class ToolbarTest : public PanelsTest {
protected:
    // Brightest label pixel of a command button: 0xF0 enabled, 0x96 dimmed.
    int label_brightness(const ButtonSpot& b) const { return max_red(b.x0, 15, b.x1, 29); }
    void start_run() {
        frame(click(play_x, cell_y));
        ASSERT_TRUE(s.run_place_) << s.status_;
    }
    // Columns of [x0, x1) with any pixel lighter than the panel in the status band.
    std::vector<bool> ink_columns(int x0, int x1) const {
        std::vector<bool> ink(std::size_t(x1 - x0), false);
        for (int x = x0; x < x1; ++x)
            for (int y = 12; y < 33; ++y)
                if ((px(x, y) & 0xFF) > 0x40) ink[std::size_t(x - x0)] = true;
        return ink;
    }
};

TEST_F(ToolbarTest, RunCellsFollowTheRunState) {
    struct Expect {
        std::uint32_t play, pause, stop;
    };
    const Expect idle{0xFFFF7D00, 0xFF969696, 0xFF3C3C78};
    const Expect running{0xFFFFAA5A, 0xFFFFFFFF, 0xFF3E3EF0};
    const Expect paused{0xFFFF7D00, 0xFFFFFFFF, 0xFF3E3EF0};
    auto check = [&](const Expect& e, const char* what) {
        frame();
        EXPECT_EQ(px(96, 22), e.play) << what;
        EXPECT_EQ(px(107, 22), e.pause) << what; // inside the left bar
        EXPECT_EQ(px(113, 22), e.pause) << what; // inside the right bar
        EXPECT_EQ(px(126, 22), e.stop) << what;
    };
    check(idle, "idle");
    start_run();
    check(running, "running");
    frame(click(pause_x, cell_y));
    EXPECT_TRUE(s.paused_);
    check(paused, "paused");
    save("toolbar_paused");
    frame(click(pause_x, cell_y));
    EXPECT_FALSE(s.paused_);
    check(running, "resumed by pause");
    frame(click(stop_x, cell_y));
    EXPECT_FALSE(s.run_place_);
    check(idle, "stopped");
}

TEST_F(ToolbarTest, PlayResumesAPausedRunAndLeavesARunningOneAlone) {
    start_run();
    const auto copy = s.run_place_;
    frame(click(play_x, cell_y));
    EXPECT_EQ(s.run_place_, copy);
    EXPECT_FALSE(s.paused_);
    frame(click(pause_x, cell_y));
    ASSERT_TRUE(s.paused_);
    frame(click(play_x, cell_y));
    EXPECT_FALSE(s.paused_);
    EXPECT_EQ(s.run_place_, copy);
}

TEST_F(ToolbarTest, PauseAndStopCellsDoNothingWithoutARun) {
    frame(click(pause_x, cell_y));
    EXPECT_FALSE(s.paused_);
    frame(click(stop_x, cell_y));
    EXPECT_EQ(s.status_, "Ready");
}

TEST_F(ToolbarTest, CommandButtonsAreDimmedAndInertDuringARun) {
    s.undo_stack_.push_back({[] {}, [] {}});
    s.redo_stack_.push_back({[] {}, [] {}});
    frame();
    for (const ButtonSpot& b : buttons) EXPECT_GE(label_brightness(b), 0xE0) << b.label;
    start_run();
    const auto place = s.place_;
    const auto copy = s.run_place_;
    for (const ButtonSpot& b : buttons) {
        const float cx = float(b.x0 + b.x1) / 2;
        frame(at(cx, 22));
        EXPECT_LE(label_brightness(b), 0x96) << b.label;
        EXPECT_EQ(px(b.x0 + 2, 17), button_colour) << b.label << " must not highlight";
        frame(click(cx, 22));
        // New would stop the run and replace the place if it acted.
        EXPECT_EQ(s.run_place_, copy) << b.label;
        EXPECT_EQ(s.place_, place) << b.label;
        EXPECT_EQ(s.undo_stack_.size(), 1u) << b.label;
        EXPECT_EQ(s.redo_stack_.size(), 1u) << b.label;
    }
}

TEST_F(ToolbarTest, UndoIsDimmedWithAnEmptyHistoryAndActsOnceThereIsOne) {
    const ButtonSpot& undo = buttons[3];
    frame(at(311, 22));
    EXPECT_LE(label_brightness(undo), 0x96);
    EXPECT_EQ(px(293, 17), button_colour) << "a disabled button does not highlight";
    int undone = 0;
    s.undo_stack_.push_back({[&] { ++undone; }, [] {}});
    frame(at(311, 22));
    EXPECT_GE(label_brightness(undo), 0xE0);
    EXPECT_EQ(px(293, 17), button_hot);
    frame(click(311, 22));
    EXPECT_EQ(undone, 1);
}

TEST_F(ToolbarTest, PartButtonInsertsAPart) {
    const std::size_t before = workspace()->children().size();
    frame(click(401, 22));
    ASSERT_EQ(workspace()->children().size(), before + 1);
    EXPECT_STREQ(workspace()->children().back()->class_name(), "Part");
}

TEST_F(ToolbarTest, LongStatusEndsInThreeDotsBeforeTheToolbarEnd) {
    s.status_ = "Could not save: " + std::string(300, 'W');
    frame();
    save("toolbar_long_status");
    auto ink = ink_columns(487, 1298);
    int last = -1;
    for (int i = 0; i < int(ink.size()); ++i)
        if (ink[std::size_t(i)]) last = i;
    ASSERT_GE(last, 0);
    EXPECT_LT(487 + last, 1279) << "text runs past reference x 1279";
    // Exactly the status cut to fit 1279 - 487 px as measured in bold, drawn in the regular
    // font: the band matches that drawing over the panel colour.
    const std::string shown = s.elide(s.status_, 8, 1279 - 487, true);
    ASSERT_EQ(shown.substr(shown.size() - 3), "...");
    ASSERT_LT(shown.size(), s.status_.size());
    render::UiCanvas ref(1298, 729);
    ref.fill(0xFF262626);
    ref.draw_text(*s.font_, shown, 487, 22 - 0.5f * s.font_->line_height(8), 8, 0xFF969696);
    for (int y = 12; y < 33; ++y)
        for (int x = 480; x < 1285; ++x)
            ASSERT_EQ(px(x, y), rgba_word(ref.pixels().data() + (std::size_t(y) * 1298 + x) * 4))
                << x << "," << y;
}

TEST_F(ToolbarTest, ShortStatusIsDrawnWhole) {
    s.status_ = "Ready";
    frame();
    auto ink = ink_columns(487, 1298);
    int last = -1;
    for (int i = 0; i < int(ink.size()); ++i)
        if (ink[std::size_t(i)]) last = i;
    const float w = s.text_width("Ready", 8, false);
    EXPECT_NEAR(last + 1, w, 2.0f);
}

TEST_F(ToolbarTest, ToolSelectorSetsTheToolAlsoDuringARun) {
    struct Case {
        float x;
        Tool tool;
    };
    const Case cases[] = {{52, Tool::Select},
                          {183, Tool::Scale},
                          {248, Tool::Rotate},
                          {118, Tool::Move},
                          {24, Tool::Select}};
    for (const Case& c : cases) {
        frame(click(c.x, 100));
        EXPECT_EQ(s.tool_, c.tool) << c.x;
    }
    start_run();
    frame(click(248, 60));
    EXPECT_EQ(s.tool_, Tool::Rotate);
    frame(click(300, 100)); // right of the last hit rectangle
    EXPECT_EQ(s.tool_, Tool::Rotate);
}

TEST_F(ToolbarTest, ActiveToolLabelIsWhite) {
    s.tool_ = Tool::Scale;
    frame();
    EXPECT_GE(max_red(160, 106, 206, 118), 0xF8); // "Scale"
    EXPECT_LE(max_red(30, 106, 75, 118), 0x96);   // "Select"
    EXPECT_EQ(px(183 - 30, 74), 0xFF464242) << "highlight behind the active tool";
}

TEST_F(ToolbarTest, ToolIconsAreDrawnAtTheirOwnSizeFromThe150Folder) {
    // At 1298 x 729 the icon box is 42 x 48: the 150 folder.
    write_icon(tmp / "tools/150/Move.png", 20, 20, 0xFF0000FF);
    write_icon(tmp / "tools/100/Select.png", 20, 20, 0xFF00FF00);
    write_icon(tmp / "tools/200/Select.png", 20, 20, 0xFF00FF00);
    s.asset_roots_ = {(tmp / "missing").string(), tmp.string()};
    s.tool_ = Tool::Move;
    frame();
    save("toolbar_icons");
    // Move's icon box (97, 50, 42, 48): the 20 x 20 icon starts at (108, 64).
    EXPECT_EQ(px(108, 64), 0xFF0000FF);
    EXPECT_EQ(px(127, 83), 0xFF0000FF);
    EXPECT_EQ(px(107, 64), 0xFF464242);
    EXPECT_EQ(px(128, 83), 0xFF464242);
    // Select has icons only in the other folders: its slot stays empty.
    EXPECT_TRUE(all_of(31, 50, 73, 98, 0xFF262626));
}

struct TabCase {
    std::string path;
    bool dirty;
    std::string label;
};

class TabTest : public PanelsTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(TabTest, ShowsTheDocumentName) {
    s.path_ = GetParam().path;
    s.dirty_ = GetParam().dirty;
    frame();
    // Expected: the label alone, bold 6.5 px, at x 14 centred on y 133, over the frame colour.
    const std::string& label = GetParam().label;
    render::UiCanvas ref(1298, 729);
    ref.fill(outside);
    ref.draw_text(*s.bold_font_, label, 14, 133 - 0.5f * s.bold_font_->line_height(6.5f), 6.5f,
                  0xFFF0F0F0);
    const int x1 = 14 + int(std::ceil(s.bold_font_->measure(label, 6.5f)));
    for (int y = 125; y < 140; ++y)
        for (int x = 0; x < x1; ++x)
            ASSERT_EQ(px(x, y), rgba_word(ref.pixels().data() + (std::size_t(y) * 1298 + x) * 4))
                << label << " at " << x << "," << y;
    // The close mark sits 10 px right of the label.
    const float cx = 14 + s.bold_font_->measure(label, 6.5f) + 10;
    EXPECT_GE(px(int(cx), 133) & 0xFF, 0xA0u);
    EXPECT_TRUE(all_of(x1 + 1, 125, int(cx) - 4, 140, outside));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TabTest,
    ::testing::Values(TabCase{"", false, "Untitled"}, TabCase{"", true, "Untitled *"},
                      TabCase{"/home/u/places/castle.tsl", false, "castle.tsl"},
                      TabCase{"C:\\Users\\u\\castle.tslj", true, "castle.tslj *"},
                      TabCase{"castle.tsl", false, "castle.tsl"},
                      TabCase{"/home/u/mixed\\name.tsl", false, "name.tsl"}));

TEST_F(PanelsTest, ViewportCornersAreRoundedWithRadius8) {
    frame();
    save("viewport_frame");
    // Viewport (11, 140, 1045, 581); every corner square is 9 x 9 with the rounding centre
    // 8 px inside both edges. Alpha of the frame colour: 255 painted, 0 clear.
    struct Probe {
        int x, y, alpha;
    };
    const Probe probes[] = {
        {10, 140, 255},   {11, 139, 255}, {11, 140, 255},   {12, 141, 255}, // outside / corner
        {18, 147, 0},     {19, 140, 0},   {11, 148, 0},     {500, 400, 0},  // inside
        {15, 140, 198},                                                     // on the edge
        {1055, 140, 255}, {1047, 147, 0}, {1056, 200, 255},                 // top right
        {11, 720, 255},   {18, 713, 0},   {11, 721, 255},                   // bottom left
        {1055, 720, 255}, {1047, 712, 0}, {1055, 711, 0},   {1040, 720, 0}, // bottom right
    };
    for (const Probe& p : probes) {
        const std::uint32_t c = px(p.x, p.y);
        const int alpha = int(c >> 24);
        EXPECT_NEAR(alpha, p.alpha, 1) << p.x << "," << p.y;
        if (alpha > 0) {
            EXPECT_EQ(c & 0xFFFFFF, outside & 0xFFFFFF) << p.x << "," << p.y;
        }
    }
    // The anti-aliased rim lies inside the 9 x 9 square and along the quarter circle.
    for (int y = 140; y < 160; ++y)
        for (int x = 11; x < 31; ++x) {
            const int alpha = int(px(x, y) >> 24);
            if (x >= 20 || y >= 149) {
                EXPECT_EQ(alpha, 0) << x << "," << y;
                continue;
            }
            const float d = std::hypot(x + 0.5f - 19, y + 0.5f - 148);
            if (d < 7.5f) {
                EXPECT_EQ(alpha, 0) << x << "," << y;
            } else if (d > 8.5f) {
                EXPECT_EQ(alpha, 255) << x << "," << y;
            }
        }
}

} // namespace
} // namespace panels_test

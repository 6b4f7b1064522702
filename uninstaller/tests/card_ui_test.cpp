// The card's state machine frame by frame, against a real temporary installation: the
// three states at their coordinates, leaving, the running-editor warning, the removal and
// its result, easing and ripples.
#include "card_ui.h"
#include "fixture.h"
#include "pixels.h"

#include "tessaline/render/font.h"
#include "tessaline/render/ui_canvas.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaline;
using namespace tessaline::uninstaller;
using namespace tessaline::uninstaller::testing;

// An upper bound, not a delay: the waiting loops end as soon as the card reports Done, so only a
// stuck removal costs the full 20 s before its test fails.
constexpr auto removal_timeout = 20s;
// Matches the 16 ms sleeps in the removal loops, so the card's own clock runs at roughly the pace
// of the worker it waits for.
constexpr float frame_seconds = 0.016f;

// Carries no elapsed time, so a frame with it redraws and polls the card without moving the clock
// or the easing. The click and escape helpers leave the time alone in the same way.
const FrameInput idle{};

FrameInput click(float x, float y) {
    FrameInput in;
    in.mouse_x = x;
    in.mouse_y = y;
    in.pressed = true;
    return in;
}
FrameInput click(const ButtonBox& b) {
    return click(static_cast<float>(b.x + b.w / 2), static_cast<float>(b.y + b.h / 2));
}
FrameInput escape() {
    FrameInput in;
    in.escape = true;
    return in;
}

// The bounds on green and blue keep white text out: a white pixel passes the red test but fails at
// 150, so a count of these pixels measures warning text only.
bool is_warning(Rgba p) {
    return p.a > 150 && p.r > 200 && p.g > 90 && p.g < 150 && p.b > 90 && p.b < 150;
}
bool is_white(Rgba p) {
    return p.a > 200 && p.r > 230 && p.g > 230 && p.b > 230;
}

class CardFrames : public ::testing::Test {
protected:
    // The fonts are loaded once for the whole suite. A fatal assertion here would not name the
    // missing files for each test, so the check is left to SetUp.
    static void SetUpTestSuite() {
        bold_ = render::Font::load_file(TESSALINE_INTER_DIR "/Inter-Bold.ttf");
        regular_ = render::Font::load_file(TESSALINE_INTER_DIR "/Inter-Regular.ttf");
    }
    // Each test gets its own installation and registration, because most tests delete them. The
    // title is a global that the card's messages contain word for word, so it is pinned before a
    // card is made.
    void SetUp() override {
        ASSERT_TRUE(bold_ && regular_) << "the Inter fonts are missing";
        make_installation(install);
        make_registration(env);
        product_title = "Tessaline Studio";
    }

    // The callback reads editor_running at the moment the card asks, so a test can flip the flag
    // after the card exists. It captures the fixture, so the card must not outlive the test.
    std::unique_ptr<CardUi> make_card() {
        return std::make_unique<CardUi>(install, [this] { return editor_running; });
    }
    // Keeps the one clock the card sees: elapsed adds up into time, and any time already set in
    // the input is overwritten. Ripple timestamps can therefore be compared with the fixture's
    // time directly.
    void frame(CardUi& ui, FrameInput in) {
        time += in.elapsed;
        in.time = time;
        ui.frame(in, canvas, *bold_, *regular_);
    }
    // Frames at about 60 a second until the removal has finished.
    bool run_until_done(CardUi& ui) {
        const auto end = std::chrono::steady_clock::now() + removal_timeout;
        // Needs a removal already started by a click. The sleep gives the worker real time to run,
        // while the card's easing only advances by the elapsed value passed in.
        while (ui.state() != UiState::Done && std::chrono::steady_clock::now() < end) {
            FrameInput in;
            in.elapsed = frame_seconds;
            frame(ui, in);
            std::this_thread::sleep_for(16ms);
        }
        return ui.state() == UiState::Done;
    }
    // The background alone (gradient, title, cross) for comparing regions against.
    render::UiCanvas background(float hover = 0) const {
        render::UiCanvas c(card_width, card_height);
        card::draw_frame(c, bold_.get(), hover);
        return c;
    }
    // White pixels of the heading's rows lie symmetrically about the card's middle.
    void expect_heading_centred() const {
        // Starting with left past the card and right at -1 makes an empty heading fail the range
        // check instead of giving a plausible middle. For a card 904 wide, left and right must
        // average 452, give or take 3.
        int left = card_width, right = -1;
        for (int y = 140; y < 190; ++y)
            for (int x = 0; x < card_width; ++x)
                if (pixel(canvas, x, y).a > 128)
                    left = std::min(left, x), right = std::max(right, x);
        ASSERT_GE(right, 0);
        EXPECT_NEAR((left + right) / 2.0, card_width / 2.0, 3.0) << left << " " << right;
    }

    // Declaration order matters: env and install are built from tmp's path, so tmp must come
    // first, and it is also destroyed after them.
    TempDir tmp;
    SandboxEnv env{tmp.path() / "sandbox"};
    fs::path install = tmp.path() / "apps" / "Tessaline Studio";
    render::UiCanvas canvas{card_width, card_height};
    bool editor_running = false;
    float time = 0;
    static std::shared_ptr<render::Font> bold_, regular_;
};
std::shared_ptr<render::Font> CardFrames::bold_, CardFrames::regular_;

TEST_F(CardFrames, ConfirmShowsBothButtonsAndNoBar) {
    auto ui = make_card();
    frame(*ui, idle);
    EXPECT_EQ(ui->state(), UiState::Confirm);
    expect_heading_centred();
    // Ten pixels in from the left edge and halfway down is inside the pill but clear of its label,
    // so this sees the fill of a primary button. The next check looks at the cancel button's
    // outline instead, since that button has no fill.
    EXPECT_TRUE(is_white(pixel(canvas, uninstall_box.x + 10, uninstall_box.y + 26)));
    EXPECT_TRUE(near(pixel(canvas, cancel_box.x + cancel_box.w / 2, cancel_box.y),
                     {255, 255, 255, 0xBE}, 2));
    EXPECT_GT(count_pixels(canvas, 0, 200, card_width, 222,
                           [](Rgba p) { return p.a > 128 && p.r > 180 && p.b > 180; }),
              100); // the body text
    const render::UiCanvas bg = background();
    EXPECT_TRUE(regions_equal(canvas, bg, 0, 400, card_width, card_height)); // no bar, no warning
    EXPECT_TRUE(regions_equal(canvas, bg, 0, 0, card_width, 130));
}

TEST_F(CardFrames, LeavingFromConfirm) {
    struct Case {
        const char* what;
        FrameInput in;
    } cases[] = {
        {"Cancel", click(cancel_box)},
        {"Escape", escape()},
        {"close button", click(close_x, close_y)},
        {"close button edge", click(close_x + 25, close_y)},
    };
    // A new card for each case, so that a quit left over from one way of leaving cannot make the
    // next one pass.
    for (const Case& c : cases) {
        auto ui = make_card();
        frame(*ui, idle);
        EXPECT_FALSE(ui->quit());
        frame(*ui, c.in);
        EXPECT_TRUE(ui->quit()) << c.what;
        EXPECT_EQ(ui->state(), UiState::Confirm) << c.what;
    }
    auto ui = make_card();
    // The hit circle's radius is 26, so 25 to the right of the centre still leaves, as in the
    // table above, and 27 does not.
    frame(*ui, click(close_x + 27, close_y)); // beside the close button
    frame(*ui, click(100, 300));              // on the card
    EXPECT_FALSE(ui->quit());
    EXPECT_TRUE(present(install / "tessaline_studio"));
}

TEST_F(CardFrames, UninstallInTheFrameOfEscapeDoesNothing) {
    auto ui = make_card();
    FrameInput in = click(uninstall_box);
    in.escape = true;
    frame(*ui, in);
    EXPECT_TRUE(ui->quit());
    EXPECT_EQ(ui->state(), UiState::Confirm);
    std::this_thread::sleep_for(300ms); // a started worker would have removed the first entry
    EXPECT_TRUE(present(install / "assets"));
}

TEST_F(CardFrames, RunningEditorWarnsUntilItEnds) {
    auto ui = make_card();
    editor_running = true;
    // The second press shows that a refusal can be repeated, and the idle frame after each press
    // that the warning does not depend on the click that raised it.
    for (int press = 0; press < 2; ++press) {
        frame(*ui, click(uninstall_box));
        EXPECT_EQ(ui->state(), UiState::Confirm);
        EXPECT_EQ(ui->message(),
                  "Tessaline Studio is still running. Close it, then press Uninstall again.");
        EXPECT_GT(count_pixels(canvas, 0, 404, card_width, 425, is_warning), 100);
        frame(*ui, idle);
        EXPECT_GT(count_pixels(canvas, 0, 404, card_width, 425, is_warning), 100) << "it stays";
    }
    EXPECT_TRUE(present(install / "assets"));

    // The card asks about the editor again at the next press, so the same card can go on without
    // being rebuilt.
    editor_running = false;
    frame(*ui, click(uninstall_box));
    EXPECT_EQ(ui->state(), UiState::Removing);
    EXPECT_EQ(ui->message(), "");
    EXPECT_EQ(count_pixels(canvas, 0, 400, card_width, 430, is_warning), 0);
    // The bar is drawn in the same frame, counting the first of four entries.
    render::UiCanvas expected = background();
    // The expected bar has no status text, so only the count at the right and the percentage at
    // the left are compared, not the strip where the current entry is named.
    card::progress_bar(expected, *bold_, ui->progress(), "", white, "1 of 4");
    EXPECT_TRUE(regions_equal(canvas, expected, 700, 480, card_width, 505));
    EXPECT_TRUE(regions_equal(canvas, expected, 0, 455, 127, 490)); // "0 %"
    EXPECT_FALSE(
        is_white(pixel(canvas, uninstall_box.x + 10, uninstall_box.y + 26))); // buttons gone
    ASSERT_TRUE(run_until_done(*ui));
}

TEST_F(CardFrames, RemovalRunsToDoneIgnoringEscapeAndClose) {
    // A neighbour in the parent folder, which must survive to show that the removal stays inside
    // the installation.
    write_text(install.parent_path() / "beside.txt", "keep");
    auto ui = make_card();
    frame(*ui, click(uninstall_box));
    ASSERT_EQ(ui->state(), UiState::Removing);
    float last_progress = 0;
    std::vector<std::string> counts_seen;
    const auto end = std::chrono::steady_clock::now() + removal_timeout;
    bool tried_leaving = false;
    while (ui->state() == UiState::Removing && std::chrono::steady_clock::now() < end) {
        FrameInput in;
        in.elapsed = frame_seconds;
        // Both ways of leaving are tried in a single frame, the first of the loop. Assigning the
        // click replaces the whole input, so elapsed has to be set again afterwards.
        if (!tried_leaving) {
            in = click(close_x, close_y);
            in.escape = true;
            in.elapsed = frame_seconds;
            tried_leaving = true;
        }
        frame(*ui, in);
        EXPECT_FALSE(ui->quit());
        EXPECT_GE(ui->progress(), last_progress);
        EXPECT_LE(ui->progress(), 1.0f);
        last_progress = ui->progress();
        // The frame just run may have switched the card to Done, where this rule no longer
        // applies. Pixel 850,40 is clear of the cross but within its highlight, so any highlight
        // would change it.
        if (ui->state() == UiState::Removing) {
            // The close button is not highlighted while removing.
            EXPECT_EQ(pixel(canvas, 850, 40), pixel(background(), 850, 40));
        }
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_EQ(ui->state(), UiState::Done);
    // The ripple of the finish, at the bar's middle.
    const std::vector<float>& r = ui->ripples().triples();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 3], 452);
    EXPECT_EQ(r[r.size() - 2], 467);
    EXPECT_EQ(r[r.size() - 1], time);

    EXPECT_FALSE(present(install));
    EXPECT_FALSE(present(env.key_file()));
    EXPECT_EQ(read_text(install.parent_path() / "beside.txt"), "keep");
    // Sixty frames add 0.96 s, enough for the eased bar to reach exactly 1, which the comparison
    // with a finished bar below relies on.
    for (int i = 0; i < 60; ++i) {
        FrameInput in;
        in.elapsed = frame_seconds;
        frame(*ui, in);
    }
    EXPECT_EQ(ui->progress(), 1.0f);
    expect_heading_centred();
    EXPECT_TRUE(is_white(pixel(canvas, close_box.x + 10, close_box.y + 26)));
    EXPECT_EQ(count_pixels(canvas, 0, 190, card_width, card_height, is_warning), 0);
    // Full bar, "100 %", "Done." and no count.
    render::UiCanvas expected = background();
    card::progress_bar(expected, *bold_, 1, "Done.", white, "");
    EXPECT_TRUE(regions_equal(canvas, expected, 0, 455, card_width, card_height));

    frame(*ui, click(close_box));
    EXPECT_TRUE(ui->quit());
}

TEST_F(CardFrames, DoneReportsTheFirstFailureInTheWarningColour) {
    // The program file is swapped for a folder with content, because the lock works on a folder.
    // The file has to go first, as both use the same name.
    const fs::path editor = install / "tessaline_studio";
    fs::remove(editor);
    write_text(editor / "program", "editor");
    Unremovable lock(editor);
    if (!lock.locked()) GTEST_SKIP() << "cannot make a folder unremovable here";
    auto ui = make_card();
    frame(*ui, click(uninstall_box));
    ASSERT_TRUE(run_until_done(*ui));
    // Released only once the removal has ended; any earlier and the worker could still delete the
    // folder and report no failure.
    lock.unlock();
    frame(*ui, idle);
    save_png(canvas, TESSALINE_TEST_OUTPUT_DIR "/card_done_failed.png");
    // Body and status line in the warning colour; the status names the editor.
    EXPECT_GT(count_pixels(canvas, 0, 200, card_width, 222, is_warning), 100);
    render::UiCanvas expected = background();
    // Drawn with the card's current progress, since the easing may not have reached the end yet.
    // The missing fonts folder below shows that one failure does not stop the other entries.
    card::progress_bar(expected, *bold_, ui->progress(), "Could not remove: Tessaline Studio",
                       warning_colour, "");
    EXPECT_TRUE(regions_equal(canvas, expected, 0, 455, card_width, card_height));
    EXPECT_TRUE(present(editor / "program"));
    EXPECT_FALSE(present(install / "fonts"));
}

TEST_F(CardFrames, EasingCapsTheFrameTimeAndNeverOvershoots) {
    auto ui = make_card();
    FrameInput hover;
    hover.mouse_x = close_x;
    hover.mouse_y = close_y;
    // Each 0.05 s frame covers 70 % of what is left: 0 to 0.7, then 0.7 + 0.3 * 0.7 = 0.91. The 5
    // s frames must land on 1 and stay there.
    struct Step {
        float elapsed, hover;
    } steps[] = {{0.05f, 0.7f}, {0.05f, 0.91f}, {5, 1}, {5, 1}};
    for (const Step& s : steps) {
        hover.elapsed = s.elapsed;
        frame(*ui, hover);
        EXPECT_NEAR(ui->close_hover(), s.hover, 1e-5) << s.elapsed;
    }
    // Start the removal with frames that take no time, so the bar stays at 0 until Done.
    frame(*ui, click(uninstall_box));
    const auto end = std::chrono::steady_clock::now() + removal_timeout;
    while (ui->state() != UiState::Done && std::chrono::steady_clock::now() < end) {
        frame(*ui, idle);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ui->state(), UiState::Done);
    // Done follows the worker, while the bar follows the frame clock, so the state can be final
    // with the bar still empty.
    EXPECT_EQ(ui->progress(), 0);
    // Half-second frames ease as if they took 0.1 s: 90 % of the rest each, then the snap.
    FrameInput slow;
    slow.elapsed = 0.5f;
    for (float expected : {0.9f, 0.99f, 0.999f, 1.0f}) {
        frame(*ui, slow);
        EXPECT_NEAR(ui->progress(), expected, 1e-5);
        EXPECT_LE(ui->progress(), 1.0f);
    }
}

TEST_F(CardFrames, ClicksBelowTheStripMakeRipples) {
    auto ui = make_card();
    editor_running = true; // so the Uninstall click only warns
    struct Case {
        float x, y;
        bool ripple;
    } cases[] = {
        {100, 200, true},
        {uninstall_box.x + 20.0f, uninstall_box.y + 20.0f, true}, // buttons too
        {820, 90, false},                                         // beside the close button
        {100, 100, false},                                        // y must be below 100
        {100, 100.5f, true},
    };
    int expected = 0;
    for (const Case& c : cases) {
        frame(*ui, click(c.x, c.y));
        if (c.ripple) ++expected;
        ASSERT_EQ(ui->ripples().count(), expected) << c.x << "," << c.y;
        if (c.ripple) {
            // The newest triple starts at 3 * expected - 3, for example index 3 for the second
            // ripple. The table makes three in all, below the limit of six at which old ones are
            // dropped.
            EXPECT_EQ(ui->ripples().triples()[3 * expected - 3], c.x);
            EXPECT_EQ(ui->ripples().triples()[3 * expected - 2], c.y);
        }
    }
    // Comes last because this click also makes the card quit.
    frame(*ui, click(close_x, close_y));
    EXPECT_EQ(ui->ripples().count(), expected);
}

} // namespace

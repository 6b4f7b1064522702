// The card's three states rendered headless through EGL over the animated backdrop, as the
// window shows them, compared by pixels at the card's coordinates. The images are written
// beside the test program for looking at.
#include "card_ui.h"
#include "fixture.h"
#include "pixels.h"

#include "tessaline/assets/image.h"
#include "tessaline/render/font.h"
#include "tessaline/render/renderer.h"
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

// Drives one card from its opening question to its finished page and checks pixels in a picture of
// each state. The fixture supplies fonts, a renderer and a real installation in a temporary
// folder; frame() advances the card and its clock by a fixed step, and compose() turns what the
// canvas then holds into an image. The removal takes real time while the card's clock moves only
// with frames, so the test alternates frames with short sleeps until the disk or the card's state
// shows progress.
constexpr auto removal_timeout = 20s;

class CardRender : public ::testing::Test {
protected:
    // A missing font fails the test, but a machine without an EGL renderer only skips it. The
    // installation must exist on disk because the test really removes it.
    void SetUp() override {
        bold_ = render::Font::load_file(TESSALINE_INTER_DIR "/Inter-Bold.ttf");
        regular_ = render::Font::load_file(TESSALINE_INTER_DIR "/Inter-Regular.ttf");
        ASSERT_TRUE(bold_ && regular_) << "the Inter fonts are missing";
        render::D3D11Renderer::Options o;
        o.width = card_width;
        o.height = card_height;
        std::string error;
        renderer_ = render::D3D11Renderer::create(o, &error);
        if (!renderer_) GTEST_SKIP() << "no EGL renderer: " << error;
        make_installation(install_);
        product_title = "Tessaline Studio";
    }

    // Overwrites both times in its own copy of the input, so a caller sets only the mouse. A call
    // is 0.016 s to the card however long it really took.
    void frame(CardUi& ui, FrameInput in) {
        time_ += 0.016f;
        in.elapsed = 0.016f;
        in.time = time_;
        ui.frame(in, canvas_, *bold_, *regular_);
    }

    // The backdrop with the card's ripples, and the canvas laid over it.
    render::RenderImage compose(const CardUi& ui, const std::string& name) {
        // The ripples and time_ are those of the latest frame, so frame() has to run before this.
        const Ripples& r = ui.ripples();
        static constexpr float no_panel[4] = {0, 0, 0, 0};
        renderer_->set_backdrop(true, time_, r.triples().data(), r.count(), no_panel, 0, 0);
        render::RenderImage image;
        image.resize(card_width, card_height);
        renderer_->render_to_image(render::Scene{}, render::Camera{}, image);
        assets::Image composed{image.width, image.height, image.rgba};
        canvas_.compose_onto(composed);
        image.rgba = composed.pixels;
        render::write_png(image, TESSALINE_TEST_OUTPUT_DIR "/card_" + name + ".png");
        return image;
    }

    TempDir tmp_;
    // Built from tmp_, so it must stay declared after it. Members are destroyed in reverse order,
    // which ends the sandbox before its folder.
    SandboxEnv env_{tmp_.path() / "sandbox"};
    fs::path install_ = tmp_.path() / "apps" / "Tessaline Studio";
    std::shared_ptr<render::Font> bold_, regular_;
    std::unique_ptr<render::D3D11Renderer> renderer_;
    render::UiCanvas canvas_{card_width, card_height};
    float time_ = 0;
};

// Colour may fall slightly short of full white (241 passes, 240 does not), but alpha must be
// exactly 255.
bool opaque_white(Rgba p) {
    return p.r > 240 && p.g > 240 && p.b > 240 && p.a == 255;
}

TEST_F(CardRender, ThreeStatesOverTheBackdrop) {
    CardUi ui(install_, [] { return false; });
    frame(ui, FrameInput{});
    const render::RenderImage confirm = compose(ui, "confirm");

    // The backdrop fills the window: opaque everywhere, not one flat colour above the card.
    EXPECT_EQ(
        count_pixels(confirm, 0, 0, card_width, card_height, [](Rgba p) { return p.a != 255; }), 0);
    // Samples row 120 at x = 10, 50, 90 and so on. The first sample meets itself and is never
    // counted, so a result above 0 needs another pixel outside the tolerance of 2.
    int distinct = 0;
    const Rgba first = pixel(confirm, 10, 120);
    for (int x = 10; x < card_width; x += 40)
        if (!near(pixel(confirm, x, 120), first, 2)) ++distinct;
    EXPECT_GT(distinct, 0) << "the upper card shows the backdrop unchanged";
    struct Spot {
        int x, y;
        bool white;
    } confirm_spots[] = {
        {uninstall_box.x + 10, uninstall_box.y + 26, true}, // Uninstall, left end
        {uninstall_box.x + uninstall_box.w - 10, uninstall_box.y + 26, true},
        {cancel_box.x + cancel_box.w / 2, cancel_box.y + 1,
         false},                         // Cancel's outline is translucent
        {850, 51, true},                 // the cross
        {bar_x + 200, bar_y + 5, false}, // no bar yet
    };
    for (const Spot& s : confirm_spots)
        EXPECT_EQ(opaque_white(pixel(confirm, s.x, s.y)), s.white) << s.x << "," << s.y;

    // A single frame with the press inside the Uninstall box must be enough to change the state.
    frame(ui, [] {
        FrameInput in;
        in.mouse_x = uninstall_box.x + 20.0f;
        in.mouse_y = uninstall_box.y + 20.0f;
        in.pressed = true;
        return in;
    }());
    ASSERT_EQ(ui.state(), UiState::Removing);
    // Half way through the list: two entries done.
    const auto end = std::chrono::steady_clock::now() + removal_timeout;
    // Fonts are second of the four entries in the removal list, so their absence means the assets
    // have been dealt with too. The deadline keeps a stuck removal from hanging the test.
    while (present(install_ / "fonts") && std::chrono::steady_clock::now() < end) {
        frame(ui, FrameInput{});
        std::this_thread::sleep_for(16ms);
    }
    // 40 frames without sleeping give the bar 0.64 s of card time while hardly any real time
    // passes for the removal.
    for (int i = 0; i < 40; ++i) frame(ui, FrameInput{});
    const render::RenderImage removing = compose(ui, "removing");
    const Rgba track = rgba_of(track_colour);
    EXPECT_FALSE(opaque_white(pixel(removing, uninstall_box.x + 10, uninstall_box.y + 26)));
    EXPECT_TRUE(opaque_white(pixel(removing, bar_x + 20, bar_y + 5))); // the fill has started
    // The right end still shows the bare track, so the bar is started but not full.
    EXPECT_TRUE(
        near(pixel(removing, bar_x + bar_w - 20, bar_y + 5), {track.r, track.g, track.b, 255}, 1));

    const auto end2 = std::chrono::steady_clock::now() + removal_timeout;
    while (ui.state() != UiState::Done && std::chrono::steady_clock::now() < end2) {
        frame(ui, FrameInput{});
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_EQ(ui.state(), UiState::Done);
    // Another 0.96 s of card time, so that the bar can reach its full width before the picture.
    for (int i = 0; i < 60; ++i) frame(ui, FrameInput{});
    const render::RenderImage done = compose(ui, "done");
    for (int x = bar_x + 10; x < bar_x + bar_w - 10; x += 30)
        EXPECT_TRUE(opaque_white(pixel(done, x, bar_y + 5))) << x;
    EXPECT_TRUE(opaque_white(pixel(done, close_box.x + 10, close_box.y + 26)));
    EXPECT_FALSE(opaque_white(pixel(done, uninstall_box.x + 10, uninstall_box.y + 26)));
}

} // namespace

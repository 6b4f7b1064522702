// The editor's camera and picking against what the renderer draws (EGL, no window): the part
// under every pixel of the rendered id image is the part that picking finds there.
#include "studio_harness.h"

#include "tessaline/render/png_writer.h"

#include <gtest/gtest.h>

namespace tessaline::studio {
namespace {

using platform::Key;
using platform::MouseButton;
using testing::Harness;
using testing::Input;

// The Direct3D compiler at hand (Wine's, in CI) may reject the shader source: then the test is
// skipped with the compiler's message, never passed. The OpenGL shaders are ours to compile.
#ifdef _WIN32
constexpr bool kCompilerMayRefuse = true;
#else
constexpr bool kCompilerMayRefuse = false;
#endif

// The renderer without a window; when the compiler refused, null and its text in `skip`.
std::unique_ptr<render::D3D11Renderer> headless_renderer(int w, int h, std::string* skip) {
    render::D3D11Renderer::Options o;
    o.width = w;
    o.height = h;
    std::string error;
    auto r = render::D3D11Renderer::create(o, &error);
    if (!r && kCompilerMayRefuse && error.rfind("shader compile failed (", 0) == 0) {
        *skip = error;
        return r;
    }
    EXPECT_TRUE(r) << error;
    return r;
}

// Pixels where picking disagrees with the rendered ids, away from any edge of the id image.
int interior_mismatches(Studio& s, const render::RenderImage& image, const render::Scene& scene) {
    int bad = 0;
    for (int y = 1; y + 1 < image.height; y += 3)
        for (int x = 1; x + 1 < image.width; x += 3) {
            std::int64_t id = image.id_at(x, y);
            bool edge = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) edge |= image.id_at(x + dx, y + dy) != id;
            if (edge) continue;
            const Instance* drawn =
                id < 0 ? nullptr : scene.parts[static_cast<std::size_t>(id)].instance;
            // Locked parts are drawn but cannot be picked while editing.
            if (drawn && !s.run_place_ && static_cast<const BasePart*>(drawn)->locked())
                drawn = nullptr;
            auto picked = s.pick_part(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
            if (picked.get() != drawn) ++bad;
        }
    return bad;
}

TEST(Render, PickingAgreesWithTheRenderedIds) {
    Harness h;
    auto workspace = h->place_->get_service<Workspace>();
    h.add_part({0, 2, 0}, {4, 4, 4});
    h.add_part({6, 1, -8}, {2, 2, 10});
    auto turned = h.add_part({-8, 3, 4}, {6, 1, 3});
    turned->set_cframe(CFrame({-8, 3, 4}, Quat::from_axis_angle(Vec3(1, 1, 0), 0.6f)));
    auto nested = create_instance<Model>();
    nested->set_parent(workspace.get());
    h.add_part({12, 4, 10}, {3, 8, 3}, nested.get());

    std::string skip;
    h->renderer_ = headless_renderer(1298, 729, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(h->renderer_);
    h.frame(); // the frame renders into no window and must not fail

    for (int view = 0; view < 2; ++view) {
        SCOPED_TRACE(view);
        if (view == 1) {
            h->camera_pos_ = {-20, 15, 25};
            h->yaw_ = -0.7f;
            h->pitch_ = -0.45f;
            h.frame();
        }
        render::Scene scene = render::build_scene(*h->active_place());
        render::RenderImage image;
        image.width = 1298;
        image.height = 729;
        h->renderer_->render_to_image(scene, h->camera(), image);
        ASSERT_EQ(image.width, 1298);
        int parts_seen = 0;
        for (std::size_t i = 0; i < scene.parts.size(); ++i) {
            bool seen = false;
            for (std::size_t p = 0; p < image.id.size() && !seen; ++p) seen = image.id[p] == i + 1;
            parts_seen += seen;
        }
        EXPECT_EQ(parts_seen, 5) << "every part, the baseplate included, is in view";
        int bad = interior_mismatches(*h, image, scene);
        if (bad) render::write_png(image, ::testing::TempDir() + "studio_render_view.png");
        EXPECT_EQ(bad, 0);
    }
}

TEST(Render, ClickingARenderedPartSelectsItAndDrawsItsBox) {
    Harness h;
    h->tool_ = Tool::Select;
    auto part = h.add_part({0, 2, 0}, {4, 4, 4});
    std::string skip;
    h->renderer_ = headless_renderer(1298, 729, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(h->renderer_);
    render::Scene scene = render::build_scene(*h->place_);
    render::RenderImage image;
    image.width = 1298;
    image.height = 729;
    h->renderer_->render_to_image(scene, h->camera(), image);
    // Middle of the part's pixels in the id image.
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.id_at(x, y) >= 0 && scene.parts[image.id_at(x, y)].instance == part.get())
                sx += x, sy += y, ++n;
    ASSERT_GT(n, 100);
    float cx = static_cast<float>(sx) / n + 0.5f, cy = static_cast<float>(sy) / n + 0.5f;
    h.frame(Input().at(cx, cy).press(MouseButton::Left));
    EXPECT_EQ(h->selection_, part);
    h.frame(Input().at(cx, cy));
    EXPECT_GT(testing::count_colour(h->canvas_, 0xFFFF7D00, h->viewport_rect_), 200);
}

} // namespace
} // namespace tessaline::studio

// A program with skipped tests reports 77, which ctest shows as skipped.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (RUN_ALL_TESTS() != 0) return 1;
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : 0;
}

// The Direct3D 11 back end on a real device (Windows, or Wine in CI). Where the device or the
// shader compiler can't do what a test needs, the test is skipped with the reason.
#include "renderer_d3d11_internal.h"
#include "renderer_frame.h"

#include "tessaline/platform/window.h"
#include "tessaline/render/render_image.h"
#include "tessaline/render/renderer.h"
#include "tessaline/render/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace tessaline;
using namespace tessaline::render;

namespace {

// The order counts: CompileFailureNamesTheEntryAndStops compares the hook's list with this array
// index by index. ps_mesh sits at index 7, so a stop at that entry leaves 8 names on record.
const char* const kEntryOrder[] = {"vs_box", "ps_box",  "vs_sky",  "ps_sky",      "vs_ui",
                                   "ps_ui",  "vs_mesh", "ps_mesh", "ps_backdrop", "vs_skin"};

// Ten trivial entry points; ps_mesh does not compile as an entry point (its result has no
// semantic). The fault shows only when that entry is compiled: a syntax error anywhere would
// stop the first entry already, as the compiler reads the whole source each time.
const char* const kBrokenMeshSource = R"(
float4 vs_box(uint v : SV_VertexID) : SV_Position { return float4(0, 0, 0, 1); }
float4 ps_box() : SV_Target { return 1; }
float4 vs_sky(uint v : SV_VertexID) : SV_Position { return float4(0, 0, 0, 1); }
float4 ps_sky() : SV_Target { return 1; }
float4 vs_ui(uint v : SV_VertexID) : SV_Position { return float4(0, 0, 0, 1); }
float4 ps_ui() : SV_Target { return 1; }
float4 vs_mesh(uint v : SV_VertexID) : SV_Position { return float4(0, 0, 0, 1); }
float4 ps_mesh() { return 1; }
float4 ps_backdrop() : SV_Target { return 1; }
float4 vs_skin(uint v : SV_VertexID) : SV_Position { return float4(0, 0, 0, 1); }
)";

// A search that may start only at 0 is a prefix test, so the same words later in some other
// message do not match. Callers skip on a match; with another creation error their ASSERT fails
// instead.
bool is_compile_failure(const std::string& error) {
    return error.rfind("shader compile failed (", 0) == 0;
}

// The whole renderer, or a skip when this machine's compiler rejects the source.
#define CREATE_OR_SKIP(var, options)                                                               \
    std::string var##_error;                                                                       \
    auto var = D3D11Renderer::create(options, &var##_error);                                       \
    if (!var && is_compile_failure(var##_error)) GTEST_SKIP() << var##_error;                      \
    ASSERT_TRUE(var) << var##_error

TEST(D3D11Create, CompileFailureNamesTheEntryAndStops) {
    std::vector<std::string> compiled;
    D3D11CreateHooks hooks;
    hooks.source = kBrokenMeshSource;
    hooks.compiled = &compiled;
    std::string error = "untouched";
    auto r = create_d3d11_renderer(D3D11Renderer::Options{}, hooks, &error);
    // A machine that gives no device says nothing about the compiler, so this error skips the
    // test. Other errors go on to the checks below.
    if (error.rfind("D3D11CreateDevice failed", 0) == 0) GTEST_SKIP() << error;
    EXPECT_EQ(r, nullptr);
    const std::string head = "shader compile failed (ps_mesh): ";
    // substr stops at the end of a short string, so an error shorter than the head shows up as a
    // mismatch, not as an exception.
    ASSERT_EQ(error.substr(0, head.size()), head) << error;
    EXPECT_GT(error.size(), head.size()) << "the compiler's message follows";
    // Every entry up to the broken one was compiled, in order, and none after it.
    ASSERT_EQ(compiled.size(), 8u);
    // The assertion above pins the count to 8, which keeps i inside the ten names of kEntryOrder.
    for (std::size_t i = 0; i < compiled.size(); ++i) EXPECT_EQ(compiled[i], kEntryOrder[i]);
}

TEST(D3D11Create, CompileTextOfTheEmbeddedSource) {
    // The embedded source names all ten entries; a missing one gives the entry's text.
    for (const char* entry : kEntryOrder)
        EXPECT_NE(std::string(shader_source).find(entry), std::string::npos) << entry;
    // Starts as null so that the check below can tell that a failed compile hands out no blob;
    // with none handed out there is nothing to release.
    ID3D10Blob* code = nullptr;
    std::string error;
    EXPECT_FALSE(compile_shader("no_such_entry", "ps_4_0", &code, &error));
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(error.rfind("shader compile failed (no_such_entry): ", 0), 0u) << error;
}

// Gives a test its own window. The renderer returned by device_only is a local of the test body,
// so it is destroyed before window_, which lives as long as the fixture.
class D3D11Window : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest leave out the test body, so device_only can use
    // window_ without a null check.
    void SetUp() override {
        platform::WindowDesc d;
        d.title = "renderer test";
        d.width = 320;
        d.height = 240;
        std::string error;
        window_ = platform::Window::create(d, &error);
        ASSERT_TRUE(window_) << error;
        window_->poll_events();
    }

    // Device and swap chain only: what Wine's Direct3D can always make.
    std::unique_ptr<D3D11Renderer> device_only(std::int32_t w, std::int32_t h) {
        D3D11Renderer::Options o;
        o.window = window_->native_handle();
        o.width = w;
        o.height = h;
        D3D11CreateHooks hooks;
        hooks.device_only = true;
        // Creation reports the renderer's internals through this pointer, which is what
        // d3d11_facts reads afterwards.
        hooks.impl = &impl_;
        std::string error;
        auto r = create_d3d11_renderer(o, hooks, &error);
        // ASSERT_TRUE returns void and can't be used in a function with a result, so the failure
        // is only noted here and callers assert on the pointer again.
        EXPECT_TRUE(r) << error;
        return r;
    }

    std::unique_ptr<platform::Window> window_;
    // Not owned: it points into the renderer made last and is stale once that renderer is gone.
    D3D11Renderer::Impl* impl_ = nullptr;
};

TEST_F(D3D11Window, SwapChainSizeFromOptions) {
    struct Case {
        std::int32_t w, h, want_w, want_h;
    };
    // Creation raises a side below 1 to 1 and leaves the other side alone: -5 x 7 becomes 1 x 7,
    // not 1 x 1.
    for (const Case c : {Case{320, 240, 320, 240}, Case{0, 0, 1, 1}, Case{-5, 7, 1, 7}}) {
        // Declared inside the loop so that one renderer and its swap chain are gone before the
        // next is made for the same window.
        auto r = device_only(c.w, c.h);
        ASSERT_TRUE(r);
        const D3D11Facts f = d3d11_facts(*impl_);
        EXPECT_TRUE(f.swap_chain);
        EXPECT_TRUE(f.back_buffer_view);
        EXPECT_EQ(f.width, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(f.height, c.want_h) << c.w << "x" << c.h;
    }
}

TEST_F(D3D11Window, ResizeSkipsOnlyWhatChangesNothing) {
    auto r = device_only(320, 240);
    ASSERT_TRUE(r);
    struct Step {
        std::int32_t w, h, want_w, want_h;
    };
    // Same size, non-positive sides: nothing happens; a new size rebuilds the view.
    for (const Step s : {Step{320, 240, 320, 240}, Step{0, 300, 320, 240}, Step{200, -1, 320, 240},
                         Step{200, 150, 200, 150}, Step{640, 480, 640, 480}}) {
        // One bad side refuses the whole call, unlike creation, which adjusts sides singly: after
        // 200 x -1 the width is still 320. The steps share one renderer, so a refused step must
        // show the size of the step before it.
        r->resize(s.w, s.h);
        const D3D11Facts f = d3d11_facts(*impl_);
        EXPECT_TRUE(f.back_buffer_view) << s.w << "x" << s.h;
        EXPECT_EQ(f.width, s.want_w) << s.w << "x" << s.h;
        EXPECT_EQ(f.height, s.want_h) << s.w << "x" << s.h;
    }
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    // Drawing after the last resize shows that the rebuilt view is usable, not merely present. As
    // with an HRESULT, a negative value is failure; positive ones such as DXGI_STATUS_OCCLUDED
    // still count as success.
    EXPECT_GE(d3d11_clear_and_present(*impl_, grey), 0);
}

TEST(D3D11NoWindow, NoSwapChainAndResizeIgnored) {
    D3D11CreateHooks hooks;
    hooks.device_only = true;
    D3D11Renderer::Impl* impl = nullptr;
    hooks.impl = &impl;
    std::string error;
    auto r = create_d3d11_renderer(D3D11Renderer::Options{}, hooks, &error);
    ASSERT_TRUE(r) << error;
    r->resize(640, 480);
    const D3D11Facts f = d3d11_facts(*impl);
    EXPECT_FALSE(f.swap_chain);
    EXPECT_FALSE(f.back_buffer_view);
    // Stays 0 after the 640 x 480 request: without a window the size isn't raised to 1 as it is
    // for a swap chain.
    EXPECT_EQ(f.width, 0);
    r->render(Scene{}, Camera{}, nullptr); // returns without drawing
    EXPECT_FALSE(r->device_lost());
}

TEST(D3D11Pipelines, ShadowsAndSamplesFollowTheOptions) {
    struct Case {
        bool enhanced, shadows, msaa, want_shadows;
    };
    // Shadows need both switches: the third case asks for them without enhanced shading and gets
    // none.
    for (const Case c : {Case{true, true, true, true}, Case{true, false, true, false},
                         Case{false, true, true, false}}) {
        D3D11Renderer::Options o;
        o.enhanced = c.enhanced;
        o.shadows = c.shadows;
        o.msaa = c.msaa;
        D3D11CreateHooks hooks;
        D3D11Renderer::Impl* impl = nullptr;
        hooks.impl = &impl;
        std::string error;
        auto r = create_d3d11_renderer(o, hooks, &error);
        if (!r && is_compile_failure(error)) GTEST_SKIP() << error;
        ASSERT_TRUE(r) << error;
        const D3D11Facts f = d3d11_facts(*impl);
        EXPECT_EQ(f.shadows, c.want_shadows);
        // Simple shading gives one sample even though this case asks for msaa. With enhanced
        // shading the test leaves the count open.
        if (!c.enhanced) {
            EXPECT_EQ(f.msaa_samples, 1);
        }
        EXPECT_TRUE(f.shadow_constants && f.frame_constants)
            << "made whether or not shadows are on";
    }
}

// Looks slightly down at the origin from about 14.6 studs away (the root of 16 + 196), so parts
// left at the origin are in the picture.
Camera front_camera() {
    return look_at({0, 4, 14}, {0, 0, 0}, {0, 1, 0});
}

// The width and height set here are the request; render_to_image reads them and fills in the
// pixels.
RenderImage render(D3D11Renderer& r, const Scene& s, int size = 64) {
    RenderImage img;
    img.width = img.height = size;
    r.render_to_image(s, front_camera(), img);
    return img;
}

TEST(D3D11Image, EmptySceneIsTheSkyGradientWithSimpleShading) {
    D3D11Renderer::Options o;
    o.enhanced = false;
    CREATE_OR_SKIP(r, o);
    const RenderImage img = render(*r, Scene{});
    const Lighting li;
    for (int y = 0; y < 64; ++y) {
        // A row's colour is taken at its centre: row 0 is 0.5 / 64 = 0.008 of the way from sky_top
        // to sky_hor, and row 63 is 0.992. The default Lighting stands for the one in the empty
        // scene.
        const Vec3 want = li.sky_top + (li.sky_hor - li.sky_top) * ((y + 0.5f) / 64);
        const float wc[3] = {want.x, want.y, want.z};
        // Steps of 9 visit columns 0 to 63, both edges included, with 8 samples a row.
        for (int x = 0; x < 64; x += 9) {
            const auto px = img.pixel(x, y);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], wc[c] * 255, 2.0) << x << "," << y;
            EXPECT_EQ(px[3], 255);
            EXPECT_EQ(img.id_at(x, y), -1);
        }
    }
}

TEST(D3D11Image, UndrawablePartsLeaveTheSky) {
    D3D11Renderer::Options o;
    CREATE_OR_SKIP(r, o);
    const RenderImage sky = render(*r, Scene{});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PartDraw base;
    base.size = {4, 4, 4};
    // Three copies of a drawable part, each spoilt in one respect, so a change in the image points
    // at a single rule.
    PartDraw zero = base, nan_pos = base, clear = base;
    zero.size.y = 0;
    nan_pos.cframe.position.x = nan;
    clear.transparency = 1;
    for (const PartDraw& p : {zero, nan_pos, clear}) {
        Scene s;
        s.parts.push_back(p);
        EXPECT_EQ(render(*r, s).rgba, sky.rgba);
    }
    // The control: without it, a renderer that drew no parts at all would pass the loop above.
    Scene drawn;
    drawn.parts.push_back(base);
    EXPECT_NE(render(*r, drawn).rgba, sky.rgba) << "the drawable part changes the image";
}

TEST(D3D11Image, NanTransparencyDrawsOpaque) {
    D3D11Renderer::Options o;
    CREATE_OR_SKIP(r, o);
    PartDraw p;
    p.size = {4, 4, 4};
    p.color = {0.9f, 0.2f, 0.1f};
    Scene opaque, nan_part;
    opaque.parts.push_back(p);
    // The opaque scene already holds its own copy of p, so this change reaches only the second
    // scene.
    p.transparency = std::numeric_limits<float>::quiet_NaN();
    nan_part.parts.push_back(p);
    EXPECT_EQ(render(*r, nan_part).rgba, render(*r, opaque).rgba);
}

TEST(D3D11Image, HugeOrZeroImagesChangeNothing) {
    D3D11Renderer::Options o;
    CREATE_OR_SKIP(r, o);
    // 1 << 20 is 1048576, far above Direct3D 11's limit of 16384 for a texture side. The height is
    // valid, so the width alone causes the refusal, and the image must stay as the caller made it.
    for (const std::int32_t side : {0, -3, 1 << 20}) {
        RenderImage img;
        img.width = side;
        img.height = 16;
        r->render_to_image(Scene{}, front_camera(), img);
        EXPECT_TRUE(img.rgba.empty()) << side;
        EXPECT_EQ(img.width, side);
    }
}

TEST(D3D11Image, InstanceBufferGrowsByDoubling) {
    D3D11Renderer::Options o;
    D3D11CreateHooks hooks;
    D3D11Renderer::Impl* impl = nullptr;
    hooks.impl = &impl;
    std::string error;
    auto r = create_d3d11_renderer(o, hooks, &error);
    if (!r && is_compile_failure(error)) GTEST_SKIP() << error;
    ASSERT_TRUE(r) << error;
    struct Case {
        std::size_t parts;
        std::uint32_t capacity;
    };
    // The cases share a renderer, so their order matters: 5000 parts double 2048 twice to 8192,
    // and the final 10 parts show that the buffer does not shrink.
    for (const Case c : {Case{10, 1024}, Case{1025, 2048}, Case{5000, 8192}, Case{10, 8192}}) {
        Scene s;
        PartDraw p;
        p.size = {0.1f, 0.1f, 0.1f};
        s.parts.assign(c.parts, p);
        render(*r, s, 8);
        EXPECT_EQ(d3d11_facts(*impl).instance_capacity, c.capacity) << c.parts;
    }
}

} // namespace

// A program with skipped tests reports 77, which ctest shows as skipped: what this machine
// can't do is never counted as a pass. Failures still fail.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (RUN_ALL_TESTS() != 0) return 1;
    // One skipped test is enough for 77, even if others passed. ctest gives 77 no meaning of its
    // own: the test's SKIP_RETURN_CODE property has to name it.
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : 0;
}

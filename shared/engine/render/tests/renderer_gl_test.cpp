// The OpenGL renderer without a window (EGL surfaceless): images, ids and depth read back.
// A failing test writes its images as PNG under render_failures/ in the build folder.
#include "renderer_frame.h"
#include "renderer_gl_internal.h"
#include "shaders_gl.h"

#include "tessaline/render/png_writer.h"
#include "tessaline/render/renderer.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

using namespace tessaline;
using namespace tessaline::render;

namespace {

// A creation failure is recorded without ending the test and null comes back, so a caller must
// ASSERT_TRUE the pointer before using it. The error text from create_gl_renderer becomes the
// failure message.
std::unique_ptr<D3D11Renderer> make_renderer(D3D11Renderer::Options o = {},
                                             const GlCreateHooks& hooks = {}) {
    std::string error;
    auto r = create_gl_renderer(o, hooks, &error);
    EXPECT_TRUE(r) << error;
    return r;
}

// The size is set before the call because render_to_image reads it as the request and fills the
// colour, id and depth arrays to match. The arrays are row-major from the top, so a depth lookup
// is y * w + x.
RenderImage draw(D3D11Renderer& r, const Scene& scene, const Camera& cam, int w = 64, int h = 64) {
    RenderImage img;
    img.width = w;
    img.height = h;
    r.render_to_image(scene, cam, img);
    return img;
}

// Writes the image when the running test has failed, for a person to look at.
void keep_if_failed(const RenderImage& img, const std::string& name) {
    // HasFailure covers the whole test so far, so in a looping test the images of later, passing
    // cases are written too once one case has failed.
    if (!::testing::Test::HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir =
        std::filesystem::path(TESSALINE_TEST_OUTPUT_DIR) / "render_failures";
    std::filesystem::create_directories(dir);
    const std::string file =
        std::string(info->test_suite_name()) + "_" + info->name() + "_" + name + ".png";
    write_png(img, (dir / file).string());
}

float sat(float x) {
    return std::clamp(x, 0.0f, 1.0f);
}
Vec3 sat3(Vec3 v) {
    return {sat(v.x), sat(v.y), sat(v.z)};
}
Vec3 lerp3(Vec3 a, Vec3 b, float t) {
    return a + (b - a) * t;
}
Vec3 pow3(Vec3 v, float e) {
    return {std::pow(v.x, e), std::pow(v.y, e), std::pow(v.z, e)};
}
// Clamping first keeps a negative channel away from pow, which gives NaN for a negative base with
// a fractional exponent.
Vec3 to_linear(Vec3 c) {
    return pow3(sat3(c), 2.2f);
}
// Inverse of to_linear between 0 and 1. Brighter sums, such as the sky near the sun, are cut to 1
// here.
Vec3 encode(Vec3 c) {
    return pow3(sat3(c), 1 / 2.2f);
}
// Also works with e0 above e1, which turns the curve round: sstep(1.1, 0.1, x) is 1 up to x = 0.1,
// 0.5 at x = 0.6 and 0 from x = 1.1.
float sstep(float e0, float e1, float x) {
    const float s = sat((x - e0) / (e1 - e0));
    return s * s * (3 - 2 * s);
}
// Floor rather than truncation keeps negative input in range: -0.25 gives 0.75.
float frac(float x) {
    return x - std::floor(x);
}

// Largest difference over red, green and blue in 8-bit steps. The wanted colour is rounded as a
// stored byte would be, so 0.5 becomes 128. Alpha is not compared.
int max_channel_diff(const std::array<std::uint8_t, 4>& p, Vec3 want) {
    int worst = 0;
    const float w[3] = {want.x, want.y, want.z};
    for (int k = 0; k < 3; ++k) {
        const int e = static_cast<int>(std::lround(sat(w[k]) * 255));
        worst = std::max(worst, std::abs(int(p[k]) - e));
    }
    return worst;
}

// The sky as ps_sky computes it at a pixel centre.
Vec3 sky_at(const Scene& scene, const Camera& cam, int x, int y, int w, int h, bool enhanced) {
    const Lighting& li = scene.lighting;
    // Row 0 is the top, so t starts near 0 with sky_top and ends near 1 with sky_hor.
    const float t = (y + 0.5f) / h;
    if (!enhanced) return lerp3(li.sky_top, li.sky_hor, t);
    const FrameConstants f = main_constants(scene, cam, w, h, true, false);
    // Pixel centre in clip coordinates, with y turned upwards: in a 64 by 64 image, pixel (0, 0)
    // gives (-0.984, 0.984).
    const float cx = 2 * (x + 0.5f) / w - 1, cy = 1 - 2 * (y + 0.5f) / h;
    // The view ray through the pixel. cam_f.w scales both axes, while cam_r.w stretches only the
    // horizontal one.
    const Vec3 dir = (Vec3{f.cam_f.x, f.cam_f.y, f.cam_f.z} +
                      Vec3{f.cam_r.x, f.cam_r.y, f.cam_r.z} * (cx * f.cam_f.w * f.cam_r.w) +
                      Vec3{f.cam_u.x, f.cam_u.y, f.cam_u.z} * (cy * f.cam_f.w))
                         .normalized();
    // Blending happens on linear colours and is encoded at the end. Below the horizon sat(dir.y)
    // is 0, which leaves the plain horizon colour for the next step.
    Vec3 sky = lerp3(to_linear(li.sky_hor), to_linear(li.sky_top), std::pow(sat(dir.y), 0.55f));
    // Darkens to 90% of the horizon colour, complete once dir.y reaches -0.2.
    sky = lerp3(sky, to_linear(li.sky_hor) * 0.9f, sat(-5 * dir.y));
    // sun_dir points the way the light travels, so it is negated to point towards the sun.
    const float sd = sat(dot(dir, -li.sun_dir.normalized()));
    // A narrow, strong lobe makes the disc and a wide, weak one the glow around it. sun_col is
    // added as it stands, without to_linear.
    sky = sky + li.sun_col * (4 * std::pow(sd, 700.0f) + 0.10f * std::pow(sd, 14.0f));
    return encode(sky);
}

// Pixel (column, row from the top) of a world point through the camera.
bool project(const Camera& cam, Vec3 p, int w, int h, float& px, float& py, float& depth) {
    // The products below read the matrix by columns, with the translation in elements 12 to 14.
    const Mat4 vp = cam.projection(float(w) / float(h)) * view_matrix(cam);
    const float cx = vp[0] * p.x + vp[4] * p.y + vp[8] * p.z + vp[12];
    const float cy = vp[1] * p.x + vp[5] * p.y + vp[9] * p.z + vp[13];
    const float cz = vp[2] * p.x + vp[6] * p.y + vp[10] * p.z + vp[14];
    const float cw = vp[3] * p.x + vp[7] * p.y + vp[11] * p.z + vp[15];
    // A point at or behind the camera plane has no pixel. The outputs are left unset, so callers
    // must check the result first.
    if (cw <= 0) return false;
    px = (cx / cw * 0.5f + 0.5f) * w;
    py = (0.5f - cy / cw * 0.5f) * h;
    // Not rescaled from -1..1: the projection already yields the 0 to 1 range that the image's
    // depth is read back in, so the two compare directly.
    depth = cz / cw;
    return true;
}

// The position is the centre of the box, so each face lies half the size away from it.
PartDraw box(Vec3 at, Vec3 size, Vec3 color, float transparency = 0) {
    PartDraw p;
    p.cframe.position = at;
    p.size = size;
    p.color = color;
    p.transparency = transparency;
    return p;
}

// Looks along -Z from z = 10, so +Z faces are seen head-on, +X is to the right and the world
// origin lands in the middle of the image.
Camera front_camera() {
    return look_at({0, 0, 10}, {0, 0, 0}, {0, 1, 0});
}

} // namespace

TEST(GlRenderer, CreatesHeadlessWithAnAdapterName) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->adapter_name().empty());
    EXPECT_FALSE(r->device_lost());
    // Loss is detectable: the context reports resets.
    GLint strategy = 0;
    // This asks the context that is current on the calling thread, so it relies on creation
    // leaving the renderer's own context current.
    glGetIntegerv(GL_RESET_NOTIFICATION_STRATEGY, &strategy);
    EXPECT_EQ(strategy, GL_LOSE_CONTEXT_ON_RESET);
    // Without a window these do nothing and must not fail.
    r->resize(300, 200);
    r->render(Scene{}, Camera{}, nullptr);
}

TEST(GlRenderer, EmptySceneIsSkyWithoutInstances) {
    const Camera cam = look_at({0, 2, 0}, {10, 3, 4}, {0, 1, 0});
    Scene scene;
    // The two modes use different sky formulas, and sky_at follows the same switch.
    for (bool enhanced : {true, false}) {
        D3D11Renderer::Options o;
        o.enhanced = enhanced;
        auto r = make_renderer(o);
        ASSERT_TRUE(r);
        const RenderImage img = draw(*r, scene, cam);
        int worst = 0;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const auto p = img.pixel(x, y);
                worst = std::max(worst,
                                 max_channel_diff(p, sky_at(scene, cam, x, y, 64, 64, enhanced)));
                EXPECT_EQ(p[3], 255);
                EXPECT_EQ(img.id_at(x, y), -1);
                // Exact comparison: nothing may write depth where only sky is drawn, so the far
                // value 1 must survive.
                EXPECT_EQ(img.depth[std::size_t(y) * 64 + x], 1.0f);
            }
        }
        EXPECT_LE(worst, 2) << "enhanced " << enhanced;
        keep_if_failed(img, enhanced ? "enhanced" : "simple");
    }
}

TEST(GlRenderer, PartCoversItsProjectedBoxWithItsId) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    Scene scene;
    scene.parts.push_back(box({0, 0, -500}, {1, 1, 1}, {1, 1, 1})); // behind: off screen
    // This part has index 1, and that is the id expected below. The hidden part before it shows
    // that ids follow the place in the scene, not the count of visible parts.
    scene.parts.push_back(box({0.5f, 0.25f, 0}, {3, 2, 2}, {0.8f, 0.2f, 0.2f}));
    const Camera cam = front_camera();
    const RenderImage img = draw(*r, scene, cam, 96, 64);
    // Only the +Z face faces the camera; its projected rectangle:
    float x0, y0, x1, y1, d;
    // Top left and bottom right corners of the face: x is 0.5 - 1.5 and 0.5 + 1.5, y is 0.25 + 1
    // and 0.25 - 1, z is 1. The face is parallel to the image, so one depth d holds for all of it.
    ASSERT_TRUE(project(cam, {-1, 1.25f, 1}, 96, 64, x0, y0, d));
    ASSERT_TRUE(project(cam, {2, -0.75f, 1}, 96, 64, x1, y1, d));
    int inside = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 96; ++x) {
            const float cx = x + 0.5f, cy = y + 0.5f;
            // Pixels within one pixel of the edge are in neither group, because rounding may put
            // them on either side.
            const bool in = cx > x0 + 1 && cx < x1 - 1 && cy > y0 + 1 && cy < y1 - 1;
            const bool out = cx < x0 - 1 || cx > x1 + 1 || cy < y0 - 1 || cy > y1 + 1;
            if (in) {
                ++inside;
                EXPECT_EQ(img.id_at(x, y), 1) << x << "," << y;
                EXPECT_NEAR(img.depth[std::size_t(y) * 96 + x], d, 1e-5);
            } else if (out) {
                EXPECT_EQ(img.id_at(x, y), -1) << x << "," << y;
                EXPECT_EQ(img.depth[std::size_t(y) * 96 + x], 1.0f);
            }
        }
    }
    // Guards against a projected rectangle so small that the loop above checked next to nothing.
    EXPECT_GT(inside, 60);
    // The face is red-dominated, not sky.
    const auto c = img.pixel(int((x0 + x1) / 2), int((y0 + y1) / 2));
    EXPECT_GT(c[0], c[2] + 60);
    keep_if_failed(img, "box");
}

TEST(GlRenderer, PartsThatCannotBeDrawnLeaveTheSky) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    const Camera cam = front_camera();
    // Drawn by the same renderer as the cases, so the colours can be compared byte for byte
    // without a tolerance.
    const RenderImage sky = draw(*r, Scene{}, cam);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        PartDraw part;
    };
    // One bad side is enough to drop a box: the first two cases keep two usable sides of 4.
    const Case cases[] = {
        {"zero size", box({0, 0, 0}, {4, 0, 4}, {1, 0, 0})},
        {"negative size", box({0, 0, 0}, {4, 4, -4}, {1, 0, 0})},
        {"NaN position", box({nan, 0, 0}, {4, 4, 4}, {1, 0, 0})},
        {"fully transparent", box({0, 0, 0}, {4, 4, 4}, {1, 0, 0}, 1)},
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.parts.push_back(c.part);
        const RenderImage img = draw(*r, scene, cam);
        EXPECT_EQ(img.rgba, sky.rgba) << c.what;
        // Raw ids are the part index plus one, so 0 means no part. id_at takes the one off again
        // and reports -1 there.
        EXPECT_TRUE(std::all_of(img.id.begin(), img.id.end(), [](auto v) { return v == 0; }))
            << c.what;
        keep_if_failed(img, c.what);
    }
}

TEST(GlRenderer, TransparentPartsBlendInOrder) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    const Camera cam = front_camera();
    // Both boxes share place and size, so distance cannot order them and only their place in the
    // scene decides.
    const PartDraw red = box({0, 0, 0}, {4, 4, 0.5f}, {1, 0, 0}, 0.5f);
    const PartDraw blue = box({0, 0, 0}, {4, 4, 0.5f}, {0, 0, 1}, 0.5f);
    Scene rb, br;
    rb.parts = {red, blue};
    br.parts = {blue, red};
    const RenderImage a = draw(*r, rb, cam), b = draw(*r, br, cam);
    // At equal distance the later part blends over the earlier one.
    const auto pa = a.pixel(32, 32), pb = b.pixel(32, 32);
    // With plain alpha blending at 0.5 the later part weighs 0.5 and the earlier one 0.5 * 0.5 =
    // 0.25, so the last colour must stand out clearly.
    EXPECT_GT(pa[2], pb[2] + 20);
    EXPECT_LT(pa[0] + 20, pb[0]);
    EXPECT_EQ(pa[3], 255); // the frame keeps its own alpha
    keep_if_failed(a, "red_then_blue");
    keep_if_failed(b, "blue_then_red");

    // At different distances the order is back to front whatever the scene order.
    const PartDraw near_red = box({0, 0, 2}, {4, 4, 0.5f}, {1, 0, 0}, 0.5f);
    Scene n1, n2;
    n1.parts = {near_red, blue};
    n2.parts = {blue, near_red};
    const RenderImage c = draw(*r, n1, cam), d = draw(*r, n2, cam);
    EXPECT_EQ(c.rgba, d.rgba);
    keep_if_failed(c, "near_first");
}

TEST(GlRenderer, ShadowsDarkenWhereTheBoxBlocksTheSun) {
    Scene scene;
    // The light falls at 45 degrees towards -X, so a point at height h shades the ground h units
    // further left.
    scene.lighting.sun_dir = {-1, -1, 0};
    scene.parts.push_back(box({0, -0.5f, 0}, {100, 1, 100}, {0.6f, 0.6f, 0.6f}));
    // Spans heights 3.5 to 6.5 and x from -1.5 to 1.5, so its shadow on the ground at y = 0 covers
    // x from -8 to -2 and z within 1.5 of the axis. The point tested at x = -5 is in its middle.
    scene.parts.push_back(box({0, 5, 0}, {3, 3, 3}, {0.2f, 0.4f, 0.9f}));
    const Camera cam = look_at({-2, 30, 25}, {-3, 0, 0}, {0, 1, 0});
    // The first options are left as they are, so the test counts on shadows being on by default.
    D3D11Renderer::Options with, without;
    without.shadows = false;
    auto rs = make_renderer(with), rn = make_renderer(without);
    ASSERT_TRUE(rs && rn);
    const RenderImage s = draw(*rs, scene, cam, 128, 96), n = draw(*rn, scene, cam, 128, 96);
    float sx, sy, lx, ly, d;
    ASSERT_TRUE(project(cam, {-5, 0, 0}, 128, 96, sx, sy, d)); // under the box along the sun
    ASSERT_TRUE(project(cam, {12, 0, 8}, 128, 96, lx, ly, d)); // open ground
    const auto ps = s.pixel(int(sx), int(sy)), pn = n.pixel(int(sx), int(sy));
    EXPECT_LT(ps[0] + 30, pn[0]) << "shadowed " << int(ps[0]) << " unshadowed " << int(pn[0]);
    const auto ls = s.pixel(int(lx), int(ly)), ln = n.pixel(int(lx), int(ly));
    // Lit ground must look the same with and without shadows; a surface shading itself would show
    // up here.
    EXPECT_NEAR(ls[0], ln[0], 2);
    // Confirms that the dark pixel is ground seen directly and not a side of the floating box.
    EXPECT_EQ(s.id_at(int(sx), int(sy)), 0); // the baseplate
    keep_if_failed(s, "shadows");
    keep_if_failed(n, "no_shadows");
}

namespace {

// The backdrop's formulas on the CPU, as ps_backdrop evaluates them.
struct BackdropCpu {
    // Constants laid out as the shader gets them. The other fields are derived once in the
    // constructor and not changed after.
    BackdropConstants c;
    float unit;
    bool panel;
    Vec3 pmin, pmax; // x, y used

    explicit BackdropCpu(const BackdropConstants& k) : c(k) {
        // Distances are measured in units of 1/36 of the image height. At 120 pixels one unit is
        // 3.33 pixels, so a panel of 70, 40, 60, 40 spans x 21 to 39 and y 12 to 24.
        unit = c.res.y / 36;
        // A width of 0 stands for no panel. pmin and pmax then mean nothing, and their uses are
        // guarded by this flag.
        panel = c.panel.z > 0;
        pmin = {c.panel.x / unit, c.panel.y / unit, 0};
        pmax = {(c.panel.x + c.panel.z) / unit, (c.panel.y + c.panel.w) / unit, 0};
    }
    // Repeatable noise from 0 up to 1 for a cell. The large factors magnify small rounding
    // differences, one reason why the comparison with the GPU allows a few stray cells.
    static float hash(float x, float y) {
        float qx = frac(x * 123.34f), qy = frac(y * 456.21f);
        const float k = qx * (qx + 45.32f) + qy * (qy + 45.32f);
        qx += k;
        qy += k;
        return frac(qx * qy);
    }
    // Looks up one dot of a 5 by 7 glyph. Rows 0 to 3 are packed in ga and rows 4 to 6 in gb, five
    // bits each with the upper row and left column in the higher bits. Row 5, column 1 shifts gb
    // by 5 and then tests bit 3. g must be 0 to 5.
    static float glyph(int g, float u, float v) {
        static const int ga[6] = {0x00000, 0x01080, 0x0109F, 0x23084, 0x74675, 0x52BEA};
        static const int gb[6] = {0x00084, 0x01080, 0x01080, 0x0108E, 0x0662E, 0x07D4A};
        const float qx = (u - 0.12f) / 0.76f, qy = (v - 0.1f) / 0.8f;
        // The margin around the glyph is blank. Leaving here also keeps row and column in range
        // for the shifts below.
        if (qx < 0 || qx >= 1 || qy < 0 || qy >= 1) return 0;
        const int col = int(5 * qx), row = int(7 * qy);
        const int bits = row < 4 ? ga[g] >> ((3 - row) * 5) : gb[g] >> ((6 - row) * 5);
        return float((bits >> (4 - col)) & 1);
    }
    // Wave height at p from a source at s. The front runs outwards at 9 units a second inside a
    // bell-shaped envelope, and the last term is a short splash at the source. At age 1 the crest
    // is 9 units out with a height of about 0.29.
    static float ring(float px, float py, float sx, float sy, float age) {
        const float r = std::hypot(px - sx, py - sy);
        const float w = r - 9 * age;
        return 1.1f * std::exp(-0.6f * age) / (1 + 0.12f * r) * std::cos(1.1f * w) *
                   std::exp(-0.05f * w * w) +
               0.9f * std::exp(-6 * age) * std::exp(-0.4f * r * r);
    }
    // Tells whether the segment from a to b crosses the panel, by intersecting the parameter
    // ranges in which it lies within the panel's x and y extents. A point b inside the panel
    // counts as blocked too.
    bool blocked(float ax, float ay, float bx, float by) const {
        // The small offset avoids a division by zero for segments parallel to an axis. From (12,
        // 18) to (48, 18) with a panel of x 21 to 39 and y 12 to 24, x gives about 0.25 to 0.75
        // and y a huge range around 0, so it is blocked.
        const float ix = 1 / (bx - ax + 1e-5f), iy = 1 / (by - ay + 1e-5f);
        const float t1x = (pmin.x - ax) * ix, t2x = (pmax.x - ax) * ix;
        const float t1y = (pmin.y - ay) * iy, t2y = (pmax.y - ay) * iy;
        const float tn = std::max(std::min(t1x, t2x), std::min(t1y, t2y));
        const float tf = std::min(std::max(t1x, t2x), std::max(t1y, t2y));
        // The ranges must overlap, end after the start point and begin before the end point;
        // otherwise the panel is missed, behind the source or beyond the target.
        return tn < tf && tf > 0 && tn < 1;
    }
    // Adds the echo from each panel edge by placing a mirrored source behind it. The caller adds
    // this to the direct ring, which it dampens separately.
    float reflect(float px, float py, float sx, float sy, float age) const {
        float sum = 0;
        for (int e = 0; e < 4; ++e) {
            const bool across_x = e < 2;
            const float line = e == 0 ? pmin.x : e == 1 ? pmax.x : e == 2 ? pmin.y : pmax.y;
            const float sign = (e == 0 || e == 2) ? -1.0f : 1.0f;
            const float s_a = across_x ? sx : sy, p_a = across_x ? px : py;
            // Source and point must both be strictly outside the same edge. The mirrored source is
            // then on the other side from the point, so the division for u below cannot be by
            // zero.
            if (!((s_a - line) * sign > 0 && (p_a - line) * sign > 0)) continue;
            // Mirrors the source across the edge: a source at x = 12 and an edge at x = 21 give an
            // image at x = 30.
            float ix = sx, iy = sy;
            (across_x ? ix : iy) = 2 * line - s_a;
            const float i_a = across_x ? ix : iy;
            // Where the line from the point to the image meets the edge. A point at x = 15 with
            // the image at x = 30 and the edge at x = 21 gives u = 0.4.
            const float u = (line - p_a) / (i_a - p_a);
            const float hx = px + u * (ix - px), hy = py + u * (iy - py);
            const float along = across_x ? hy : hx;
            const float lo = across_x ? pmin.y : pmin.x, hi = across_x ? pmax.y : pmax.x;
            // The echo counts only if that meeting point lies on the edge itself and not on its
            // extension past a corner.
            if (along > lo && along < hi) sum += 0.6f * ring(px, py, ix, iy, age);
        }
        return sum;
    }
    // Sums the steady swell, the waves leaving the panel and the active ripples. The result may be
    // negative; shade maps it to a level.
    float height(float px, float py, float t) const {
        float h = 0.3f * std::sin(0.5f * px + 0.7f * t) +
                  0.25f * std::sin(0.45f * py - 0.6f * t + 1.3f * std::sin(0.2f * px)) +
                  0.12f * std::sin(0.8f * (px + py) + t);
        if (panel) {
            // Distance to the panel along each axis, 0 inside it, so the whole interior moves with
            // one phase.
            const float dx = std::max(std::max(pmin.x - px, 0.0f), px - pmax.x);
            const float dy = std::max(std::max(pmin.y - py, 0.0f), py - pmax.y);
            const float d = std::hypot(dx, dy);
            h += 0.35f * std::exp(-0.5f * d) * std::sin(1.4f * t - 1.6f * d);
        }
        for (const Float4& r : c.rip) {
            const float age = t - r.z;
            // A ripple acts for six seconds from its start time r.z. One with a later start has a
            // negative age and must be skipped, as exp(-0.6 * age) would grow instead of fade.
            if (age < 0 || age > 6) continue;
            const float sx = r.x / unit, sy = r.y / unit;
            float a = ring(px, py, sx, sy, age);
            if (panel) {
                // Behind the panel 12% of the direct wave remains.
                if (blocked(sx, sy, px, py)) a *= 0.12f;
                h += reflect(px, py, sx, sy, age);
            }
            h += a;
        }
        return h;
    }
    Vec3 shade(float pixx, float pixy) const {
        const float t = c.a.x, kind = c.fx.x, age = t - c.fx.y;
        // An effect runs for three seconds from its start. The kind is a float, hence the
        // comparisons halfway between whole numbers: 1 is the spreading green wave and 2 the red
        // failure.
        const bool on = kind > 0.5f && age >= 0 && age < 3;
        // The sideways shake for kind 2 moves the pixel before the cell is chosen, so glyphs and
        // edge darkening move together.
        if (on && kind > 1.5f)
            pixx += std::sin(70 * age) * 7 * (c.res.y / 720) * std::exp(-3.5f * age);
        // The image is 72 cells high, so at 120 pixels a cell is about 1.67 by 1.03 pixels.
        const float ch = c.res.y / 72, cw = 0.62f * ch;
        const float cellx = std::floor(pixx / cw), celly = std::floor(pixy / ch);
        const float u = frac(pixx / cw), v = frac(pixy / ch);
        // Height is sampled at the cell centre so that a whole cell shares one level and one
        // glyph.
        const float px = (cellx + 0.5f) * cw / unit, py = (celly + 0.5f) * ch / unit;
        float level = sat(0.5f + 0.5f * height(px, py, t));
        float tg = 0, tr = 0;
        if (on) {
            const float cx = panel ? (pmin.x + pmax.x) / 2 : c.res.x / 2 / unit;
            const float cy = panel ? (pmin.y + pmax.y) / 2 : c.res.y / 2 / unit;
            const float rr = std::hypot(px - cx, py - cy);
            if (kind < 1.5f) {
                // The front leaves the centre at 42 units a second. In the test with panel and
                // success the age is 0.8, so it is 33.6 units out, almost at the corners about 35
                // units away.
                const float d = rr - 42 * age;
                const float band = std::exp(-0.006f * d * d);
                // Green peaks at the front and lingers behind it, fading with age.
                tg = sat(1.6f * band + (rr < 42 * age ? 1.4f * std::exp(-0.9f * age) : 0));
                level = sat(level + 0.55f * band + 0.15f * tg);
            } else {
                const float dec = std::exp(-2.2f * age);
                tr = dec;
                // New noise 18 times a second. Subtracting 0.35 instead of 0.5 makes the flicker
                // brighten more than it darkens.
                const float f = std::floor(18 * age);
                level = sat(level + (hash(cellx + f, celly + f) - 0.35f) * 0.6f * dec);
                // A ring closing in from 28 units that reaches the centre after about 0.62
                // seconds, then stays at radius 0 until the 0.7 second cut-off.
                const float d = rr - std::max(0.0f, 28 - 45 * age);
                if (age < 0.7f) level = sat(level + 0.5f * std::exp(-0.05f * d * d));
            }
        }
        // Stays -1 for levels up to 0.34, where only the background is drawn and glyph must not be
        // called.
        int g = -1;
        const float f3 = std::floor(3 * t);
        // The thresholds must be tested from high to low, since the first match wins. Between 0.64
        // and 0.80 the noise picks one of two glyphs and may swap them three times a second.
        if (level > 0.80f)
            g = 5;
        else if (level > 0.64f)
            g = hash(cellx + f3, celly + f3) > 0.5f ? 3 : 4;
        else if (level > 0.52f)
            g = 2;
        else if (level > 0.42f)
            g = 1;
        else if (level > 0.34f)
            g = 0;
        Vec3 col = Vec3{0.02f, 0.022f, 0.03f} + Vec3{0, 0.03f, 0.08f} * level;
        if (g >= 0) {
            // Goes from dull to full blue between levels 0.34 and 0.74. The next step brightens it
            // above 0.8, and the effect tints come last so that they cover both.
            Vec3 ink = lerp3({0.16f, 0.22f, 0.34f}, {0.04f, 0.52f, 1}, sat(2.5f * (level - 0.34f)));
            ink = lerp3(ink, {0.7f, 0.88f, 1}, sat(5 * (level - 0.8f)));
            ink = lerp3(ink, {0.25f, 1, 0.6f}, tg);
            ink = lerp3(ink, {1, 0.22f, 0.28f}, tr);
            // Glyph brightness rises from 0.3 to 1.2 at level 0.84. Values over 1 are cut only at
            // the end, after the darkening.
            col = col + ink * (glyph(g, u, v) * (0.3f + 0.9f * sat(2 * (level - 0.34f))));
        }
        const float qx = (pixx - c.res.x / 2) / c.res.y, qy = -(pixy - c.res.y / 2) / c.res.y;
        const float aspect = c.res.x / c.res.y;
        // Dims towards the borders: the middle of the left edge keeps about 0.45 of its colour,
        // while the centre is not dimmed by this step.
        col = col * sat(1.1f - 0.8f * std::hypot(qx / (0.62f * aspect), qy / 0.62f));
        // The reversed sstep darkens the middle instead, leaving 20% of the colour at the exact
        // centre.
        col = col * (1 - 0.8f * sstep(1.1f, 0.1f, std::hypot(qx / 0.6f, qy / 0.68f)));
        return sat3(col);
    }
};

} // namespace

TEST(GlRenderer, BackdropMatchesItsFormulas) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    const int w = 200, h = 120;
    // Three values per ripple: x and y in pixels, then the start time in seconds.
    const float ripples[9] = {40, 30, 0.5f, 150, 90, 1.5f, 100, 60, 9.0f}; // last not begun
    const float panel[4] = {70, 40, 60, 40};
    struct Case {
        const char* what;
        const float* panel;
        int effect;
        float effect_start;
        float time;
    };
    const Case cases[] = {
        {"ripples", nullptr, 0, 0, 2.0f},
        {"panel and success", panel, 1, 1.2f, 2.0f},
        {"failure", nullptr, 2, 1.7f, 2.0f},
        {"panel and failure", panel, 2, 1.9f, 2.1f},
    };
    for (const Case& c : cases) {
        // The same arguments must go to state.set below, so that both sides work from equal
        // constants and only the shading itself is compared.
        r->set_backdrop(true, c.time, ripples, 3, c.panel, c.effect, c.effect_start);
        Scene scene;
        const RenderImage img = draw(*r, scene, Camera{}, w, h);
        BackdropState state;
        state.set(true, c.time, ripples, 3, c.panel, c.effect, c.effect_start);
        const BackdropCpu cpu(backdrop_constants(state, w, h));
        int close = 0, lit = 0;
        double total = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Vec3 want = cpu.shade(x + 0.5f, y + 0.5f);
                const int diff = max_channel_diff(img.pixel(x, y), want);
                close += diff <= 3;
                total += diff;
                // The background alone reaches at most 0.03 + 0.08 = 0.11 in blue, about 28 of
                // 255, so a value over 40 has to come from glyph ink.
                lit += img.pixel(x, y)[2] > 40;
            }
        }
        // Glyph thresholds may flip a few cells between float evaluations.
        EXPECT_GE(close, w * h * 98 / 100) << c.what;
        // The mean catches a slight error spread over the whole image, which the count of close
        // pixels would let through.
        EXPECT_LT(total / (w * h), 1.5) << c.what;
        EXPECT_GT(lit, w * h / 50) << c.what << ": the field shows glyphs";
        keep_if_failed(img, c.what);
    }
    // Off again: the sky is back.
    r->set_backdrop(false, 0, nullptr, 0, nullptr, 0, 0);
    const RenderImage sky = draw(*r, Scene{}, Camera{}, 8, 8);
    EXPECT_GT(sky.pixel(4, 0)[2], 150);
}

TEST(GlRenderer, ShaderSyntaxErrorStopsCreationAtItsEntry) {
    for (const char* entry : {"vs_box", "ps_mesh", "vs_skin"}) {
        std::string source = gl_shader_source;
        // The bad text goes just inside this entry's own block, so entries compiled before it
        // still succeed.
        const std::string marker = std::string("#ifdef ENTRY_") + entry + "\n";
        const std::size_t at = source.find(marker);
        ASSERT_NE(at, std::string::npos);
        source.insert(at + marker.size(), "this is not a declaration\n");
        std::vector<std::string> compiled;
        GlCreateHooks hooks;
        // The hook holds plain pointers, so source and compiled have to outlive the creation call.
        hooks.source = source.c_str();
        hooks.compiled = &compiled;
        std::string error;
        auto r = create_gl_renderer({}, hooks, &error);
        EXPECT_FALSE(r);
        const std::string head = std::string("shader compile failed (") + entry + "): ";
        // A match at position 0 means that the message starts with this head.
        EXPECT_EQ(error.rfind(head, 0), 0u) << error;
        EXPECT_GT(error.size(), head.size()) << "the compiler's message follows";
        ASSERT_FALSE(compiled.empty());
        EXPECT_EQ(compiled.back(), entry) << "no later entry point is compiled";
    }
}

namespace {

// A quad in the XY plane facing +Z (counter-clockwise), fully bound to joint 1.
std::shared_ptr<assets::SkinnedModel> quad_model() {
    auto model = std::make_shared<assets::SkinnedModel>();
    assets::SkinnedMesh m;
    m.positions = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    m.normals.assign(4, {0, 0, 1});
    m.uvs.assign(4, {0, 0});
    // Bound to joint 1 and not 0, so a renderer that ignores the joint indices leaves the quad
    // unmoved and the test notices.
    m.joints.assign(4, {{1, 0, 0, 0}});
    m.weights.assign(4, {{1, 0, 0, 0}});
    m.indices = {0, 1, 2, 0, 2, 3};
    model->meshes.push_back(m);
    model->offset = {0, 0, 0};
    return model;
}

CharacterDraw quad_character(Vec3 joint_offset) {
    CharacterDraw ch;
    ch.model = quad_model();
    // One inner list per mesh with one role per vertex, which picks its colour from role_colors.
    ch.roles = std::make_shared<std::vector<std::vector<std::uint8_t>>>(
        std::vector<std::vector<std::uint8_t>>{{2, 2, 2, 2}});
    ch.role_colors[2] = {0.1f, 0.9f, 0.1f};
    // Joint 0 has no weight in the quad, so only the second matrix moves it.
    ch.joints = {Mat4{}, Mat4::translation(joint_offset)};
    ch.cframe = CFrame{{0, 0, 0}, Quat{}};
    return ch;
}

// Tells drawn pixels by depth, because meshes and characters leave the id at -1.
bool drawn(const RenderImage& img, int x, int y) {
    return img.depth[std::size_t(y) * std::size_t(img.width) + std::size_t(x)] < 1.0f;
}

} // namespace

TEST(GlRenderer, SkinnedCharacterFollowsItsPose) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    const Camera cam = front_camera();
    for (const Vec3 offset : {Vec3{-2, 0, 0}, Vec3{2, 1, 0}}) {
        Scene scene;
        scene.characters.push_back(quad_character(offset));
        const RenderImage img = draw(*r, scene, cam);
        float cx, cy, d, ox, oy;
        ASSERT_TRUE(project(cam, offset, 64, 64, cx, cy, d));
        // The point mirrored through the origin, where the quad would appear if the offset were
        // applied with the wrong sign.
        ASSERT_TRUE(project(cam, offset * -1.0f, 64, 64, ox, oy, d));
        EXPECT_TRUE(drawn(img, int(cx), int(cy)));
        EXPECT_FALSE(drawn(img, int(ox), int(oy))) << "the bind place stays empty";
        const auto p = img.pixel(int(cx), int(cy));
        EXPECT_GT(p[1], p[0] + 60) << "role colour 2";
        EXPECT_EQ(img.id_at(int(cx), int(cy)), -1) << "characters carry no instance";

        // The same pose skinned on the CPU draws the same pixels.
        Scene cpu = scene;
        // Turns the character in this copy into an ordinary mesh, so the reference image goes
        // through the mesh path.
        cpu.skin_characters();
        ASSERT_EQ(cpu.meshes.size(), 1u);
        const RenderImage ref = draw(*r, cpu, cam);
        int differ = 0;
        for (std::size_t i = 0; i < img.rgba.size(); ++i)
            differ += std::abs(int(img.rgba[i]) - int(ref.rgba[i])) > 2;
        // Eight of the image's 16384 colour bytes may differ by more than two steps.
        EXPECT_LE(differ, 8) << "GPU and CPU skinning agree";
        keep_if_failed(img, "gpu");
        keep_if_failed(ref, "cpu");
    }
}

TEST(GlRenderer, MeshBackFacesAreCulled) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    const Camera cam = front_camera();
    MeshDraw m;
    m.positions = {{-2, -2, 0}, {2, -2, 0}, {0, 2, 0}};
    m.normals.assign(3, {0, 0, 1});
    m.colors.assign(3, {1, 1, 0});
    // Both ways of handling clip space must keep the same winding as the front.
    for (bool remap : {false, true}) {
        GlCreateHooks hooks;
        hooks.force_clip_remap = remap;
        auto rr = make_renderer({}, hooks);
        ASSERT_TRUE(rr);
        Scene front, back;
        // Positions and normals stay the same in both scenes; only the index order tells front
        // from back.
        m.indices = {0, 1, 2}; // counter-clockwise as seen: front
        front.meshes.push_back(m);
        m.indices = {0, 2, 1};
        back.meshes.push_back(m);
        const RenderImage f = draw(*rr, front, cam), b = draw(*rr, back, cam);
        EXPECT_TRUE(drawn(f, 32, 34)) << "remap " << remap;
        EXPECT_FALSE(drawn(b, 32, 34)) << "remap " << remap;
        keep_if_failed(f, remap ? "front_remap" : "front");
    }
}

TEST(GlRenderer, DepthRemapGivesTheSameImage) {
    Scene scene;
    scene.parts.push_back(box({0, -0.5f, 0}, {40, 1, 40}, {0.5f, 0.7f, 0.4f}));
    scene.parts.push_back(box({1, 1.5f, 0}, {3, 4, 2}, {0.8f, 0.3f, 0.2f}));
    scene.parts.push_back(box({-3, 1, 2}, {2, 2, 2}, {0.2f, 0.3f, 0.9f}, 0.4f));
    const Camera cam = look_at({8, 9, 14}, {0, 1, 0}, {0, 1, 0});
    auto a = make_renderer();
    GlCreateHooks hooks;
    hooks.force_clip_remap = true;
    auto b = make_renderer({}, hooks);
    ASSERT_TRUE(a && b);
    const RenderImage ia = draw(*a, scene, cam, 96, 64), ib = draw(*b, scene, cam, 96, 64);
    int differ = 0, id_differ = 0;
    // Counts bytes, not pixels: the limit of 1% below is 245 of 24576, and for the ids 61 of 6144.
    for (std::size_t i = 0; i < ia.rgba.size(); ++i)
        differ += std::abs(int(ia.rgba[i]) - int(ib.rgba[i])) > 3;
    for (std::size_t i = 0; i < ia.id.size(); ++i) id_differ += ia.id[i] != ib.id[i];
    EXPECT_LE(differ, int(ia.rgba.size() / 100));
    EXPECT_LE(id_differ, int(ia.id.size() / 100));
    keep_if_failed(ia, "clip_control");
    keep_if_failed(ib, "remap");
}

TEST(GlRenderer, ImageSizesOutsideTheTargetRangeChangeNothing) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    struct Case {
        std::int32_t w, h;
    };
    // Besides empty and negative sizes, the last two need more bytes than 32 bits can count:
    // 2000000000 pixels of four bytes are 8 billion.
    for (const Case c : {Case{0, 0}, Case{-4, 10}, Case{100000, 100000}, Case{1, 2000000000}}) {
        RenderImage img;
        img.width = c.w;
        img.height = c.h;
        // Marker bytes that match none of the sizes, so any clearing, resizing or writing shows.
        img.rgba = {1, 2, 3};
        r->render_to_image(Scene{}, Camera{}, img);
        EXPECT_EQ(img.width, c.w);
        EXPECT_EQ(img.height, c.h);
        EXPECT_EQ(img.rgba, (std::vector<std::uint8_t>{1, 2, 3})) << c.w << "x" << c.h;
        EXPECT_TRUE(img.depth.empty());
    }
    // A usable size after them still renders, and the sizes alternate freely.
    for (int side : {16, 33, 16}) {
        // Goes up and back to a size used before, so a target left from another size would be
        // noticed.
        const RenderImage img = draw(*r, Scene{}, Camera{}, side, side);
        EXPECT_EQ(img.rgba.size(), std::size_t(side) * side * 4);
        EXPECT_EQ(img.pixel(side / 2, side / 2)[3], 255);
    }
}

TEST(GlRenderer, RenderersLiveSideBySide) {
    auto a = make_renderer();
    auto b = make_renderer();
    ASSERT_TRUE(a && b);
    Scene scene;
    scene.parts.push_back(box({0, 0, 0}, {4, 4, 4}, {1, 0, 0}));
    const RenderImage ia = draw(*a, scene, front_camera());
    // Destroying one renderer must not disturb the other, which has to draw with its own context
    // afterwards.
    a.reset();
    const RenderImage ib = draw(*b, scene, front_camera());
    EXPECT_EQ(ia.rgba, ib.rgba);
    EXPECT_EQ(ib.id_at(32, 32), 0);
    // A renderer created after another was destroyed must match the survivor byte for byte.
    auto c = make_renderer();
    ASSERT_TRUE(c);
    EXPECT_EQ(draw(*c, scene, front_camera()).rgba, ib.rgba);
}

TEST(GlRenderer, ManyPartsGrowTheInstanceBuffer) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    Scene scene;
    // 5000 small parts in a wall; the last one drawn at a known place.
    for (int i = 0; i < 5000; ++i)
        scene.parts.push_back(box({float(i % 100) * 0.2f - 10, float(i / 100) * 0.2f - 5, -20},
                                  {0.15f, 0.15f, 0.15f}, {0.9f, 0.9f, 0.9f}));
    // Index 5000, in front of the wall at z = -20, so it covers the image centre.
    scene.parts.push_back(box({0, 0, 0}, {1, 1, 1}, {1, 0, 0}));
    const RenderImage img = draw(*r, scene, front_camera(), 128, 128);
    EXPECT_EQ(img.id_at(64, 64), 5000);
    std::vector<bool> seen(5001, false);
    // 0 is no part; other ids are one above the index, so 5001 slots hold them all.
    for (std::uint32_t id : img.id)
        if (id) seen[id - 1] = true;
    EXPECT_GT(std::count(seen.begin(), seen.end(), true), 1000); // many are under a pixel
    keep_if_failed(img, "wall");
}

TEST(GlRenderer, MeshTextureRowsRunFromTheTop) {
    auto r = make_renderer();
    ASSERT_TRUE(r);
    auto tex = std::make_shared<assets::Image>();
    tex->width = 2;
    tex->height = 2;
    tex->pixels = {255, 0, 0,   255, 255, 0, 0,   255,  // top row red
                   0,   0, 255, 255, 0,   0, 255, 255}; // bottom row blue
    MeshDraw m;
    m.positions = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}};
    m.normals.assign(4, {0, 0, 1});
    m.colors.assign(4, {1, 1, 1});
    // The coordinates stop short of 1, the point where a repeating texture would start again from
    // the other edge.
    m.uvs = {{0, 0.999f}, {0.999f, 0.999f}, {0.999f, 0}, {0, 0}}; // v = 0 at the top edge
    m.indices = {0, 1, 2, 0, 2, 3};
    m.texture = tex;
    Scene scene;
    scene.meshes.push_back(m);
    const RenderImage img = draw(*r, scene, front_camera());
    const auto top = img.pixel(32, 27), bottom = img.pixel(32, 37);
    EXPECT_GT(top[0], top[2] + 80) << "top of the quad shows the image's top row";
    EXPECT_GT(bottom[2], bottom[0] + 80);
    // Without coordinates for every vertex the mesh is drawn untextured (white).
    scene.meshes[0].uvs.pop_back();
    const RenderImage plain = draw(*r, scene, front_camera());
    const auto p = plain.pixel(32, 27);
    // Red and blue need not be equal, since lighting may tint white; the margin is far below the
    // 80 demanded of the textured quad.
    EXPECT_NEAR(p[0], p[2], 12);
    keep_if_failed(img, "textured");
    keep_if_failed(plain, "untextured");
}

TEST(GlRenderer, CulledBoxesLeaveTheFrameUnchanged) {
    // Off to the right of the view but inside the light's square, a tall box whose shadow
    // falls into view; boxes behind the camera, past the far plane, past the square's edge
    // and across the view's edge; transparent ones in and out of view.
    Scene scene;
    scene.parts.push_back(box({0, -0.5f, 0}, {400, 1, 400}, {0.6f, 0.6f, 0.6f}));
    scene.parts.push_back(box({30, 15, 0}, {2, 30, 2}, {0.9f, 0.2f, 0.2f})); // 2: the caster
    scene.parts.push_back(box({-3, 1, -4}, {2, 2, 2}, {0.2f, 0.3f, 0.9f}));
    scene.parts.push_back(box({0, 2, 40}, {3, 3, 3}, {0.9f, 0.9f, 0.2f}));      // behind
    scene.parts.push_back(box({0, 5, -2600}, {30, 30, 3}, {0.2f, 0.9f, 0.2f})); // past far
    scene.parts.push_back(box({-120, 1, -150}, {6, 2, 6}, {0.8f, 0.5f, 0.2f})); // past square
    scene.parts.push_back(box({-26, 2, 0}, {4, 4, 4}, {0.5f, 0.2f, 0.7f}));     // across edge
    scene.parts.push_back(box({2, 1, 0}, {2, 2, 2}, {0.2f, 0.8f, 0.8f}, 0.5f));
    scene.parts.push_back(box({0, 2, 30}, {2, 2, 2}, {0.8f, 0.2f, 0.8f}, 0.5f)); // behind
    Quat q = Quat::from_axis_angle(Vec3{1, 1, 0}.normalized(), 0.7f);
    PartDraw turned = box({-8, 3, -10}, {5, 1, 3}, {0.9f, 0.6f, 0.6f});
    // A turned box reaches further along some axes than its size suggests, so culling has to take
    // the rotation into account.
    turned.cframe.rotation = q;
    scene.parts.push_back(turned);
    const Camera cam = look_at({0, 8, 20}, {0, 0, 0}, {0, 1, 0});

    for (bool remap : {false, true}) {
        GlCreateHooks culled, all;
        // Both renderers use the same clip handling, which leaves culling as the only difference
        // and allows an exact comparison.
        culled.force_clip_remap = all.force_clip_remap = remap;
        all.submit_all_boxes = true;
        auto a = make_renderer({}, culled);
        auto b = make_renderer({}, all);
        ASSERT_TRUE(a && b);
        const RenderImage ia = draw(*a, scene, cam, 160, 96), ib = draw(*b, scene, cam, 160, 96);
        EXPECT_EQ(ia.rgba, ib.rgba) << "remap " << remap;
        EXPECT_EQ(ia.id, ib.id) << "remap " << remap;
        EXPECT_EQ(ia.depth, ib.depth) << "remap " << remap;
        keep_if_failed(ia, remap ? "culled_remap" : "culled");
        keep_if_failed(ib, remap ? "all_remap" : "all");

        // The caster is out of sight yet still darkens the ground.
        EXPECT_EQ(std::count(ia.id.begin(), ia.id.end(), 2u), 0);
        Scene without = scene;
        // A size of zero drops the box but keeps its slot, so the ids of the parts after it do not
        // shift.
        without.parts[1].size = {0, 0, 0};
        const RenderImage ic = draw(*a, without, cam, 160, 96);
        // Proves that the scene really tests shadow casters outside the view; without a visible
        // shadow the equal images above would say nothing about them.
        EXPECT_NE(ic.rgba, ia.rgba) << "the off-screen caster's shadow is in view";
    }
}

/*
 * Checks the renderer's per-frame calculations on plain values, without making a device or a
 * window. Parts go from a Scene through split_parts into index lists, cull_parts then trims those
 * lists, and build_instances and append_instances turn them into instance data, so the calls have
 * to come in that order. main_constants supplies the matrix that view_volume cuts with and the
 * block that shadow_constants starts from. The remaining tests cover mesh, character and image
 * rules, buffer and target sizes, error text, the texture cache and device loss, mostly as tables
 * of edge cases.
 */
#include "renderer_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

using namespace tessaline;
using namespace tessaline::render;

namespace {

// Comparisons with NaN are false, so how a rule is phrased decides where NaN lands: "t > 0"
// rejects it while "!(t <= 0)" lets it in. The tables below pin that choice down.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

PartDraw part_at(Vec3 p, float transparency = 0, Vec3 size = {1, 1, 1}) {
    PartDraw d;
    d.cframe.position = p;
    d.size = size;
    d.transparency = transparency;
    return d;
}

// A tolerance of 0 demands equal values, used where numbers should be copied or computed in the
// very same way. A NaN fails at any tolerance.
void expect_vec(Vec3 got, Vec3 want, float tol = 1e-5f) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

// Drops w, which in these structures often carries something unrelated, such as a size or a
// transparency.
Vec3 xyz(const Float4& f) {
    return {f.x, f.y, f.z};
}

// Applies a column-major matrix to (p, 1), returning x, y, z, w.
Float4 apply(const Mat4& m, Vec3 p) {
    // Row r of column c is m[4 * c + r], so a translation sits in m[12] to m[14]. The result isn't
    // divided by w; callers check w themselves.
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
            m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14],
            m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15]};
}

} // namespace

TEST(SplitParts, WhichPartsAreDrawnAndHow) {
    enum Where { none, opaque, transparent };
    struct Case {
        const char* what;
        PartDraw part;
        Where where;
    };
    // Position is judged by the sum of its coordinates: 3e38 + 3e38 passes the float maximum of
    // about 3.4e38 and becomes infinite, so the part is dropped, while 3e38 - 3e38 + 5 is finite
    // and the part is kept. For transparency, 0 and below or NaN is opaque, values between 0 and 1
    // are transparent, and 1 and above is not drawn.
    const Case cases[] = {
        {"plain", part_at({0, 0, 0}), opaque},
        {"zero side", part_at({0, 0, 0}, 0, {1, 0, 1}), none},
        {"negative side", part_at({0, 0, 0}, 0, {1, 1, -2}), none},
        {"NaN side", part_at({0, 0, 0}, 0, {kNaN, 1, 1}), none},
        {"NaN position", part_at({kNaN, 0, 0}), none},
        {"infinite position", part_at({0, kInf, 0}), none},
        {"sum overflows", part_at({3e38f, 3e38f, 0}, 0, {1, 1, 1}), none},
        {"large but finite sum", part_at({3e38f, -3e38f, 5}), opaque},
        {"transparency 1", part_at({0, 0, 0}, 1), none},
        {"transparency 1.5", part_at({0, 0, 0}, 1.5f), none},
        {"transparency 0.5", part_at({0, 0, 0}, 0.5f), transparent},
        {"transparency 0.999", part_at({0, 0, 0}, 0.999f), transparent},
        {"negative transparency", part_at({0, 0, 0}, -0.5f), opaque},
        {"NaN transparency is opaque", part_at({0, 0, 0}, kNaN), opaque},
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.parts.push_back(c.part);
        BoxLists lists;
        // The eye matters only for sorting transparent parts, so with a single part its position
        // has no effect on the result.
        split_parts(scene, {0, 0, 10}, lists);
        const Where got = !lists.opaque.empty()        ? opaque
                          : !lists.transparent.empty() ? transparent
                                                       : none;
        EXPECT_EQ(got, c.where) << c.what;
    }
}

// Blending needs the farthest part first. The distances are 5, 20, 5 (the root of 9 + 16) and 5
// for parts 0, 1, 2 and 4, so three of them tie, and a sort that isn't stable could let them swap
// places.
TEST(SplitParts, TransparentBackToFrontWithTiesInSceneOrder) {
    Scene scene;
    const Vec3 eye{0, 0, 0};
    scene.parts.push_back(part_at({0, 0, -5}, 0.5f));  // 0: near
    scene.parts.push_back(part_at({0, 0, -20}, 0.5f)); // 1: far
    scene.parts.push_back(part_at({3, 0, 4}, 0.3f));   // 2: at 5, ties with 0
    scene.parts.push_back(part_at({0, 0, -9}));        // 3: opaque
    scene.parts.push_back(part_at({0, -5, 0}, 0.2f));  // 4: at 5 too
    scene.parts.push_back(part_at({0, 0, -1}));        // 5: opaque
    BoxLists lists;
    split_parts(scene, eye, lists);
    // The lists hold indices into scene.parts. Opaque ones keep scene order and are not sorted by
    // distance.
    EXPECT_EQ(lists.opaque, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(lists.transparent, (std::vector<std::uint32_t>{1, 0, 2, 4}));

    std::vector<BoxInstance> instances;
    std::vector<std::uint32_t> ids;
    build_instances(scene, lists, instances, ids);
    // An id is the scene index plus 1, opaque parts first: 3, 5 give 4, 6 and then 1, 0, 2, 4 give
    // 2, 1, 3, 5. The two arrays run in step, so instance 2 is the first transparent part, scene
    // part 1.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 6, 2, 1, 3, 5}));
    ASSERT_EQ(instances.size(), 6u);
    expect_vec(xyz(instances[2].centre), {0, 0, -20});
}

TEST(BoxInstance, AxesSizesPositionAndColour) {
    PartDraw p = part_at({1, 2, 3}, 0.25f, {2, 4, 6});
    // A quarter turn about y takes x to -z and z to x, which gives the axes expected below. The
    // angle is pi / 2 rounded to float, hence the tolerance on them.
    p.cframe.rotation = Quat::from_axis_angle({0, 1, 0}, 1.5707964f);
    p.color = {0.1f, 0.2f, 0.3f};
    const BoxInstance b = make_box_instance(p);
    expect_vec(xyz(b.axis[0]), {0, 0, -1});
    expect_vec(xyz(b.axis[1]), {0, 1, 0});
    expect_vec(xyz(b.axis[2]), {1, 0, 0});
    // The w of an axis holds the full side length along it, 2, 4 and 6, not half of it. It is kept
    // apart from the unit axis, so it compares exactly.
    EXPECT_EQ(b.axis[0].w, 2);
    EXPECT_EQ(b.axis[1].w, 4);
    EXPECT_EQ(b.axis[2].w, 6);
    expect_vec(xyz(b.centre), {1, 2, 3}, 0);
    EXPECT_EQ(b.centre.w, 0.25f);
    expect_vec(xyz(b.color), {0.1f, 0.2f, 0.3f}, 0);
    EXPECT_EQ(b.color.w, 0);
    // NaN transparency would blend with NaN opacity: it is drawn opaque.
    p.transparency = kNaN;
    EXPECT_EQ(make_box_instance(p).centre.w, 0);
}

TEST(Layouts, ConstantBlocksHaveTheShadersByteOffsets) {
    // These structures are copied to the GPU as raw bytes, so a moved or resized member would
    // still compile here while the shader read the wrong values. The 64 bytes before eye are the 4
    // x 4 matrix vp.
    EXPECT_EQ(offsetof(FrameConstants, eye), 64u);
    EXPECT_EQ(offsetof(FrameConstants, sun_dir), 80u);
    EXPECT_EQ(offsetof(FrameConstants, sky_hor), 144u);
    EXPECT_EQ(offsetof(FrameConstants, light_vp), 160u);
    EXPECT_EQ(offsetof(FrameConstants, params), 224u);
    EXPECT_EQ(offsetof(FrameConstants, cam_f), 272u);
    // From 32 to 128 there are 96 bytes, six 16-byte slots, which matches the six ripples that
    // BackdropState keeps.
    EXPECT_EQ(offsetof(BackdropConstants, rip), 32u);
    EXPECT_EQ(offsetof(BackdropConstants, panel), 128u);
    EXPECT_EQ(offsetof(BackdropConstants, fx), 144u);
    EXPECT_EQ(offsetof(SkinParams, origin), 48u);
    // From 80 to 176 is 96 bytes, room for six role colours of 16 bytes. Adding a role would move
    // joint and needs the shader changed with it.
    EXPECT_EQ(offsetof(SkinParams, role), 80u);
    EXPECT_EQ(offsetof(SkinParams, joint), 176u);
    // Vertex members are packed without the 16-byte slots of the constant blocks: joints take 8
    // bytes, up to 40, and four float weights take 16, up to 56.
    EXPECT_EQ(offsetof(SkinVertex, joints), 32u);
    EXPECT_EQ(offsetof(SkinVertex, weights), 40u);
    EXPECT_EQ(offsetof(SkinVertex, role), 56u);
    EXPECT_EQ(offsetof(MeshVertex, color), 32u);
}

TEST(FrameConstantsTest, MainPassFields) {
    Scene scene;
    // Length 2 on purpose: the block must hold the normalised direction (0, -1, 0).
    scene.lighting.sun_dir = {0, -2, 0};
    Camera cam;
    cam.cframe = CFrame{{1, 2, 3}, Quat::from_axis_angle({0, 1, 0}, 0.3f)};
    cam.fov = 90;
    for (bool shadows : {false, true}) {
        const FrameConstants f = main_constants(scene, cam, 200, 100, true, shadows);
        // With column vectors the right-hand matrix acts first: world to view, then projection.
        // The aspect ratio 2 is 200 / 100.
        const Mat4 vp = cam.projection(2) * view_matrix(cam);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(f.vp[i], vp[i]);
        expect_vec(xyz(f.eye), {1, 2, 3}, 0);
        expect_vec(xyz(f.sun_dir), {0, -1, 0}, 0);
        EXPECT_EQ(f.params.x, 1);
        EXPECT_EQ(f.params.y, shadows ? 1 : 0);
        // This is 1 / 2048, the width of one texel in texture coordinates. It fits the light tests
        // below, where 160 studs in texels of 0.078125 also make 2048.
        EXPECT_EQ(f.params.z, 0.00048828125f);
        EXPECT_EQ(f.params.w, 400);
        // 2 equals the aspect ratio, and the 1 in cam_f.w equals the tangent of 45 degrees, half
        // the 90 degree field of view.
        EXPECT_EQ(f.cam_r.w, 2);
        EXPECT_NEAR(f.cam_f.w, 1, 1e-6);
        expect_vec(xyz(f.cam_f), cam.cframe.rotation.rotate({0, 0, -1}), 0);
        // Without shadows the block still holds a defined matrix, a default Mat4, not leftovers.
        const Mat4 light = shadows ? light_matrix(scene.lighting, cam) : Mat4{};
        for (int i = 0; i < 16; ++i) EXPECT_EQ(f.light_vp[i], light[i]) << shadows;
    }
    EXPECT_EQ(main_constants(scene, cam, 200, 100, false, false).params.x, 0);
}

TEST(LightMatrix, MapsA160StudSquareAroundTheSnappedCentre) {
    Lighting li;
    Camera cam = look_at({10, 20, 30}, {0, 0, 0}, {0, 1, 0});
    Vec3 ctr;
    const Mat4 m = light_matrix(li, cam, &ctr);
    const Vec3 ahead = cam.cframe.position + cam.cframe.rotation.rotate({0, 0, -1}) * 45.0f;
    // The centre is aimed 45 studs ahead of the camera and then snapped along two axes. Under one
    // texel on each is at most 1.414 texels along the diagonal, so 1.5 is a bound with a little
    // room.
    EXPECT_LT((ctr - ahead).length(), 0.078125f * 1.5f); // snapped by under a texel each way
    const Float4 c = apply(m, ctr);
    EXPECT_NEAR(c.x, 0, 1e-4);
    EXPECT_NEAR(c.y, 0, 1e-4);
    EXPECT_NEAR(c.z, 260.0f / 480.0f, 1e-4);
    // w stays 1 because the light's projection has no perspective, so x, y and z can be read
    // without dividing.
    EXPECT_EQ(c.w, 1);
    // 80 studs along the light's right is the map's edge.
    const Vec3 l = li.sun_dir.normalized();
    const Vec3 lr = cross(l, {0, 1, 0}).normalized();
    // 80 is half of the 160-stud square. The absolute value leaves open which way the map's x
    // runs.
    EXPECT_NEAR(std::fabs(apply(m, ctr + lr * 80.0f).x), 1, 1e-4);
    // Moving the camera by a fraction of a texel moves the centre by whole texels only.
    Camera moved = cam;
    // 0.03 studs is about 0.38 of a texel, so unsnapped the centre would move by that fraction and
    // shadow edges would shimmer as the camera moves.
    moved.cframe.position = cam.cframe.position + lr * 0.03f;
    Vec3 ctr2;
    light_matrix(li, moved, &ctr2);
    // Turns the shift along the light's right into texels; 0 and 1 are both acceptable, a fraction
    // is not.
    const float steps = dot(ctr2 - ctr, lr) / 0.078125f;
    EXPECT_NEAR(steps, std::round(steps), 1e-2);
    // A sun straight down picks the other up vector and stays finite.
    li.sun_dir = {0, -1, 0};
    // The cross product of a vertical direction with (0, 1, 0) is zero, and normalising that would
    // fill the matrix with NaN. That is why another up vector is needed here.
    const Mat4 down = light_matrix(li, cam);
    for (float e : down.m) EXPECT_TRUE(std::isfinite(e));
}

TEST(FrameConstantsTest, ShadowPassSeesFromTheSun) {
    Scene scene;
    Camera cam;
    const FrameConstants main = main_constants(scene, cam, 64, 64, true, true);
    const FrameConstants s = shadow_constants(main, scene.lighting, cam);
    Vec3 ctr;
    const Mat4 light = light_matrix(scene.lighting, cam, &ctr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.vp[i], light[i]);
    // The eye goes 10000 studs from the centre against the sunlight, far enough for view
    // directions across the map to be nearly parallel. With tolerance 0, the code under test has
    // to do the arithmetic in the same way as this line.
    expect_vec(xyz(s.eye), ctr - scene.lighting.sun_dir.normalized() * 10000.0f, 0);
    // The main block was made with params.x at 1, so the 0 shows that the shadow pass switches it
    // off and doesn't inherit it.
    EXPECT_EQ(s.params.x, 0);
    EXPECT_EQ(s.params.y, 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.light_vp[i], main.light_vp[i]);
}

TEST(Backdrop, SlotRules) {
    // Eight triples, two more than the state keeps. All the numbers differ, so a value read from
    // the wrong ripple or component shows up.
    const float ripples[8 * 3] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                  13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const float panel[4] = {10, 20, 30, 40};
    struct Case {
        const float* ripples;
        int count;
        int kept;
    };
    // The count is cut to six, and a null pointer or a negative count means no ripples, whatever
    // the other argument says.
    for (const Case c :
         {Case{ripples, 8, 6}, Case{ripples, 2, 2}, Case{nullptr, 5, 0}, Case{ripples, -1, 0}}) {
        BackdropState b;
        b.set(true, 2.5f, c.ripples, c.count, nullptr, 2, 1.25f);
        EXPECT_TRUE(b.on);
        EXPECT_EQ(b.time, 2.5f);
        for (int i = 0; i < 6; ++i) {
            const Float4 r = b.ripples[i];
            if (i < c.kept) {
                EXPECT_EQ(r.x, ripples[3 * i]);
                EXPECT_EQ(r.z, ripples[3 * i + 2]);
            } else {
                // Slots past the last ripple are filled with (0, 0, -100, 0) and not left alone,
                // as the whole array goes to the shader. A z of -100 marks the slot as empty.
                EXPECT_EQ(r.x, 0);
                EXPECT_EQ(r.y, 0);
                EXPECT_EQ(r.z, -100);
            }
            EXPECT_EQ(r.w, 0);
        }
        // A null panel gives zeros.
        EXPECT_EQ(b.panel.z, 0);
        EXPECT_EQ(b.effect.x, 2);
        EXPECT_EQ(b.effect.y, 1.25f);
    }
    BackdropState b;
    b.set(false, 1, nullptr, 0, panel, 0, 0);
    EXPECT_FALSE(b.on);
    EXPECT_EQ(b.panel.x, 10);
    EXPECT_EQ(b.panel.w, 40);
    const BackdropConstants c = backdrop_constants(b, 904, 515);
    // Equals the time handed to set; the on flag is false here and does not stop the block from
    // being filled.
    EXPECT_EQ(c.a.x, 1);
    EXPECT_EQ(c.res.x, 904);
    EXPECT_EQ(c.res.y, 515);
    EXPECT_EQ(c.rip[5].z, -100);
    EXPECT_EQ(c.panel.z, 30);
}

TEST(Capacity, GrowsByDoublingFromTheMinimum) {
    struct Case {
        std::uint32_t current, needed, minimum, want;
    };
    // The size doubles from the larger of current and minimum until it holds what is needed: 5000
    // goes 1024, 2048, 4096, 8192. It does not shrink, so 2048 stays when 100 are needed. For
    // 0xFFFFFFFF doubling reaches 2^31, still too small, and the next step doesn't fit in 32 bits;
    // 0 reports that, so a caller must treat 0 as failure.
    const Case cases[] = {
        {0, 1, 1024, 1024},        {0, 1024, 1024, 1024},
        {0, 1025, 1024, 2048},     {0, 5000, 1024, 8192},
        {2048, 100, 1024, 2048},   {2048, 2049, 1024, 4096},
        {0, 10, 4096, 4096},       {0, 9000, 8192, 16384},
        {0, 0xFFFFFFFFu, 1024, 0}, // would pass 2^32 - 1
    };
    for (const Case& c : cases)
        EXPECT_EQ(grow_capacity(c.current, c.needed, c.minimum), c.want)
            << c.current << " " << c.needed;
}

TEST(CheckHr, TextOnFailureOnly) {
    std::string error = "untouched";
    EXPECT_TRUE(check_hr(0, "CreateSwapChain", &error));
    // The sign decides: 0 and positive codes such as S_FALSE are success and must leave the error
    // string alone.
    EXPECT_TRUE(check_hr(1, "CreateSwapChain", &error));
    EXPECT_EQ(error, "untouched");
    // The top bit is set, so the cast makes the value negative, and the text has to print it as
    // eight unsigned hex digits.
    EXPECT_FALSE(check_hr(static_cast<std::int32_t>(0x887A0001u), "CreateSwapChain", &error));
    EXPECT_EQ(error, "CreateSwapChain failed (HRESULT 0x887A0001)");
    // A caller that doesn't want the text may pass null.
    EXPECT_FALSE(check_hr(-1, "GetBuffer", nullptr));
    // The text is formatted into 96 bytes: at most 95 characters.
    const std::string long_name(200, 'n');
    EXPECT_FALSE(check_hr(-2, long_name.c_str(), &error));
    // The name alone fills the buffer, so the " failed" part is cut off as well and one byte is
    // left for the terminator.
    EXPECT_EQ(error, std::string(95, 'n'));
}

TEST(Passes, WhichItemsEachPassDraws) {
    struct Case {
        float t;
        bool opaque, transparent;
    };
    // The same bands as for parts in split_parts: opaque up to 0 and for NaN, transparent strictly
    // between 0 and 1, nothing from 1 on. No value here is drawn in both passes, which would blend
    // an item over itself.
    const Case cases[] = {{0, true, false},     {-1, true, false}, {0.5f, false, true},
                          {1, false, false},    {2, false, false}, {kNaN, true, false},
                          {0.999f, false, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(in_pass(c.t, false), c.opaque) << c.t;
        EXPECT_EQ(in_pass(c.t, true), c.transparent) << c.t;
    }
}

TEST(Meshes, UsableOnlyWithConsistentArrays) {
    MeshDraw good;
    good.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    good.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    good.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    good.indices = {0, 1, 2};
    EXPECT_TRUE(mesh_usable(good));
    struct Case {
        const char* what;
        void (*spoil)(MeshDraw&);
    };
    // A spoiler gets a fresh copy of the good mesh and breaks one rule. With 3 vertices the valid
    // indices are 0 to 2, so 3 is the first that would read past the end.
    const Case cases[] = {
        {"fewer colours", [](MeshDraw& m) { m.colors.pop_back(); }},
        {"fewer normals", [](MeshDraw& m) { m.normals.pop_back(); }},
        {"indices not a multiple of 3", [](MeshDraw& m) { m.indices.push_back(0); }},
        {"index equal to n", [](MeshDraw& m) { m.indices[2] = 3; }},
        {"no indices", [](MeshDraw& m) { m.indices.clear(); }},
        {"no vertices", [](MeshDraw& m) { m = MeshDraw{}; }},
    };
    for (const Case& c : cases) {
        MeshDraw m = good;
        c.spoil(m);
        EXPECT_FALSE(mesh_usable(m)) << c.what;
    }
    // 0x100000 vertices is the largest mesh item drawn.
    MeshDraw big = good;
    big.positions.resize(0x100000);
    big.normals.resize(0x100000);
    big.colors.resize(0x100000);
    EXPECT_TRUE(mesh_usable(big));
    // The three arrays grow together, so they still agree and the vertex count is the sole reason
    // for the refusal.
    big.positions.push_back({});
    big.normals.push_back({});
    big.colors.push_back({});
    EXPECT_FALSE(mesh_usable(big));

    // Texture without a coordinate per vertex: untextured, MeshParams (1 - t, 0, 1, 1).
    auto img = std::make_shared<assets::Image>();
    img->width = 2;
    img->height = 3;
    // 2 x 3 pixels at 4 bytes each make 24.
    img->pixels.assign(24, 255);
    good.texture = img;
    EXPECT_FALSE(mesh_textured(good));
    // x is opacity, 1 - 0.25. y says whether there is a texture, and z and w are its size, with 1
    // x 1 standing in when there is none.
    const Float4 plain = mesh_params(0.25f, nullptr);
    EXPECT_EQ(plain.x, 0.75f);
    EXPECT_EQ(plain.y, 0);
    EXPECT_EQ(plain.z, 1);
    EXPECT_EQ(plain.w, 1);
    good.uvs = {{0, 0}, {1, 0}, {0, 1}};
    EXPECT_TRUE(mesh_textured(good));
    const Float4 tex = mesh_params(0, img.get());
    EXPECT_EQ(tex.y, 1);
    EXPECT_EQ(tex.z, 2);
    EXPECT_EQ(tex.w, 3);
    std::vector<MeshVertex> v;
    // The flag decides, not the mesh: uvs is filled by now, yet false still writes (0, 0). The
    // same vector is used for both builds, so the second must replace the first.
    build_mesh_vertices(good, false, v);
    EXPECT_EQ(v[1].uv[0], 0); // untextured: (0, 0)
    build_mesh_vertices(good, true, v);
    EXPECT_EQ(v[1].uv[0], 1);
    EXPECT_EQ(v[2].color[2], 1);
}

TEST(Meshes, ImagesUsableOnlyWithAllTheirPixels) {
    assets::Image img;
    EXPECT_FALSE(image_usable(nullptr));
    EXPECT_FALSE(image_usable(&img));
    img.width = 4;
    img.height = 2;
    // 4 x 2 pixels at 4 bytes need 32, so a full upload from 31 would read past the end.
    img.pixels.assign(31, 0); // one byte short
    EXPECT_FALSE(image_usable(&img));
    img.pixels.push_back(0);
    EXPECT_TRUE(image_usable(&img));
    // The 32 bytes are still there, so it is the sign that must be caught.
    img.height = -2;
    EXPECT_FALSE(image_usable(&img));
}

TEST(Characters, SkinnedVerticesAndDrawRules) {
    assets::SkinnedMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    // The palette has 64 joints, 0 to 63, so 64 and 70 are out of range and 63 is the last valid
    // one.
    mesh.joints = {{{0, 64, 3, 70}}, {{1, 0, 0, 0}}, {{63, 0, 0, 0}}};
    mesh.weights = {{{0.25f, 0.25f, 0.25f, 0.25f}}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}};
    mesh.indices = {0, 1, 2};
    EXPECT_TRUE(skinned_mesh_usable(mesh));
    const std::vector<std::uint8_t> roles = {7, 5}; // shorter than the vertices
    std::vector<SkinVertex> v;
    build_skin_vertices(mesh, &roles, v);
    ASSERT_EQ(v.size(), 3u);
    // A joint index above the palette contributes nothing: joint 0, weight 0.
    EXPECT_EQ(v[0].joints[1], 0);
    EXPECT_EQ(v[0].weights[1], 0);
    EXPECT_EQ(v[0].joints[3], 0);
    EXPECT_EQ(v[0].weights[3], 0);
    EXPECT_EQ(v[0].joints[2], 3);
    // The weights that remain are not scaled up again: they stay 0.25 and add up to 0.5.
    EXPECT_EQ(v[0].weights[2], 0.25f);
    EXPECT_EQ(v[2].joints[0], 63);
    // Role 7 is beyond the six role colours and comes out as 1, which is 7 modulo 6; 5 is the last
    // valid role and stays. Vertices past the end of the list, or with no list at all, get role 0.
    EXPECT_EQ(v[0].role, 1u);
    EXPECT_EQ(v[1].role, 5u);
    EXPECT_EQ(v[2].role, 0u);
    EXPECT_EQ(v[1].uv[0], 0); // no coordinates: (0, 0)
    build_skin_vertices(mesh, nullptr, v);
    EXPECT_EQ(v[0].role, 0u);

    mesh.weights.pop_back();
    EXPECT_FALSE(skinned_mesh_usable(mesh));
    // Puts back the removed weight so that the next refusal comes from the vertex count alone.
    // 0x100000 is one too many here although plain meshes allow it.
    mesh.weights.push_back({{1, 0, 0, 0}});
    mesh.positions.resize(0x100000, {});
    mesh.normals.resize(0x100000, {});
    mesh.joints.resize(0x100000, {});
    mesh.weights.resize(0x100000, {});
    EXPECT_FALSE(skinned_mesh_usable(mesh)); // at most 0xFFFFF vertices

    // The second argument picks the pass, true for transparent. A character needs a model, 1 to 64
    // joints and a transparency that belongs to that pass, and the steps below break these one at
    // a time.
    CharacterDraw ch;
    ch.model = std::make_shared<assets::SkinnedModel>();
    EXPECT_FALSE(character_drawable(ch, false)); // no joints
    ch.joints.resize(64);
    EXPECT_TRUE(character_drawable(ch, false));
    EXPECT_FALSE(character_drawable(ch, true));
    ch.joints.resize(65);
    EXPECT_FALSE(character_drawable(ch, false));
    ch.joints.resize(1);
    ch.transparency = 0.5f;
    EXPECT_TRUE(character_drawable(ch, true));
    ch.model.reset();
    EXPECT_FALSE(character_drawable(ch, true));
}

TEST(Characters, SkinParamsRotationRowsAndPalette) {
    CharacterDraw ch;
    ch.model = std::make_shared<assets::SkinnedModel>();
    ch.model->offset = {0, 2.5f, 0};
    // A turn about a slanted axis has no symmetry to hide behind: with rows and columns swapped,
    // the comparison below would fail.
    ch.cframe = CFrame{{4, 5, 6}, Quat::from_axis_angle({1, 2, 3}, 0.7f)};
    ch.role_colors[5] = {0.5f, 0.25f, 1};
    Mat4 joint;
    // Marks the joint with an x translation of 9, so the copy in the second palette slot can be
    // recognised.
    joint[12] = 9;
    ch.joints = {joint, joint};
    SkinParams sp;
    make_skin_params(ch, sp);
    const Vec3 p{0.3f, -1.2f, 2};
    const Vec3 want = ch.cframe.rotation.rotate(p);
    // rot0 to rot2 are the rows of the rotation matrix, so a dot product with each gives one
    // component of the turned point.
    expect_vec({dot(xyz(sp.rot0), p), dot(xyz(sp.rot1), p), dot(xyz(sp.rot2), p)}, want);
    expect_vec(xyz(sp.origin), {4, 5, 6}, 0);
    expect_vec(xyz(sp.offset), {0, 2.5f, 0}, 0);
    expect_vec(xyz(sp.role[5]), {0.5f, 0.25f, 1}, 0);
    EXPECT_EQ(sp.joint[1][12], 9);
    // Slots 2 to 63 have no joint and must be zeroed, not left over from an earlier character; the
    // first and last of them are checked. A zero matrix adds nothing to a vertex.
    for (float e : sp.joint[2].m) EXPECT_EQ(e, 0);
    for (float e : sp.joint[63].m) EXPECT_EQ(e, 0);
}

TEST(TextureCacheTest, SixtyFifthImageEmptiesTheCache) {
    TextureCache<int> cache;
    std::vector<std::shared_ptr<assets::Image>> images;
    for (int i = 0; i < 65; ++i) images.push_back(std::make_shared<assets::Image>());
    for (int i = 0; i < 64; ++i) {
        // make_room comes before insert. It returns the values it drops so that the caller can
        // release them, and stays empty while fewer than 64 are held.
        EXPECT_TRUE(cache.make_room().empty());
        cache.insert(images[i], i);
    }
    EXPECT_EQ(cache.size(), 64u);
    ASSERT_NE(cache.find(images[3].get()), nullptr);
    EXPECT_EQ(*cache.find(images[3].get()), 3);
    // The same image again is found, not made again.
    EXPECT_EQ(*cache.find(images[63].get()), 63);
    // At 64 entries the whole cache is emptied, not just its oldest entry, and all 64 values are
    // handed back.
    const std::vector<int> released = cache.make_room();
    EXPECT_EQ(released.size(), 64u);
    cache.insert(images[64], 64);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find(images[3].get()), nullptr);
    EXPECT_EQ(*cache.find(images[64].get()), 64);
    // An entry keeps its image alive.
    std::weak_ptr<assets::Image> weak = images[64];
    // The cache is now the sole owner. Lookup goes by address, so if the image could die, a new
    // one at the same address would be taken for it.
    images[64].reset();
    EXPECT_FALSE(weak.expired());
}

TEST(Resize, DecisionRules) {
    struct Case {
        bool window, view;
        std::int32_t w, h;
        bool want;
    };
    // The first two fields say whether there is a window and a back buffer view; the current size
    // is 800 x 600. With the view missing, even an unchanged size must go through, or there would
    // be nothing to draw to.
    const Case cases[] = {
        {true, true, 800, 600, false}, // unchanged
        {true, true, 801, 600, true},  {true, true, 0, 300, false},
        {true, true, 800, -1, false},  {false, false, 1024, 768, false}, // no window
        {true, false, 800, 600, true}, // view missing: never skipped
    };
    for (const Case& c : cases)
        EXPECT_EQ(resize_needed(c.window, c.view, 800, 600, c.w, c.h), c.want)
            << c.window << c.view << " " << c.w << "x" << c.h;
}

TEST(TargetSize, CheckedBeforeAnyAllocation) {
    EXPECT_TRUE(target_size_ok(64, 64, 16384));
    EXPECT_TRUE(target_size_ok(16384, 1, 16384));
    EXPECT_FALSE(target_size_ok(0, 64, 16384));
    EXPECT_FALSE(target_size_ok(64, -1, 16384));
    EXPECT_FALSE(target_size_ok(16385, 1, 16384));
    // Both sides fit in 32 bits, but their product times 4 bytes, 1.6e19, passes even a signed
    // 64-bit integer. Comparing each side with the limit avoids multiplying at all.
    EXPECT_FALSE(target_size_ok(2000000000, 2000000000, 16384));
}

TEST(DeviceLoss, NotedOnce) {
    DeviceLossLatch latch;
    EXPECT_FALSE(latch.note(false));
    EXPECT_FALSE(latch.lost());
    EXPECT_TRUE(latch.note(true));
    EXPECT_TRUE(latch.lost());
    // note returns true for the first loss alone, so a caller can act on it once. A later false
    // does not clear the state.
    EXPECT_FALSE(latch.note(true));
    EXPECT_FALSE(latch.note(false));
    EXPECT_TRUE(latch.lost());
}

namespace {

// World to clip for a 20-stud cube around the origin: x, y in -10..10 map to -1..1 and z in
// -10..10 to depth 0..1.
Mat4 cube_clip() {
    // Relies on a default Mat4 having 1 in m[15], which keeps w at 1. Depth is 0.05 z + 0.5, so z
    // = -10 is the near side.
    Mat4 m;
    m[0] = m[5] = 0.1f;
    m[10] = 0.05f;
    m[14] = 0.5f;
    return m;
}

PartDraw turned(Vec3 p, float degrees) {
    PartDraw d = part_at(p);
    d.cframe.rotation = Quat::from_axis_angle({0, 1, 0}, degrees * 3.1415927f / 180.0f);
    return d;
}

} // namespace

TEST(Culling, BoxAgainstAVolume) {
    const ViewVolume cube = view_volume(cube_clip());
    const float diag = std::sqrt(0.5f); // half the width of a unit box turned 45 degrees
    struct Case {
        const char* what;
        PartDraw part;
        bool kept;
    };
    // A unit box reaches 0.5 from its centre: at 10.5 it touches the side, at 10.505 it is 0.005
    // outside and still kept, at 10.55 it is 0.05 outside and dropped. The 41-stud box at 30
    // reaches back to 9.5. The turned box has a corner at 9.95, though by its unturned half width
    // of 0.5 it would seem to be outside.
    const Case cases[] = {
        {"inside", part_at({0, 0, 0}), true},
        {"straddles the right side", part_at({10.2f, 0, 0}), true},
        {"touches the right side", part_at({10.5f, 0, 0}), true},
        {"outside by less than the slack", part_at({10.505f, 0, 0}), true},
        {"outside the right side", part_at({10.55f, 0, 0}), false},
        {"outside the left side", part_at({-10.55f, 0, 0}), false},
        {"outside the top", part_at({0, 10.55f, 0}), false},
        {"outside the bottom", part_at({0, -10.55f, 0}), false},
        {"in front of the near side", part_at({0, 0, -10.55f}), false},
        {"behind the far side", part_at({0, 0, 10.55f}), false},
        {"large box reaching in", part_at({30, 0, 0}, 0, {41, 1, 1}), true},
        {"turned box reaching in by its corner", turned({10 + diag - 0.05f, 0, 0}, 45), true},
        {"turned box outside", turned({10 + diag + 0.05f, 0, 0}, 45), false},
        {"outside on a diagonal, inside each side's band", part_at({10.4f, 10.4f, 0}), true},
        {"NaN position is kept", part_at({kNaN, 0, 0}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(box_in_volume(cube, c.part), c.kept) << c.what;

    // Matrices that cut nothing: all zeros, or not numbers.
    Mat4 zero;
    // Needed because a default Mat4 isn't all zeros.
    for (float& e : zero.m) e = 0;
    Mat4 nan = cube_clip();
    nan[0] = kNaN;
    // A volume that can't be worked out must keep every part: drawing too much costs time,
    // dropping a visible part spoils the image.
    for (const Mat4& m : {zero, nan})
        EXPECT_TRUE(box_in_volume(view_volume(m), part_at({1e6f, 0, 0})));
}

TEST(Culling, CameraVolumeMatchesWhatTheCameraSees) {
    const Camera cam = look_at({0, 0, 10}, {0, 0, 0}, {0, 1, 0});
    const ViewVolume v = view_volume(main_constants(Scene{}, cam, 200, 100, true, false).vp);
    // A unit box is seen while some corner is: at 10.5 studs from the eye the view reaches
    // tan(35 degrees) * 10.5 = 7.35 studs up or down and twice that sideways. Far away the
    // clip terms round coarsely, so only boxes well past the far plane are dropped.
    struct Case {
        Vec3 at;
        bool kept;
    };
    // The far face of a box at z = 0 is 10.5 studs from the eye. At a height of 7.7 its lower side
    // is at 7.2, under the 7.35 limit; at 8.0 it is at 7.5, out of view. Sideways the limit is
    // 14.7, between 14.5 and 15.0. The box at z = 10.6 starts at 10.1, behind the eye.
    const Case cases[] = {
        {{0, 0, 0}, true},     {{0, 0, 20}, false},    {{0, 0, 10.6f}, false},
        {{0, 7.7f, 0}, true},  {{0, 8.0f, 0}, false},  {{0, -8.0f, 0}, false},
        {{15.0f, 0, 0}, true}, {{15.5f, 0, 0}, false}, {{-15.5f, 0, 0}, false},
        {{0, 0, -1990}, true}, {{0, 0, -1995}, true},  {{0, 0, -20000}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(box_in_volume(v, part_at(c.at)), c.kept)
            << c.at.x << ", " << c.at.y << ", " << c.at.z;
}

TEST(Culling, ListsKeepTheirOrderAndOnlyOpaquePartsCastShadows) {
    Scene scene;
    scene.parts.push_back(part_at({0, 0, 0}));                 // 0: seen, casts
    scene.parts.push_back(part_at({0, 0, -3}, 0.5f));          // 1: seen, transparent
    scene.parts.push_back(part_at({30, 0, 0}));                // 2: unseen, casts
    scene.parts.push_back(part_at({0, 0, -8}, 0.5f));          // 3: seen, transparent, farther
    scene.parts.push_back(part_at({-5, 0, 0}));                // 4: seen, outside the light
    scene.parts.push_back(part_at({30, 0, 0}, 0.5f));          // 5: unseen, transparent
    scene.parts.push_back(part_at({0, 0, 1}));                 // 6: seen, casts
    scene.parts.push_back(part_at({-30, 0, 0}, 0, {0, 1, 1})); // 7: not drawable
    const ViewVolume view = view_volume(cube_clip());
    Mat4 wide = cube_clip(); // x from -1 to 39
    // Clip x is 0.05 x - 0.95, which is -1 at x = -1 and 1 at x = 39. Part 2 at 30 is inside, and
    // part 4, which ends at -4.5, is not.
    wide[0] = 0.05f;
    wide[12] = -0.95f;
    const ViewVolume light = view_volume(wide);

    BoxLists lists;
    split_parts(scene, {0, 0, 10}, lists);
    cull_parts(scene, view, &light, lists);
    EXPECT_EQ(lists.opaque, (std::vector<std::uint32_t>{0, 4, 6}));
    EXPECT_EQ(lists.transparent, (std::vector<std::uint32_t>{3, 1}));
    // Part 2 is gone from the opaque list but still casts, as its shadow may fall into view.
    // Casters are therefore picked from the opaque parts before the view trims them.
    EXPECT_EQ(lists.shadow, (std::vector<std::uint32_t>{0, 2, 6}));

    // cull_parts shortens the lists in place, so they are split afresh. The old casters 0, 2 and 6
    // must not survive a call without a light.
    split_parts(scene, {0, 0, 10}, lists);
    cull_parts(scene, view, nullptr, lists);
    EXPECT_TRUE(lists.shadow.empty()) << "no light, no casters";
    EXPECT_EQ(lists.opaque, (std::vector<std::uint32_t>{0, 4, 6}));

    // The casters' instances follow the frame's own.
    std::vector<BoxInstance> instances;
    std::vector<std::uint32_t> ids;
    lists.shadow = {2};
    build_instances(scene, lists, instances, ids);
    // Three opaque and two transparent parts give five instances with ids; the caster is added at
    // index 5 without an id, so the indices of the first five stay as they were.
    append_instances(scene, lists.shadow, instances);
    ASSERT_EQ(instances.size(), 6u);
    EXPECT_EQ(ids.size(), 5u);
    expect_vec(xyz(instances[5].centre), {30, 0, 0});
}

/*
 * Turns a scene and camera into plain data for a renderer to upload: box instance lists, constant
 * blocks, vertex arrays and yes-or-no checks. For boxes, split_parts picks and sorts scene
 * indices, cull_parts thins those lists against volumes from view_volume, and build_instances or
 * append_instances expands what is left. light_matrix feeds both the main constants and the shadow
 * pass, so the two agree only when given the same camera and lighting. The mesh and skin builders
 * index their arrays unchecked and rely on the matching usable and textured checks having passed
 * first. Nothing is kept between calls except what the caller holds, such as a BackdropState.
 */
#include "renderer_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessaline::render {

Float4 make_float4(Vec3 v, float w) {
    return {v.x, v.y, v.z, w};
}

BoxInstance make_box_instance(const PartDraw& part) {
    const Quat& r = part.cframe.rotation;
    BoxInstance b;
    b.axis[0] = make_float4(r.rotate({1, 0, 0}), part.size.x);
    b.axis[1] = make_float4(r.rotate({0, 1, 0}), part.size.y);
    b.axis[2] = make_float4(r.rotate({0, 0, 1}), part.size.z);
    // split_parts files a NaN part under opaque, because NaN > 0 is false; writing 0 here keeps
    // the instance in step with that list.
    const float t = std::isnan(part.transparency) ? 0.0f : part.transparency;
    b.centre = make_float4(part.cframe.position, t);
    b.color = make_float4(part.color, 0);
    return b;
}

float box_sort_key(const PartDraw& part, Vec3 eye) {
    const Vec3 d = part.cframe.position - eye;
    return dot(d, d);
}

// Strict on purpose: equal keys compare false both ways, which std::stable_sort requires and which
// leaves ties in scene order.
bool back_to_front(float key_i, float key_j) {
    return key_i > key_j;
}

namespace {

// Drawable: every side positive, position and size summed finite, transparency below 1
// (NaN passes and is drawn opaque).
bool part_drawable(const PartDraw& p) {
    const Vec3 s = p.size;
    // Phrased as a negated "all positive" so that a NaN side is refused too; "any side <= 0" would
    // let it through.
    if (!(s.x > 0 && s.y > 0 && s.z > 0)) return false;
    const Vec3 c = p.cframe.position;
    // One infinite or NaN term makes the whole sum non-finite, so a single test covers six values.
    // Finite values so large that their sum overflows are refused as well.
    const float sum = s.x + s.y + s.z + c.x + c.y + c.z;
    if (!std::isfinite(sum)) return false;
    return !(p.transparency >= 1);
}

} // namespace

// The lists are cleared but keep their storage, so one BoxLists can serve frame after frame.
// Transparent parts are ordered by the distance of their centres, not of their nearest faces.
void split_parts(const Scene& scene, Vec3 eye, BoxLists& lists) {
    lists.opaque.clear();
    lists.transparent.clear();
    lists.shadow.clear();
    const auto count = static_cast<std::uint32_t>(scene.parts.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        const PartDraw& p = scene.parts[i];
        if (!part_drawable(p)) continue;
        (p.transparency > 0 ? lists.transparent : lists.opaque).push_back(i);
    }
    std::stable_sort(lists.transparent.begin(), lists.transparent.end(),
                     [&](std::uint32_t i, std::uint32_t j) {
                         return back_to_front(box_sort_key(scene.parts[i], eye),
                                              box_sort_key(scene.parts[j], eye));
                     });
}

// Fills two parallel arrays: opaque {0, 3} and transparent {2} give ids {1, 4, 3}. The shift by
// one leaves 0 free to mean no part. The lists are taken as they stand, so culling has to come
// before this call.
void build_instances(const Scene& scene, const BoxLists& lists, std::vector<BoxInstance>& out,
                     std::vector<std::uint32_t>& ids) {
    out.clear();
    ids.clear();
    out.reserve(lists.opaque.size() + lists.transparent.size());
    ids.reserve(out.capacity());
    for (const auto* list : {&lists.opaque, &lists.transparent}) {
        for (std::uint32_t i : *list) {
            out.push_back(make_box_instance(scene.parts[i]));
            ids.push_back(i + 1);
        }
    }
}

// Adds no ids, so instances appended after build_instances lie past the end of its ids array. A
// caller that draws them needs the old size of out as their first instance.
void append_instances(const Scene& scene, const std::vector<std::uint32_t>& parts,
                      std::vector<BoxInstance>& out) {
    out.reserve(out.size() + parts.size());
    for (std::uint32_t i : parts) out.push_back(make_box_instance(scene.parts[i]));
}

// Each clip-space limit is linear in the world position, so it can be read straight off the matrix
// rows: x >= -w becomes row w + row x >= 0.
ViewVolume view_volume(const Mat4& clip) {
    auto row = [&](int r) {
        return Float4{clip.at(r, 0), clip.at(r, 1), clip.at(r, 2), clip.at(r, 3)};
    };
    const Float4 x = row(0), y = row(1), z = row(2), w = row(3), none{};
    struct Pair {
        Float4 a, b;
        float sign;
    };
    // Each entry stands for a + sign * b >= 0. The limit z >= 0 involves one row only, hence the
    // empty second row and the sign 0.
    const Pair pairs[6] = {{w, x, 1}, {w, x, -1}, {w, y, 1}, {w, y, -1}, {z, none, 0}, {w, z, -1}};
    ViewVolume v;
    for (int i = 0; i < 6; ++i) {
        const Float4 a = pairs[i].a, b = pairs[i].b;
        const float s = pairs[i].sign;
        Float4 p{a.x + s * b.x, a.y + s * b.y, a.z + s * b.z, a.w + s * b.w};
        Float4 m{std::fabs(a.x) + std::fabs(b.x), std::fabs(a.y) + std::fabs(b.y),
                 std::fabs(a.z) + std::fabs(b.z), std::fabs(a.w) + std::fabs(b.w)};
        // Scaled to a unit normal; one without a direction stays as it is and cuts nothing.
        const float length = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        if (length > 0) {
            p = {p.x / length, p.y / length, p.z / length, p.w / length};
            // The spread is divided by the same length as the plane, otherwise the relative slack
            // in bound_in_volume would be measured on a different scale from the distance it
            // corrects.
            m = {m.x / length, m.y / length, m.z / length, m.w / length};
        }
        v.planes[i] = p;
        v.spread[i] = m;
    }
    return v;
}

namespace {

// A part's box as a world-aligned bound: centre and half extents.
struct Bound {
    Vec3 centre, extent;
};

// Expects a unit quaternion. A 2 x 4 x 6 box turned 90 degrees about z has half sizes (1, 2, 3)
// and gets extents (2, 1, 3): the x and y sides trade places.
Bound box_bound(const PartDraw& part) {
    // The rotation's matrix, with |entries| weighted by the half sizes: the bound's extents.
    const Quat& q = part.cframe.rotation;
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    const float r00 = 1 - 2 * (y * y + z * z), r01 = 2 * (x * y - z * w), r02 = 2 * (x * z + y * w);
    const float r10 = 2 * (x * y + z * w), r11 = 1 - 2 * (x * x + z * z), r12 = 2 * (y * z - x * w);
    const float r20 = 2 * (x * z - y * w), r21 = 2 * (y * z + x * w), r22 = 1 - 2 * (x * x + y * y);
    const Vec3 h = part.size * 0.5f;
    return {part.cframe.position,
            {h.x * std::fabs(r00) + h.y * std::fabs(r01) + h.z * std::fabs(r02),
             h.x * std::fabs(r10) + h.y * std::fabs(r11) + h.z * std::fabs(r12),
             h.x * std::fabs(r20) + h.y * std::fabs(r21) + h.z * std::fabs(r22)}};
}

// Tests the box against one plane at a time, so a box near a corner of the volume can be outside
// it and still be kept. That costs a needless draw but loses no pixels.
bool bound_in_volume(const ViewVolume& volume, const Bound& b) {
    const Vec3 p = b.centre, e = b.extent;
    // The largest absolute coordinate the bound reaches on each axis, which makes terms below an
    // upper limit on the size of the numbers summed for any point of it.
    const Vec3 far = {std::fabs(p.x) + e.x, std::fabs(p.y) + e.y, std::fabs(p.z) + e.z};
    for (int i = 0; i < 6; ++i) {
        const Float4 n = volume.planes[i], m = volume.spread[i];
        const float centre = n.x * p.x + n.y * p.y + n.z * p.z + n.w;
        // How far the bound extends from its centre along the plane's normal; centre + reach is
        // therefore the signed distance of its innermost corner.
        const float reach = std::fabs(n.x) * e.x + std::fabs(n.y) * e.y + std::fabs(n.z) * e.z;
        // The slack grows with this sum because rounding errors do: terms of 10000 add 0.1 stud to
        // the fixed 0.01.
        const float terms = m.x * far.x + m.y * far.y + m.z * far.z + m.w;
        // Written so a NaN keeps the box.
        if (centre + reach < -(kCullSlack + kCullRelativeSlack * terms)) return false;
    }
    return true;
}

} // namespace

bool box_in_volume(const ViewVolume& volume, const PartDraw& part) {
    return bound_in_volume(volume, box_bound(part));
}

void cull_parts(const Scene& scene, const ViewVolume& view, const ViewVolume* light,
                BoxLists& lists) {
    lists.shadow.clear();
    // Compacts a list in place. kept cannot run ahead of the read position, so no index is
    // overwritten before it is read. light is dereferenced only for casters, a flag passed as true
    // only when light is not null.
    const auto keep = [&](std::vector<std::uint32_t>& list, bool casters) {
        std::size_t kept = 0;
        for (std::uint32_t i : list) {
            const Bound b = box_bound(scene.parts[i]);
            // Tested before and apart from the view: a part behind the camera can still throw its
            // shadow into the picture.
            if (casters && bound_in_volume(*light, b)) lists.shadow.push_back(i);
            if (bound_in_volume(view, b)) list[kept++] = i;
        }
        list.resize(kept);
    };
    keep(lists.opaque, light != nullptr);
    keep(lists.transparent, false);
}

// Builds an orthographic view along sun_dir, centred on a point ahead of the camera. The eye is
// placed against sun_dir, so that vector points from the sun towards the scene.
Mat4 light_matrix(const Lighting& lighting, const Camera& camera, Vec3* centre) {
    const Vec3 l = lighting.sun_dir.normalized();
    // A sun close to vertical is almost parallel to the y axis, and the cross product below would
    // shrink towards zero; the x axis takes over as up beyond 0.95.
    const Vec3 up = std::fabs(l.y) > 0.95f ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    const Vec3 lr = cross(l, up).normalized();
    const Vec3 lu = cross(lr, l);
    const Vec3 forward = camera.cframe.rotation.rotate({0, 0, -1});
    Vec3 ctr = camera.cframe.position + forward * kLightCentreAhead;
    // Snap to whole texels so the map does not shimmer as the camera moves.
    const float a = dot(ctr, lr);
    // For a = 0.1 the floor gives 1 texel, so the centre moves back 0.021875 to 0.078125. floor
    // also rounds negative coordinates downwards, so the grid has no irregular step at zero.
    const float b = dot(ctr, lu);
    ctr = ctr - lr * (a - std::floor(a / kLightTexel) * kLightTexel) -
          lu * (b - std::floor(b / kLightTexel) * kLightTexel);
    // Handed out after snapping, so the eye that shadow_constants derives from it belongs to the
    // same centre as the matrix.
    if (centre) *centre = ctr;
    const Mat4 view = Mat4::look_at(ctr - l * kLightEyeDistance, ctr, up);
    Mat4 proj;
    // Clears whatever a new Mat4 holds, leaving a pure scale. A point 80 studs sideways lands on
    // 1. With a view that looks along negative z, the centre 260 studs ahead gets depth 260 / 480,
    // about 0.54.
    for (float& e : proj.m) e = 0;
    proj.m[0] = kLightScale;
    proj.m[5] = kLightScale;
    proj.m[10] = kLightDepthScale;
    proj.m[15] = 1;
    return proj * view;
}

// Needs a positive height, since the aspect ratio divides by it. Spare w components carry scalars:
// the aspect in cam_r and the tangent of half the field of view in cam_f.
FrameConstants main_constants(const Scene& scene, const Camera& camera, std::int32_t width,
                              std::int32_t height, bool enhanced, bool shadows) {
    const Lighting& li = scene.lighting;
    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    const Quat& r = camera.cframe.rotation;
    FrameConstants f;
    f.vp = camera.projection(aspect) * view_matrix(camera);
    f.eye = make_float4(camera.cframe.position, 0);
    f.sun_dir = make_float4(li.sun_dir.normalized(), 0);
    f.sun_col = make_float4(li.sun_col, 0);
    f.ambient = make_float4(li.ambient, 0);
    f.sky_top = make_float4(li.sky_top, 0);
    f.sky_hor = make_float4(li.sky_hor, 0);
    f.light_vp = shadows ? light_matrix(li, camera) : Mat4{};
    f.params = {enhanced ? 1.0f : 0.0f, shadows ? 1.0f : 0.0f, kShadowMapTexel, kFogStart};
    f.cam_r = make_float4(r.rotate({1, 0, 0}), aspect);
    f.cam_u = make_float4(r.rotate({0, 1, 0}), 0);
    // fov is in degrees, and pi / 360 halves it and converts to radians in one step: 60 gives
    // tan(30 degrees), about 0.577.
    f.cam_f = make_float4(r.rotate({0, 0, -1}), std::tan(camera.fov * 3.1415927f / 360.0f));
    return f;
}

// Starts from a copy so that colours, sun and fog match the main pass. light_matrix is run again
// to obtain the snapped centre; passing a different camera than main was built with would make vp
// disagree with main.light_vp.
FrameConstants shadow_constants(const FrameConstants& main, const Lighting& lighting,
                                const Camera& camera) {
    FrameConstants s = main;
    Vec3 ctr;
    s.vp = light_matrix(lighting, camera, &ctr);
    s.eye = make_float4(ctr - lighting.sun_dir.normalized() * kShadowEyeDistance, 0);
    s.params.x = 0;
    return s;
}

// A zeroed slot would read as a ripple that started at time 0, so empty slots get a start far in
// the past instead.
BackdropState::BackdropState() {
    for (Float4& r : ripples) r = {0, 0, kEmptyRippleStart, 0};
}

// Replaces the whole state and copies the values, so the arrays need not outlive the call. Slots
// past count are emptied, entries past the sixth are ignored, and a null panel becomes all zeros.
void BackdropState::set(bool enabled, float t, const float* ripple_triples, std::int32_t count,
                        const float* panel_xywh, std::int32_t effect_kind, float effect_start) {
    effect = {static_cast<float>(effect_kind), effect_start, 0, 0};
    panel =
        panel_xywh ? Float4{panel_xywh[0], panel_xywh[1], panel_xywh[2], panel_xywh[3]} : Float4{};
    on = enabled;
    time = t;
    for (int i = 0; i < kRippleSlots; ++i) {
        if (ripple_triples && i < count) {
            // Three floats per ripple, the third being its start: slot 2 reads floats 6 to 8.
            const float* r = ripple_triples + 3 * i;
            ripples[i] = {r[0], r[1], r[2], 0};
        } else {
            ripples[i] = {0, 0, kEmptyRippleStart, 0};
        }
    }
}

BackdropConstants backdrop_constants(const BackdropState& state, std::int32_t width,
                                     std::int32_t height) {
    BackdropConstants c;
    c.a = {state.time, 0, 0, 0};
    c.res = {static_cast<float>(width), static_cast<float>(height), 0, 0};
    for (int i = 0; i < kRippleSlots; ++i) c.rip[i] = state.ripples[i];
    c.panel = state.panel;
    c.fx = state.effect;
    return c;
}

Float4 mesh_params(float transparency, const assets::Image* texture) {
    // An untextured mesh reports a size of 1 by 1 rather than 0, so dividing by it stays finite.
    if (!texture) return {1 - transparency, 0, 1, 1};
    return {1 - transparency, 1, static_cast<float>(texture->width),
            static_cast<float>(texture->height)};
}

// Writes every field, so a reused block carries nothing over from the previous character. The
// rotation goes out as three matrix rows, and a missing model counts as a zero offset.
void make_skin_params(const CharacterDraw& ch, SkinParams& out) {
    const Quat& q = ch.cframe.rotation;
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    out.rot0 = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), 0};
    out.rot1 = {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), 0};
    out.rot2 = {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), 0};
    out.origin = make_float4(ch.cframe.position, 0);
    out.offset = make_float4(ch.model ? ch.model->offset : Vec3{}, 0);
    for (int i = 0; i < 6; ++i) out.role[i] = make_float4(ch.role_colors[i], 0);
    const std::size_t n = std::min(ch.joints.size(), kMaxJoints);
    for (std::size_t i = 0; i < kMaxJoints; ++i) {
        if (i < n) {
            out.joint[i] = ch.joints[i];
        } else {
            // build_skin_vertices checks joint indices against the palette size, not this
            // character's joint count; a vertex naming an unfilled entry thus meets a zero matrix
            // and not stale data.
            for (float& e : out.joint[i].m) e = 0;
        }
    }
}

// 0.5 belongs to the transparent pass and -0.1 to the opaque one, while 1 or more belongs to
// neither and is not drawn.
bool in_pass(float transparency, bool transparent_pass) {
    if (transparent_pass) return transparency > 0 && transparency < 1;
    return !(transparency > 0);
}

namespace {

bool indices_below(const std::vector<std::uint32_t>& indices, std::size_t n) {
    for (std::uint32_t i : indices)
        if (i >= n) return false;
    return true;
}

} // namespace

bool mesh_usable(const MeshDraw& m) {
    const std::size_t n = m.positions.size();
    // The index scan comes last, so the cheap size checks can refuse a mesh without walking its
    // indices. Texture coordinates are left to mesh_textured, because a mesh without them can
    // still be drawn.
    return n > 0 && m.normals.size() == n && m.colors.size() == n && !m.indices.empty() &&
           m.indices.size() % 3 == 0 && n <= kMeshMaxVertices && indices_below(m.indices, n);
}

bool image_usable(const assets::Image* image) {
    // Has to precede the casts and the division: a negative side would turn into a huge size_t,
    // and a zero width would divide by zero.
    if (!image || image->width <= 0 || image->height <= 0) return false;
    const auto w = static_cast<std::size_t>(image->width);
    const auto h = static_cast<std::size_t>(image->height);
    // Divides instead of multiplying, so huge sides cannot overflow the product. A 2 x 2 image
    // needs 16 entries: 16 / 4 / 2 = 2 passes, while 15 gives 1 and fails.
    return image->pixels.size() / 4 / w >= h;
}

bool mesh_textured(const MeshDraw& m) {
    return m.texture && m.uvs.size() == m.positions.size();
}

// Call after mesh_usable, and pass textured only when mesh_textured holds, since normals, colours
// and uvs are read at every position's index. Untextured vertices keep uv (0, 0).
void build_mesh_vertices(const MeshDraw& m, bool textured, std::vector<MeshVertex>& out) {
    const std::size_t n = m.positions.size();
    out.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        MeshVertex& v = out[j];
        const Vec3 p = m.positions[j], nr = m.normals[j], c = m.colors[j];
        v = {{p.x, p.y, p.z}, {nr.x, nr.y, nr.z}, {0, 0}, {c.x, c.y, c.z}};
        if (textured) {
            v.uv[0] = m.uvs[j].first;
            v.uv[1] = m.uvs[j].second;
        }
    }
}

bool character_drawable(const CharacterDraw& ch, bool transparent_pass) {
    return ch.model && !ch.joints.empty() && ch.joints.size() <= kMaxJoints &&
           in_pass(ch.transparency, transparent_pass);
}

bool skinned_mesh_usable(const assets::SkinnedMesh& m) {
    const std::size_t n = m.positions.size();
    return n > 0 && n <= kSkinnedMaxVertices && m.normals.size() == n && m.joints.size() == n &&
           m.weights.size() == n && !m.indices.empty() && m.indices.size() % 3 == 0 &&
           indices_below(m.indices, n);
}

void build_skin_vertices(const assets::SkinnedMesh& m, const std::vector<std::uint8_t>* roles,
                         std::vector<SkinVertex>& out) {
    const std::size_t n = m.positions.size();
    out.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        SkinVertex& v = out[j];
        const Vec3 p = m.positions[j], nr = m.normals[j];
        v.position[0] = p.x, v.position[1] = p.y, v.position[2] = p.z;
        v.normal[0] = nr.x, v.normal[1] = nr.y, v.normal[2] = nr.z;
        // Unlike normals and weights, uvs are not covered by skinned_mesh_usable, so a short list
        // is padded with zeros.
        v.uv[0] = j < m.uvs.size() ? m.uvs[j].first : 0;
        v.uv[1] = j < m.uvs.size() ? m.uvs[j].second : 0;
        for (int k = 0; k < 4; ++k) {
            // Index 0 keeps the palette lookup in range and the zero weight removes its influence.
            const bool in_palette = m.joints[j][k] < kMaxJoints;
            v.joints[k] = in_palette ? m.joints[j][k] : 0;
            v.weights[k] = in_palette ? m.weights[j][k] : 0;
        }
        // Keeps the role within the six colours of SkinParams: 8 becomes 2, and a vertex without a
        // role takes 0.
        v.role = roles && j < roles->size() ? (*roles)[j] % 6u : 0;
    }
}

bool skinned_textured(const assets::SkinnedMesh& m) {
    return m.texture && m.uvs.size() == m.positions.size();
}

std::uint32_t grow_capacity(std::uint32_t current, std::uint32_t needed, std::uint32_t minimum) {
    // Counts in 64 bits so that doubling past 2^32 - 1 is seen instead of wrapping round. With
    // current 1024 and needed 3000 it goes 2048, 4096.
    std::uint64_t c = std::max(minimum, current);
    // Doubling zero would loop for ever.
    if (c == 0) c = 1;
    while (c < needed) c *= 2;
    return c > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(c);
}

std::string call_failed_text(const char* call, std::uint32_t result) {
    // snprintf stops at the buffer's end, so an overlong call name cuts off the message, result
    // code included.
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (HRESULT 0x%08X)", call, result);
    return text;
}

bool check_hr(std::int32_t result, const char* call, std::string* error) {
    // A failing HRESULT has its top bit set and is negative as a signed number; the cast to
    // unsigned restores the usual form, -2147467259 printing as 0x80004005.
    if (result >= 0) return true;
    if (error) *error = call_failed_text(call, static_cast<std::uint32_t>(result));
    return false;
}

bool resize_needed(bool has_window, bool has_view, std::int32_t current_width,
                   std::int32_t current_height, std::int32_t width, std::int32_t height) {
    // A minimised window can report a zero size, for which no back buffer can be made; the present
    // one is left alone.
    if (!has_window || width <= 0 || height <= 0) return false;
    return !has_view || width != current_width || height != current_height;
}

bool target_size_ok(std::int32_t width, std::int32_t height, std::int32_t max_side) {
    return width > 0 && height > 0 && width <= max_side && height <= max_side;
}

} // namespace tessaline::render

// Frame logic every renderer back end shares: which boxes a frame draws and in what order,
// their 80-byte instances, the constant blocks in their byte layouts, the light matrix, the
// growth and cache rules of the renderer's buffers, the backdrop's slots, the resize rule
// and the "call failed" text. No graphics-API call lives here.
#pragma once

#include "tessaline/assets/skinned_model.h"
#include "tessaline/render/scene.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::render {

// Tuning numbers of the frame, each with its unit.
inline constexpr std::int32_t kShadowMapSize = 2048;          // texels a side
inline constexpr float kShadowMapTexel = 0.00048828125f;      // one texel, texture coordinates
inline constexpr float kFogStart = 400;                       // studs from the viewer
inline constexpr float kLightCentreAhead = 45;                // studs ahead of the camera
inline constexpr float kLightTexel = 0.078125f;               // studs a shadow texel (160 / 2048)
inline constexpr float kLightEyeDistance = 260;               // studs from the centre to the sun
inline constexpr float kLightScale = 0.0125f;                 // 1 / 80 studs: half of 160 studs
inline constexpr float kLightDepthScale = -0.0020833334f;     // -1 / 480 studs of light depth
inline constexpr float kShadowEyeDistance = 10000;            // studs: "far towards the sun"
inline constexpr std::int32_t kMsaaSamples = 4;               // the only count tried
inline constexpr std::uint32_t kInstanceMinCapacity = 1024;   // box instances
inline constexpr std::uint32_t kMeshVertexMinCapacity = 4096; // mesh vertices
inline constexpr std::uint32_t kMeshIndexMinCapacity = 8192;  // mesh indices
inline constexpr std::size_t kMeshMaxVertices = 0x100000;     // vertices of a mesh item
inline constexpr std::size_t kSkinnedMaxVertices = 0xFFFFF;   // vertices of a character mesh
inline constexpr std::size_t kTextureCacheLimit = 64;         // textures kept at once
inline constexpr std::size_t kMaxJoints = 64;                 // skinning palette entries
inline constexpr int kRippleSlots = 6;
inline constexpr float kEmptyRippleStart = -100;   // seconds: an age past any ripple's life
inline constexpr float kCullSlack = 0.01f;         // studs a box must lie outside a plane
inline constexpr float kCullRelativeSlack = 1e-5f; // of the clip terms' size: ~80 rounding steps

struct Float4 {
    float x = 0, y = 0, z = 0, w = 0;
};
Float4 make_float4(Vec3 v, float w);

// One box as the box vertex shader reads it (80 bytes).
struct BoxInstance {
    Float4 axis[3]; // unit axes, full size in w
    Float4 centre;  // position, transparency in w
    Float4 color;   // display colour, w 0
};
static_assert(sizeof(BoxInstance) == 80);

// The instance of a part; a NaN transparency is drawn opaque, as meshes do.
BoxInstance make_box_instance(const PartDraw& part);
// Squared distance from the eye to the part's position.
float box_sort_key(const PartDraw& part, Vec3 eye);
bool back_to_front(float key_i, float key_j);

// The parts a frame draws, as indices into scene.parts.
struct BoxLists {
    std::vector<std::uint32_t> opaque;      // scene order
    std::vector<std::uint32_t> transparent; // farthest first, ties in scene order
    std::vector<std::uint32_t> shadow;      // opaque casters for the shadow map, scene order
};
// Fills opaque and transparent; shadow is left empty.
void split_parts(const Scene& scene, Vec3 eye, BoxLists& lists);
// Opaque instances first, then transparent ones; ids[i] = scene index + 1 of instance i.
void build_instances(const Scene& scene, const BoxLists& lists, std::vector<BoxInstance>& out,
                     std::vector<std::uint32_t>& ids);
// Appends the instances of the given parts, in list order.
void append_instances(const Scene& scene, const std::vector<std::uint32_t>& parts,
                      std::vector<BoxInstance>& out);

// A view volume: inside where x * p.x + y * p.y + z * p.z + w >= 0 for each plane (unit
// normals, studs). A plane is a sum of two clip-space rows whose terms can be far larger than
// it (the far plane); spread holds their magnitudes on the same scale, for the rounding slack.
struct ViewVolume {
    Float4 planes[6];
    Float4 spread[6];
};
// The volume a world-to-clip matrix keeps: -w <= x, y <= w and 0 <= z <= w.
ViewVolume view_volume(const Mat4& clip);
// False only when the part's box lies wholly outside one plane by more than the slack, so
// no triangle of it can reach a sample or texel of the view.
bool box_in_volume(const ViewVolume& volume, const PartDraw& part);
// After split_parts: shadow = the opaque parts inside light (none without it); then drops
// from opaque and transparent the parts outside view. Orders are kept, so the pixels are
// those of the unculled lists.
void cull_parts(const Scene& scene, const ViewVolume& view, const ViewVolume* light,
                BoxLists& lists);

// The Frame block (288 bytes), matrices column by column as Mat4 stores them.
struct FrameConstants {
    Mat4 vp;
    Float4 eye, sun_dir, sun_col, ambient, sky_top, sky_hor;
    Mat4 light_vp;
    Float4 params, cam_r, cam_u, cam_f;
};
static_assert(sizeof(FrameConstants) == 288);

// World to shadow-map clip space for the scene's sun around the camera's view.
Mat4 light_matrix(const Lighting& lighting, const Camera& camera, Vec3* centre = nullptr);
FrameConstants main_constants(const Scene& scene, const Camera& camera, std::int32_t width,
                              std::int32_t height, bool enhanced, bool shadows);
// The shadow pass's copy: the light's matrix, an eye far towards the sun, simple shading.
FrameConstants shadow_constants(const FrameConstants& main, const Lighting& lighting,
                                const Camera& camera);

// The backdrop's parameters as set_backdrop keeps them.
struct BackdropState {
    bool on = false;
    float time = 0;
    Float4 ripples[kRippleSlots];
    Float4 panel;
    Float4 effect;

    BackdropState();
    void set(bool enabled, float t, const float* ripple_triples, std::int32_t count,
             const float* panel_xywh, std::int32_t effect_kind, float effect_start);
};

// The Backdrop block (160 bytes).
struct BackdropConstants {
    Float4 a, res, rip[kRippleSlots], panel, fx;
};
static_assert(sizeof(BackdropConstants) == 160);
BackdropConstants backdrop_constants(const BackdropState& state, std::int32_t width,
                                     std::int32_t height);

// Mesh vertex as uploaded (44 bytes) and skinned vertex as stored (60 bytes).
struct MeshVertex {
    float position[3], normal[3], uv[2], color[3];
};
static_assert(sizeof(MeshVertex) == 44);
struct SkinVertex {
    float position[3], normal[3], uv[2];
    std::uint16_t joints[4];
    float weights[4];
    std::uint32_t role;
};
static_assert(sizeof(SkinVertex) == 60);

// The MeshParams block (16 bytes): opacity, textured, texture width and height.
Float4 mesh_params(float transparency, const assets::Image* texture);

// The SkinParams block (4272 bytes).
struct SkinParams {
    Float4 rot0, rot1, rot2, origin, offset, role[6];
    Mat4 joint[kMaxJoints];
};
static_assert(sizeof(SkinParams) == 4272);
void make_skin_params(const CharacterDraw& character, SkinParams& out);

// Whether an item of this transparency is drawn in a pass; NaN counts as opaque.
bool in_pass(float transparency, bool transparent_pass);
bool mesh_usable(const MeshDraw& mesh);
// A texture that can be uploaded: present, positive size, all its pixels there.
bool image_usable(const assets::Image* image);
bool mesh_textured(const MeshDraw& mesh);
void build_mesh_vertices(const MeshDraw& mesh, bool textured, std::vector<MeshVertex>& out);
bool character_drawable(const CharacterDraw& character, bool transparent_pass);
bool skinned_mesh_usable(const assets::SkinnedMesh& mesh);
// Joint indices above the palette become joint 0 with weight 0; roles are taken modulo 6.
void build_skin_vertices(const assets::SkinnedMesh& mesh, const std::vector<std::uint8_t>* roles,
                         std::vector<SkinVertex>& out);
bool skinned_textured(const assets::SkinnedMesh& mesh);

// Capacity for `needed` items: the larger of `minimum` and `current`, doubled until it is
// enough; 0 when that would pass 2^32 - 1.
std::uint32_t grow_capacity(std::uint32_t current, std::uint32_t needed, std::uint32_t minimum);

// The failure text of a platform call: "<call> failed (HRESULT 0x%08X)".
std::string call_failed_text(const char* call, std::uint32_t result);
// True when result is not a failure code (0 or more); otherwise writes the text when given.
bool check_hr(std::int32_t result, const char* call, std::string* error);

// Whether resize(width, height) rebuilds the back buffer. Never skipped while the view is
// missing, so a size that failed can be asked for again.
bool resize_needed(bool has_window, bool has_view, std::int32_t current_width,
                   std::int32_t current_height, std::int32_t width, std::int32_t height);

// An image size the renderer can target: both sides in 1..max_side.
bool target_size_ok(std::int32_t width, std::int32_t height, std::int32_t max_side);

// Remembers a lost device; note() is true only the first time, for the one log line.
class DeviceLossLatch {
public:
    bool note(bool lost_now) {
        if (!lost_now || lost_) return false;
        lost_ = true;
        return true;
    }
    bool lost() const { return lost_; }

private:
    bool lost_ = false;
};

// Textures keyed by image address; an entry keeps its image alive so the address can't be
// reused by another image while it exists. The caller releases the views it gets back.
template <class View> class TextureCache {
public:
    const View* find(const assets::Image* image) const {
        auto it = entries_.find(image);
        return it == entries_.end() ? nullptr : &it->second.view;
    }
    // Empties the cache when it is full, before a new texture is made.
    std::vector<View> make_room() {
        if (entries_.size() < kTextureCacheLimit) return {};
        return take_all();
    }
    void insert(std::shared_ptr<assets::Image> image, View view) {
        const assets::Image* key = image.get();
        entries_[key] = Entry{std::move(image), view};
    }
    std::vector<View> take_all() {
        std::vector<View> views;
        for (auto& [key, entry] : entries_) views.push_back(entry.view);
        entries_.clear();
        return views;
    }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::shared_ptr<assets::Image> image;
        View view;
    };
    std::map<const assets::Image*, Entry> entries_;
};

} // namespace tessaline::render

// The per-frame draw list the renderer consumes, the camera it is seen through, and
// the builder that fills the list from a place's Workspace. Plain values.
#pragma once

#include "tessaline/core/math.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tessaline {
class Instance;
namespace assets {
struct Image;
struct SkinnedModel;
} // namespace assets
} // namespace tessaline

namespace tessaline::render {

struct Camera {
    CFrame cframe{Vec3{0, 10, 20}, Quat{}}; // looks along its own -Z, +Y up
    float fov = 70;                         // vertical, degrees
    float near_plane = 0.1f;
    float far_plane = 2000;

    // Depth 0 at the near plane, 1 at the far plane.
    Mat4 projection(float aspect) const;
};

// World space to camera space.
Mat4 view_matrix(const Camera& camera);
// A default camera at eye, turned to look at target.
Camera look_at(Vec3 eye, Vec3 target, Vec3 up);

struct Lighting {
    Vec3 sun_dir{-0.4f, -1, -0.3f}; // the way sunlight travels; any length
    Vec3 sun_col{1, 0.97f, 0.9f};   // linear
    Vec3 ambient{0.35f, 0.38f, 0.45f};
    Vec3 sky_top{0.35f, 0.55f, 0.85f}; // display values
    Vec3 sky_hor{0.75f, 0.85f, 0.95f}; // also the fog colour
};

struct PartDraw {
    CFrame cframe;
    Vec3 size{1, 1, 1};
    Vec3 color{0.64f, 0.64f, 0.64f};
    float transparency = 0;
    const Instance* instance = nullptr; // valid for the frame the item was built in
};

struct MeshDraw {
    std::vector<Vec3> positions; // world space
    std::vector<Vec3> normals;
    std::vector<std::pair<float, float>> uvs;
    std::vector<Vec3> colors;
    std::vector<std::uint32_t> indices; // triangle list
    std::shared_ptr<assets::Image> texture;
    float transparency = 0;
};

struct CharacterDraw {
    std::shared_ptr<assets::SkinnedModel> model;
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> roles; // per mesh, per vertex
    std::vector<Mat4> joints;                                      // skinning palette
    CFrame cframe;
    std::array<Vec3, 6> role_colors{};
    float transparency = 0;
};

struct Scene {
    std::vector<PartDraw> parts;
    std::vector<MeshDraw> meshes;
    std::vector<CharacterDraw> characters;
    Lighting lighting;

    // Replaces every character by world-space meshes skinned on the CPU.
    void skin_characters();
};

// The parts under the root's Workspace in tree order; never creates a Workspace.
Scene build_scene(const Instance& root);

} // namespace tessaline::render

// The in-memory rigged model (meshes bound to a shared skeleton) and CPU
// skinning of its vertices by a matrix palette.
#pragma once

#include "tessaline/animation/skeleton.h"
#include "tessaline/assets/image.h"
#include "tessaline/core/math.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::assets {

struct SkinnedMesh {
    std::string name;
    std::vector<Vec3> positions; // bind space
    std::vector<Vec3> normals;
    std::vector<std::pair<float, float>> uvs;
    std::vector<std::array<std::uint16_t, 4>> joints;
    std::vector<std::array<float, 4>> weights; // non-negative, summing to 1
    std::vector<std::uint32_t> indices;        // triangle list
    Vec3 colour{1, 1, 1};                      // gamma-encoded base colour
    std::shared_ptr<Image> texture;
};

struct SkinnedModel {
    std::vector<SkinnedMesh> meshes;
    std::shared_ptr<animation::Skeleton> skeleton;
    Vec3 offset; // stands the model on y = 0, centred on the y axis
    float height = 5;
};

// Fills both outputs with the mesh's vertex count; reuses their storage. The
// per-vertex arrays must be as long as positions.
void skin_mesh(const SkinnedMesh& mesh, const std::vector<Mat4>& palette, Vec3 offset,
               std::vector<Vec3>& positions_out, std::vector<Vec3>& normals_out);

// The bind-pose box of every vertex; stays at +-1e30 for a model without
// vertices. The model must hold a skeleton.
void bind_pose_bounds(const SkinnedModel& model, Vec3& min_out, Vec3& max_out);

} // namespace tessaline::assets

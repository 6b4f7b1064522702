/*
 * Deforms a mesh on the CPU by blending joint matrices per vertex, and measures a model in its
 * default pose with the same routine. The palette holds the skinning matrices that the mesh's
 * joint numbers index. The bounds come from skinning the meshes one after another into two reused
 * buffers, without the model's own offset.
 */
#include "tessaline/assets/skinned_model.h"

#include <algorithm>

namespace tessaline::assets {

namespace {
// Leaves out the translation in m[12] to m[14]: a normal must turn with its joint but not move
// with it.
Vec3 transform_direction(const Mat4& m, Vec3 d) {
    return {m[0] * d.x + m[4] * d.y + m[8] * d.z, m[1] * d.x + m[5] * d.y + m[9] * d.z,
            m[2] * d.x + m[6] * d.y + m[10] * d.z};
}
} // namespace

void skin_mesh(const SkinnedMesh& mesh, const std::vector<Mat4>& palette, Vec3 offset,
               std::vector<Vec3>& positions_out, std::vector<Vec3>& normals_out) {
    const std::size_t n = mesh.positions.size();
    positions_out.resize(n);
    normals_out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 p = mesh.positions[i];
        const Vec3 m = mesh.normals[i];
        const auto& w = mesh.weights[i];
        const auto& j = mesh.joints[i];
        Vec3 normal;
        // Rigid vertices, the common case of segmented rigs, skip the blend.
        if (w[0] >= 0.9999f && j[0] < palette.size()) {
            const Mat4& mat = palette[j[0]];
            positions_out[i] = Mat4::transform_point(mat, p) + offset;
            normal = transform_direction(mat, m);
        } else {
            Vec3 sum_p, sum_n;
            for (int k = 0; k < 4; ++k) {
                // An influence whose joint lies outside the palette adds nothing, and its weight
                // is not shared out among the others.
                if (w[k] <= 0 || j[k] >= palette.size()) continue;
                const Mat4& mat = palette[j[k]];
                sum_p = sum_p + Mat4::transform_point(mat, p) * w[k];
                sum_n = sum_n + transform_direction(mat, m) * w[k];
            }
            // The offset is added once, after the blend, so the weights do not scale it.
            positions_out[i] = sum_p + offset;
            normal = sum_n;
        }
        normals_out[i] = normal.normalized();
    }
}

void bind_pose_bounds(const SkinnedModel& model, Vec3& min_out, Vec3& max_out) {
    animation::Pose pose(model.skeleton->joints.size());
    std::vector<Mat4> palette = model.skeleton->skinning_matrices(pose);
    // With no vertices at all, these start values come back and min stays above max.
    min_out = Vec3(1e30f, 1e30f, 1e30f);
    max_out = Vec3(-1e30f, -1e30f, -1e30f);
    std::vector<Vec3> positions, normals;
    for (const SkinnedMesh& mesh : model.meshes) {
        skin_mesh(mesh, palette, Vec3(), positions, normals);
        for (Vec3 p : positions) {
            min_out = {std::min(min_out.x, p.x), std::min(min_out.y, p.y),
                       std::min(min_out.z, p.z)};
            max_out = {std::max(max_out.x, p.x), std::max(max_out.y, p.y),
                       std::max(max_out.z, p.z)};
        }
    }
}

} // namespace tessaline::assets

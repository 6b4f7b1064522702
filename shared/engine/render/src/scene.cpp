/*
 * Gathers what a frame draws and where it is seen from. The camera functions turn a vertical field
 * of view and a pose into projection and view matrices, or aim a camera at a point. The scene side
 * walks the instance tree into a flat list of part draws, and can later turn posed characters into
 * plain world-space meshes on the CPU, appended to the scene's mesh list.
 */
#include "tessaline/render/scene.h"

#include "tessaline/assets/skinned_model.h"
#include "tessaline/datamodel/classes.h"

#include <algorithm>
#include <cmath>

namespace tessaline::render {

Mat4 Camera::projection(float aspect) const {
    return Mat4::perspective(fov * 3.1415927f / 180.0f, aspect, near_plane, far_plane);
}

Mat4 view_matrix(const Camera& camera) {
    return Mat4::from_cframe(camera.cframe.inverse());
}

Camera look_at(Vec3 eye, Vec3 target, Vec3 up) {
    Vec3 f = (target - eye).normalized();
    // A zero direction, as when eye and target coincide, falls back to looking along -Z.
    if (f.length() == 0.0f) f = {0, 0, -1};
    Vec3 r = cross(f, up);
    // Looking along up leaves no right vector, so X stands in: f = (0,-1,0) gives r = (0,0,1) and
    // u = (1,0,0).
    if (r.length() < 1e-6f) r = cross(f, Vec3{1, 0, 0});
    r = r.normalized();
    Vec3 u = cross(r, f);
    Vec3 b = -f;

    const float m00 = r.x, m11 = u.y, m22 = b.z;
    const float trace = m00 + m11 + m22;
    Quat q;
    // Each branch divides by a root taken from the largest usable term, keeping s well away from
    // zero. The straight-down case above has trace 0 and an all-zero diagonal, so it reaches the
    // last branch with s = 2 and q = (0.5, 0.5, 0.5, -0.5).
    if (trace > 0.0f) {
        float s = 2.0f * std::sqrt(trace + 1.0f);
        q = {(u.z - b.y) / s, (b.x - r.z) / s, (r.y - u.x) / s, s / 4.0f};
    } else if (m00 > m11 && m00 > m22) {
        float s = 2.0f * std::sqrt(1.0f + m00 - m11 - m22);
        q = {s / 4.0f, (u.x + r.y) / s, (b.x + r.z) / s, (u.z - b.y) / s};
    } else if (m11 > m22) {
        float s = 2.0f * std::sqrt(1.0f + m11 - m00 - m22);
        q = {(u.x + r.y) / s, s / 4.0f, (b.y + u.z) / s, (b.x - r.z) / s};
    } else {
        float s = 2.0f * std::sqrt(1.0f + m22 - m00 - m11);
        q = {(b.x + r.z) / s, (b.y + u.z) / s, s / 4.0f, (r.y - u.x) / s};
    }
    Camera camera;
    camera.cframe = CFrame{eye, q.normalized()};
    return camera;
}

Scene build_scene(const Instance& root) {
    Scene scene;
    auto workspace = root.find_first_child_of_class("Workspace");
    if (!workspace) return scene;
    for (const auto& item : workspace->get_descendants()) {
        if (!item->is_a("BasePart")) continue;
        const auto& part = static_cast<const BasePart&>(*item);
        const double transparency = part.transparency();
        if (transparency >= 1.0) continue; // a NaN goes on, and draws opaque below
        PartDraw draw;
        draw.cframe = part.cframe();
        draw.size = part.size();
        draw.color = part.color();
        // Argument order matters: std::max returns its first argument when the comparison with NaN
        // is false, giving 0.
        draw.transparency = static_cast<float>(std::max(0.0, transparency));
        draw.instance = item.get();
        const Vec3& p = draw.cframe.position;
        // One test covers three axes, since a NaN or infinity in any of them makes the sum
        // non-finite.
        if (!std::isfinite(p.x + p.y + p.z)) continue;
        scene.parts.push_back(draw);
    }
    return scene;
}

void Scene::skin_characters() {
    std::vector<Vec3> positions, normals;
    for (const CharacterDraw& character : characters) {
        if (!character.model) continue;
        const auto& model = *character.model;
        for (std::size_t i = 0; i < model.meshes.size(); ++i) {
            const assets::SkinnedMesh& mesh = model.meshes[i];
            assets::skin_mesh(mesh, character.joints, model.offset, positions, normals);
            const std::vector<std::uint8_t>* roles =
                character.roles && i < character.roles->size() ? &(*character.roles)[i] : nullptr;
            MeshDraw draw;
            const std::size_t n = positions.size();
            draw.positions.resize(n);
            draw.normals.resize(n);
            draw.colors.resize(n);
            for (std::size_t j = 0; j < n; ++j) {
                draw.positions[j] = character.cframe.point_to_world_space(positions[j]);
                draw.normals[j] = character.cframe.rotation.rotate(normals[j]);
                // A vertex without a role takes colour 0; larger roles wrap, so 7 becomes 1.
                const std::size_t k = roles && j < roles->size() ? (*roles)[j] % 6 : 0;
                draw.colors[j] = character.role_colors[k];
            }
            draw.uvs = mesh.uvs;
            draw.indices = mesh.indices;
            draw.texture = mesh.texture;
            draw.transparency = character.transparency;
            meshes.push_back(std::move(draw));
        }
    }
    // Emptied so that a second call does not append the same meshes again.
    characters.clear();
}

} // namespace tessaline::render

// Skeleton: the joint hierarchy of a rigged model with its bind-pose data;
// Pose: one rotation and translation per joint; and the rotation mathematics
// the skinning palette needs. Parents always come before their children, so
// every pass is a single forward loop.
#pragma once

#include "tessaline/core/math.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

Quat quat_from_matrix(const Mat4& m); // scale is removed first
Vec3 lerp(Vec3 a, Vec3 b, float t);
Quat slerp(Quat a, Quat b, float t); // along the shorter arc

namespace animation {

struct Joint {
    std::string name;
    std::int32_t parent = -1; // below the joint's own index; -1 for a root joint
    Vec3 translation;
    Quat rotation;
    Vec3 scale{1, 1, 1};
    Mat4 inverse_bind; // mesh bind space into the joint's space

    Mat4 local_matrix() const;
};

struct Pose {
    std::vector<Quat> rotations; // in model axes
    std::vector<Vec3> translations;

    Pose() = default;
    explicit Pose(std::size_t joint_count) : rotations(joint_count), translations(joint_count) {}

    // Moves towards other by t clamped to [0, 1]; nothing for other joint counts.
    void blend(const Pose& other, float t);
};

class Skeleton {
public:
    static constexpr std::size_t max_joints = 256;

    std::vector<Joint> joints;
    Mat4 root; // parent space of every root joint

    // Validates and computes the global bind data; needed after any change.
    bool rebuild();
    bool valid() const { return valid_; }
    const std::vector<Mat4>& global_bind() const { return global_bind_; }
    const std::vector<Quat>& global_rotations() const { return global_rotations_; }

    std::int32_t find_joint(std::string_view name) const;
    // Also matches name followed by "_" and one or more digits.
    std::int32_t find_joint_like(std::string_view name) const;

    // One matrix per joint; identities unless valid and the pose fits.
    std::vector<Mat4> skinning_matrices(const Pose& pose) const;

private:
    bool valid_ = false;
    std::vector<Mat4> global_bind_;
    std::vector<Quat> global_rotations_;
};

} // namespace animation
} // namespace tessaline

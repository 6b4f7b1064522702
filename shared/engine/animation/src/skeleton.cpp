/*
 * Turns a joint hierarchy and a pose into the matrices that move a skinned mesh. Rebuilding checks
 * the joints and stores each one's bind matrix and rotation in model space; skinning then needs
 * those rotations to bring pose rotations, given in model axes, into each joint's own axes. Both
 * passes read a parent's result from an earlier index, so joint order matters. Poses are blended
 * joint by joint with the interpolation functions defined first.
 */
#include "tessaline/animation/skeleton.h"

#include <algorithm>
#include <cmath>

namespace tessaline {

// Normalizes the three columns to drop scale, then solves for the largest safe component first.
// The trace or the biggest diagonal element picks the branch, which keeps the divisor s away from
// zero. A half turn about x has diagonal 1, -1, -1: the trace is -1, the second branch gives s = 4
// and x = 1.
Quat quat_from_matrix(const Mat4& m) {
    Vec3 c0 = Vec3(m[0], m[1], m[2]).normalized();
    Vec3 c1 = Vec3(m[4], m[5], m[6]).normalized();
    Vec3 c2 = Vec3(m[8], m[9], m[10]).normalized();
    // r(row, column)
    const float r00 = c0.x, r10 = c0.y, r20 = c0.z;
    const float r01 = c1.x, r11 = c1.y, r21 = c1.z;
    const float r02 = c2.x, r12 = c2.y, r22 = c2.z;
    float t = r00 + r11 + r22;
    Quat q;
    if (t > 0) {
        float s = 2.0f * std::sqrt(t + 1.0f);
        q = {(r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s, s / 4.0f};
    } else if (r00 > r11 && r00 > r22) {
        float s = 2.0f * std::sqrt(1.0f + r00 - r11 - r22);
        q = {s / 4.0f, (r01 + r10) / s, (r02 + r20) / s, (r21 - r12) / s};
    } else if (r11 > r22) {
        float s = 2.0f * std::sqrt(1.0f + r11 - r00 - r22);
        q = {(r01 + r10) / s, s / 4.0f, (r12 + r21) / s, (r02 - r20) / s};
    } else {
        float s = 2.0f * std::sqrt(1.0f + r22 - r00 - r11);
        q = {(r02 + r20) / s, (r12 + r21) / s, s / 4.0f, (r10 - r01) / s};
    }
    return q.normalized();
}

Vec3 lerp(Vec3 a, Vec3 b, float t) {
    return a + (b - a) * t;
}

// Expects unit quaternions, since the dot product d is used as the cosine of the angle between
// them.
Quat slerp(Quat a, Quat b, float t) {
    float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // q and -q are the same rotation, so flipping b when d is negative takes the shorter way
    // round.
    if (d < 0) {
        b = {-b.x, -b.y, -b.z, -b.w};
        d = -d;
    }
    // Nearly equal inputs make sin(theta) approach zero, so the division below would lose
    // precision or fail; a normalized linear blend is close enough here.
    if (d > 0.9995f) {
        return Quat(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
                    a.w + (b.w - a.w) * t)
            .normalized();
    }
    // With d = 0 and t = 0.5, theta is 90 degrees and both weights are about 0.707.
    float theta = std::acos(d);
    float st = std::sin(theta);
    float wa = std::sin((1.0f - t) * theta);
    float wb = std::sin(t * theta);
    return {a.x * wa / st + b.x * wb / st, a.y * wa / st + b.y * wb / st,
            a.z * wa / st + b.z * wb / st, a.w * wa / st + b.w * wb / st};
}

namespace animation {

Mat4 Joint::local_matrix() const {
    return Mat4::translation(translation) * Mat4::rotation(rotation) * Mat4::scale(scale);
}

void Pose::blend(const Pose& other, float t) {
    if (rotations.size() != other.rotations.size()) return;
    t = std::clamp(t, 0.0f, 1.0f);
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        rotations[i] = slerp(rotations[i], other.rotations[i], t);
        // Only the rotation counts must agree; a joint lacking a translation on either side keeps
        // its own.
        if (i < translations.size() && i < other.translations.size())
            translations[i] = lerp(translations[i], other.translations[i], t);
    }
}

namespace {
bool finite(const Mat4& m) {
    return std::all_of(std::begin(m.m), std::end(m.m), [](float e) { return std::isfinite(e); });
}
} // namespace

// Clears the flag first, so any early return leaves the skeleton invalid and skinning_matrices
// yields its fallback.
bool Skeleton::rebuild() {
    valid_ = false;
    global_bind_.clear();
    global_rotations_.clear();
    if (joints.empty() || joints.size() > max_joints || !finite(root)) return false;
    for (std::size_t i = 0; i < joints.size(); ++i) {
        const Joint& j = joints[i];
        // Guarantees that the parent's matrix is already in global_bind_ when it is read below; it
        // also rules out cycles and self-parenting.
        if (j.parent < -1 || j.parent >= static_cast<std::int32_t>(i)) return false;
        if (!finite(j.inverse_bind)) return false;
        // One infinite or NaN component makes the sum non-finite, so a single test covers all
        // three.
        if (!std::isfinite(j.translation.x + j.translation.y + j.translation.z)) return false;
        const Mat4& parent = j.parent < 0 ? root : global_bind_[j.parent];
        global_bind_.push_back(parent * j.local_matrix());
        global_rotations_.push_back(quat_from_matrix(global_bind_.back()));
    }
    valid_ = true;
    return true;
}

std::int32_t Skeleton::find_joint(std::string_view name) const {
    for (std::size_t i = 0; i < joints.size(); ++i)
        if (joints[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

// Returns the lowest matching index, so a suffixed joint placed earlier wins over an exact name
// later on. "Hip" matches "Hip_12" but neither "Hip_" nor "Hip_L".
std::int32_t Skeleton::find_joint_like(std::string_view name) const {
    for (std::size_t i = 0; i < joints.size(); ++i) {
        std::string_view j = joints[i].name;
        if (j == name) return static_cast<std::int32_t>(i);
        if (j.size() > name.size() + 1 && j.substr(0, name.size()) == name &&
            j[name.size()] == '_') {
            std::string_view digits = j.substr(name.size() + 1);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
                return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

std::vector<Mat4> Skeleton::skinning_matrices(const Pose& pose) const {
    const std::size_t n = joints.size();
    std::vector<Mat4> palette(n);
    if (!valid_ || pose.rotations.size() != n || pose.translations.size() != n) return palette;
    std::vector<Mat4> global(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Joint& j = joints[i];
        const Quat& g = global_rotations_[i];
        // Conjugating by the bind rotation g re-expresses the model-axes rotation in joint axes: g
        // * q equals the pose rotation times g, so the pose acts after the bind. An identity pose
        // rotation leaves q as identity.
        Quat q = g.conjugate() * pose.rotations[i] * g;
        const Mat4& parent = j.parent < 0 ? root : global[j.parent];
        Mat4 m = parent * j.local_matrix() * Mat4::rotation(q);
        // Added to the finished global matrix, so the offset is in model axes, and children
        // inherit it through global[i].
        m[12] += pose.translations[i].x;
        m[13] += pose.translations[i].y;
        m[14] += pose.translations[i].z;
        global[i] = m;
        // inverse_bind first takes a vertex from mesh bind space into joint space, then m places
        // it in the posed model.
        palette[i] = m * j.inverse_bind;
    }
    return palette;
}

} // namespace animation
} // namespace tessaline

/*
 * Turns a box's size and density into the inverse mass and inertia the solver needs, and derives
 * from them the quantities it solves with. A mass has to be set before an effective mass or a
 * world inertia is taken, since both read the stored inverses. The world inertia is a snapshot of
 * the rotation at the call, so a later turn of the body does not reach it.
 */
#include "body.h"

#include "settings.h"

#include <algorithm>
#include <cmath>

namespace tessaline::physics {

// How much impulse along u changes the relative speed at the contact by one unit. Two bodies with
// zero inverse mass and inertia give k = 0, and the 0 returned then means no impulse instead of a
// division by zero.
float Body::effective_mass(const Body& other, Vec3 r, Vec3 r_other, Vec3 u) const {
    const float k = inv_mass + other.inv_mass +
                    dot(cross(apply_inverse_inertia(cross(r, u)), r), u) +
                    dot(cross(other.apply_inverse_inertia(cross(r_other, u)), r_other), u);
    return k > settings::kMinInverseMass ? 1.0f / k : 0.0f;
}

// Size (2, 1, 1) at density 1 has mass 2, if that is above the minimum: inv_mass is 0.5 and
// inv_inertia is (3, 1.2, 1.2).
void Body::set_mass(double density) {
    const double volume = double(size.x) * double(size.y) * double(size.z);
    const double mass = std::max(settings::kMinMass, density * volume);
    inv_mass = float(1.0 / mass);
    const float m = float(mass);
    const float x = size.x, y = size.y, z = size.z;
    // Inverse principal moments of a solid box, m (b^2 + c^2) / 12.
    inv_inertia = {12.0f / (m * (y * y + z * z)), 12.0f / (m * (x * x + z * z)),
                   12.0f / (m * (x * x + y * y))};
    // Written as a negated <= so that NaN is capped too, along with the infinity that a zero
    // extent produces.
    if (!(inv_inertia.x <= settings::kMaxInverseInertia))
        inv_inertia.x = settings::kMaxInverseInertia;
    if (!(inv_inertia.y <= settings::kMaxInverseInertia))
        inv_inertia.y = settings::kMaxInverseInertia;
    if (!(inv_inertia.z <= settings::kMaxInverseInertia))
        inv_inertia.z = settings::kMaxInverseInertia;
}

WorldInertia WorldInertia::of(const Body& b) {
    WorldInertia w;
    if (!b.dynamic || b.sleeping ||
        (b.inv_inertia.x == 0 && b.inv_inertia.y == 0 && b.inv_inertia.z == 0))
        return w;
    const Vec3 ax[3] = {b.rotation.rotate({1, 0, 0}), b.rotation.rotate({0, 1, 0}),
                        b.rotation.rotate({0, 0, 1})};
    const float inv[3] = {b.inv_inertia.x, b.inv_inertia.y, b.inv_inertia.z};
    auto at = [](Vec3 v, int i) { return i == 0 ? v.x : i == 1 ? v.y : v.z; };
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) {
            float sum = 0;
            // ax[k] is column k of the rotation, so this sums inv[k] times the outer product of
            // each axis with itself.
            for (int k = 0; k < 3; ++k) sum += at(ax[k], r) * inv[k] * at(ax[k], col);
            w.m[3 * r + col] = sum;
        }
    return w;
}

void tangent_basis(Vec3 n, Vec3& t1, Vec3& t2) {
    // The helper axis must not be nearly parallel to n, or the cross product would vanish and
    // could not be normalised.
    const Vec3 h = std::fabs(n.x) > settings::kTangentLeanX ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
    t1 = cross(n, h).normalized();
    t2 = cross(n, t1);
}

} // namespace tessaline::physics

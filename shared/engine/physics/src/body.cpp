#include "tessaline/physics/body.h"

#include <cmath>

namespace tessaline::physics {

float Body::effective_mass(const Body& other, Vec3 r, Vec3 r_other, Vec3 u) const {
    const float k = inv_mass + other.inv_mass +
                    dot(cross(apply_inverse_inertia(cross(r, u)), r), u) +
                    dot(cross(other.apply_inverse_inertia(cross(r_other, u)), r_other), u);
    return k > 1e-12f ? 1.0f / k : 0.0f;
}

void tangent_basis(Vec3 n, Vec3& t1, Vec3& t2) {
    const Vec3 h = std::fabs(n.x) > 0.57735f ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
    t1 = cross(n, h).normalized();
    t2 = cross(n, t1);
}

} // namespace tessaline::physics

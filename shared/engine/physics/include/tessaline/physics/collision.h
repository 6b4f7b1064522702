// Oriented boxes, the box-box contact test and the ray-box slab test.
#pragma once

#include "tessaline/core/math.h"

#include <optional>

namespace tessaline::physics {

struct Box {
    Vec3 centre;
    Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; // unit, world space
    float half_extents[3] = {0.5f, 0.5f, 0.5f};

    // Support radius along d.
    float projected_radius(Vec3 d) const;
    // Half size of the world-aligned bounding box.
    Vec3 world_half_extents() const;
};

// The frame's rotation is used as given (not normalised again).
Box make_box(const CFrame& frame, Vec3 size);

struct ContactPoint {
    Vec3 point;
    float depth = 0;
};

struct ContactManifold {
    Vec3 normal; // unit, from the first box towards the second
    int count = 0;
    ContactPoint points[8];
};

// True when the boxes touch or overlap; the manifold then holds 1 to 8 points.
bool collide_boxes(const Box& a, const Box& b, ContactManifold& out);

struct RayHit {
    float t = 0;
    Vec3 normal; // outward normal of the entry face
};

// First entry of origin + t * direction, 0 < t <= max_t, into the box. A ray that
// starts inside the box (or on its surface) never hits it.
std::optional<RayHit> intersect_ray_box(const Box& box, Vec3 origin, Vec3 direction, float max_t);

} // namespace tessaline::physics

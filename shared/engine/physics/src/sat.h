// The pieces of the box-box test: the separating-axis search and face clipping.
#pragma once

#include "settings.h"
#include "tessaline/physics/collision.h"

namespace tessaline::physics {

struct ClipPolygon {
    Vec3 vertices[16];
    int count = 0;

    // Keeps the part with dot(n, p) - o <= 0.
    void clip(Vec3 n, float o, ClipPolygon& out) const;
};

// The running best axis of one separating-axis test.
struct SatQuery {
    Vec3 offset; // second centre minus first
    float best_overlap = settings::kNoOverlapYet;
    Vec3 best_axis;
    int kind = 0; // 0: face of the first box, 1: face of the second, 2: edge pair
    int index_a = 0;
    int index_b = 0;

    // False when the boxes are apart along u.
    bool test_axis(Vec3 u, float ra, float rb, int axis_kind, int ia, int ib, float bias);
};

// Closest points of two infinite lines through pa and pb with unit directions da and db.
void closest_points_on_edges(Vec3 pa, Vec3 da, Vec3 pb, Vec3 db, Vec3& ca, Vec3& cb);

} // namespace tessaline::physics

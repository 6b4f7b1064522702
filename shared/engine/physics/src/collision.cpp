/*
 * Finds the contact between two oriented boxes, and the point where a ray enters one. The box test
 * feeds face and edge axes to one SatQuery, which gives up at the first gap and otherwise
 * remembers the axis with the least biased overlap. The kind of that axis decides whether a face
 * is clipped or two edges are joined. Both contact builders read the normal from the manifold, so
 * it has to be stored before they run. The ray test is independent and works along the box's own
 * axes.
 */
#include "tessaline/physics/collision.h"

#include "sat.h"

#include <cmath>
#include <utility>

namespace tessaline::physics {

namespace {

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool finite(const Box& b) {
    if (!finite(b.centre)) return false;
    for (int i = 0; i < 3; ++i)
        if (!finite(b.axes[i]) || !std::isfinite(b.half_extents[i])) return false;
    return true;
}

// Face contact (kind 0 or 1): clips the incident face against the side planes of the
// reference face and keeps the vertices near that face, halfway to it; one point at the
// centres' midpoint when none is left.
void face_contact(const Box& a, const Box& b, const SatQuery& q, float depth,
                  ContactManifold& out) {
    const bool ref_is_a = q.kind == 0;
    const Box& ref = ref_is_a ? a : b;
    const Box& inc = ref_is_a ? b : a;
    const int r = ref_is_a ? q.index_a : q.index_b;
    // out.normal points from a to b; n has to point out of the reference box, so it is reversed
    // when that box is b.
    const Vec3 n = ref_is_a ? out.normal : -out.normal;

    int k = 0;
    float best = -1;
    for (int i = 0; i < 3; ++i) {
        float d = std::fabs(dot(inc.axes[i], n));
        if (d > best) {
            best = d;
            k = i;
        }
    }
    // The incident face lies on the axis most nearly parallel to n, on the side whose outward
    // normal f opposes n.
    const Vec3 f = dot(inc.axes[k], n) > 0 ? -inc.axes[k] : inc.axes[k];
    const Vec3 m = inc.centre + f * inc.half_extents[k];
    const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
    const Vec3 u = inc.axes[k1] * inc.half_extents[k1];
    const Vec3 v = inc.axes[k2] * inc.half_extents[k2];

    ClipPolygon poly;
    // The corners go round the face in order, because clip treats neighbouring entries as edges.
    poly.vertices[0] = m + u + v;
    poly.vertices[1] = m - u + v;
    poly.vertices[2] = m - u - v;
    poly.vertices[3] = m + u - v;
    poly.count = 4;

    // The two axes other than r, each with both signs, give the four side planes; r = 1 gives axes
    // 2 and 0.
    const int s1 = (r + 1) % 3, s2 = (r + 2) % 3;
    const int sides[4] = {s1, s1, s2, s2};
    const float signs[4] = {1, -1, 1, -1};
    ClipPolygon tmp;
    ClipPolygon *from = &poly, *to = &tmp; // clipped back and forth, not copied
    for (int p = 0; p < 4; ++p) {
        const Vec3 pn = ref.axes[sides[p]] * signs[p];
        const float po = dot(ref.centre, pn) + ref.half_extents[sides[p]];
        from->clip(pn, po, *to);
        // After the swap, from holds the newest polygon, so it is also the one to read after the
        // loop. Each plane adds at most one corner to a convex polygon, so four corners grow to at
        // most eight.
        std::swap(from, to);
    }

    const Vec3 w = ref.centre + n * ref.half_extents[r];
    for (int i = 0; i < from->count && out.count < 8; ++i) {
        const Vec3 p = from->vertices[i];
        // Signed distance from the reference face, negative inside the box. With sep = -0.2 the
        // depth is 0.2 and the point moves 0.1 along n, halfway to the face. A small positive sep
        // that is kept gets depth 0.
        const float sep = dot(p - w, n);
        if (sep > settings::kContactKeep) continue;
        out.points[out.count].point = p - n * (sep * 0.5f);
        out.points[out.count].depth = std::fmax(-sep, 0.0f);
        ++out.count;
    }
    if (out.count == 0) {
        out.points[0].point = (a.centre + b.centre) * 0.5f;
        out.points[0].depth = std::fmax(depth, 0.0f);
        out.count = 1;
    }
}

// Edge pair: one point midway between the closest points of the two edge lines.
void edge_contact(const Box& a, const Box& b, const SatQuery& q, float depth,
                  ContactManifold& out) {
    const int i = q.index_a, j = q.index_b;
    const Vec3 n = out.normal;
    // Walks from the centre to the edge of a that lies furthest along n. Axis i is left out
    // because the edge runs along it, which leaves pa at the edge's middle; the position along the
    // edge is solved below.
    Vec3 pa = a.centre;
    for (int m = 0; m < 3; ++m) {
        if (m == i) continue;
        const float sign = dot(n, a.axes[m]) > 0 ? 1.0f : -1.0f;
        pa = pa + a.axes[m] * a.half_extents[m] * sign;
    }
    Vec3 pb = b.centre;
    for (int m = 0; m < 3; ++m) {
        if (m == j) continue;
        // The signs are the reverse of those for a, since the edge wanted on b is the one furthest
        // against n.
        const float sign = dot(n, b.axes[m]) > 0 ? -1.0f : 1.0f;
        pb = pb + b.axes[m] * b.half_extents[m] * sign;
    }
    Vec3 ca, cb;
    closest_points_on_edges(pa, a.axes[i], pb, b.axes[j], ca, cb);
    out.points[0].point = (ca + cb) * 0.5f;
    out.points[0].depth = depth;
    out.count = 1;
}

bool manifold_finite(const ContactManifold& m) {
    if (!finite(m.normal) || dot(m.normal, m.normal) == 0) return false;
    for (int i = 0; i < m.count; ++i)
        if (!finite(m.points[i].point) || !std::isfinite(m.points[i].depth)) return false;
    return true;
}

} // namespace

// Half the length of the box's shadow on d, if d is a unit vector; a longer d scales the result.
// Half extents (1, 2, 3) on the world axes with d = (0.6, 0.8, 0) give 0.6 + 1.6 = 2.2.
float Box::projected_radius(Vec3 d) const {
    return half_extents[0] * std::fabs(dot(axes[0], d)) +
           half_extents[1] * std::fabs(dot(axes[1], d)) +
           half_extents[2] * std::fabs(dot(axes[2], d));
}

Vec3 Box::world_half_extents() const {
    return {projected_radius({1, 0, 0}), projected_radius({0, 1, 0}), projected_radius({0, 0, 1})};
}

Box make_box(const CFrame& frame, Vec3 size) {
    Box b;
    b.centre = frame.position;
    b.axes[0] = frame.rotation.rotate({1, 0, 0});
    b.axes[1] = frame.rotation.rotate({0, 1, 0});
    b.axes[2] = frame.rotation.rotate({0, 0, 1});
    b.half_extents[0] = size.x * 0.5f;
    b.half_extents[1] = size.y * 0.5f;
    b.half_extents[2] = size.z * 0.5f;
    return b;
}

// Keeps the part of the polygon where dot(n, x) <= o. The result must go to a different object,
// since out.count is reset before the vertices are read.
void ClipPolygon::clip(Vec3 n, float o, ClipPolygon& out) const {
    out.count = 0;
    for (int i = 0; i < count; ++i) {
        const Vec3 p = vertices[i];
        const Vec3 q = vertices[i + 1 == count ? 0 : i + 1];
        const float dp = dot(n, p) - o;
        const float dq = dot(n, q) - o;
        if (dp <= 0 && out.count < 16) out.vertices[out.count++] = p;
        // Only a strict change of side adds a crossing, so a corner exactly on the plane is not
        // emitted twice. With dp = -1 and dq = 3 the factor is -1 / -4, a quarter of the way from
        // p to q.
        if (((dp < 0 && dq > 0) || (dp > 0 && dq < 0)) && out.count < 16)
            out.vertices[out.count++] = p + (q - p) * dp / (dp - dq);
    }
}

// Returns false only for a real gap, so boxes that just touch go on with overlap 0. With dist =
// -1.5 and both radii 1 the overlap is 0.5, and u is flipped to point from a to b. The comparison
// is strict, so on a tie the axis tested earlier stays. best_overlap holds the biased value and is
// not a depth.
bool SatQuery::test_axis(Vec3 u, float ra, float rb, int axis_kind, int ia, int ib, float bias) {
    const float dist = dot(offset, u);
    const float overlap = (ra + rb) - std::fabs(dist);
    if (overlap < 0) return false;
    if (overlap * bias < best_overlap) {
        best_overlap = overlap * bias;
        best_axis = dist < 0 ? -u : u;
        kind = axis_kind;
        index_a = ia;
        index_b = ib;
    }
    return true;
}

// Both directions must be unit vectors, as den is then the squared sine of the angle between the
// lines. For nearly parallel lines s is fixed at 0, and t still gives the point of the second line
// closest to pa.
void closest_points_on_edges(Vec3 pa, Vec3 da, Vec3 pb, Vec3 db, Vec3& ca, Vec3& cb) {
    const Vec3 r = pa - pb;
    const float e = dot(da, db);
    const float g = dot(da, r);
    const float f = dot(db, r);
    const float den = 1.0f - e * e;
    const float s = den > settings::kParallelLines ? (e * f - g) / den : 0.0f;
    const float t = e * s + f;
    ca = pa + da * s;
    cb = pb + db * t;
}

// The separating-axis test over the 15 axes (faces of a, faces of b, edge pairs), then
// the contact of the best axis; false at the first separating axis.
bool collide_boxes(const Box& a, const Box& b, ContactManifold& out) {
    // Cleared before any return, so a false result leaves no points, and face_contact can count up
    // from zero.
    out.count = 0;
    // The step only hands over finite boxes; outside callers may not.
    if (!finite(a) || !finite(b)) return false;
    SatQuery q;
    q.offset = b.centre - a.centre;

    // |dot(a's axis i, b's axis j)|, shared by the six face axes' radii (the same
    // products and sums as projected_radius, so the same bits).
    float r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = std::fabs(dot(b.axes[j], a.axes[i]));
    for (int i = 0; i < 3; ++i) {
        const float rb =
            b.half_extents[0] * r[i][0] + b.half_extents[1] * r[i][1] + b.half_extents[2] * r[i][2];
        if (!q.test_axis(a.axes[i], a.half_extents[i], rb, 0, i, 0, settings::kFaceBiasA))
            return false;
    }
    for (int j = 0; j < 3; ++j) {
        const float ra =
            a.half_extents[0] * r[0][j] + a.half_extents[1] * r[1][j] + a.half_extents[2] * r[2][j];
        if (!q.test_axis(b.axes[j], ra, b.half_extents[j], 1, 0, j, settings::kFaceBiasB))
            return false;
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const Vec3 c = cross(a.axes[i], b.axes[j]);
            const float len = c.length();
            // Nearly parallel edges have a cross product close to zero, and dividing by its length
            // would yield a meaningless direction.
            if (len < settings::kParallelEdges) continue;
            const Vec3 u = c / len;
            if (!q.test_axis(u, a.projected_radius(u), b.projected_radius(u), 2, i, j,
                             settings::kEdgeBias))
                return false;
        }
    }

    out.normal = q.best_axis;
    // Measured afresh along the chosen normal, because the query kept only the overlap multiplied
    // by its bias.
    const float depth = (a.projected_radius(out.normal) + b.projected_radius(out.normal)) -
                        std::fabs(dot(q.offset, out.normal));
    if (q.kind == 2)
        edge_contact(a, b, q, depth, out);
    else
        face_contact(a, b, q, depth, out);

    // Boxes so large that every overlap overflows choose no axis; report no contact
    // rather than a manifold with a zero normal or non-finite points.
    if (!manifold_finite(out)) {
        out.count = 0;
        return false;
    }
    return true;
}

// Narrows the interval [t_near, t_far] by one pair of faces at a time; t counts in lengths of
// direction, not in distance. For h = 0.5, e = -2 and f = 4 the ray is between the faces from t =
// 0.375 to 0.625 and enters through the negative one. A max_t of 0.3 would make that a miss.
std::optional<RayHit> intersect_ray_box(const Box& box, Vec3 origin, Vec3 direction, float max_t) {
    const Vec3 p = origin - box.centre;
    float t_near = 0;
    float t_far = max_t;
    int entry_axis = -1;
    float entry_sign = 0;
    for (int i = 0; i < 3; ++i) {
        const Vec3 a = box.axes[i];
        const float h = box.half_extents[i];
        const float e = dot(a, p);
        const float f = dot(a, direction);
        // A ray parallel to these faces never crosses them: it misses if it runs outside them, and
        // otherwise this axis sets no bound. This also avoids dividing by a value near zero.
        if (std::fabs(f) < settings::kParallelRay) {
            if (std::fabs(e) > h) return std::nullopt;
            continue;
        }
        float t1 = (-h - e) / f;
        float t2 = (h - e) / f;
        float sign = -1;
        // A negative f meets the positive face first, so the entry normal changes sign together
        // with the swap.
        if (t1 > t2) {
            std::swap(t1, t2);
            sign = 1;
        }
        if (t1 > t_near) {
            t_near = t1;
            entry_axis = i;
            entry_sign = sign;
        }
        if (t2 < t_far) t_far = t2;
        if (t_near > t_far) return std::nullopt;
    }
    // No entry face was met after t = 0, as when the ray starts inside the box.
    if (entry_axis < 0) return std::nullopt;
    return RayHit{t_near, box.axes[entry_axis] * entry_sign};
}

} // namespace tessaline::physics

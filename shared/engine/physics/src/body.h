// The per-step records of the physics world, the per-part state it keeps
// between steps, and a body's mass and inertia.
#pragma once

#include "settings.h"
#include "tessaline/core/math.h"
#include "tessaline/physics/collision.h"

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessaline {
class BasePart;
class Humanoid;
class Instance;
} // namespace tessaline

namespace tessaline::physics {

struct PartState {
    bool asleep = false;
    float rest_time = 0;
    CFrame last_cframe;
    bool has_last_cframe = false;
    CFrame root_cframe;
    bool has_root_cframe = false;
};

// A part's identity: a number the world hands out when it first meets the part
// and never hands out again, so a part allocated where a freed one lived is a
// stranger to the world.
using PartId = std::uint64_t;

struct PairKey {
    PartId first = 0; // the lower identity
    PartId second = 0;
    static PairKey of(PartId a, PartId b) { return a < b ? PairKey{a, b} : PairKey{b, a}; }
    auto operator<=>(const PairKey&) const = default;
};

struct TouchPair {
    std::weak_ptr<Instance> first; // in the order the pair was first found
    std::weak_ptr<Instance> second;
    bool began = false; // its Touched events have been fired
};

struct Body {
    BasePart* part = nullptr;
    std::shared_ptr<Instance> ref;
    bool dynamic = false;
    bool character_root = false;
    bool sleeping = false;
    Vec3 position;
    Vec3 velocity;
    Vec3 angular_velocity;
    Quat rotation;
    Vec3 size;
    float inv_mass = 0;
    Vec3 inv_inertia;
    Box box;
    Vec3 aabb_min;
    Vec3 aabb_max;
    float friction = 0.3f;
    float elasticity = 0.2f;
    PartId id = 0;
    // Linear velocity as the step found it, before this step's gravity.
    Vec3 start_velocity;

    Vec3 velocity_at(Vec3 r) const { return velocity + cross(angular_velocity, r); }
    // Zero for a body that cannot turn; the rotation is the one of the step's start.
    Vec3 apply_inverse_inertia(Vec3 v) const {
        if (!dynamic || (inv_inertia.x == 0 && inv_inertia.y == 0 && inv_inertia.z == 0)) return {};
        Vec3 local = rotation.conjugate().rotate(v);
        local = {local.x * inv_inertia.x, local.y * inv_inertia.y, local.z * inv_inertia.z};
        return rotation.rotate(local);
    }
    void apply_impulse(Vec3 p, Vec3 r) {
        if (!dynamic) return;
        velocity = velocity + p * inv_mass;
        angular_velocity = angular_velocity + apply_inverse_inertia(cross(r, p));
    }
    float effective_mass(const Body& other, Vec3 r, Vec3 r_other, Vec3 u) const;
    // inv_mass and inv_inertia of a solid box of this size and the density.
    void set_mass(double density);
};

// A body's inverse inertia turned into world axes for one step, R diag(I^-1) R^T,
// so that the solver applies it with one matrix product instead of two rotations;
// zero for a sleeping body.
struct WorldInertia {
    float m[9] = {}; // row-major, symmetric; zero for a body that cannot turn

    static WorldInertia of(const Body& b);
    Vec3 apply(Vec3 v) const {
        return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                m[6] * v.x + m[7] * v.y + m[8] * v.z};
    }
};

// A sleeping body is immovable for the solver: its mass and inertia read as zero.
inline float solver_inv_mass(const Body& b) {
    return b.sleeping ? 0.0f : b.inv_mass;
}

// The same k as Body::effective_mass, through the bodies' world inertia and their
// inverse masses as the solver sees them.
inline float effective_mass(float inv_mass_a, float inv_mass_b, const WorldInertia& ia,
                            const WorldInertia& ib, Vec3 ra, Vec3 rb, Vec3 u) {
    const Vec3 an = cross(ra, u), bn = cross(rb, u);
    const float k = inv_mass_a + inv_mass_b + dot(ia.apply(an), an) + dot(ib.apply(bn), bn);
    return k > settings::kMinInverseMass ? 1.0f / k : 0.0f;
}

struct Character {
    Humanoid* humanoid = nullptr;
    int root_index = 0;
    std::vector<BasePart*> limbs;
};

// One contact point of a pair; the solver's rows are made from it (see prepare).
struct ContactConstraint {
    int body_a = 0; // the body whose part has the lower identity
    int body_b = 0;
    Vec3 normal; // from a towards b
    Vec3 point;
    float depth = 0;
    float restitution_bias = 0;
    float friction = 0;
    float normal_impulse = 0;
    float tangent1_impulse = 0;
    float tangent2_impulse = 0;
    PairKey key;
    bool deep = false; // one point for a pair of bodies mostly inside each other
};

void tangent_basis(Vec3 n, Vec3& t1, Vec3& t2);

} // namespace tessaline::physics

// The state of a physics world; internal to the module (and its tests).
#pragma once

#include "motion_guard.h"
#include "ray_index.h"
#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/body.h"
#include "tessaline/physics/physics_world.h"

#include <array>
#include <map>
#include <unordered_map>
#include <vector>

namespace tessaline::physics {

// A body's inverse inertia turned into world axes for one step, R diag(I^-1) R^T,
// so that the solver applies it with one matrix product instead of two rotations.
struct WorldInertia {
    float m[9] = {}; // row-major, symmetric; zero for a body that cannot turn

    static WorldInertia of(const Body& b) {
        WorldInertia w;
        if (!b.dynamic || (b.inv_inertia.x == 0 && b.inv_inertia.y == 0 && b.inv_inertia.z == 0))
            return w;
        const Vec3 ax[3] = {b.rotation.rotate({1, 0, 0}), b.rotation.rotate({0, 1, 0}),
                            b.rotation.rotate({0, 0, 1})};
        const float inv[3] = {b.inv_inertia.x, b.inv_inertia.y, b.inv_inertia.z};
        auto at = [](Vec3 v, int i) { return i == 0 ? v.x : i == 1 ? v.y : v.z; };
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) {
                float sum = 0;
                for (int k = 0; k < 3; ++k) sum += at(ax[k], r) * inv[k] * at(ax[k], col);
                w.m[3 * r + col] = sum;
            }
        return w;
    }
    Vec3 apply(Vec3 v) const {
        return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                m[6] * v.x + m[7] * v.y + m[8] * v.z};
    }
};

class PhysicsWorld::Impl final : public SpatialQuery {
public:
    Impl(std::shared_ptr<DataModel> place, Options options);
    ~Impl() override;

    std::optional<RaycastResult> raycast(Vec3 origin, Vec3 direction,
                                         const RaycastFilter& filter) const override;

    void substep(float dt);
    void step(double dt);

    struct StateEntry {
        PartState state;
        std::weak_ptr<Instance> owner;
        PartId id = 0;
        std::uint64_t seen = 0;
    };
    struct CacheRun {
        PairKey key;
        int start = 0;
        int count = 0;
        bool operator<(const CacheRun& o) const { return key < o.key; }
    };

    std::shared_ptr<DataModel> place_;
    Options options_;
    Stats stats_;
    double accumulator_ = 0;
    std::unordered_map<const BasePart*, StateEntry> part_states_;
    std::map<PairKey, TouchPair> touching_;
    std::uint64_t static_hash_ = 0;
    bool static_hash_valid_ = false;
    std::vector<CacheRun> impulse_runs_; // sorted by key
    std::vector<std::array<float, 3>> impulses_;

    // The solver's copy of a body: only what the iterations read and change.
    struct SolverBody {
        Vec3 velocity;
        Vec3 angular_velocity;
        float inv_mass = 0;
        bool movable = false; // dynamic and awake; impulses leave the others untouched
    };
    // One constraint as the iterations use it. The offsets enter only through
    // r x u (u the normal or a tangent), so those and their inverse-inertia
    // responses are worked out once per step.
    struct SolverRow {
        int a = 0, b = 0;
        Vec3 normal, tangent1, tangent2;
        Vec3 a_n, b_n, a_t1, b_t1, a_t2, b_t2;       // r x u of each body
        Vec3 ia_n, ib_n, ia_t1, ib_t1, ia_t2, ib_t2; // inverse inertia times those
        float normal_mass = 0, tangent1_mass = 0, tangent2_mass = 0;
        float target = 0; // the larger of bias and restitution bias
        float friction = 0;
        float normal_impulse = 0, tangent1_impulse = 0, tangent2_impulse = 0;
    };

    std::weak_ptr<Workspace> registered_;
    PartId next_id_ = 0;
    std::uint64_t step_stamp_ = 0;

    // Per-step scratch, kept to reuse its storage.
    std::vector<Body> bodies_;
    std::vector<StateEntry*> body_states_;
    std::vector<Character> characters_;
    struct SweepEntry {
        float min_x, max_x, min_y, max_y, min_z, max_z;
        int index;
        bool dynamic;
    };
    std::vector<std::pair<float, int>> order_; // (aabb_min.x, body index), sorted
    std::vector<int> last_order_;              // the last step's sweep order of body indices
    std::vector<SweepEntry> sweep_;            // bounds in sweep order
    std::vector<int> sweep_pos_;               // body index -> place in sweep_
    std::vector<int> awake_;                   // places of the bodies awake when the sweep starts
    std::vector<int> woken_; // places of the bodies woken during the sweep, sorted
    std::vector<ContactConstraint> constraints_;
    std::vector<SolverBody> solver_bodies_;
    std::vector<WorldInertia> inertia_;
    std::vector<SolverRow> rows_;
    std::vector<PairKey> touching_now_;
    MotionGuard guard_;

    // Ray casts, reused until the place changes. A cast from inside a cast (a
    // filter that casts) over a changed place builds its own.
    mutable RayIndex ray_index_;
    mutable int casting_ = 0;

    StateEntry* find_state(const BasePart* part);
    StateEntry& state_for(BasePart* part, const std::shared_ptr<Instance>& ref);
    void gather(const std::vector<std::shared_ptr<Instance>>& descendants);
    void run_characters();
    void integrate(float g, float dt);
    void compute_bounds(float dt);
    void broad_phase();
    void handle_pair(int ia, int ib, const ContactManifold& m);
    void solve(float dt);
    void iterate(int iterations);
    void move_and_write_back(float dt);
    void move_limbs();
    void touch_events();
};

} // namespace tessaline::physics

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

    std::weak_ptr<Workspace> registered_;
    PartId next_id_ = 0;
    std::uint64_t step_stamp_ = 0;

    // Per-step scratch, kept to reuse its storage.
    std::vector<Body> bodies_;
    std::vector<StateEntry*> body_states_;
    std::vector<Character> characters_;
    std::vector<ContactConstraint> constraints_;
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
    void move_and_write_back(float dt);
    void move_limbs();
    void touch_events();
};

} // namespace tessaline::physics

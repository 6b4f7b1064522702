// The state of a physics world; internal to the module (and its tests).
#pragma once

#include "body.h"
#include "motion_guard.h"
#include "ray_index.h"
#include "slots.h"
#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/physics_world.h"
#include "work_share.h"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
    // The touching pairs, sorted by key (a sorted array: a heap of thousands of
    // pairs is merged with the step's pairs in one pass).
    struct Touching {
        PairKey key;
        TouchPair pair;
    };
    std::vector<Touching> touching_, touching_next_;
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
    // One direction of a contact as the iterations use it. The offsets enter only
    // through r x u, so those and their inverse-inertia responses are worked out
    // once per step.
    struct ConstraintRow {
        Vec3 u;          // the normal or a tangent, from a towards b
        Vec3 ra_u, rb_u; // r x u of each body
        Vec3 ia_u, ib_u; // inverse inertia times those
        float mass = 0;  // effective mass along u
        float impulse = 0;
    };
    // One contact point: its normal row, with what the pass needs beside it.
    struct SolverContact {
        int a = 0, b = 0;
        float target = 0; // the larger of bias and restitution bias
        float friction = 0;
        ConstraintRow normal;
    };
    // Its two friction rows, apart: a point deep in a heap has none (see prepare).
    struct FrictionRows {
        ConstraintRow tangent1, tangent2;
    };

    std::weak_ptr<Workspace> registered_;
    PartId next_id_ = 0;
    std::uint64_t step_stamp_ = 0;
    std::uint64_t over_limit_ = 0; // parts of this step left out by max_bodies
    // The last step's bodies serve again while the tree stays as it was when they
    // were read (see regather).
    bool reusable_ = false;
    bool has_models_ = false; // the last gathering met a humanoid model
    const Workspace* reuse_ws_ = nullptr;
    std::uint64_t gathered_version_ = 0; // the tree's version when they were read
    std::vector<int> regather_;          // the dynamic bodies awake at the end of the last step
    std::vector<int> moving_;            // the dynamic bodies awake after gathering
    // The parts a gathering looked at, in order, with their states (null for a limb or
    // a skipped part without one). Entries of parts met are never erased before the
    // next gathering, so the pointers hold until then.
    struct Met {
        const BasePart* part;
        StateEntry* state;
    };
    std::vector<Met> met_, last_met_;

    // Per-step scratch, kept to reuse its storage.
    std::vector<Body> bodies_;
    std::vector<StateEntry*> body_states_;
    std::vector<Character> characters_;
    struct SweepEntry {
        float min_x, max_x, min_y, max_y, min_z, max_z;
        int index;
        bool dynamic;
    };
    // The sweep orders by x; a candidate pair's bounds must also meet along y and z.
    static bool overlap_yz(const SweepEntry& a, const SweepEntry& b) {
        return !(b.min_y > a.max_y || a.min_y > b.max_y || b.min_z > a.max_z || a.min_z > b.max_z);
    }
    std::vector<std::pair<float, int>> order_; // (aabb_min.x, body index), sorted
    std::vector<int> last_order_;              // the last step's sweep order of body indices
    std::vector<SweepEntry> sweep_;            // bounds in sweep order
    std::vector<int> sweep_pos_;               // body index -> place in sweep_
    std::vector<int> awake_;                   // places of the bodies awake when the sweep starts
    std::vector<int> woken_; // places of the bodies woken during the sweep, sorted
    std::vector<std::pair<int, int>> candidates_; // sweep_awake's pairs, A first
    // A shared sweep's colliding pairs, each share's kept by the thread that tested
    // them (so that thread first touches their memory).
    struct Found {
        int candidate = 0;
        bool inside = false;
        ContactManifold manifold;
    };
    std::vector<std::vector<Found>> found_;
    Slots<ContactConstraint> constraints_; // made by the threads that fill them
    std::vector<SolverBody> solver_bodies_;
    std::vector<WorldInertia> inertia_;
    Slots<SolverContact> rows_;
    Slots<FrictionRows> friction_rows_; // of rows_[deep_rows_ ...], in order
    std::vector<int> row_of_;           // constraint index -> its place in rows_
    int deep_rows_ = 0;   // the heap's one-point rows, first in rows_, have no friction
    bool heap_ = false;   // the step has rows of pairs mostly inside each other
    int static_rows_ = 0; // rows with a static body, at the end of rows_ in a heap
    // The colliding pairs of the step in sweep order (the touching set): each one's
    // constraints and its bodies, A first; and the same pairs sorted by key, through
    // which the touching pairs and the impulse cache are merged instead of looked up.
    struct StepPair {
        PairKey key;
        int first = 0; // its constraints are first .. first + count - 1
        int count = 0;
        int body_first = 0, body_second = 0;
        int manifold = 0;    // its place in manifolds_of_pairs_, or in found_[share]
        bool inside = false; // two dynamic bodies mostly inside each other (see deep)
        int share = -1;
        int points = 0; // of its manifold
    };
    const ContactManifold& manifold_of(const StepPair& p) const {
        return p.share < 0 ? manifolds_of_pairs_[std::size_t(p.manifold)]
                           : found_[std::size_t(p.share)][std::size_t(p.manifold)].manifold;
    }
    struct KeyOrder {
        PairKey key;
        int pair = 0; // index into pairs_
        bool operator<(const KeyOrder& o) const { return key < o.key; }
    };
    std::vector<StepPair> pairs_;
    std::vector<KeyOrder> by_key_;
    // Scratch of order_by_key: bodies by identity, each body's place there, each
    // pair's two places, counts.
    std::vector<std::pair<PartId, int>> id_order_;
    std::vector<int> rank_, counts_;
    std::vector<std::pair<int, int>> places_;
    std::vector<KeyOrder> key_scratch_;
    std::vector<ContactManifold> manifolds_of_pairs_; // see StepPair::manifold
    std::size_t deep_pairs_ = 0;  // pairs of the step found mostly inside each other
    bool in_heap_ = false;        // the last step's constraints were made as a heap's
    std::vector<int> cached_run_; // per pair: its run in impulse_runs_, or -1
    MotionGuard guard_;
    std::vector<Vec3> travel_; // per body: how far it moves this step (see find_travel)
    std::vector<int> guarded_; // the bodies whose travel the guard checks

    // Ray casts, reused until the place changes. A cast from inside a cast (a
    // filter that casts) over a changed place builds its own.
    mutable RayIndex ray_index_;
    mutable int casting_ = 0;
    WorkShare work_; // the threads of the step's shared loops (last: stopped first)

    StateEntry* find_state(const BasePart* part);
    StateEntry& state_for(BasePart* part, const std::shared_ptr<Instance>& ref);
    using HumanoidModels = std::unordered_map<const Instance*, Humanoid*>;
    using LimbSet = std::unordered_set<const BasePart*>;
    void gather(const std::vector<std::shared_ptr<Instance>>& descendants);
    bool read_shape(Body& b, BasePart* part);
    void read_motion(Body& b, PartState& s);
    bool can_regather(const Workspace* ws) const;
    void regather();
    void find_moving(bool again);
    void count_bodies();
    // Character controller (character.cpp).
    static HumanoidModels
    humanoid_models(const std::vector<std::shared_ptr<Instance>>& descendants);
    void find_characters(const HumanoidModels& models, const LimbSet& limbs);
    void run_characters();
    void integrate(float g, float dt);
    static void compute_bounds(Body& b, float dt);
    void broad_phase();
    void sweep_awake();
    void handle_pair(int ia, int ib, const ContactManifold& m);
    static bool inside(const Body& a, const Body& b, const ContactManifold& m);
    void make_constraints();
    void order_by_key();
    void make_constraints_of(const StepPair& pair);
    static bool deep(const Body& a, const Body& b, const ContactManifold& m);
    void solve(float dt);
    void prepare(float dt);
    void prepare_row(ContactConstraint& c, int row, float bias_factor);
    void friction_rows(const ContactConstraint& c, Vec3 r_a, Vec3 r_b, bool overflowed,
                       FrictionRows& f) const;
    void friction_of(const ContactConstraint& c, FrictionRows& f) const;
    void warm_start();
    void iterate(int iterations);
    void solve_rows(std::size_t from, std::size_t to);
    void remember_impulses();
    void find_travel(float dt);
    void move_and_write_back(float dt);
    void move_limbs(); // character.cpp
    void touch_events();
};

} // namespace tessaline::physics

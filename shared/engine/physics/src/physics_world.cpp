#include "tessaline/physics/physics_world.h"

#include "settings.h"
#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/collision.h"
#include "work_share.h"
#include "world_impl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace tessaline::physics {

namespace {

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Part is the only concrete BasePart; the exact type test is cheaper than the cast.
BasePart* as_part(Instance* inst) {
    if (typeid(*inst) == typeid(Part)) return static_cast<Part*>(inst);
    return dynamic_cast<BasePart*>(inst);
}

bool finite(const Quat& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// The same object, told by the shared ownership (no reference count is touched).
bool same_owner(const std::weak_ptr<Instance>& a, const std::shared_ptr<Instance>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Clamped into [lo, hi]; NaN, which no clamp catches, acts as lo.
double clamp_or_low(double v, double lo, double hi) {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

std::uint64_t fnv1a(float f) {
    if (f == 0) f = 0; // -0 hashes as +0
    unsigned char bytes[4];
    std::memcpy(bytes, &f, 4);
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

Vec3 vmin(Vec3 a, Vec3 b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}
Vec3 vmax(Vec3 a, Vec3 b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

const float kDefaultFixedDt = 1.0f / 60.0f;

PhysicsWorld::Options sanitised(PhysicsWorld::Options o) {
    if (!std::isfinite(o.fixed_dt) || !(o.fixed_dt > 0)) o.fixed_dt = kDefaultFixedDt;
    if (o.max_substeps < 1) o.max_substeps = 1;
    return o;
}

} // namespace

PhysicsWorld::Impl::Impl(std::shared_ptr<DataModel> place, Options options)
    : place_(std::move(place)), options_(sanitised(std::move(options))) {
    if (!place_) return;
    if (auto ws = place_->get_service<Workspace>()) {
        ws->set_spatial_query(this);
        registered_ = ws;
    }
}

PhysicsWorld::Impl::~Impl() {
    // Only the Workspace this world registered with, and only while it still points here.
    if (auto ws = registered_.lock())
        if (ws->spatial_query() == this) ws->set_spatial_query(nullptr);
}

PhysicsWorld::Impl::StateEntry* PhysicsWorld::Impl::find_state(const BasePart* part) {
    auto it = part_states_.find(part);
    if (it == part_states_.end()) return nullptr;
    if (it->second.owner.expired()) { // a new part where a destroyed one lived
        part_states_.erase(it);
        return nullptr;
    }
    return &it->second;
}

PhysicsWorld::Impl::StateEntry&
PhysicsWorld::Impl::state_for(BasePart* part, const std::shared_ptr<Instance>& ref) {
    auto [it, inserted] = part_states_.try_emplace(part);
    StateEntry& e = it->second;
    if (inserted || e.owner.expired()) {
        e = StateEntry{};
        e.owner = ref;
        e.id = ++next_id_;
    }
    e.seen = step_stamp_;
    return e;
}

void PhysicsWorld::Impl::step(double dt) {
    if (!(dt > 0) || !std::isfinite(dt)) return;
    accumulator_ += dt;
    const double fixed = double(options_.fixed_dt);
    const double cap = fixed * options_.max_substeps;
    if (accumulator_ > cap) accumulator_ = cap;
    stats_.substeps = 0;
    while (accumulator_ >= fixed) {
        accumulator_ -= fixed;
        substep(options_.fixed_dt);
        stats_.substeps += 1;
    }
}

// A body's shape and surface from its part; false for a part that cannot be one.
bool PhysicsWorld::Impl::read_shape(Body& b, BasePart* part) {
    b.part = part;
    b.size = part->size();
    b.position = part->cframe().position;
    b.rotation = part->cframe().rotation.normalized();
    b.friction = float(clamp_or_low(part->friction(), 0, settings::kMaxFriction));
    b.elasticity = float(clamp_or_low(part->elasticity(), 0, settings::kMaxElasticity));
    return finite(b.position) && finite(b.size) && b.size.x > 0 && b.size.y > 0 && b.size.z > 0 &&
           finite(b.rotation);
}

// A dynamic body's motion from its part: woken when moved since the last write-back
// or given a linear velocity, its velocities (none while asleep) and its mass.
void PhysicsWorld::Impl::read_motion(Body& b, PartState& s) {
    const BasePart* part = b.part;
    if (s.has_last_cframe && !(part->cframe() == s.last_cframe)) s.asleep = false;
    b.velocity = part->velocity();
    b.angular_velocity = part->angular_velocity();
    if (!finite(b.velocity) || !finite(b.angular_velocity)) {
        b.velocity = {};
        b.angular_velocity = {};
    }
    if (s.asleep && dot(b.velocity, b.velocity) > 0) s.asleep = false;
    if (s.asleep) {
        b.velocity = {};
        b.angular_velocity = {};
    }
    b.sleeping = s.asleep;
    b.set_mass(part->density());
}

// The step's bodies from the Workspace's descendants in order, with their part
// states (woken when moved or pushed), the static-world hash (waking everyone when
// it changed) and the characters; parts beyond max_bodies are only counted.
void PhysicsWorld::Impl::gather(const std::vector<std::shared_ptr<Instance>>& descendants) {
    const HumanoidModels models = humanoid_models(descendants);
    LimbSet limbs;
    std::uint64_t h = 0;
    ++step_stamp_;
    std::size_t seen = 0; // entries of part_states_ marked in this step
    over_limit_ = 0;
    // The parts met in the last gathering, in order: a part met at the same place
    // again finds its state there instead of in the map.
    std::swap(met_, last_met_);
    met_.clear();
    for (std::size_t at = 0; at < descendants.size(); ++at) {
        const std::shared_ptr<Instance>& d = descendants[at];
        auto* part = as_part(d.get());
        if (!part) continue;
        if (bodies_.size() >= options_.max_bodies) {
            for (std::size_t rest = at; rest < descendants.size(); ++rest)
                over_limit_ += as_part(descendants[rest].get()) != nullptr;
            break;
        }
        const std::size_t k = met_.size();
        StateEntry* found = k < last_met_.size() && last_met_[k].part == part &&
                                    last_met_[k].state && same_owner(last_met_[k].state->owner, d)
                                ? last_met_[k].state
                                : find_state(part);
        met_.push_back({part, found});
        if (found) {
            found->seen = step_stamp_;
            ++seen;
        }

        const Instance* parent = part->parent();
        const bool in_model = !models.empty() && parent && models.count(parent);
        if (in_model && part->name() != "HumanoidRootPart") {
            limbs.insert(part);
            continue;
        }

        // Built in place: a body is large, and most parts become one.
        Body& b = bodies_.emplace_back();
        if (!read_shape(b, part)) {
            bodies_.pop_back();
            continue;
        }
        b.ref = d;
        b.dynamic = !part->anchored() && (!options_.filter || options_.filter(*part));
        if (!found) ++seen;
        StateEntry& entry = found ? *found : state_for(part, d);
        met_.back().state = &entry;
        b.id = entry.id;

        if (b.dynamic) {
            read_motion(b, entry.state);
        } else {
            const Vec3 p = b.position, sz = b.size;
            const Quat r = b.rotation;
            h = h * 1000003ull + fnv1a(p.x);
            h = h + fnv1a(p.y) * 31ull;
            h = h + fnv1a(p.z) * 131ull;
            h = h + fnv1a(7 * sz.x + 13 * sz.y + 17 * sz.z);
            h = h + fnv1a(r.x + 3 * r.y + 5 * r.z + 7 * r.w);
        }
        body_states_.push_back(&entry);
    }

    // Forget the parts that are gone (none when every entry was seen).
    for (auto it = part_states_.begin(); seen != part_states_.size() && it != part_states_.end();) {
        if (it->second.seen != step_stamp_)
            it = part_states_.erase(it);
        else
            ++it;
    }

    if (!static_hash_valid_ || static_hash_ != h) {
        if (static_hash_valid_)
            for (auto& [part, e] : part_states_) e.state.asleep = false;
        for (std::size_t i = 0; i < bodies_.size(); ++i) {
            if (!bodies_[i].dynamic) continue;
            bodies_[i].sleeping = false;
            body_states_[i]->state.asleep = false;
        }
        static_hash_ = h;
        static_hash_valid_ = true;
    }

    has_models_ = !models.empty();
    if (!models.empty()) find_characters(models, limbs);
}

// The last step's bodies again, valid when nothing in the tree changed since they
// were read (every property change and re-parenting advances its version; the one
// silent write, BasePart::set_velocities, is the world's own write-back of awake
// bodies, which are read again): the bodies that slept through the last step and the
// static ones are what a gathering would build, and only the others are read anew.
void PhysicsWorld::Impl::regather() {
    for (int i : regather_) {
        Body& b = bodies_[i];
        BasePart* part = b.part;
        const PartId id = b.id;
        b = Body{};
        read_shape(b, part); // unchanged since it was admitted
        b.dynamic = true;    // and still unanchored
        b.id = id;
        read_motion(b, body_states_[i]->state);
        b.box = make_box(CFrame{b.position, b.rotation}, b.size);
    }
}

// True when the tree is exactly as it was when the last step read its parts.
bool PhysicsWorld::Impl::can_regather(const Workspace* ws) const {
    return reusable_ && ws == reuse_ws_ && place_->tree_version() == gathered_version_;
}

// Static and sleeping bodies keep the zero start velocity they were built with.
void PhysicsWorld::Impl::integrate(float g, float dt) {
    const float damping = 1 - settings::kAngularDamping * dt;
    for (int i : moving_) {
        Body& b = bodies_[i];
        b.start_velocity = b.velocity;
        b.velocity.y -= g * dt;
        b.angular_velocity = b.angular_velocity * damping;
        const float v = b.velocity.length();
        if (v > settings::kMaxSpeed) b.velocity = b.velocity * (settings::kMaxSpeed / v);
        const float w = b.angular_velocity.length();
        if (w > settings::kMaxAngularSpeed)
            b.angular_velocity = b.angular_velocity * (settings::kMaxAngularSpeed / w);
    }
}

void PhysicsWorld::Impl::compute_bounds(Body& b, float dt) {
    {
        const Vec3 e = b.box.world_half_extents();
        b.aabb_min = b.position - e;
        b.aabb_max = b.position + e;
        if (b.dynamic && !b.sleeping) {
            const Vec3 m = b.velocity * dt;
            b.aabb_min = vmin(b.aabb_min, b.aabb_min + m);
            b.aabb_max = vmax(b.aabb_max, b.aabb_max + m);
        }
    }
}

// The pairs of the sort and sweep, in its order. A body that is static or asleep
// can only pair with an awake dynamic one, so from such a body the sweep steps
// through the awake bodies only (those awake at the start, and those a contact
// wakes during the sweep); a world that is mostly asleep costs little more than its sort.
void PhysicsWorld::Impl::broad_phase() {
    const int n = int(bodies_.size());
    // Bounds are finite or infinite, never NaN, so this order is total and any
    // sort gives it. Bodies move little from step to step: starting from the last
    // step's order, an insertion sort is nearly linear; a large change falls back.
    std::vector<std::pair<float, int>>& order = order_;
    order.resize(n);
    bool sorted = false;
    if (last_order_.size() == std::size_t(n)) {
        for (int k = 0; k < n; ++k) order[k] = {bodies_[last_order_[k]].aabb_min.x, last_order_[k]};
        std::size_t budget = settings::kInsertionMovesPerBody * std::size_t(n);
        sorted = true;
        for (int k = 1; k < n && sorted; ++k) {
            const std::pair<float, int> v = order[k];
            int at = k;
            while (at > 0 && v < order[at - 1]) {
                order[at] = order[at - 1];
                --at;
                if (budget-- == 0) {
                    sorted = false;
                    break;
                }
            }
            order[at] = v;
        }
    }
    if (!sorted) {
        for (int i = 0; i < n; ++i) order[i] = {bodies_[i].aabb_min.x, i};
        std::sort(order.begin(), order.end());
    }
    last_order_.resize(n);
    for (int k = 0; k < n; ++k) last_order_[k] = order[k].second;
    sweep_.resize(n);
    sweep_pos_.resize(n);
    awake_.clear();
    woken_.clear();
    std::size_t dynamic = 0;
    for (int k = 0; k < n; ++k) {
        const Body& b = bodies_[order[k].second];
        sweep_[k] = {b.aabb_min.x, b.aabb_max.x, b.aabb_min.y,    b.aabb_max.y,
                     b.aabb_min.z, b.aabb_max.z, order[k].second, b.dynamic};
        sweep_pos_[order[k].second] = k;
        dynamic += b.dynamic;
        if (b.dynamic && !b.sleeping) awake_.push_back(k);
    }
    if (awake_.size() == dynamic) {
        sweep_awake();
        return;
    }
    ContactManifold m;
    auto visit = [&](const SweepEntry& a, const SweepEntry& b) {
        if (!a.dynamic && !b.dynamic) return;
        // These tests read nothing that can change during the sweep, so the
        // cheap bounds test may come before the flags.
        if (!overlap_yz(a, b)) return;
        Body& ba = bodies_[a.index];
        Body& bb = bodies_[b.index];
        if (ba.sleeping && bb.sleeping) return;
        if (!ba.part->can_collide() || !bb.part->can_collide()) return;
        // A sleeper against a static body is dropped whatever the boxes say
        // (see handle_pair), so its box test can be skipped.
        if ((ba.sleeping && !bb.dynamic) || (bb.sleeping && !ba.dynamic)) return;
        if (collide_boxes(ba.box, bb.box, m)) handle_pair(a.index, b.index, m);
    };
    auto sweep_all = [&](const SweepEntry& a, int from) {
        for (int l = from; l < n; ++l) {
            if (sweep_[l].min_x > a.max_x) break;
            visit(a, sweep_[l]);
        }
    };
    std::size_t next_awake = 0; // first entry of awake_ beyond k
    for (int k = 0; k < n; ++k) {
        const SweepEntry& a = sweep_[k];
        while (next_awake < awake_.size() && awake_[next_awake] <= k) ++next_awake;
        const Body& body = bodies_[a.index];
        if ((body.dynamic && !body.sleeping)) {
            sweep_all(a, k + 1);
            continue;
        }
        // Both lists are sorted and disjoint; merge them.
        std::size_t i = next_awake;
        std::size_t j = std::upper_bound(woken_.begin(), woken_.end(), k) - woken_.begin();
        while (true) {
            int l;
            if (i < awake_.size() && (j >= woken_.size() || awake_[i] < woken_[j]))
                l = awake_[i++];
            else if (j < woken_.size())
                l = woken_[j++];
            else
                break;
            if (sweep_[l].min_x > a.max_x) break;
            const std::size_t woken_before = woken_.size();
            visit(a, sweep_[l]);
            if (!body.sleeping) { // woken by this pair: it now meets every later body
                sweep_all(a, l + 1);
                break;
            }
            // A body woken here sits at l or before: resume behind l.
            if (woken_.size() != woken_before)
                j = std::upper_bound(woken_.begin(), woken_.end(), l) - woken_.begin();
        }
    }
}

// True for two dynamic bodies with a face of points, one mostly inside the other.
bool PhysicsWorld::Impl::inside(const Body& a, const Body& b, const ContactManifold& m) {
    return a.dynamic && b.dynamic && m.count > 1 && deep(a, b, m);
}

// True when the pair's overlap along the normal exceeds kDeepOverlapShare of the
// thinner body's thickness along it: one body lies mostly inside the other.
bool PhysicsWorld::Impl::deep(const Body& a, const Body& b, const ContactManifold& m) {
    float depth = 0;
    for (int i = 0; i < m.count; ++i) depth = std::max(depth, m.points[i].depth);
    const float thinner =
        2 * std::min(a.box.projected_radius(m.normal), b.box.projected_radius(m.normal));
    return depth > settings::kDeepOverlapShare * thinner;
}

// The sweep of a step with no sleeper, whose pairs then do not depend on one
// another: the candidate pairs in sweep order, their box tests shared out over
// threads when there are many, and the colliding pairs handled in that order, so
// the result is the plain sweep's to the bit.
void PhysicsWorld::Impl::sweep_awake() {
    const int n = int(sweep_.size());
    candidates_.clear();
    for (int k = 0; k < n; ++k) {
        const SweepEntry& a = sweep_[k];
        for (int l = k + 1; l < n; ++l) {
            const SweepEntry& b = sweep_[l];
            if (b.min_x > a.max_x) break;
            if ((!a.dynamic && !b.dynamic) || !overlap_yz(a, b)) continue;
            if (!bodies_[a.index].part->can_collide() || !bodies_[b.index].part->can_collide())
                continue;
            candidates_.push_back({a.index, b.index});
        }
    }
    const std::size_t count = candidates_.size();
    if (count < settings::kSharedWork) {
        // Too few to share out: tested here, in order.
        ContactManifold m;
        for (const auto& [ia, ib] : candidates_)
            if (collide_boxes(bodies_[ia].box, bodies_[ib].box, m)) handle_pair(ia, ib, m);
        return;
    }
    const std::size_t n_shares = shares(count);
    if (found_.size() < n_shares) found_.resize(n_shares);
    work_.share_out(count, [this](std::size_t share, std::size_t from, std::size_t to) {
        std::vector<Found>& found = found_[share];
        found.clear();
        found.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            const auto& [ia, ib] = candidates_[i];
            Found& f = found.emplace_back();
            if (!collide_boxes(bodies_[ia].box, bodies_[ib].box, f.manifold)) {
                found.pop_back();
                continue;
            }
            f.candidate = int(i);
            f.inside = inside(bodies_[ia], bodies_[ib], f.manifold);
        }
    });
    // With no sleeper no pair wakes one: each is only recorded, in sweep order.
    std::size_t hits = 0;
    for (std::size_t t = 0; t < n_shares; ++t) hits += found_[t].size();
    pairs_.reserve(hits);
    for (std::size_t t = 0; t < n_shares; ++t) {
        for (std::size_t k = 0; k < found_[t].size(); ++k) {
            const Found& f = found_[t][k];
            const auto [ia, ib] = candidates_[std::size_t(f.candidate)];
            deep_pairs_ += f.inside;
            pairs_.push_back({PairKey::of(bodies_[ia].id, bodies_[ib].id), 0, 0, ia, ib, int(k),
                              f.inside, int(t), f.manifold.count});
        }
    }
}

// A colliding pair: the sleep rules (drop or wake) and its record, with a copy of its
// manifold; its touching entry and its constraints follow after the sweep.
void PhysicsWorld::Impl::handle_pair(int ia, int ib, const ContactManifold& m) {
    Body& a = bodies_[ia];
    Body& b = bodies_[ib];
    Body* awake = a.sleeping ? &b : &a;
    Body* sleeper = a.sleeping ? &a : (b.sleeping ? &b : nullptr);
    if (sleeper) {
        if (!awake->dynamic) return;
        // The velocity the body brought into this step: every awake body gains
        // g * dt (3.27 studs/s at the defaults) before this test, so testing the
        // velocity after gravity would let a resting body wake its sleeping
        // neighbours every step, and a settled pile would never sleep.
        if (dot(awake->start_velocity, awake->start_velocity) > settings::kRestSpeedSquared) {
            sleeper->sleeping = false;
            // Bodies static or asleep that come later in the sweep must now see it.
            const int pos = sweep_pos_[sleeper == &a ? ia : ib];
            woken_.insert(std::upper_bound(woken_.begin(), woken_.end(), pos), pos);
            PartState& s = body_states_[sleeper == &a ? ia : ib]->state;
            s.asleep = false;
            s.rest_time = 0;
        }
    }
    const PairKey key = PairKey::of(a.id, b.id);
    // Its touching entry is made, when new, by touch_events from these bodies; its
    // constraints by make_constraints once the sweep has counted the heap.
    const bool in = inside(a, b, m);
    deep_pairs_ += in;
    pairs_.push_back({key, 0, 0, ia, ib, int(manifolds_of_pairs_.size()), in, -1, m.count});
    manifolds_of_pairs_.push_back(m);
}

// One constraint per manifold point of every pair, in the sweep's order. In a step
// with more than kHeapPairs pairs of dynamic bodies mostly inside each other (a
// heap of parts made at one spot), and in the steps after it while any such pair is
// left, each of those gets one point instead: with the deepest depth, between the
// points' centre and the deepest point (the first of equals). Near the centre its push parts the
// pair; off the centre line it also turns it, so that the heap topples and spreads instead of
// rising as a column. With no face to rub on, it has no friction: its friction rows are never
// solved.
void PhysicsWorld::Impl::make_constraints() {
    // Once a heap, a step stays one while any such pair is left.
    const bool heap = deep_pairs_ > settings::kHeapPairs || (in_heap_ && deep_pairs_ > 0);
    in_heap_ = heap;
    int total = 0;
    for (StepPair& pair : pairs_) {
        pair.first = total;
        pair.count = heap && pair.inside ? 1 : pair.points;
        total += pair.count;
    }
    constraints_.reset(std::size_t(total));
    work_.share_out(pairs_.size(), [this](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) make_constraints_of(pairs_[k]);
    });
}

// The constraints of one pair, at its place in constraints_.
void PhysicsWorld::Impl::make_constraints_of(const StepPair& pair) {
    const ContactManifold& m = manifold_of(pair);
    const Body& a = bodies_[pair.body_first];
    const Body& b = bodies_[pair.body_second];
    const bool swap = a.id > b.id;
    float p = a.friction * b.friction;
    if (a.character_root || b.character_root) p = 0;
    ContactConstraint c;
    c.body_a = swap ? pair.body_second : pair.body_first;
    c.body_b = swap ? pair.body_first : pair.body_second;
    c.normal = swap ? -m.normal : m.normal;
    c.friction = std::sqrt(std::max(0.0f, p));
    c.key = pair.key;
    const std::size_t out = std::size_t(pair.first);
    if (pair.inside && pair.count == 1) { // one point, in a heap
        int deepest = 0;
        Vec3 sum;
        for (int i = 0; i < m.count; ++i) {
            sum = sum + m.points[i].point;
            if (m.points[i].depth > m.points[deepest].depth) deepest = i;
        }
        const Vec3 centre = sum * (1.0f / float(m.count));
        c.point = centre + (m.points[deepest].point - centre) * settings::kDeepPointLean;
        c.depth = m.points[deepest].depth;
        c.deep = true;
        c.friction = 0;
        constraints_.make(out, c);
        return;
    }
    for (int i = 0; i < m.count; ++i) {
        c.point = m.points[i].point;
        c.depth = m.points[i].depth;
        constraints_.make(out + std::size_t(i), c);
    }
}

// Sequential impulses over the step's constraints: sleepers immovable (their masses
// read as zero, see solver_inv_mass), every constraint prepared, warm-started and
// iterated, and its impulses kept for the next step.
void PhysicsWorld::Impl::solve(float dt) {
    if (constraints_.empty()) { // nothing to push: only the cache empties
        remember_impulses();
        return;
    }
    prepare(dt);
    warm_start();
    iterate(options_.solver_iterations);

    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        if (!solver_bodies_[i].movable) continue;
        bodies_[i].velocity = solver_bodies_[i].velocity;
        bodies_[i].angular_velocity = solver_bodies_[i].angular_velocity;
    }
    remember_impulses();
}

namespace {

using ConstraintRow = PhysicsWorld::Impl::ConstraintRow;
using SolverBody = PhysicsWorld::Impl::SolverBody;

bool finite(const ConstraintRow& r) {
    return finite(r.ra_u) && finite(r.rb_u) && finite(r.ia_u) && finite(r.ib_u);
}

// The row along u of a contact at offsets ra and rb, with its effective mass.
ConstraintRow make_row(Vec3 u, Vec3 ra, Vec3 rb, const WorldInertia& ia, const WorldInertia& ib,
                       float mass) {
    ConstraintRow r;
    r.u = u;
    r.ra_u = cross(ra, u);
    r.rb_u = cross(rb, u);
    r.ia_u = ia.apply(r.ra_u);
    r.ib_u = ib.apply(r.rb_u);
    r.mass = mass;
    return r;
}

// One impulse of size delta along the row, with its angular parts.
inline void push(SolverBody& a, SolverBody& b, const ConstraintRow& r, float delta) {
    if (a.movable) {
        a.velocity = a.velocity - r.u * (delta * a.inv_mass);
        a.angular_velocity = a.angular_velocity - r.ia_u * delta;
    }
    if (b.movable) {
        b.velocity = b.velocity + r.u * (delta * b.inv_mass);
        b.angular_velocity = b.angular_velocity + r.ib_u * delta;
    }
}

// Speed of b relative to a along the row at the contact, the turning parts included.
inline float relative_speed(const SolverBody& a, const SolverBody& b, const ConstraintRow& r) {
    return dot(r.u, b.velocity - a.velocity) + dot(b.angular_velocity, r.rb_u) -
           dot(a.angular_velocity, r.ra_u);
}

// A friction row: the impulse that stops sliding along it, within [-limit, limit].
inline void solve_friction(SolverBody& a, SolverBody& b, ConstraintRow& r, float limit) {
    const float l = -relative_speed(a, b, r) * r.mass;
    const float next = std::clamp(r.impulse + l, -limit, limit);
    push(a, b, r, next - r.impulse);
    r.impulse = next;
}

} // namespace

// The iterations' copies of the bodies, and the rows of every constraint: its offsets,
// tangents, effective masses, overlap push and bounce (zero impulses).
void PhysicsWorld::Impl::prepare(float dt) {
    inertia_.resize(bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) inertia_[i] = WorldInertia::of(bodies_[i]);
    solver_bodies_.resize(bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        const Body& b = bodies_[i];
        solver_bodies_[i] = {b.velocity, b.angular_velocity, b.dynamic ? solver_inv_mass(b) : 0.0f,
                             b.dynamic && !b.sleeping};
    }
    // A step with pairs mostly inside each other (a heap) orders its rows: those
    // pairs first, then the other pairs of dynamic bodies, then the contacts with
    // static bodies, which iterate also solves at the start of each pass; so the
    // floor under a heap both starts and ends every pass and a part at the heap's
    // bottom is not pressed through it. Other steps keep the constraints' order.
    // The order is worked out from the pairs: the constraints were made on other
    // threads, whose caches still hold them.
    auto is_static = [&](const StepPair& p) {
        return !bodies_[p.body_first].dynamic || !bodies_[p.body_second].dynamic;
    };
    deep_rows_ = 0;
    static_rows_ = 0;
    for (const StepPair& p : pairs_) {
        deep_rows_ += in_heap_ && p.inside; // one deep constraint
        static_rows_ += is_static(p) ? p.count : 0;
    }
    heap_ = deep_rows_ > 0;
    // Deep rows have no friction: only the others get friction rows.
    const std::size_t n = constraints_.size();
    rows_.reset(n);
    friction_rows_.reset(n - std::size_t(deep_rows_));
    row_of_.resize(n);
    int next_deep = 0, next_dynamic = deep_rows_;
    int next_static = int(n) - static_rows_;
    for (const StepPair& p : pairs_) {
        const bool deep = in_heap_ && p.inside, fixed = is_static(p);
        for (int i = p.first; i < p.first + p.count; ++i)
            row_of_[std::size_t(i)] = !heap_  ? i
                                      : deep  ? next_deep++
                                      : fixed ? next_static++
                                              : next_dynamic++;
    }
    const float bias_factor = settings::kOverlapShare / dt;
    work_.share_out(n, [&](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            prepare_row(constraints_[i], row_of_[i], bias_factor);
    });
}

// The friction rows of a constraint at offsets r_a and r_b (massless when those
// overflowed).
void PhysicsWorld::Impl::friction_rows(const ContactConstraint& c, Vec3 r_a, Vec3 r_b,
                                       bool overflowed, FrictionRows& f) const {
    const WorldInertia& ia = inertia_[c.body_a];
    const WorldInertia& ib = inertia_[c.body_b];
    const float ma = solver_inv_mass(bodies_[c.body_a]), mb = solver_inv_mass(bodies_[c.body_b]);
    Vec3 tangent1, tangent2;
    tangent_basis(c.normal, tangent1, tangent2);
    const float m1 = overflowed ? 0 : effective_mass(ma, mb, ia, ib, r_a, r_b, tangent1);
    const float m2 = overflowed ? 0 : effective_mass(ma, mb, ia, ib, r_a, r_b, tangent2);
    f.tangent1 = make_row(tangent1, r_a, r_b, ia, ib, m1);
    f.tangent2 = make_row(tangent2, r_a, r_b, ia, ib, m2);
}

// The same for a deep point's stale friction, as prepare_row would have made them.
void PhysicsWorld::Impl::friction_of(const ContactConstraint& c, FrictionRows& f) const {
    Vec3 r_a = c.point - bodies_[c.body_a].position;
    Vec3 r_b = c.point - bodies_[c.body_b].position;
    const bool overflowed = !finite(r_a) || !finite(r_b);
    if (overflowed) r_a = r_b = {};
    friction_rows(c, r_a, r_b, overflowed, f);
}

// The rows of one constraint at its place in rows_ (a deep row only its normal row).
void PhysicsWorld::Impl::prepare_row(ContactConstraint& c, int row, float bias_factor) {
    const Body& a = bodies_[c.body_a];
    const Body& b = bodies_[c.body_b];
    Vec3 r_a = c.point - a.position;
    Vec3 r_b = c.point - b.position;
    const WorldInertia& ia = inertia_[c.body_a];
    const WorldInertia& ib = inertia_[c.body_b];
    const float ma = solver_inv_mass(a), mb = solver_inv_mass(b);
    float normal_mass = effective_mass(ma, mb, ia, ib, r_a, r_b, c.normal);
    float bias = std::min(settings::kMaxOverlapSpeed,
                          bias_factor * std::max(c.depth - settings::kAllowedOverlap, 0.0f));
    const float vn = dot(c.normal, b.velocity_at(r_b) - a.velocity_at(r_a));
    const float e = std::max(a.elasticity, b.elasticity);
    c.restitution_bias = vn < -settings::kBounceSpeed ? -e * vn : 0.0f;
    // Offsets that overflowed (parts far out or enormous) would spread NaN to every
    // body in reach: such a point pushes nothing. (Effective masses are finite.)
    const bool overflowed = !finite(r_a) || !finite(r_b) || !std::isfinite(c.restitution_bias);
    if (overflowed) {
        r_a = r_b = {};
        normal_mass = 0;
        bias = c.restitution_bias = 0;
    }
    SolverContact& w = rows_.make(std::size_t(row), SolverContact{});
    w.a = c.body_a;
    w.b = c.body_b;
    w.normal = make_row(c.normal, r_a, r_b, ia, ib, normal_mass);
    w.target = std::max(bias, c.restitution_bias);
    w.friction = c.friction;
    FrictionRows* f = row < deep_rows_
                          ? nullptr
                          : &friction_rows_.make(std::size_t(row - deep_rows_), FrictionRows{});
    if (f) friction_rows(c, r_a, r_b, overflowed, *f);
    // As above: a spin response that overflowed would turn a zero impulse into NaN.
    if (!finite(w.normal) || (f && (!finite(f->tangent1) || !finite(f->tangent2)))) {
        auto nothing = [](ConstraintRow& r) {
            r.ra_u = r.rb_u = r.ia_u = r.ib_u = {};
            r.mass = 0;
        };
        nothing(w.normal);
        if (f) {
            nothing(f->tangent1);
            nothing(f->tangent2);
        }
        w.target = 0;
    }
}

// Each constraint starts from a share of the impulses of the same pair and point
// index of the last step, applied to its bodies; a bouncing contact starts from zero.
// The pairs find their cached runs by one merge of two key orders.
void PhysicsWorld::Impl::warm_start() {
    FrictionRows stale; // a deep point's, made when it has any (see below)
    cached_run_.assign(pairs_.size(), -1);
    std::size_t r = 0;
    for (const KeyOrder& k : by_key_) {
        while (r < impulse_runs_.size() && impulse_runs_[r].key < k.key) ++r;
        if (r == impulse_runs_.size()) break;
        if (impulse_runs_[r].key == k.key) cached_run_[k.pair] = int(r);
    }
    for (std::size_t p = 0; p < pairs_.size(); ++p) {
        if (cached_run_[p] < 0) continue;
        const CacheRun& cached = impulse_runs_[cached_run_[p]];
        const int count = std::min(pairs_[p].count, cached.count);
        for (int run = 0; run < count; ++run) {
            const std::size_t i = std::size_t(pairs_[p].first + run);
            if (constraints_[i].restitution_bias > 0) continue;
            const auto& imp = impulses_[cached.start + run];
            const int row = row_of_[i];
            SolverContact& w = rows_[std::size_t(row)];
            SolverBody& a = solver_bodies_[w.a];
            SolverBody& b = solver_bodies_[w.b];
            auto apply = [&](Vec3 p3, Vec3 turn_a, Vec3 turn_b) {
                if (a.movable) {
                    a.velocity = a.velocity - p3 * a.inv_mass;
                    a.angular_velocity = a.angular_velocity - turn_a;
                }
                if (b.movable) {
                    b.velocity = b.velocity + p3 * b.inv_mass;
                    b.angular_velocity = b.angular_velocity + turn_b;
                }
            };
            ConstraintRow& n = w.normal;
            n.impulse = settings::kWarmStartShare * imp[0];
            FrictionRows* f =
                row < deep_rows_ ? nullptr : &friction_rows_[std::size_t(row - deep_rows_)];
            if (!f) {
                // A deep point has no friction rows. Friction it had as a face point
                // still starts it and fades from step to step, never solved.
                ContactConstraint& c = constraints_[i];
                c.tangent1_impulse = settings::kWarmStartShare * imp[1];
                c.tangent2_impulse = settings::kWarmStartShare * imp[2];
                if (c.tangent1_impulse == 0 && c.tangent2_impulse == 0) {
                    apply(n.u * n.impulse, n.ia_u * n.impulse, n.ib_u * n.impulse);
                    continue;
                }
                friction_of(c, stale);
                f = &stale;
            }
            ConstraintRow &t1 = f->tangent1, &t2 = f->tangent2;
            t1.impulse = settings::kWarmStartShare * imp[1];
            t2.impulse = settings::kWarmStartShare * imp[2];
            apply(n.u * n.impulse + t1.u * t1.impulse + t2.u * t2.impulse,
                  n.ia_u * n.impulse + t1.ia_u * t1.impulse + t2.ia_u * t2.impulse,
                  n.ib_u * n.impulse + t1.ib_u * t1.impulse + t2.ib_u * t2.impulse);
        }
    }
}

// One pass of sequential impulses over rows [from, to): the normal row kept
// non-negative, then the two friction rows bounded by friction times the normal impulse.
void PhysicsWorld::Impl::solve_rows(std::size_t from, std::size_t to) {
    SolverBody* sb = solver_bodies_.data();
    for (std::size_t k = from; k < to; ++k) {
        SolverContact& w = rows_[k];
        // The three rows chain through the pair's velocities: these stay in
        // registers between them instead of going through memory each time.
        SolverBody a = sb[w.a];
        SolverBody b = sb[w.b];
        ConstraintRow& n = w.normal;
        const float lambda = n.mass * (w.target - relative_speed(a, b, n));
        const float next = std::max(n.impulse + lambda, 0.0f);
        const float delta = next - n.impulse;
        n.impulse = next;
        push(a, b, n, delta);

        if (w.friction > 0) { // never a deep row's
            FrictionRows& f = friction_rows_[k - std::size_t(deep_rows_)];
            const float limit = w.friction * n.impulse;
            solve_friction(a, b, f.tangent1, limit);
            solve_friction(a, b, f.tangent2, limit);
        }
        sb[w.a] = a;
        sb[w.b] = b;
    }
}

// The passes over the rows in order (in a heap, the static contacts first as well).
void PhysicsWorld::Impl::iterate(int iterations) {
    const std::size_t statics = rows_.size() - std::size_t(static_rows_);
    for (int it = 0; it < iterations; ++it) {
        if (heap_) solve_rows(statics, rows_.size());
        solve_rows(0, rows_.size());
    }
}

// The step's impulses into the constraints and the cache, one run per pair, in key order.
void PhysicsWorld::Impl::remember_impulses() {
    impulse_runs_.clear();
    impulses_.clear();
    if (constraints_.empty()) return;
    impulse_runs_.resize(by_key_.size());
    int start = 0;
    for (std::size_t k = 0; k < by_key_.size(); ++k) {
        const int count = pairs_[by_key_[k].pair].count;
        impulse_runs_[k] = {by_key_[k].key, start, count};
        start += count;
    }
    impulses_.resize(constraints_.size());
    work_.share_out(by_key_.size(), [this](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            const StepPair& p = pairs_[by_key_[k].pair];
            const int run = impulse_runs_[k].start;
            for (int i = 0; i < p.count; ++i) {
                const int row = row_of_[p.first + i];
                ContactConstraint& c = constraints_[p.first + i];
                c.normal_impulse = rows_[std::size_t(row)].normal.impulse;
                if (row >= deep_rows_) { // a deep row's were set by warm_start
                    const FrictionRows& f = friction_rows_[std::size_t(row - deep_rows_)];
                    c.tangent1_impulse = f.tangent1.impulse;
                    c.tangent2_impulse = f.tangent2.impulse;
                }
                impulses_[run + i] = {c.normal_impulse, c.tangent1_impulse, c.tangent2_impulse};
            }
        }
    });
}

// How far each awake dynamic body moves this step: its velocity times dt, guarded
// against passing through others when that is more than kGuardTravel of its smallest
// size. The guard reads only the step's starting boxes and the movers' own state, so
// the bodies' paths do not depend on one another and are found on threads when many.
void PhysicsWorld::Impl::find_travel(float dt) {
    guarded_.clear();
    travel_.resize(bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        Body& b = bodies_[i];
        if (!b.dynamic || b.sleeping) continue;
        if (!finite(b.velocity) || !finite(b.angular_velocity)) {
            b.velocity = {};
            b.angular_velocity = {};
        }
        travel_[i] = b.velocity * dt;
        const float smallest = std::min(b.size.x, std::min(b.size.y, b.size.z));
        if (travel_[i].length() > settings::kGuardTravel * smallest) guarded_.push_back(int(i));
    }
    if (guarded_.empty()) return;
    guard_.build(bodies_);
    const std::size_t tests = guarded_.size() * bodies_.size(); // at most
    work_.share_out_in(tests < settings::kSharedGuardTests ? 1 : most_shares(), guarded_.size(),
                       [this](std::size_t, std::size_t from, std::size_t to) {
                           for (std::size_t k = from; k < to; ++k) {
                               const int i = guarded_[k];
                               Vec3& d = travel_[std::size_t(i)];
                               d = guard_.keep_out(bodies_, i, d);
                               const float t = guard_.limit(bodies_, i, d);
                               if (t < 1) d = d * t + d.normalized() * settings::kGuardOvershoot;
                           }
                       });
}

// Moves every awake dynamic body along its travel, counts its rest towards sleep and
// writes its frame and velocities back.
void PhysicsWorld::Impl::move_and_write_back(float dt) {
    find_travel(dt);
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        Body& b = bodies_[i];
        if (!b.dynamic) continue;
        PartState& s = body_states_[i]->state;
        if (b.sleeping) {
            s.asleep = true;
            continue;
        }
        const Vec3 d = travel_[i];
        b.position = b.position + d;
        const Vec3 w = b.angular_velocity;
        const Quat wq{w.x * dt * 0.5f, w.y * dt * 0.5f, w.z * dt * 0.5f, 0};
        const Quat spin = wq * b.rotation;
        b.rotation = Quat{b.rotation.x + spin.x, b.rotation.y + spin.y, b.rotation.z + spin.z,
                          b.rotation.w + spin.w}
                         .normalized();

        const bool at_rest =
            !b.character_root && dot(b.velocity, b.velocity) < settings::kRestSpeedSquared &&
            dot(b.angular_velocity, b.angular_velocity) < settings::kRestSpeedSquared;
        s.rest_time = at_rest ? s.rest_time + dt : 0.0f;
        if (s.rest_time >= options_.sleep_time) {
            s.asleep = true;
            b.velocity = {};
            b.angular_velocity = {};
        }

        const CFrame cf{b.position, b.rotation};
        if (!(cf == b.part->cframe())) b.part->set_cframe(cf);
        s.last_cframe = b.part->cframe();
        s.has_last_cframe = true;
        b.part->set_velocities(b.velocity, b.angular_velocity);
    }
}

// The pairs that stopped and started touching (one merge of the touching pairs with
// the step's, both in key order), then every Touched before every TouchEnded.
void PhysicsWorld::Impl::touch_events() {
    using PartRef = std::shared_ptr<BasePart>;
    // A pair that began is one of the step's, whose bodies hold their parts until the
    // step ends: handlers that destroy a part leave it alive for the later events.
    std::vector<std::pair<BasePart*, BasePart*>> began;
    std::vector<std::pair<PartRef, PartRef>> ended;
    auto lock = [](const std::weak_ptr<Instance>& w) {
        return std::static_pointer_cast<BasePart>(w.lock());
    };
    touching_next_.clear();
    touching_next_.reserve(by_key_.size());
    std::size_t i = 0, j = 0;
    while (i < touching_.size() || j < by_key_.size()) {
        if (j == by_key_.size() || (i < touching_.size() && touching_[i].key < by_key_[j].key)) {
            // Ended: its began mark goes with it.
            const TouchPair& pair = touching_[i++].pair;
            PartRef first = lock(pair.first), second = lock(pair.second);
            if (first && second) ended.emplace_back(std::move(first), std::move(second));
            continue;
        }
        const StepPair& p = pairs_[by_key_[j++].pair];
        if (i < touching_.size() && touching_[i].key == p.key) {
            touching_next_.push_back(std::move(touching_[i++]));
            TouchPair& pair = touching_next_.back().pair;
            if (pair.began) continue;
            const PartRef first = lock(pair.first), second = lock(pair.second);
            if (!first) continue;
            pair.began = true;
            began.emplace_back(first.get(), second.get());
            continue;
        }
        const Body &first = bodies_[p.body_first], &second = bodies_[p.body_second];
        touching_next_.push_back({p.key, TouchPair{first.ref, second.ref, true}});
        if (began.empty()) began.reserve(by_key_.size() - j + 1);
        began.emplace_back(first.part, second.part);
    }
    std::swap(touching_, touching_next_);
    for (const auto& [first, second] : began) {
        if (!first || !second) continue;
        // A reference is made only for a part with a handler: most have none.
        if (first->Touched.size()) first->Touched.fire(second->shared_from_this());
        if (second->Touched.size()) second->Touched.fire(first->shared_from_this());
    }
    for (const auto& [first, second] : ended) {
        first->TouchEnded.fire(second);
        second->TouchEnded.fire(first);
    }
}

// The step's pairs in key order. Parts made one after another at one spot often come
// in that order already; the pairs of a heap are more than its bodies, and are
// ordered in linear time by their bodies' places in identity order (a counting sort
// on the second body's place, then a stable one on the first's). Keys are unique,
// so every way gives the same order.
void PhysicsWorld::Impl::order_by_key() {
    const std::size_t n = pairs_.size();
    by_key_.resize(n);
    for (std::size_t p = 0; p < n; ++p) by_key_[p] = {pairs_[p].key, int(p)};
    if (std::is_sorted(by_key_.begin(), by_key_.end())) return;
    if (n < bodies_.size()) {
        std::sort(by_key_.begin(), by_key_.end());
        return;
    }
    id_order_.resize(bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) id_order_[i] = {bodies_[i].id, int(i)};
    std::sort(id_order_.begin(), id_order_.end());
    rank_.resize(bodies_.size());
    for (std::size_t r = 0; r < id_order_.size(); ++r)
        rank_[std::size_t(id_order_[r].second)] = int(r);
    // Each pair's places: of its first key's body, then of its second's.
    places_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        const int a = rank_[std::size_t(pairs_[p].body_first)];
        const int b = rank_[std::size_t(pairs_[p].body_second)];
        places_[p] = {std::min(a, b), std::max(a, b)};
    }
    auto counting_pass = [&](const std::vector<KeyOrder>& in, std::vector<KeyOrder>& out,
                             int std::pair<int, int>::*place) {
        counts_.assign(bodies_.size() + 1, 0);
        for (const KeyOrder& k : in)
            ++counts_[std::size_t(places_[std::size_t(k.pair)].*place) + 1];
        for (std::size_t r = 1; r < counts_.size(); ++r) counts_[r] += counts_[r - 1];
        out.resize(in.size());
        for (const KeyOrder& k : in)
            out[std::size_t(counts_[std::size_t(places_[std::size_t(k.pair)].*place)]++)] = k;
    };
    counting_pass(by_key_, key_scratch_, &std::pair<int, int>::second);
    counting_pass(key_scratch_, by_key_, &std::pair<int, int>::first);
}

// One step of dt over the Workspace's parts, its phases in order: gather, boxes,
// characters, integration, bounds, pairs, solver, motion and write-back, limbs, touches.
void PhysicsWorld::Impl::substep(float dt) {
    if (!place_) return;
    auto ws_instance = place_->find_first_child_of_class("Workspace");
    if (!ws_instance) return;
    auto ws = std::static_pointer_cast<Workspace>(ws_instance);
    float g = float(ws->gravity());
    if (!std::isfinite(g)) g = 0; // a NaN pull would reach every body it touches

    characters_.clear();
    constraints_.clear();
    pairs_.clear();
    manifolds_of_pairs_.clear();
    deep_pairs_ = 0;
    guard_ = MotionGuard();

    // Held until the step ends, so handlers that destroy parts leave them alive for it.
    std::vector<std::shared_ptr<Instance>> descendants;
    const bool again = can_regather(ws.get());
    if (again) {
        regather();
    } else {
        bodies_.clear();
        body_states_.clear();
        descendants = ws->get_descendants();
        gather(descendants);
        for (Body& b : bodies_) b.box = make_box(CFrame{b.position, b.rotation}, b.size);
    }
    gathered_version_ = place_->tree_version();
    find_moving(again);
    // Nothing awake: no pair, no constraint, no motion, no handler in the write-back.
    const bool quiet = moving_.empty();
    if (again && !quiet)
        for (Body& b : bodies_) b.ref = b.part->shared_from_this();

    run_characters();
    integrate(g, dt);
    if (!again)
        for (Body& b : bodies_) compute_bounds(b, dt);
    else
        for (int i : regather_) compute_bounds(bodies_[i], dt); // the others' are unchanged
    if (!quiet) broad_phase();
    make_constraints();
    order_by_key();
    solve(dt);
    if (!quiet) move_and_write_back(dt);
    move_limbs();
    touch_events();

    stats_.bodies = bodies_.size();
    stats_.contacts = constraints_.size();
    stats_.parts_over_limit = over_limit_;
    if (!again || !quiet) {
        count_bodies();
        // Drop the step's references now rather than at the next step.
        for (Body& b : bodies_) b.ref.reset();
    } else {
        // Every dynamic body slept through the step, as at the end of the last: the
        // counts stand, and none needs reading again.
        regather_.clear();
    }
    // The next step may build on these bodies when nothing changes the tree after
    // they were read (our own write-back included, see can_regather). Filters and
    // characters may answer differently each step: those worlds always gather.
    reusable_ = !options_.filter && !has_models_;
    reuse_ws_ = ws.get();
}

// The dynamic bodies awake after gathering (when building on the last step, only
// those read again can be).
void PhysicsWorld::Impl::find_moving(bool again) {
    moving_.clear();
    if (again) {
        for (int i : regather_)
            if (!bodies_[i].sleeping) moving_.push_back(i);
        return;
    }
    for (std::size_t i = 0; i < bodies_.size(); ++i)
        if (bodies_[i].dynamic && !bodies_[i].sleeping) moving_.push_back(int(i));
}

// The dynamic and sleeping counts of the step, and the bodies the next step must
// read again if it builds on this one: those not asleep through the whole step.
void PhysicsWorld::Impl::count_bodies() {
    std::uint64_t dynamic = 0, sleeping = 0;
    regather_.clear();
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        const Body& b = bodies_[i];
        if (!b.dynamic) continue;
        ++dynamic;
        if (body_states_[i]->state.asleep) ++sleeping;
        if (!b.sleeping) regather_.push_back(int(i));
    }
    stats_.dynamic_bodies = dynamic;
    stats_.sleeping_bodies = sleeping;
}

std::optional<RaycastResult> PhysicsWorld::Impl::raycast(Vec3 origin, Vec3 direction,
                                                         const RaycastFilter& filter) const {
    const float len = direction.length();
    if (!(len > 0) || !finite(origin) || !finite(direction)) return std::nullopt;
    if (!place_) return std::nullopt;
    struct Depth {
        int& n;
        explicit Depth(int& c) : n(c) { ++n; }
        ~Depth() { --n; }
    } depth(casting_);
    // The place as it was when the index was built over its Workspace: that is still
    // the Workspace, found without a search (every change to the tree bumps its version).
    if (ray_index_.current_in(*place_)) return ray_index_.cast(origin, direction, len, filter);
    auto ws = place_->find_first_child_of_class("Workspace");
    if (!ws) return std::nullopt;
    if (ray_index_.current(ws)) return ray_index_.cast(origin, direction, len, filter);
    if (casting_ == 1) {
        ray_index_.build(ws);
        return ray_index_.cast(origin, direction, len, filter);
    }
    // The outer cast is still walking the shared index.
    RayIndex own;
    own.build(ws);
    return own.cast(origin, direction, len, filter);
}

PhysicsWorld::PhysicsWorld(std::shared_ptr<DataModel> place)
    : PhysicsWorld(std::move(place), Options()) {}

PhysicsWorld::PhysicsWorld(std::shared_ptr<DataModel> place, Options options)
    : impl_(std::make_unique<Impl>(std::move(place), std::move(options))) {}

PhysicsWorld::~PhysicsWorld() = default;

void PhysicsWorld::step_fixed() {
    impl_->substep(impl_->options_.fixed_dt);
    impl_->stats_.substeps = 1;
}

void PhysicsWorld::step(double dt) {
    impl_->step(dt);
}

const PhysicsWorld::Stats& PhysicsWorld::stats() const {
    return impl_->stats_;
}

bool PhysicsWorld::is_sleeping(const BasePart* part) const {
    auto it = impl_->part_states_.find(part);
    if (it == impl_->part_states_.end()) return false;
    // A stale entry belongs to a destroyed part that lived at this address.
    if (it->second.owner.expired()) return false;
    return it->second.state.asleep;
}

const PhysicsWorld::Options& PhysicsWorld::options() const {
    return impl_->options_;
}

} // namespace tessaline::physics

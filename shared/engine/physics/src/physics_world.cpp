#include "tessaline/physics/physics_world.h"

#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/body.h"
#include "tessaline/physics/collision.h"
#include "world_impl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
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

// The same k as Body::effective_mass, through the bodies' world inertia.
float effective_mass(const Body& a, const Body& b, const WorldInertia& ia, const WorldInertia& ib,
                     Vec3 ra, Vec3 rb, Vec3 u) {
    const Vec3 an = cross(ra, u), bn = cross(rb, u);
    const float k = a.inv_mass + b.inv_mass + dot(ia.apply(an), an) + dot(ib.apply(bn), bn);
    return k > 1e-12f ? 1.0f / k : 0.0f;
}

// Inverse moments of parts so thin that the moment underflows stay finite.
constexpr float kMaxInverseInertia = 1e12f;

const float kDefaultFixedDt = 1.0f / 60.0f;

// Element moves per body that the broad phase's insertion sort may spend before it
// gives up on the last step's order and sorts afresh.
constexpr std::size_t kInsertionMovesPerBody = 8;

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

void PhysicsWorld::Impl::gather(const std::vector<std::shared_ptr<Instance>>& descendants) {
    std::unordered_map<const Instance*, Humanoid*> models;
    for (const auto& d : descendants) {
        Instance* inst = d.get();
        if (typeid(*inst) == typeid(Part)) continue; // the common case, and never a Humanoid
        if (auto* h = dynamic_cast<Humanoid*>(inst))
            if (h->parent()) models[h->parent()] = h;
    }

    std::unordered_set<const BasePart*> limbs;
    std::uint64_t h = 0;
    ++step_stamp_;
    std::size_t seen = 0; // entries of part_states_ marked in this step
    for (const auto& d : descendants) {
        auto* part = as_part(d.get());
        if (!part) continue;
        if (bodies_.size() >= options_.max_bodies) break;
        StateEntry* found = find_state(part);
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
        b.part = part;
        b.size = part->size();
        b.position = part->cframe().position;
        b.rotation = part->cframe().rotation.normalized();
        b.friction = float(clamp_or_low(part->friction(), 0, 10));
        b.elasticity = float(clamp_or_low(part->elasticity(), 0, 1));
        if (!finite(b.position) || !finite(b.size) || !(b.size.x > 0) || !(b.size.y > 0) ||
            !(b.size.z > 0) || !finite(b.rotation)) {
            bodies_.pop_back();
            continue;
        }
        b.ref = d;
        b.dynamic = !part->anchored() && (!options_.filter || options_.filter(*part));
        if (!found) ++seen;
        StateEntry& entry = found ? *found : state_for(part, d);
        PartState& s = entry.state;
        b.id = entry.id;

        if (b.dynamic) {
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

            const double volume = double(b.size.x) * double(b.size.y) * double(b.size.z);
            const double mass = std::max(0.001, part->density() * volume);
            b.inv_mass = float(1.0 / mass);
            const float m = float(mass);
            const float x = b.size.x, y = b.size.y, z = b.size.z;
            b.inv_inertia = {12.0f / (m * (y * y + z * z)), 12.0f / (m * (x * x + z * z)),
                             12.0f / (m * (x * x + y * y))};
            if (!(b.inv_inertia.x <= kMaxInverseInertia)) b.inv_inertia.x = kMaxInverseInertia;
            if (!(b.inv_inertia.y <= kMaxInverseInertia)) b.inv_inertia.y = kMaxInverseInertia;
            if (!(b.inv_inertia.z <= kMaxInverseInertia)) b.inv_inertia.z = kMaxInverseInertia;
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

    if (models.empty()) return;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        Body& b = bodies_[i];
        if (!b.dynamic || b.part->name() != "HumanoidRootPart") continue;
        Instance* parent = b.part->parent();
        if (!parent) continue;
        auto it = models.find(parent);
        if (it == models.end()) continue;
        Character c;
        c.humanoid = it->second;
        c.root_index = int(i);
        for (const auto& child : parent->children())
            if (auto* limb = dynamic_cast<BasePart*>(child.get()))
                if (limbs.count(limb)) c.limbs.push_back(limb);
        b.character_root = true;
        PartState& s = body_states_[i]->state;
        if (!s.has_root_cframe) {
            s.root_cframe = b.part->cframe();
            s.has_root_cframe = true;
        }
        b.inv_inertia = {};
        b.angular_velocity = {};
        b.sleeping = false;
        s.asleep = false;
        s.rest_time = 0;
        characters_.push_back(std::move(c));
    }
}

void PhysicsWorld::Impl::run_characters() {
    for (const Character& c : characters_) {
        Body& root = bodies_[c.root_index];
        Humanoid* hum = c.humanoid;
        Vec3 d = hum->move_direction();
        d.y = 0;
        if (!finite(d)) d = {};
        const float len = d.length();
        if (len > 1) d = d / len;
        const float s = float(clamp_or_low(hum->walk_speed(), 0, 500));

        const float probe = root.size.y * 0.5f + 0.2f;
        bool grounded = false;
        if (root.velocity.y <= 1) {
            const Vec3 down{0, -probe, 0};
            for (std::size_t j = 0; j < bodies_.size(); ++j) {
                if (int(j) == c.root_index || !bodies_[j].part->can_collide()) continue;
                if (intersect_ray_box(bodies_[j].box, root.position, down, 1.0f)) {
                    grounded = true;
                    break;
                }
            }
        }
        hum->set_grounded(grounded);
        root.velocity.x = d.x * s;
        root.velocity.z = d.z * s;
        if (hum->jump()) {
            if (grounded) root.velocity.y = float(clamp_or_low(hum->jump_power(), 0, 500));
            hum->clear_jump();
        }
    }
}

void PhysicsWorld::Impl::integrate(float g, float dt) {
    const float damping = 1 - 0.1f * dt;
    for (Body& b : bodies_) {
        b.start_velocity = b.velocity;
        if (!b.dynamic || b.sleeping) continue;
        b.velocity.y -= g * dt;
        b.angular_velocity = b.angular_velocity * damping;
        const float v = b.velocity.length();
        if (v > 2000) b.velocity = b.velocity * (2000 / v);
        const float w = b.angular_velocity.length();
        if (w > 100) b.angular_velocity = b.angular_velocity * (100 / w);
    }
}

void PhysicsWorld::Impl::compute_bounds(float dt) {
    for (Body& b : bodies_) {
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
        std::size_t budget = kInsertionMovesPerBody * std::size_t(n);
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
    for (int k = 0; k < n; ++k) {
        const Body& b = bodies_[order[k].second];
        sweep_[k] = {b.aabb_min.x, b.aabb_max.x, b.aabb_min.y,    b.aabb_max.y,
                     b.aabb_min.z, b.aabb_max.z, order[k].second, b.dynamic};
        sweep_pos_[order[k].second] = k;
        if (b.dynamic && !b.sleeping) awake_.push_back(k);
    }
    ContactManifold m;
    auto visit = [&](const SweepEntry& a, const SweepEntry& b) {
        if (!a.dynamic && !b.dynamic) return;
        // These tests read nothing that can change during the sweep, so the
        // cheap bounds test may come before the flags.
        if (b.min_y > a.max_y || a.min_y > b.max_y || b.min_z > a.max_z || a.min_z > b.max_z)
            return;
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
        if (dot(awake->start_velocity, awake->start_velocity) > 0.25f) {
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
    touching_now_.push_back(key);
    auto it = touching_.find(key);
    if (it == touching_.end()) touching_.emplace(key, TouchPair{a.ref, b.ref, false});

    const bool swap = a.id > b.id;
    float p = a.friction * b.friction;
    if (a.character_root || b.character_root) p = 0;
    const float friction = std::sqrt(std::max(0.0f, p));
    for (int i = 0; i < m.count; ++i) {
        ContactConstraint c;
        c.body_a = swap ? ib : ia;
        c.body_b = swap ? ia : ib;
        c.normal = swap ? -m.normal : m.normal;
        c.point = m.points[i].point;
        c.depth = m.points[i].depth;
        c.friction = friction;
        c.key = key;
        constraints_.push_back(c);
    }
}

void PhysicsWorld::Impl::solve(float dt) {
    for (Body& b : bodies_)
        if (b.sleeping) {
            b.inv_mass = 0;
            b.inv_inertia = {};
        }

    inertia_.resize(bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) inertia_[i] = WorldInertia::of(bodies_[i]);

    const float bias_factor = 0.2f / dt;
    for (ContactConstraint& c : constraints_) {
        const Body& a = bodies_[c.body_a];
        const Body& b = bodies_[c.body_b];
        c.r_a = c.point - a.position;
        c.r_b = c.point - b.position;
        tangent_basis(c.normal, c.tangent1, c.tangent2);
        const WorldInertia& ia = inertia_[c.body_a];
        const WorldInertia& ib = inertia_[c.body_b];
        c.normal_mass = effective_mass(a, b, ia, ib, c.r_a, c.r_b, c.normal);
        c.tangent1_mass = effective_mass(a, b, ia, ib, c.r_a, c.r_b, c.tangent1);
        c.tangent2_mass = effective_mass(a, b, ia, ib, c.r_a, c.r_b, c.tangent2);
        c.bias = std::min(30.0f, bias_factor * std::max(c.depth - 0.01f, 0.0f));
        const float vn = dot(c.normal, b.velocity_at(c.r_b) - a.velocity_at(c.r_a));
        const float e = std::max(a.elasticity, b.elasticity);
        c.restitution_bias = vn < -8 ? -e * vn : 0.0f;
        // Offsets or masses that overflowed (parts far out or enormous) would spread
        // NaN to every body in reach: such a point pushes nothing.
        if (!finite(c.r_a) || !finite(c.r_b) || !std::isfinite(c.normal_mass) ||
            !std::isfinite(c.tangent1_mass) || !std::isfinite(c.tangent2_mass) ||
            !std::isfinite(c.restitution_bias)) {
            c.r_a = c.r_b = {};
            c.normal_mass = c.tangent1_mass = c.tangent2_mass = 0;
            c.bias = c.restitution_bias = 0;
        }
    }

    // The iterations' copies of the bodies and constraints.
    solver_bodies_.resize(bodies_.size());
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        const Body& b = bodies_[i];
        solver_bodies_[i] = {b.velocity, b.angular_velocity, b.dynamic ? b.inv_mass : 0.0f,
                             b.dynamic && !b.sleeping};
    }
    rows_.resize(constraints_.size());
    for (std::size_t i = 0; i < constraints_.size(); ++i) {
        ContactConstraint& c = constraints_[i];
        const WorldInertia& ia = inertia_[c.body_a];
        const WorldInertia& ib = inertia_[c.body_b];
        SolverRow& w = rows_[i];
        w.a = c.body_a;
        w.b = c.body_b;
        w.normal = c.normal;
        w.tangent1 = c.tangent1;
        w.tangent2 = c.tangent2;
        w.a_n = cross(c.r_a, c.normal);
        w.b_n = cross(c.r_b, c.normal);
        w.a_t1 = cross(c.r_a, c.tangent1);
        w.b_t1 = cross(c.r_b, c.tangent1);
        w.a_t2 = cross(c.r_a, c.tangent2);
        w.b_t2 = cross(c.r_b, c.tangent2);
        w.ia_n = ia.apply(w.a_n);
        w.ib_n = ib.apply(w.b_n);
        w.ia_t1 = ia.apply(w.a_t1);
        w.ib_t1 = ib.apply(w.b_t1);
        w.ia_t2 = ia.apply(w.a_t2);
        w.ib_t2 = ib.apply(w.b_t2);
        w.normal_mass = c.normal_mass;
        w.tangent1_mass = c.tangent1_mass;
        w.tangent2_mass = c.tangent2_mass;
        w.target = std::max(c.bias, c.restitution_bias);
        w.friction = c.friction;
        w.normal_impulse = w.tangent1_impulse = w.tangent2_impulse = 0;
        // As above: a spin response that overflowed would turn a zero impulse into NaN.
        Vec3* parts[] = {&w.a_n,  &w.b_n,  &w.a_t1,  &w.b_t1,  &w.a_t2,  &w.b_t2,
                         &w.ia_n, &w.ib_n, &w.ia_t1, &w.ib_t1, &w.ia_t2, &w.ib_t2};
        bool ok = true;
        for (const Vec3* v : parts) ok = ok && finite(*v);
        if (!ok) {
            for (Vec3* v : parts) *v = {};
            w.normal_mass = w.tangent1_mass = w.tangent2_mass = 0;
            w.target = 0;
        }
    }

    // Warm start from the last step's impulses of the same pair and point index.
    int run = 0;
    const CacheRun* cached = nullptr;
    for (std::size_t i = 0; i < constraints_.size(); ++i) {
        const ContactConstraint& c = constraints_[i];
        if (i == 0 || !(c.key == constraints_[i - 1].key)) {
            run = 0;
            CacheRun probe{c.key, 0, 0};
            auto it = std::lower_bound(impulse_runs_.begin(), impulse_runs_.end(), probe);
            cached = it != impulse_runs_.end() && it->key == c.key ? &*it : nullptr;
        } else {
            ++run;
        }
        if (cached && run < cached->count && !(c.restitution_bias > 0)) {
            const auto& imp = impulses_[cached->start + run];
            SolverRow& w = rows_[i];
            w.normal_impulse = 0.9f * imp[0];
            w.tangent1_impulse = 0.9f * imp[1];
            w.tangent2_impulse = 0.9f * imp[2];
            const Vec3 p = w.normal * w.normal_impulse + w.tangent1 * w.tangent1_impulse +
                           w.tangent2 * w.tangent2_impulse;
            SolverBody& a = solver_bodies_[w.a];
            SolverBody& b = solver_bodies_[w.b];
            if (a.movable) {
                a.velocity = a.velocity - p * a.inv_mass;
                a.angular_velocity =
                    a.angular_velocity - (w.ia_n * w.normal_impulse + w.ia_t1 * w.tangent1_impulse +
                                          w.ia_t2 * w.tangent2_impulse);
            }
            if (b.movable) {
                b.velocity = b.velocity + p * b.inv_mass;
                b.angular_velocity =
                    b.angular_velocity + (w.ib_n * w.normal_impulse + w.ib_t1 * w.tangent1_impulse +
                                          w.ib_t2 * w.tangent2_impulse);
            }
        }
    }

    iterate(options_.solver_iterations);

    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        if (!solver_bodies_[i].movable) continue;
        bodies_[i].velocity = solver_bodies_[i].velocity;
        bodies_[i].angular_velocity = solver_bodies_[i].angular_velocity;
    }
    for (std::size_t i = 0; i < constraints_.size(); ++i) {
        constraints_[i].normal_impulse = rows_[i].normal_impulse;
        constraints_[i].tangent1_impulse = rows_[i].tangent1_impulse;
        constraints_[i].tangent2_impulse = rows_[i].tangent2_impulse;
    }

    impulse_runs_.clear();
    impulses_.clear();
    for (std::size_t i = 0; i < constraints_.size(); ++i) {
        const ContactConstraint& c = constraints_[i];
        if (i == 0 || !(c.key == constraints_[i - 1].key))
            impulse_runs_.push_back({c.key, int(impulses_.size()), 0});
        impulses_.push_back({c.normal_impulse, c.tangent1_impulse, c.tangent2_impulse});
        ++impulse_runs_.back().count;
    }
    std::sort(impulse_runs_.begin(), impulse_runs_.end());
}

namespace {

// One impulse of size delta along u, with its angular parts and responses.
inline void push(PhysicsWorld::Impl::SolverBody& a, PhysicsWorld::Impl::SolverBody& b, Vec3 u,
                 Vec3 ia, Vec3 ib, float delta) {
    if (a.movable) {
        a.velocity = a.velocity - u * (delta * a.inv_mass);
        a.angular_velocity = a.angular_velocity - ia * delta;
    }
    if (b.movable) {
        b.velocity = b.velocity + u * (delta * b.inv_mass);
        b.angular_velocity = b.angular_velocity + ib * delta;
    }
}

// Speed of b relative to a along u at the contact: dot(u, vb - va) + the turning parts.
inline float relative_speed(const PhysicsWorld::Impl::SolverBody& a,
                            const PhysicsWorld::Impl::SolverBody& b, Vec3 u, Vec3 ra_u, Vec3 rb_u) {
    return dot(u, b.velocity - a.velocity) + dot(b.angular_velocity, rb_u) -
           dot(a.angular_velocity, ra_u);
}

} // namespace

// Sequential impulses over the rows in order: the normal, then the two friction
// directions bounded by friction times the normal impulse.
void PhysicsWorld::Impl::iterate(int iterations) {
    SolverBody* sb = solver_bodies_.data();
    for (int it = 0; it < iterations; ++it) {
        for (SolverRow& w : rows_) {
            SolverBody& a = sb[w.a];
            SolverBody& b = sb[w.b];
            const float vn = relative_speed(a, b, w.normal, w.a_n, w.b_n);
            const float lambda = w.normal_mass * (w.target - vn);
            const float next = std::max(w.normal_impulse + lambda, 0.0f);
            const float delta = next - w.normal_impulse;
            w.normal_impulse = next;
            push(a, b, w.normal, w.ia_n, w.ib_n, delta);

            if (w.friction > 0) {
                const float limit = w.friction * w.normal_impulse;
                const float l1 =
                    -relative_speed(a, b, w.tangent1, w.a_t1, w.b_t1) * w.tangent1_mass;
                const float n1 = std::clamp(w.tangent1_impulse + l1, -limit, limit);
                push(a, b, w.tangent1, w.ia_t1, w.ib_t1, n1 - w.tangent1_impulse);
                w.tangent1_impulse = n1;

                const float l2 =
                    -relative_speed(a, b, w.tangent2, w.a_t2, w.b_t2) * w.tangent2_mass;
                const float n2 = std::clamp(w.tangent2_impulse + l2, -limit, limit);
                push(a, b, w.tangent2, w.ia_t2, w.ib_t2, n2 - w.tangent2_impulse);
                w.tangent2_impulse = n2;
            }
        }
    }
}

void PhysicsWorld::Impl::move_and_write_back(float dt) {
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        Body& b = bodies_[i];
        if (!b.dynamic) continue;
        PartState& s = body_states_[i]->state;
        if (b.sleeping) {
            s.asleep = true;
            continue;
        }
        if (!finite(b.velocity) || !finite(b.angular_velocity)) {
            b.velocity = {};
            b.angular_velocity = {};
        }
        Vec3 d = b.velocity * dt;
        const float smallest = std::min(b.size.x, std::min(b.size.y, b.size.z));
        if (d.length() > 0.5f * smallest) {
            if (!guard_.built()) guard_.build(bodies_);
            d = guard_.keep_out(bodies_, int(i), d);
            const float t = guard_.limit(bodies_, int(i), d);
            if (t < 1) d = d * t + d.normalized() * 0.005f;
        }
        b.position = b.position + d;
        const Vec3 w = b.angular_velocity;
        const Quat wq{w.x * dt * 0.5f, w.y * dt * 0.5f, w.z * dt * 0.5f, 0};
        const Quat spin = wq * b.rotation;
        b.rotation = Quat{b.rotation.x + spin.x, b.rotation.y + spin.y, b.rotation.z + spin.z,
                          b.rotation.w + spin.w}
                         .normalized();

        const bool at_rest = !b.character_root && dot(b.velocity, b.velocity) < 0.25f &&
                             dot(b.angular_velocity, b.angular_velocity) < 0.25f;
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

void PhysicsWorld::Impl::move_limbs() {
    for (const Character& c : characters_) {
        BasePart* p = bodies_[c.root_index].part;
        PartState& s = body_states_[c.root_index]->state;
        const CFrame cur = p->cframe();
        if (s.has_root_cframe && !(cur == s.root_cframe)) {
            const CFrame delta = cur * s.root_cframe.inverse();
            for (BasePart* limb : c.limbs) limb->set_cframe(delta * limb->cframe());
        }
        s.root_cframe = cur;
        s.has_root_cframe = true;
    }
}

void PhysicsWorld::Impl::touch_events() {
    using PartRef = std::shared_ptr<BasePart>;
    std::vector<std::pair<PartRef, PartRef>> began, ended;
    auto lock = [](const std::weak_ptr<Instance>& w) {
        return std::static_pointer_cast<BasePart>(w.lock());
    };
    for (auto it = touching_.begin(); it != touching_.end();) {
        if (std::binary_search(touching_now_.begin(), touching_now_.end(), it->first)) {
            ++it;
            continue;
        }
        PartRef first = lock(it->second.first), second = lock(it->second.second);
        if (first && second) ended.emplace_back(std::move(first), std::move(second));
        it = touching_.erase(it); // its began mark goes with it
    }
    for (const PairKey& key : touching_now_) {
        TouchPair& pair = touching_.at(key);
        PartRef first = lock(pair.first);
        if (!first || pair.began) continue;
        pair.began = true;
        began.emplace_back(std::move(first), lock(pair.second));
    }
    for (const auto& [first, second] : began) {
        if (!first || !second) continue;
        first->Touched.fire(second);
        second->Touched.fire(first);
    }
    for (const auto& [first, second] : ended) {
        first->TouchEnded.fire(second);
        second->TouchEnded.fire(first);
    }
}

void PhysicsWorld::Impl::substep(float dt) {
    if (!place_) return;
    auto ws_instance = place_->find_first_child_of_class("Workspace");
    if (!ws_instance) return;
    auto ws = std::static_pointer_cast<Workspace>(ws_instance);
    float g = float(ws->gravity());
    if (!std::isfinite(g)) g = 0; // a NaN pull would reach every body it touches

    bodies_.clear();
    body_states_.clear();
    characters_.clear();
    constraints_.clear();
    touching_now_.clear();
    guard_ = MotionGuard();

    // Held until the step ends, so handlers that destroy parts leave them alive for it.
    const std::vector<std::shared_ptr<Instance>> descendants = ws->get_descendants();
    gather(descendants);
    for (Body& b : bodies_) b.box = make_box(CFrame{b.position, b.rotation}, b.size);
    run_characters();
    integrate(g, dt);
    compute_bounds(dt);
    broad_phase();
    std::sort(touching_now_.begin(), touching_now_.end());
    solve(dt);
    move_and_write_back(dt);
    move_limbs();
    touch_events();

    stats_.bodies = bodies_.size();
    stats_.contacts = constraints_.size();
    std::uint64_t dynamic = 0, sleeping = 0;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        if (!bodies_[i].dynamic) continue;
        ++dynamic;
        if (body_states_[i]->state.asleep) ++sleeping;
    }
    stats_.dynamic_bodies = dynamic;
    stats_.sleeping_bodies = sleeping;

    // Drop the step's references now rather than at the next step.
    for (Body& b : bodies_) b.ref.reset();
}

std::optional<RaycastResult> PhysicsWorld::Impl::raycast(Vec3 origin, Vec3 direction,
                                                         const RaycastFilter& filter) const {
    const float len = direction.length();
    if (!(len > 0) || !finite(origin) || !finite(direction)) return std::nullopt;
    if (!place_) return std::nullopt;
    auto ws = place_->find_first_child_of_class("Workspace");
    if (!ws) return std::nullopt;

    struct Depth {
        int& n;
        explicit Depth(int& c) : n(c) { ++n; }
        ~Depth() { --n; }
    } depth(casting_);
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

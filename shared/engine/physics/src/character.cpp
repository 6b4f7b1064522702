// The humanoid character controller: which models are characters, the ground
// probe, walking and jumping, and the limbs that follow their root.
#include "settings.h"
#include "tessaline/datamodel/classes.h"
#include "world_impl.h"

#include <cmath>
#include <typeinfo>

namespace tessaline::physics {

namespace {

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Clamped into [lo, hi]; NaN, which no clamp catches, acts as lo.
double clamp_or_low(double v, double lo, double hi) {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

const char* const kRootName = "HumanoidRootPart";

} // namespace

PhysicsWorld::Impl::HumanoidModels
PhysicsWorld::Impl::humanoid_models(const std::vector<std::shared_ptr<Instance>>& descendants) {
    HumanoidModels models;
    for (const auto& d : descendants) {
        Instance* inst = d.get();
        if (typeid(*inst) == typeid(Part)) continue; // the common case, and never a Humanoid
        if (auto* h = dynamic_cast<Humanoid*>(inst))
            if (h->parent()) models[h->parent()] = h; // a later one replaces an earlier one
    }
    return models;
}

// One character per dynamic root of a humanoid model, in body order, with its
// model's limbs in child order; a root never turns and never sleeps.
void PhysicsWorld::Impl::find_characters(const HumanoidModels& models, const LimbSet& limbs) {
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        Body& b = bodies_[i];
        if (!b.dynamic || b.part->name() != kRootName) continue;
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

// Ground probe, walking velocity and jump of every character, from its Humanoid.
void PhysicsWorld::Impl::run_characters() {
    for (const Character& c : characters_) {
        Body& root = bodies_[c.root_index];
        Humanoid* hum = c.humanoid;
        Vec3 d = hum->move_direction();
        d.y = 0;
        if (!finite(d)) d = {};
        const float len = d.length();
        if (len > 1) d = d / len;
        const float s = float(clamp_or_low(hum->walk_speed(), 0, settings::kMaxWalkSpeed));

        const float probe = root.size.y * 0.5f + settings::kProbeReach;
        bool grounded = false;
        if (root.velocity.y <= settings::kProbeMaxRiseSpeed) {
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
            if (grounded)
                root.velocity.y =
                    float(clamp_or_low(hum->jump_power(), 0, settings::kMaxJumpPower));
            hum->clear_jump();
        }
    }
}

// Limbs follow the rigid motion of their root since the last step, whatever moved it.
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

} // namespace tessaline::physics

// Ray casts through the cached index against testing every part in tree order.
#include "physics_fixture.h"

#include "../src/world_impl.h"
#include "tessaline/physics/collision.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

using namespace physics_test;
using tessaline::physics::intersect_ray_box;
using tessaline::physics::make_box;
using tessaline::physics::PhysicsWorld;

namespace tessaline::physics {
struct PhysicsWorldTestAccess {
    static const PhysicsWorld::Impl& impl(PhysicsWorld& w) { return *w.impl_; }
};
} // namespace tessaline::physics

namespace {

using tessaline::physics::PhysicsWorldTestAccess;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Every BasePart under the first Workspace, in pre-order, each test bounded by
// the best hit so far.
std::optional<RaycastResult> reference(const DataModel& game, Vec3 origin, Vec3 direction,
                                       const RaycastFilter& filter = {}) {
    const float len = direction.length();
    if (!(len > 0) || !finite(origin) || !finite(direction)) return std::nullopt;
    auto ws = game.find_first_child_of_class("Workspace");
    if (!ws) return std::nullopt;
    std::optional<RaycastResult> best;
    float t_max = 1;
    for (const auto& inst : ws->get_descendants()) {
        auto* part = dynamic_cast<BasePart*>(inst.get());
        if (!part || (filter && !filter(*part))) continue;
        const CFrame& cf = part->cframe();
        const Quat& q = cf.rotation;
        if (!finite(cf.position) || !finite(part->size()) ||
            !(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w)))
            continue;
        if (auto hit = intersect_ray_box(make_box(cf, part->size()), origin, direction, t_max)) {
            t_max = hit->t;
            best = RaycastResult{inst, origin + direction * hit->t, hit->normal, hit->t * len};
        }
    }
    return best;
}

// Empty when both agree, else what differs.
std::string differs(const std::optional<RaycastResult>& got,
                    const std::optional<RaycastResult>& want) {
    if (bool(got) != bool(want)) return got ? "hit, expected a miss" : "miss, expected a hit";
    if (!got) return "";
    if (got->instance != want->instance)
        return "hit " + got->instance->name() + ", expected " + want->instance->name();
    if (!(got->position == want->position) || !(got->normal == want->normal) ||
        got->distance != want->distance)
        return "same part, other position, normal or distance";
    return "";
}

std::string numbered(const char* prefix, int i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

struct Scene {
    Place place;
    std::vector<std::shared_ptr<Part>> parts;      // under the Workspace
    std::vector<std::shared_ptr<Instance>> groups; // Models and Folders, the Workspace first
    std::shared_ptr<Folder> outside;               // holds parts outside the Workspace
};

// Parts of random sizes and rotations, nested, with exact duplicates (tied
// faces), flat and huge parts, and parts outside the Workspace.
void fill(Scene& s, std::mt19937& rng, int count) {
    std::uniform_real_distribution<float> pos(-30, 30), len(0.2f, 8), unit(-1, 1), u01(0, 1);
    s.groups.push_back(s.place.ws);
    for (int i = 0; i < 12; ++i) {
        std::shared_ptr<Instance> g;
        if (i % 2)
            g = create_instance<Model>();
        else
            g = create_instance<Folder>();
        g->set_parent(s.groups[rng() % s.groups.size()].get());
        s.groups.push_back(g);
    }
    s.outside = create_instance<Folder>();
    s.outside->set_parent(s.place.game->get_service<ReplicatedStorage>().get());
    for (int i = 0; i < count; ++i) {
        const float kind = u01(rng);
        Vec3 size{len(rng), len(rng), len(rng)};
        Quat q = Quat{unit(rng), unit(rng), unit(rng), unit(rng)}.normalized();
        if (kind < 0.2f) q = Quat{}; // axis-aligned faces for exact ties and grazing rays
        if (kind < 0.05f) size.y = 0;
        if (kind > 0.9f && kind < 0.92f) size.x = -size.x; // from a file or a script
        if (kind > 0.97f) size = {4000, 0.5f, 4000};
        if (kind > 0.995f) size = {2e6f, 2e6f, 1};
        if (kind > 0.5f && kind < 0.52f) q = Quat{unit(rng), unit(rng), 0, 0.3f}; // off unit
        const Vec3 p{std::round(pos(rng)), pos(rng), pos(rng)};
        Instance* parent = s.groups[rng() % s.groups.size()].get();
        auto part = s.place.part(p, size, true, parent, numbered("P", i));
        part->set_cframe(CFrame{p, q});
        s.parts.push_back(part);
        if (u01(rng) < 0.1f) { // an exact copy elsewhere in the tree
            auto twin = s.place.part(p, size, true, s.groups[rng() % s.groups.size()].get(),
                                     numbered("Twin", i));
            twin->set_cframe(CFrame{p, q});
            s.parts.push_back(twin);
        }
        if (u01(rng) < 0.1f)
            s.place.part(p, size * 2.0f, true, s.outside.get(), numbered("Out", i));
    }
    s.place.part({0, 1e20f, 0}, {1, 1, 1}, true, nullptr, "Far");
    s.place.part({5, 0, 0}, {kNaN, 1, 1}, true, nullptr, "NaN");
}

// Rays of every length and direction, aimed at parts, along faces and edges,
// and from inside parts.
struct Ray {
    Vec3 origin, direction;
};
Ray random_ray(const Scene& s, std::mt19937& rng) {
    std::uniform_real_distribution<float> pos(-40, 40), unit(-1, 1), reach(0.5f, 120), u01(0, 1);
    const float kind = u01(rng);
    const auto& target = s.parts[rng() % s.parts.size()];
    const Vec3 c = target->cframe().position;
    if (kind < 0.35f) { // at a part
        const Vec3 from{pos(rng), pos(rng), pos(rng)};
        return {from, (c - from) * (1 + u01(rng))};
    }
    if (kind < 0.55f) { // axis-parallel through a part's face plane
        const Vec3 h = target->size() * 0.5f;
        Vec3 from = c + Vec3{std::round(unit(rng)) * h.x, std::round(unit(rng)) * h.y,
                             std::round(unit(rng)) * h.z};
        const int axis = int(rng() % 3);
        Vec3 d{0, 0, 0};
        (axis == 0 ? d.x : axis == 1 ? d.y : d.z) = reach(rng) * (u01(rng) < 0.5f ? -1 : 1);
        from = from - d * 0.5f;
        return {from, d};
    }
    if (kind < 0.65f) return {c, Vec3{unit(rng), unit(rng), unit(rng)} * reach(rng)}; // inside
    if (kind < 0.75f) { // straight down from above, as a ground probe
        return {Vec3{std::round(pos(rng)), 50, std::round(pos(rng))}, Vec3{0, -reach(rng), 0}};
    }
    if (kind < 0.78f) return {Vec3{pos(rng), 1e16f, 0}, Vec3{0, -2e16f, 0}}; // enormous
    return {Vec3{pos(rng), pos(rng), pos(rng)}, Vec3{unit(rng), unit(rng), unit(rng)} * reach(rng)};
}

void expect_all_rays_agree(const Scene& s, std::mt19937& rng, int rays,
                           const RaycastFilter& filter = {}) {
    for (int r = 0; r < rays; ++r) {
        const Ray ray = random_ray(s, rng);
        auto got = s.place.ws->raycast(ray.origin, ray.direction, filter);
        auto want = reference(*s.place.game, ray.origin, ray.direction, filter);
        const std::string diff = differs(got, want);
        ASSERT_EQ(diff, "") << "ray " << r << " from " << ray.origin.x << " " << ray.origin.y << " "
                            << ray.origin.z << " along " << ray.direction.x << " "
                            << ray.direction.y << " " << ray.direction.z;
    }
}

} // namespace

TEST(PhysicsRaycastIndex, RandomScenesMatchTestingEveryPart) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        Scene s;
        fill(s, rng, 300);
        PhysicsWorld world(s.place.game);
        SCOPED_TRACE(seed);
        expect_all_rays_agree(s, rng, 1500);
    }
}

TEST(PhysicsRaycastIndex, TiedFacesGoToTheLastPartInTreeOrder) {
    // A row of identical boxes at one place, spread over nested groups: the last
    // in pre-order wins, wherever the index files them.
    Place place;
    auto model = create_instance<Model>();
    model->set_parent(place.ws.get());
    auto folder = create_instance<Folder>();
    folder->set_parent(model.get());
    std::vector<std::shared_ptr<Part>> parts;
    for (int i = 0; i < 40; ++i) {
        Instance* parent = i % 3 == 0   ? static_cast<Instance*>(folder.get())
                           : i % 3 == 1 ? static_cast<Instance*>(model.get())
                                        : place.ws.get();
        parts.push_back(place.part({float(i % 5), 0, 0}, {20, 1, 20}, true, parent));
    }
    PhysicsWorld world(place.game);
    const Ray rays[] = {{{0, 10, 0}, {0, -20, 0}}, {{3, -10, 2}, {0, 20, 0}}};
    for (const Ray& r : rays) {
        auto want = reference(*place.game, r.origin, r.direction);
        ASSERT_TRUE(want);
        EXPECT_EQ(differs(place.ws->raycast(r.origin, r.direction), want), "");
        // The filter turns down the winner: the next one in reverse tree order
        // takes over, not an earlier one.
        auto skip = [&](const BasePart& p) { return &p != want->instance.get(); };
        auto next = reference(*place.game, r.origin, r.direction, skip);
        ASSERT_TRUE(next);
        EXPECT_EQ(differs(place.ws->raycast(r.origin, r.direction, skip), next), "");
    }
}

TEST(PhysicsRaycastIndex, FiltersAreAppliedPerPart) {
    std::mt19937 rng(11);
    Scene s;
    fill(s, rng, 200);
    PhysicsWorld world(s.place.game);
    const std::vector<std::function<bool(const BasePart&)>> filters = {
        [](const BasePart& p) { return p.name().size() % 2 == 0; },
        [](const BasePart& p) {
            return p.parent() && p.parent()->class_name() != std::string("Model");
        },
        [](const BasePart& p) { return p.name().rfind("Twin", 0) != 0; },
        [](const BasePart&) { return false; },
    };
    for (const auto& f : filters) expect_all_rays_agree(s, rng, 400, f);
}

TEST(PhysicsRaycastIndex, ChangesShowInTheVeryNextCast) {
    std::mt19937 rng(5);
    Scene s;
    fill(s, rng, 150);
    PhysicsWorld world(s.place.game);
    std::uniform_real_distribution<float> pos(-30, 30), len(0.2f, 8);
    auto pick = [&] { return s.parts[rng() % s.parts.size()]; };
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"CFrame",
         [&] {
             pick()->set_cframe(CFrame{{pos(rng), pos(rng), pos(rng)}, Quat{}});
         }},
        {"Position",
         [&] {
             pick()->set_position({pos(rng), pos(rng), pos(rng)});
         }},
        {"Size",
         [&] {
             pick()->set_size({len(rng), 40, len(rng)});
         }},
        {"Size property",
         [&] {
             pick()->set_property("Size", Vec3{30, len(rng), 30});
         }},
        {"CFrame property",
         [&] {
             pick()->set_property("CFrame", CFrame{{pos(rng), 0, pos(rng)}, Quat{}});
         }},
        {"out of the Workspace", [&] { pick()->set_parent(nullptr); }},
        {"into a folder outside", [&] { pick()->set_parent(s.outside.get()); }},
        {"back in",
         [&] {
             if (!s.outside->children().empty())
                 s.outside->children().back()->set_parent(s.groups[rng() % s.groups.size()].get());
         }},
        {"to another group", [&] { pick()->set_parent(s.groups[rng() % s.groups.size()].get()); }},
        {"a group out", [&] { s.groups[1 + rng() % (s.groups.size() - 1)]->set_parent(nullptr); }},
        {"destroyed", [&] { pick()->destroy(); }},
        {"new part",
         [&] {
             s.parts.push_back(s.place.part({pos(rng), pos(rng), pos(rng)}, {10, 10, 10}, true));
         }},
    };
    for (int round = 0; round < 6; ++round) {
        for (const auto& [what, change] : changes) {
            change();
            SCOPED_TRACE(what);
            expect_all_rays_agree(s, rng, 40);
        }
    }
}

TEST(PhysicsRaycastIndex, MovedPartIsSeenByTheNextCastAtOnce) {
    // A cast first builds the index; the move that follows must be seen.
    Place place;
    auto p = place.part({0, 0, 0}, {4, 1, 4}, true);
    PhysicsWorld world(place.game);
    const Vec3 o{0, 10, 0}, d{0, -20, 0};
    ASSERT_TRUE(place.ws->raycast(o, d));
    p->set_position({50, 0, 0});
    EXPECT_FALSE(place.ws->raycast(o, d));
    p->set_size({200, 1, 4});
    auto hit = place.ws->raycast(o, d);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->instance, p);
    p->set_cframe(CFrame{{0, 5, 0}, Quat{}});
    hit = place.ws->raycast(o, d);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->position, (Vec3{0, 5.5f, 0}));
}

TEST(PhysicsRaycastIndex, CastsInsideChangeHandlersSeeTheChange) {
    // Within a step, the write-back fires Changed per part; a handler's cast sees
    // every part as it stands at that moment.
    Place place(196.2);
    place.floor(0);
    std::vector<std::shared_ptr<Part>> falling;
    for (int i = 0; i < 8; ++i) falling.push_back(place.part({float(i) * 5, 10, 0}, {2, 2, 2}));
    PhysicsWorld world(place.game);
    int casts = 0;
    for (auto& p : falling) {
        p->Changed.connect([&](const std::string& name) {
            if (name != "CFrame") return;
            for (auto& q : falling) {
                const Vec3 o = q->cframe().position + Vec3{0, 20, 0};
                ++casts;
                EXPECT_EQ(differs(place.ws->raycast(o, {0, -40, 0}),
                                  reference(*place.game, o, {0, -40, 0})),
                          "");
            }
        });
    }
    for (int i = 0; i < 5; ++i) world.step_fixed();
    EXPECT_EQ(casts, 5 * 8 * 8);
}

TEST(PhysicsRaycastIndex, ANewWorkspaceIsCastAgainst) {
    Place place;
    auto old_part = place.part({0, 0, 0}, {4, 1, 4}, true, nullptr, "Old");
    PhysicsWorld world(place.game);
    const auto& query = PhysicsWorldTestAccess::impl(world);
    const Vec3 o{0, 10, 0}, d{0, -20, 0};
    ASSERT_EQ(query.raycast(o, d, {})->instance, old_part);
    // Destroyed and released, so that the new one may take its address.
    place.ws->destroy();
    place.ws.reset();
    old_part.reset();
    EXPECT_FALSE(query.raycast(o, d, {}));
    for (int i = 0; i < 3; ++i) {
        auto ws = create_instance<Workspace>();
        auto p = create_instance<Part>();
        p->set_size({4, 1, 4});
        p->set_cframe(CFrame{{0, float(i), 0}, Quat{}});
        p->set_parent(ws.get());
        ws->set_parent(place.game.get());
        auto hit = query.raycast(o, d, {});
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->instance, p);
        EXPECT_EQ(hit->position.y, float(i) + 0.5f);
        ws->destroy();
    }
}

TEST(PhysicsRaycastIndex, AFilterThatEditsThePlaceIsSafe) {
    // The cast goes on over the parts as they stood when it began, skipping those
    // the filter frees; casts made from the filter see the place as it is then.
    Place place;
    std::vector<std::shared_ptr<Part>> parts;
    for (int i = 0; i < 30; ++i) parts.push_back(place.part({0, float(i), 0}, {4, 0.5f, 4}, true));
    PhysicsWorld world(place.game);
    const Vec3 o{0, 100, 0}, d{0, -200, 0};
    int calls = 0;
    auto hit = place.ws->raycast(o, d, [&](const BasePart& p) {
        ++calls;
        EXPECT_EQ(differs(place.ws->raycast(o, d), reference(*place.game, o, d)), "");
        if (calls == 1) {
            std::vector<std::shared_ptr<Part>> kept;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (parts[i].get() == &p) continue;
                if (i % 2) {
                    parts[i]->destroy();
                } else {
                    parts[i]->set_position({1000, 0, 0});
                    kept.push_back(parts[i]);
                }
            }
            parts = kept; // the destroyed ones are freed here
        }
        return false;
    });
    EXPECT_FALSE(hit);
    EXPECT_GT(calls, 1); // the moved parts were still tested where they had been
    EXPECT_EQ(differs(place.ws->raycast(o, d), reference(*place.game, o, d)), "");
    EXPECT_EQ(
        differs(place.ws->raycast({1000, 100, 0}, d), reference(*place.game, {1000, 100, 0}, d)),
        "");
}

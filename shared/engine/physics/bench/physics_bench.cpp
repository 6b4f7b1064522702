// The physics benchmark scenes, each run with this engine and, step by step in
// turn, with Bullet on the same scene. Prints one line per engine, scene and run
// ("physics key=value ..."), then a summary line with the median over the runs of
// the ratio of the two medians of that run (and of the two worst steps).
//
//   physics_bench [--scene NAME]... [--steps N] [--runs N] [--no-sleep]
//                 [--only tessaline|bullet] [--edit-each-step] [--first-steps N]
//
// --first-steps N also prints each engine's first N step times of every run
// ("steps ..."), for scenes whose cost lies in their first steps.
//
// --edit-each-step changes a property of the plate that moves nothing (its
// transparency) before each of our steps, as a script might every frame: our world
// then reads every part each step instead of building on the last step.
#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/physics_world.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tessaline;

namespace {

constexpr float kBox = 2.0f, kGap = 0.1f, kPitch = kBox + kGap;
constexpr float kGravity = 196.2f, kDt = 1.0f / 60.0f, kFriction = 0.3f, kDensity = 0.7f;
constexpr int kIterations = 12;
constexpr float kPlateHalf = 256; // the plate is 512 x 1 x 512, its top face at y = 0
// Where the spawn scenes create their parts, and the default part they create.
const Vec3 kSpawnAt{0, 10, 0};
constexpr float kPartX = 4, kPartY = 1, kPartZ = 2, kPartElasticity = 0.2f;

enum class Kind { Pile, FreeFall, Characters, Spawn };

struct Scene {
    std::string name;
    Kind kind;
    int nx, ny, nz;
    int rays; // closest-hit rays after every step
};

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> v = {
        {"freefall10000", Kind::FreeFall, 100, 1, 100, 0},
        {"grid10000", Kind::Pile, 100, 1, 100, 1000},
        {"chars100", Kind::Characters, 10, 1, 10, 0},
        {"pile1000", Kind::Pile, 10, 10, 10, 0},
        {"pile972", Kind::Pile, 18, 3, 18, 0},
        {"column1000", Kind::Pile, 1, 1000, 1, 0},
        {"pile10240", Kind::Pile, 32, 10, 32, 0},
        {"pile10092", Kind::Pile, 58, 3, 58, 0},
        // Default parts a script creates at one spot, all overlapping at the start.
        {"spawn100", Kind::Spawn, 100, 1, 1, 0},
        {"spawn300", Kind::Spawn, 300, 1, 1, 0},
    };
    return v;
}

struct Placed {
    float px, py, pz, qx, qy, qz, qw;
};

// Layer by layer, then x, then z; tilt from a 32-bit LCG (seed 42), three angles
// in [-0.05, 0.05) per box, q = qx * qy * qz computed in doubles.
std::vector<Placed> layout(const Scene& s, float lift) {
    std::vector<Placed> out;
    std::uint32_t seed = 42;
    auto angle = [&] {
        seed = seed * 1664525u + 1013904223u;
        float u = float(seed >> 8) * (1.0f / 16777216.0f);
        return (2.0f * u - 1.0f) * 0.05f;
    };
    for (int j = 0; j < s.ny; ++j)
        for (int i = 0; i < s.nx; ++i)
            for (int k = 0; k < s.nz; ++k) {
                float ax = angle(), ay = angle(), az = angle();
                double cx = std::cos(ax * 0.5), sx = std::sin(ax * 0.5);
                double cy = std::cos(ay * 0.5), sy = std::sin(ay * 0.5);
                double cz = std::cos(az * 0.5), sz = std::sin(az * 0.5);
                double xyw = cx * cy, xyx = sx * cy, xyy = cx * sy, xyz = sx * sy;
                Placed p;
                p.qw = float(xyw * cz - xyz * sz);
                p.qx = float(xyx * cz + xyy * sz);
                p.qy = float(xyy * cz - xyx * sz);
                p.qz = float(xyw * sz + xyz * cz);
                p.px = float(i - s.nx / 2) * kPitch;
                p.py = kBox * 0.5f + kGap + float(j) * kPitch + lift;
                p.pz = float(k - s.nz / 2) * kPitch;
                out.push_back(p);
            }
    return out;
}

void ray(int r, Vec3& from, Vec3& to) {
    float x = float(r % 100 - 50) * 0.9f, z = float(r / 100 - 5) * 0.9f;
    from = {x, 200, z};
    to = {x, -10, z};
}

// Walking direction of character c at step s: each turns slowly on its own circle.
Vec3 walk(int c, int s) {
    float a = 0.01f * float(s) + float(c);
    return {std::cos(a), 0, std::sin(a)};
}

struct Result {
    std::vector<double> step_ms, ray_ms;
    std::string sleeping_by_s;
    long long sleeping_end = 0, contacts_end = 0, ray_hits = 0;
    double lowest_y = 1e30;
    std::uint64_t state_hash = 14695981039346656037ull; // of every box's final place
    int below_plate = 0;
    int sunk_in_plate = 0; // of those, the ones over the plate rather than off its edge
    bool finite = true;
};

// FNV-1a over the bytes of the floats: equal hashes mean the same simulation.
void hash_floats(std::uint64_t& h, std::initializer_list<float> fs) {
    for (float f : fs) {
        unsigned char b[4];
        std::memcpy(b, &f, 4);
        for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
    }
}

void add_count(std::string& list, long long n) {
    if (!list.empty()) list += '/';
    list += std::to_string(n);
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Our world over a place built from the scene; stepped one step at a time.
struct OursSim {
    const Scene& s;
    std::shared_ptr<DataModel> game;
    std::shared_ptr<Workspace> ws;
    std::vector<std::shared_ptr<BasePart>> boxes;
    std::vector<std::shared_ptr<Humanoid>> humanoids;
    std::unique_ptr<physics::PhysicsWorld> world;
    std::shared_ptr<Part> plate; // null in free fall
    bool edit_each_step = false;
    Result r;

    OursSim(const Scene& scene, bool sleep);
    void step(int step);
    Result finish();
};

OursSim::OursSim(const Scene& scene, bool sleep) : s(scene) {
    ensure_classes_registered();
    game = create_instance<DataModel>();
    ws = game->get_service<Workspace>();
    ws->set_gravity(kGravity);
    if (s.kind != Kind::FreeFall) {
        plate = create_instance<Part>();
        plate->set_size({512, 1, 512});
        plate->set_cframe(CFrame{{0, -0.5f, 0}, Quat{}});
        plate->set_anchored(true);
        plate->set_friction(kFriction);
        plate->set_elasticity(0);
        plate->set_parent(ws.get());
    }
    for (const Placed& p : layout(s, s.kind == Kind::FreeFall ? 100.0f : 0.0f)) {
        if (s.kind == Kind::Spawn) {
            auto b = create_instance<Part>(); // default size, density, friction, elasticity
            b->set_cframe(CFrame{kSpawnAt, Quat{}});
            b->set_parent(ws.get());
            boxes.push_back(b);
            continue;
        }
        if (s.kind == Kind::Characters) {
            auto model = create_instance<Model>();
            auto hum = create_instance<Humanoid>();
            auto root = create_instance<Part>();
            root->set_name("HumanoidRootPart");
            root->set_size({2, 2, 1});
            root->set_cframe(CFrame{{p.px * 3, 1.0f, p.pz * 3}, Quat{}});
            root->set_parent(model.get());
            for (int l = 0; l < 2; ++l) {
                auto limb = create_instance<Part>();
                limb->set_size({1, 1, 1});
                limb->set_cframe(CFrame{{p.px * 3, 2.5f + l, p.pz * 3}, Quat{}});
                limb->set_parent(model.get());
            }
            hum->set_parent(model.get());
            model->set_parent(ws.get());
            boxes.push_back(root);
            humanoids.push_back(hum);
            continue;
        }
        auto b = create_instance<Part>();
        b->set_size({kBox, kBox, kBox});
        b->set_cframe(CFrame{{p.px, p.py, p.pz}, Quat{p.qx, p.qy, p.qz, p.qw}});
        b->set_density(kDensity);
        b->set_friction(kFriction);
        b->set_elasticity(0);
        b->set_parent(ws.get());
        boxes.push_back(b);
    }
    physics::PhysicsWorld::Options o;
    o.solver_iterations = kIterations;
    if (!sleep) o.sleep_time = std::numeric_limits<float>::infinity();
    world = std::make_unique<physics::PhysicsWorld>(game, o);
}

void OursSim::step(int step) {
    for (std::size_t c = 0; c < humanoids.size(); ++c)
        humanoids[c]->set_move_direction(walk(int(c), step));
    if (edit_each_step && plate) plate->set_transparency(step % 2 ? 0.0 : 0.5);
    auto t0 = Clock::now();
    world->step_fixed();
    r.step_ms.push_back(ms_since(t0));
    if ((step + 1) % 60 == 0) add_count(r.sleeping_by_s, (long long)world->stats().sleeping_bodies);
    if (s.rays) {
        auto r0 = Clock::now();
        for (int k = 0; k < s.rays; ++k) {
            Vec3 from, to;
            ray(k, from, to);
            if (ws->raycast(from, to - from)) ++r.ray_hits;
        }
        r.ray_ms.push_back(ms_since(r0));
    }
}

Result OursSim::finish() {
    r.sleeping_end = (long long)world->stats().sleeping_bodies;
    r.contacts_end = (long long)world->stats().contacts;
    for (auto& b : boxes) {
        const CFrame cf = b->cframe();
        hash_floats(r.state_hash, {cf.position.x, cf.position.y, cf.position.z, cf.rotation.x,
                                   cf.rotation.y, cf.rotation.z, cf.rotation.w});
        Vec3 p = cf.position;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) r.finite = false;
        r.lowest_y = std::min<double>(r.lowest_y, p.y);
        if (s.kind != Kind::FreeFall && p.y < 0) {
            ++r.below_plate;
            r.sunk_in_plate += std::fabs(p.x) < kPlateHalf && std::fabs(p.z) < kPlateHalf;
        }
    }
    return r;
}

// Bullet on the same scene, set as the shared anchors set it.
struct BulletSim {
    const Scene& s;
    btDefaultCollisionConfiguration cfg;
    btCollisionDispatcher disp{&cfg};
    bt32BitAxisSweep3 broad{btVector3(-300, -300, -300), btVector3(300, 300, 300), 200000};
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&disp, &broad, &solver, &cfg};
    btBoxShape plate_shape{btVector3(256, 0.5f, 256)};
    std::unique_ptr<btRigidBody> plate_body;
    btBoxShape cube{btVector3(1, 1, 1)}, root_shape{btVector3(1, 1, 0.5f)};
    btBoxShape spawn_shape{btVector3(kPartX / 2, kPartY / 2, kPartZ / 2)};
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    bool chars = false;
    Result r;

    BulletSim(const Scene& scene, bool sleep);
    ~BulletSim();
    void step(int step);
    Result finish();
};

BulletSim::BulletSim(const Scene& scene, bool sleep) : s(scene) {
    world.setGravity(btVector3(0, -kGravity, 0));
    world.getSolverInfo().m_numIterations = kIterations;
    gDeactivationTime = 0.5f;
    const btScalar body_friction = std::sqrt(kFriction);

    btRigidBody::btRigidBodyConstructionInfo pci(0, nullptr, &plate_shape);
    pci.m_startWorldTransform.setIdentity();
    pci.m_startWorldTransform.setOrigin(btVector3(0, -0.5f, 0));
    pci.m_friction = body_friction;
    pci.m_restitution = 0;
    plate_body = std::make_unique<btRigidBody>(pci);
    btRigidBody& plate = *plate_body;
    if (s.kind != Kind::FreeFall) world.addRigidBody(&plate);

    chars = s.kind == Kind::Characters;
    const bool spawn = s.kind == Kind::Spawn;
    btCollisionShape* shape = chars   ? static_cast<btCollisionShape*>(&root_shape)
                              : spawn ? static_cast<btCollisionShape*>(&spawn_shape)
                                      : &cube;
    const btScalar mass = chars   ? kDensity * 4
                          : spawn ? kDensity * kPartX * kPartY * kPartZ
                                  : kDensity * 8;
    // Bullet multiplies the two bodies' restitutions: sqrt on each gives the pair 0.2.
    const btScalar spawn_restitution = std::sqrt(kPartElasticity);
    if (spawn) plate.setRestitution(spawn_restitution);
    btVector3 inertia;
    shape->calculateLocalInertia(mass, inertia);
    for (const Placed& p : layout(s, s.kind == Kind::FreeFall ? 100.0f : 0.0f)) {
        btRigidBody::btRigidBodyConstructionInfo ci(mass, nullptr, shape, inertia);
        if (spawn) {
            ci.m_startWorldTransform.setIdentity();
            ci.m_startWorldTransform.setOrigin(btVector3(kSpawnAt.x, kSpawnAt.y, kSpawnAt.z));
            ci.m_friction = body_friction;
        } else if (chars) {
            ci.m_startWorldTransform.setIdentity();
            ci.m_startWorldTransform.setOrigin(btVector3(p.px * 3, 1.0f, p.pz * 3));
            ci.m_friction = 0;
        } else {
            ci.m_startWorldTransform.setRotation(btQuaternion(p.qx, p.qy, p.qz, p.qw));
            ci.m_startWorldTransform.setOrigin(btVector3(p.px, p.py, p.pz));
            ci.m_friction = body_friction;
        }
        ci.m_restitution = spawn ? spawn_restitution : 0;
        ci.m_linearSleepingThreshold = 0.5f;
        ci.m_angularSleepingThreshold = 0.5f;
        bodies.emplace_back(new btRigidBody(ci));
        if (chars) bodies.back()->setAngularFactor(0);
        if (chars || !sleep) bodies.back()->setActivationState(DISABLE_DEACTIVATION);
        world.addRigidBody(bodies.back().get());
    }
}

void BulletSim::step(int step) {
    auto t0 = Clock::now();
    if (chars) {
        // The same per-step work: a ground probe and the walking velocity.
        for (std::size_t c = 0; c < bodies.size(); ++c) {
            btRigidBody* b = bodies[c].get();
            const btVector3 o = b->getWorldTransform().getOrigin();
            btCollisionWorld::ClosestRayResultCallback cb(o, o - btVector3(0, 1.2f, 0));
            world.rayTest(o, o - btVector3(0, 1.2f, 0), cb);
            Vec3 d = walk(int(c), step);
            b->setLinearVelocity(btVector3(d.x * 16, b->getLinearVelocity().y(), d.z * 16));
        }
    }
    world.stepSimulation(kDt, 1, kDt);
    r.step_ms.push_back(ms_since(t0));
    if ((step + 1) % 60 == 0) {
        int sleeping = 0;
        for (auto& b : bodies) sleeping += b->getActivationState() == ISLAND_SLEEPING;
        add_count(r.sleeping_by_s, sleeping);
    }
    if (s.rays) {
        auto r0 = Clock::now();
        for (int k = 0; k < s.rays; ++k) {
            Vec3 f, t;
            ray(k, f, t);
            btVector3 from(f.x, f.y, f.z), to(t.x, t.y, t.z);
            btCollisionWorld::ClosestRayResultCallback cb(from, to);
            world.rayTest(from, to, cb);
            if (cb.hasHit()) ++r.ray_hits;
        }
        r.ray_ms.push_back(ms_since(r0));
    }
}

Result BulletSim::finish() {
    for (auto& b : bodies) r.sleeping_end += b->getActivationState() == ISLAND_SLEEPING;
    for (int m = 0; m < disp.getNumManifolds(); ++m)
        r.contacts_end += disp.getManifoldByIndexInternal(m)->getNumContacts();
    for (auto& b : bodies) {
        const btTransform& tf = b->getWorldTransform();
        const btQuaternion q = tf.getRotation();
        const btVector3& p = tf.getOrigin();
        hash_floats(r.state_hash, {p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w()});
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z()))
            r.finite = false;
        r.lowest_y = std::min<double>(r.lowest_y, p.y());
        if (s.kind != Kind::FreeFall && p.y() < 0) {
            ++r.below_plate;
            r.sunk_in_plate += std::fabs(p.x()) < kPlateHalf && std::fabs(p.z()) < kPlateHalf;
        }
    }
    return r;
}

BulletSim::~BulletSim() {
    for (auto& b : bodies) world.removeRigidBody(b.get());
    if (s.kind != Kind::FreeFall) world.removeRigidBody(plate_body.get());
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}
double mean_of(const std::vector<double>& v, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += v[i];
    return to > from ? s / double(to - from) : 0;
}

// The first step times of a run, one line per engine.
void report_first(const char* engine, const Scene& s, int run, const Result& r, int first) {
    std::printf("steps engine=%s scene=%s run=%d first_ms=", engine, s.name.c_str(), run);
    const int n = std::min<int>(first, int(r.step_ms.size()));
    for (int i = 0; i < n; ++i) std::printf("%s%.1f", i ? "/" : "", r.step_ms[i]);
    std::printf("\n");
}

double report(const char* engine, const Scene& s, int steps, int run, const Result& r) {
    const size_t n = r.step_ms.size(), k = std::min<size_t>(60, n);
    const double med = median(r.step_ms);
    std::printf("physics engine=%s scene=%s run=%d bodies=%d steps=%d median_ms=%.3f max_ms=%.3f "
                "first60_ms=%.3f "
                "last60_ms=%.3f sleeping_by_s=%s sleeping_end=%lld contacts_end=%lld "
                "lowest_y_end=%.3f centre_below_plate_top=%d of_them_over_the_plate=%d finite=%d "
                "state_hash=%016llx",
                engine, s.name.c_str(), run, s.nx * s.ny * s.nz, steps, med,
                *std::max_element(r.step_ms.begin(), r.step_ms.end()), mean_of(r.step_ms, 0, k),
                mean_of(r.step_ms, n - k, n),
                r.sleeping_by_s.empty() ? "-" : r.sleeping_by_s.c_str(), r.sleeping_end,
                r.contacts_end, r.lowest_y, r.below_plate, r.sunk_in_plate, r.finite ? 1 : 0,
                (unsigned long long)r.state_hash);
    if (s.rays)
        std::printf(" rays_per_step=%d ray_median_ms=%.3f ray_hits=%lld", s.rays, median(r.ray_ms),
                    r.ray_hits);
    std::printf("\n");
    std::fflush(stdout);
    return med;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Scene> chosen;
    int steps = 300, runs = 3, first = 0;
    std::string only; // "tessaline" or "bullet": one engine, for profiling
    bool sleep = true, edit = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--scene" && i + 1 < argc) {
            std::string n = argv[++i];
            bool found = false;
            for (const Scene& s : scenes())
                if (s.name == n) {
                    chosen.push_back(s);
                    found = true;
                }
            if (!found) {
                std::fprintf(stderr, "unknown scene %s\n", n.c_str());
                return 2;
            }
        } else if (a == "--steps" && i + 1 < argc) {
            steps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-sleep") {
            sleep = false;
        } else if (a == "--edit-each-step") {
            edit = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--first-steps" && i + 1 < argc) {
            first = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--scene NAME]... [--steps N] [--runs N] [--no-sleep] "
                         "[--only tessaline|bullet] [--edit-each-step] [--first-steps N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (chosen.empty()) chosen = scenes();
    const bool run_ours = only.empty() || only == "tessaline";
    const bool run_bullet = only.empty() || only == "bullet";
    std::printf("# gravity %g, step %.9g s, %d solver iterations, friction %g, restitution 0, "
                "sleeping %s%s; Bullet %d: bt32BitAxisSweep3, "
                "btSequentialImpulseConstraintSolver; the two engines step alternately, each run; "
                "ratio = median over runs of (our median step / Bullet's median step in the same "
                "run)\n",
                kGravity, kDt, kIterations, kFriction, sleep ? "on" : "off",
                edit ? ", the plate edited before each of our steps" : "", btGetVersion());
    for (const Scene& s : chosen) {
        std::vector<double> ours, theirs, ours_rays, theirs_rays, ratios, ray_ratios, worst_ratios;
        for (int run = 1; run <= runs; ++run) {
            // Both worlds exist at once and take turns step by step (who goes first
            // alternates), so a slow spell of the machine falls on both.
            std::unique_ptr<OursSim> a;
            std::unique_ptr<BulletSim> b;
            if (run_ours) {
                a = std::make_unique<OursSim>(s, sleep);
                a->edit_each_step = edit;
            }
            if (run_bullet) b = std::make_unique<BulletSim>(s, sleep);
            for (int step = 0; step < steps; ++step) {
                if (a && step % 2 == 0) a->step(step);
                if (b) b->step(step);
                if (a && step % 2 == 1) a->step(step);
            }
            double mo = 0, mt = 0, ro = 0, rt = 0, wo = 0, wt = 0;
            if (a) {
                Result r = a->finish();
                a.reset();
                mo = report("tessaline", s, steps, run, r);
                wo = *std::max_element(r.step_ms.begin(), r.step_ms.end());
                if (first) report_first("tessaline", s, run, r, first);
                ours.push_back(mo);
                if (s.rays) ours_rays.push_back(ro = median(r.ray_ms));
            }
            if (b) {
                Result r = b->finish();
                b.reset();
                mt = report("bullet", s, steps, run, r);
                wt = *std::max_element(r.step_ms.begin(), r.step_ms.end());
                if (first) report_first("bullet", s, run, r, first);
                theirs.push_back(mt);
                if (s.rays) theirs_rays.push_back(rt = median(r.ray_ms));
            }
            if (mo > 0 && mt > 0) ratios.push_back(mo / mt);
            if (ro > 0 && rt > 0) ray_ratios.push_back(ro / rt);
            if (wo > 0 && wt > 0) worst_ratios.push_back(wo / wt);
        }
        std::printf("summary scene=%s runs=%d sleeping=%s tessaline_ms=%.3f bullet_ms=%.3f "
                    "ratio=%.2f ratio_min=%.2f ratio_max=%.2f worst_step_ratio=%.2f",
                    s.name.c_str(), runs, sleep ? "on" : "off", median(ours), median(theirs),
                    median(ratios),
                    ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()),
                    ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()),
                    median(worst_ratios));
        if (s.rays)
            std::printf(" tessaline_ray_ms=%.3f bullet_ray_ms=%.3f ray_ratio=%.2f",
                        median(ours_rays), median(theirs_rays), median(ray_ratios));
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

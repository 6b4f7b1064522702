// The physics world of a test run: rigid oriented boxes, humanoid characters,
// touch events, and the Workspace's ray casts while it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tessaline {
class BasePart;
class DataModel;
} // namespace tessaline

namespace tessaline::physics {

class PhysicsWorld {
public:
    struct Options {
        float fixed_dt = 1.0f / 60.0f;
        std::int32_t max_substeps = 8;
        std::int32_t solver_iterations = 12;
        float sleep_time = 0.5f;
        std::uint64_t max_bodies = 100000;
        std::function<bool(const BasePart&)> filter; // empty: every unanchored part moves
    };

    struct Stats {
        std::uint64_t bodies = 0;
        std::uint64_t dynamic_bodies = 0;
        std::uint64_t sleeping_bodies = 0;
        std::uint64_t contacts = 0;
        std::uint64_t substeps = 0;
        // Parts under the Workspace left out of the last step because max_bodies
        // bodies were already gathered; 0 when the limit was not reached.
        std::uint64_t parts_over_limit = 0;
    };

    class Impl;

    // With the default options.
    explicit PhysicsWorld(std::shared_ptr<DataModel> place);
    PhysicsWorld(std::shared_ptr<DataModel> place, Options options);
    ~PhysicsWorld();
    PhysicsWorld(const PhysicsWorld&) = delete;
    PhysicsWorld& operator=(const PhysicsWorld&) = delete;

    void step_fixed();
    void step(double dt);
    const Stats& stats() const;
    bool is_sleeping(const BasePart* part) const;
    // The options as the world uses them (after refusing unusable values).
    const Options& options() const;

private:
    friend struct PhysicsWorldTestAccess; // tests look at the solver's cache
    std::unique_ptr<Impl> impl_;
};

} // namespace tessaline::physics

// Finds how far a fast body may move before it enters another body's box
// widened by the mover's radius. Equivalent to testing every other body in
// turn, but only bodies near the path are tested.
#pragma once

#include "body.h"

#include <vector>

namespace tessaline::physics {

class MotionGuard {
public:
    // Boxes as built at the start of the step; they are not updated as bodies move.
    void build(const std::vector<Body>& bodies);
    // The smallest ray parameter in (0, 1] at which the segment from the mover's
    // position along d enters a widened box of another colliding body; 1 when none.
    float limit(const std::vector<Body>& bodies, int mover, Vec3 d) const;
    // The part of d that does not drive the mover's centre deeper into a static
    // colliding body whose widened box it already lies in (a fast body pressed into a
    // thin plate would otherwise pass through it, the guard's ray starting inside).
    Vec3 keep_out(const std::vector<Body>& bodies, int mover, Vec3 d) const;

private:
    // Calls test(j) for every body whose widened box may meet the mover's path along d.
    template <class F>
    void near_path(const std::vector<Body>& bodies, int mover, Vec3 d, F&& test) const;
    struct Entry {
        Vec3 lo, hi; // bounding box of the body's box
        Vec3 spread; // per world axis, the sum of |axis component| over the box's axes
    };
    std::vector<Entry> entries_;
    std::vector<int> big_;        // bodies too wide for the grid, tested always
    std::vector<int> cell_start_; // compressed grid over x and z
    std::vector<int> cell_bodies_;
    float origin_x_ = 0, origin_z_ = 0, cell_ = 1;
    int nx_ = 0, nz_ = 0;
    Vec3 max_spread_;
};

// The same result by testing every body in order; used to check the grid.
float motion_limit_all(const std::vector<Body>& bodies, int mover, Vec3 d);

} // namespace tessaline::physics

#include "motion_guard.h"

#include "settings.h"
#include "tessaline/datamodel/classes.h"

#include <algorithm>
#include <cmath>

namespace tessaline::physics {

namespace {

// One candidate, exactly as the plain loop tests it.
bool widened_hit(const Body& mover, const Body& other, Vec3 d, float& t) {
    Box wide = other.box;
    for (int i = 0; i < 3; ++i) wide.half_extents[i] += mover.box.projected_radius(wide.axes[i]);
    if (auto hit = intersect_ray_box(wide, mover.position, d, t)) {
        t = hit->t;
        return true;
    }
    return false;
}

float max_abs(Vec3 v) {
    return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
}

} // namespace

float motion_limit_all(const std::vector<Body>& bodies, int mover, Vec3 d) {
    const Body& self = bodies[mover];
    float t = 1;
    if (!self.part->can_collide()) return t;
    for (std::size_t j = 0; j < bodies.size(); ++j) {
        if (int(j) == mover) continue;
        if (!bodies[j].part->can_collide() || !self.part->can_collide()) continue;
        widened_hit(self, bodies[j], d, t);
    }
    return t;
}

// Each body's bounds and axis spread, and a compressed x-z grid of cells about twice
// the median body over those that fit; the few far wider bodies are kept aside.
void MotionGuard::build(const std::vector<Body>& bodies) {
    const std::size_t n = bodies.size();
    entries_.resize(n);
    max_spread_ = {};
    std::vector<float> widths;
    widths.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Box& b = bodies[j].box;
        const Vec3 e = b.world_half_extents();
        Entry& en = entries_[j];
        en.lo = b.centre - e;
        en.hi = b.centre + e;
        en.spread = {};
        for (int k = 0; k < 3; ++k)
            en.spread = en.spread + Vec3{std::fabs(b.axes[k].x), std::fabs(b.axes[k].y),
                                         std::fabs(b.axes[k].z)};
        max_spread_ = {std::max(max_spread_.x, en.spread.x), std::max(max_spread_.y, en.spread.y),
                       std::max(max_spread_.z, en.spread.z)};
        widths.push_back(std::max(en.hi.x - en.lo.x, en.hi.z - en.lo.z));
    }
    big_.clear();
    cell_start_.clear();
    cell_bodies_.clear();
    nx_ = nz_ = 0;
    if (n == 0) return;

    // Cells about twice a typical body; bodies spanning many cells stay out of the grid.
    std::nth_element(widths.begin(), widths.begin() + n / 2, widths.end());
    float median = widths[n / 2];
    cell_ = std::isfinite(median) && median > settings::kGuardTinyWidth
                ? settings::kGuardCellWidths * median
                : 1.0f;
    float lx = 1e30f, lz = 1e30f, hx = -1e30f, hz = -1e30f;
    std::vector<char> in_grid(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const Entry& en = entries_[j];
        bool ok = std::isfinite(en.lo.x) && std::isfinite(en.hi.x) && std::isfinite(en.lo.z) &&
                  std::isfinite(en.hi.z) &&
                  en.hi.x - en.lo.x <= settings::kGuardWideCells * cell_ &&
                  en.hi.z - en.lo.z <= settings::kGuardWideCells * cell_;
        if (!ok) {
            big_.push_back(int(j));
            continue;
        }
        in_grid[j] = 1;
        lx = std::min(lx, en.lo.x);
        lz = std::min(lz, en.lo.z);
        hx = std::max(hx, en.hi.x);
        hz = std::max(hz, en.hi.z);
    }
    if (lx > hx) return;
    // Keep the grid to a few cells per body.
    const double limit = settings::kGuardCellsPerBody * double(n) + settings::kGuardMinCells;
    while (true) {
        double cx = std::floor((double(hx) - lx) / cell_) + 1;
        double cz = std::floor((double(hz) - lz) / cell_) + 1;
        if (cx * cz <= limit) {
            nx_ = int(cx);
            nz_ = int(cz);
            break;
        }
        cell_ *= 2;
    }
    origin_x_ = lx;
    origin_z_ = lz;
    auto cell_of = [&](float v, float o, int count) {
        int c = int(std::floor((double(v) - o) / cell_));
        return std::clamp(c, 0, count - 1);
    };
    cell_start_.assign(std::size_t(nx_) * nz_ + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<int> fill;
        if (pass == 1) {
            for (std::size_t c = 1; c < cell_start_.size(); ++c)
                cell_start_[c] += cell_start_[c - 1];
            cell_bodies_.assign(cell_start_.back(), 0);
            fill.assign(cell_start_.begin(), cell_start_.end() - 1);
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (!in_grid[j]) continue;
            const Entry& en = entries_[j];
            int x0 = cell_of(en.lo.x, origin_x_, nx_), x1 = cell_of(en.hi.x, origin_x_, nx_);
            int z0 = cell_of(en.lo.z, origin_z_, nz_), z1 = cell_of(en.hi.z, origin_z_, nz_);
            for (int x = x0; x <= x1; ++x)
                for (int z = z0; z <= z1; ++z) {
                    std::size_t c = std::size_t(x) * nz_ + z;
                    if (pass == 0)
                        ++cell_start_[c + 1];
                    else
                        cell_bodies_[fill[c]++] = int(j);
                }
        }
    }
}

// The grid cells the mover's path and radius can reach, plus the wide bodies; every
// candidate passes a conservative bounds test (rounding slack included) before visit.
template <class F>
void MotionGuard::near_path(const std::vector<Body>& bodies, int mover, Vec3 d, F&& visit) const {
    const Body& self = bodies[mover];
    const Vec3 p0 = self.position, p1 = self.position + d;
    const Vec3 lo{std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::min(p0.z, p1.z)};
    const Vec3 hi{std::max(p0.x, p1.x), std::max(p0.y, p1.y), std::max(p0.z, p1.z)};
    // The mover's support radius along any unit direction is at most the length
    // of its half diagonal; a widened box lies within the other box's bounds
    // grown by that radius times the other's axis spread. The slack covers rounding.
    const float* h = self.box.half_extents;
    const float radius = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    const float slack = settings::kGuardRelativeSlack * (max_abs(p0) + max_abs(d) + radius) +
                        settings::kGuardAbsoluteSlack;

    auto test = [&](int j) {
        if (j == mover) return;
        const Entry& en = entries_[j];
        const Vec3 grow = en.spread * radius;
        const float s = slack + settings::kGuardRelativeSlack * max_abs(en.hi - en.lo) +
                        settings::kGuardRelativeSlack * max_abs(en.lo);
        if (lo.x > en.hi.x + grow.x + s || hi.x < en.lo.x - grow.x - s) return;
        if (lo.y > en.hi.y + grow.y + s || hi.y < en.lo.y - grow.y - s) return;
        if (lo.z > en.hi.z + grow.z + s || hi.z < en.lo.z - grow.z - s) return;
        if (!bodies[j].part->can_collide() || !self.part->can_collide()) return;
        visit(j);
    };
    for (int j : big_) test(j);
    if (nx_ == 0) return;
    const Vec3 grow = max_spread_ * radius;
    const float s = slack * 2 + settings::kGuardCellSlack * cell_;
    auto cell_of = [&](double v, float o, int count) {
        double c = std::floor((v - o) / cell_);
        if (!(c >= 0)) return 0;
        if (c >= count - 1) return count - 1;
        return int(c);
    };
    int x0 = cell_of(double(lo.x) - grow.x - s, origin_x_, nx_);
    int x1 = cell_of(double(hi.x) + grow.x + s, origin_x_, nx_);
    int z0 = cell_of(double(lo.z) - grow.z - s, origin_z_, nz_);
    int z1 = cell_of(double(hi.z) + grow.z + s, origin_z_, nz_);
    for (int x = x0; x <= x1; ++x)
        for (int z = z0; z <= z1; ++z) {
            std::size_t c = std::size_t(x) * nz_ + z;
            for (int k = cell_start_[c]; k < cell_start_[c + 1]; ++k) test(cell_bodies_[k]);
        }
}

float MotionGuard::limit(const std::vector<Body>& bodies, int mover, Vec3 d) const {
    const Body& self = bodies[mover];
    float t = 1;
    if (!self.part->can_collide()) return t;
    // Tested in any order: the result is the smallest entry parameter, whatever the order.
    near_path(bodies, mover, d, [&](int j) { widened_hit(self, bodies[j], d, t); });
    return t;
}

Vec3 MotionGuard::keep_out(const std::vector<Body>& bodies, int mover, Vec3 d) const {
    const Body& self = bodies[mover];
    if (!self.part->can_collide()) return d;
    near_path(bodies, mover, d, [&](int j) {
        const Body& other = bodies[j];
        if (other.dynamic) return;
        // The mover's centre in the other box widened by the mover's radius along its axes.
        const Vec3 rel = self.position - other.box.centre;
        int face = -1;
        float least = 0, side = 0;
        for (int i = 0; i < 3; ++i) {
            const float h =
                other.box.half_extents[i] + self.box.projected_radius(other.box.axes[i]);
            const float e = dot(other.box.axes[i], rel);
            const float room = h - std::fabs(e);
            if (!(room >= 0)) return; // outside (or not a number): nothing to keep out of
            if (face < 0 || room < least) {
                face = i;
                least = room;
                side = e < 0 ? -1.0f : 1.0f;
            }
        }
        const Vec3 out = other.box.axes[face] * side; // the nearest face's outward normal
        const float in = dot(d, out);
        if (in < 0) d = d - out * in;
    });
    return d;
}

} // namespace tessaline::physics

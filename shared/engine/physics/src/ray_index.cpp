#include "ray_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace tessaline::physics {

namespace {

// Beyond this the slab test's float arithmetic can overflow, after which it no
// longer agrees with any bound: such parts and rays are tested one by one.
constexpr float kSafeMagnitude = 1e15f;

bool within(Vec3 v, float limit) {
    return std::fabs(v.x) <= limit && std::fabs(v.y) <= limit && std::fabs(v.z) <= limit;
}

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool finite(const Quat& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

float l1(Vec3 v) {
    return std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z);
}

// Part is the only concrete BasePart; the exact type test is cheaper than the cast.
BasePart* as_part(Instance* inst) {
    if (typeid(*inst) == typeid(Part)) return static_cast<Part*>(inst);
    return dynamic_cast<BasePart*>(inst);
}

Instance* root_of(Instance* inst) {
    while (inst->parent()) inst = inst->parent();
    return inst;
}

// Outward rounding of a double bound to float.
float down(double v) {
    float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity())
                                      : f;
}
float up(double v) {
    float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity())
                                      : f;
}

// World bounds holding every point at which the slab test can report a hit on
// the box, for rotations within 1e-3 of unit length (squared). Such a rotation
// turns the box axes into a matrix within 2e-3 of a rotation, whose inverse
// transpose differs from it by at most about 4e-3 per element: hence the 5e-3
// added to each axis component. The relative slack covers the slab test's
// rounding of the part's terms (the ray adds its own, see the traversal): it
// is some ten times the worst case of a handful of float roundings.
void bounds(const Box& b, float lo[3], float hi[3]) {
    const Vec3 c = b.centre;
    const double h[3] = {std::fabs(b.half_extents[0]), std::fabs(b.half_extents[1]),
                         std::fabs(b.half_extents[2])};
    const double slack = 1e-5 * (h[0] + h[1] + h[2] + l1(c));
    const float cc[3] = {c.x, c.y, c.z};
    for (int k = 0; k < 3; ++k) {
        double ext = slack;
        for (int i = 0; i < 3; ++i) {
            const Vec3 a = b.axes[i];
            const float ak = k == 0 ? a.x : k == 1 ? a.y : a.z;
            ext += h[i] * (std::fabs(static_cast<double>(ak)) + 5e-3);
        }
        lo[k] = down(cc[k] - ext);
        hi[k] = up(cc[k] + ext);
    }
}

constexpr std::uint32_t kLeafSize = 4;
// Parts whose bounds are this many times the median part's, up to this many of
// them, are kept out of the tree.
constexpr float kLooseFactor = 16;
constexpr std::size_t kMaxLoose = 8;

} // namespace

struct RayIndex::Best {
    bool found = false;
    float t = 1;
    std::uint32_t order = 0;
    Vec3 normal;
    std::shared_ptr<Instance> instance;
};

bool RayIndex::current(const std::shared_ptr<Instance>& ws) const {
    if (ws.get() != ws_at_ || ws_.expired()) return false;
    Instance* root = root_of(ws.get());
    if (root != root_at_ || root_.expired()) return false;
    return root->tree_version() == version_;
}

bool RayIndex::current_in(const Instance& root) const {
    return &root == root_at_ && !root_.expired() && !ws_.expired() &&
           root.tree_version() == version_;
}

// The Workspace's parts in pre-order with their boxes and conservative bounds; a tree
// split at the median centre of the widest axis, with the unbounded and the very
// large parts kept aside for every ray.
void RayIndex::build(const std::shared_ptr<Instance>& ws) {
    ws_ = ws;
    ws_at_ = ws.get();
    Instance* root = root_of(ws.get());
    root_ = root->shared_from_this();
    root_at_ = root;
    version_ = root->tree_version();
    entries_.clear();
    items_.clear();
    item_boxes_.clear();
    item_bounds_.clear();
    always_.clear();
    nodes_.clear();

    // Pre-order walk without copying the tree.
    std::vector<std::pair<const Instance*, std::size_t>> stack;
    stack.emplace_back(ws.get(), 0);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto& kids = node->children();
        if (next >= kids.size()) {
            stack.pop_back();
            continue;
        }
        const std::shared_ptr<Instance>& child = kids[next++];
        if (!child->children().empty()) stack.emplace_back(child.get(), 0);
        BasePart* part = as_part(child.get());
        if (!part) continue;
        const CFrame& cf = part->cframe();
        const Vec3 size = part->size();
        // A part with a NaN or infinite size or frame has no place to be hit at
        // (its slab test would see an endless slab).
        if (!finite(cf.position) || !finite(cf.rotation) || !finite(size)) continue;
        entries_.push_back(Entry{make_box(cf, size), part, child});
    }

    std::vector<float> bound(entries_.size() * 6);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        const Quat& q = e.part->cframe().rotation;
        const float qn = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
        const Vec3 half{e.box.half_extents[0], e.box.half_extents[1], e.box.half_extents[2]};
        // Rotations far off unit length can stretch the slabs without bound.
        if (std::fabs(qn - 1) < 1e-3f && within(e.box.centre, kSafeMagnitude) &&
            within(half, kSafeMagnitude)) {
            bounds(e.box, &bound[i * 6], &bound[i * 6 + 3]);
            items_.push_back(i);
        } else {
            always_.push_back(i);
        }
    }
    if (items_.empty()) return;

    // A few parts far larger than the rest (a baseplate under a town) would widen
    // every node on their way down to the size of the whole scene, and each ray would
    // walk that path: they are tested on every ray instead.
    {
        auto extent = [&](std::uint32_t it) {
            const float* b = &bound[it * 6];
            return std::max({b[3] - b[0], b[4] - b[1], b[5] - b[2]});
        };
        std::vector<float> ext(items_.size());
        for (std::size_t s = 0; s < items_.size(); ++s) ext[s] = extent(items_[s]);
        std::vector<float> sorted = ext;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const float big = kLooseFactor * sorted[sorted.size() / 2];
        std::vector<std::uint32_t> loose;
        for (std::size_t s = 0; s < items_.size(); ++s)
            if (ext[s] > big) loose.push_back(std::uint32_t(s));
        if (loose.size() <= kMaxLoose && loose.size() < items_.size()) {
            std::size_t w = 0;
            for (std::size_t s = 0, l = 0; s < items_.size(); ++s) {
                if (l < loose.size() && loose[l] == s) {
                    always_.push_back(items_[s]);
                    ++l;
                    continue;
                }
                items_[w++] = items_[s];
            }
            items_.resize(w);
        }
    }

    // Top down, split at the median centre along the widest spread of centres.
    struct Task {
        std::uint32_t node, begin, end;
    };
    nodes_.reserve(2 * items_.size() / kLeafSize + 2);
    nodes_.push_back(Node{});
    std::vector<Task> tasks{{0, 0, static_cast<std::uint32_t>(items_.size())}};
    auto centre = [&](std::uint32_t item, int k) {
        return bound[item * 6 + k] + bound[item * 6 + 3 + k];
    };
    while (!tasks.empty()) {
        const Task task = tasks.back();
        tasks.pop_back();
        float lo[3], hi[3], clo[3], chi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = clo[k] = std::numeric_limits<float>::infinity();
            hi[k] = chi[k] = -std::numeric_limits<float>::infinity();
        }
        for (std::uint32_t s = task.begin; s < task.end; ++s) {
            const std::uint32_t it = items_[s];
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], bound[it * 6 + k]);
                hi[k] = std::max(hi[k], bound[it * 6 + 3 + k]);
                clo[k] = std::min(clo[k], centre(it, k));
                chi[k] = std::max(chi[k], centre(it, k));
            }
        }
        Node& n = nodes_[task.node];
        std::copy(lo, lo + 3, n.lo);
        std::copy(hi, hi + 3, n.hi);
        const std::uint32_t count = task.end - task.begin;
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (chi[k] - clo[k] > chi[axis] - clo[axis]) axis = k;
        if (count <= kLeafSize || !(chi[axis] > clo[axis])) {
            n.first = task.begin;
            n.count = count;
            continue;
        }
        const std::uint32_t mid = task.begin + count / 2;
        std::nth_element(
            items_.begin() + task.begin, items_.begin() + mid, items_.begin() + task.end,
            [&](std::uint32_t a, std::uint32_t b) { return centre(a, axis) < centre(b, axis); });
        const auto left = static_cast<std::uint32_t>(nodes_.size());
        n.first = left;
        n.count = 0;
        nodes_.push_back(Node{});
        nodes_.push_back(Node{});
        tasks.push_back({left, task.begin, mid});
        tasks.push_back({left + 1, mid, task.end});
    }
    item_boxes_.reserve(items_.size());
    item_bounds_.resize(items_.size());
    for (std::size_t s = 0; s < items_.size(); ++s) {
        const std::uint32_t it = items_[s];
        item_boxes_.push_back(entries_[it].box);
        std::copy(&bound[it * 6], &bound[it * 6 + 3], item_bounds_[s].lo);
        std::copy(&bound[it * 6 + 3], &bound[it * 6 + 6], item_bounds_[s].hi);
    }
}

void RayIndex::consider(const Box& box, std::uint32_t order, Vec3 origin, Vec3 direction,
                        const RaycastFilter& filter, Best& best) const {
    // Bounding the test by the best t is the same as testing up to 1 and
    // keeping only hits at least as near.
    auto hit = intersect_ray_box(box, origin, direction, best.found ? best.t : 1.0f);
    if (!hit) return;
    if (best.found && hit->t == best.t && order < best.order) return;
    const Entry& e = entries_[order];
    if (filter) {
        // The filter may edit the place: a part it lets go of is no hit.
        std::shared_ptr<Instance> ref = e.ref.lock();
        if (!ref || !filter(*e.part)) return;
        best.instance = std::move(ref);
    } else if (e.ref.expired()) {
        return;
    } // else nothing runs during the cast: the reference is taken once, at its end
    best.found = true;
    best.t = hit->t;
    best.order = order;
    best.normal = hit->normal;
}

// The nearest accepted hit, nearer nodes first and pruned by the best t so far; the
// same answer as testing every part in tree order with the slab test.
std::optional<RaycastResult> RayIndex::cast(Vec3 origin, Vec3 direction, float len,
                                            const RaycastFilter& filter) const {
    Best best;
    if (!within(origin, kSafeMagnitude) || !within(direction, kSafeMagnitude)) {
        for (std::uint32_t i = 0; i < entries_.size(); ++i)
            consider(entries_[i].box, i, origin, direction, filter, best);
    } else {
        for (std::uint32_t i : always_)
            consider(entries_[i].box, i, origin, direction, filter, best);
        if (!nodes_.empty()) {
            // The ray's share of the slab test's rounding (see bounds()), and a
            // floor for rays nearly parallel to a face and for tiny scenes.
            const double margin = 1e-5 * (double(l1(origin)) + double(l1(direction))) + 1e-6;
            const double o[3] = {origin.x, origin.y, origin.z};
            const double d[3] = {direction.x, direction.y, direction.z};
            double inv[3];
            for (int k = 0; k < 3; ++k) inv[k] = d[k] != 0 ? 1.0 / d[k] : 0.0;
            // Entry parameter of the widened node box, or a negative value when
            // the segment up to the best hit so far misses it.
            // The axes the ray runs along (d = 0) only bound the origin; on the others
            // the slab's entry side follows the sign of d, as the swap of a plain
            // slab test would find (the bounds are finite and lo <= hi).
            int flat[3], live[3], n_flat = 0, n_live = 0;
            for (int k = 0; k < 3; ++k) (d[k] == 0 ? flat[n_flat++] : live[n_live++]) = k;
            auto enter = [&](const Node& n) {
                for (int z = 0; z < n_flat; ++z) {
                    const int k = flat[z];
                    if (o[k] < n.lo[k] - margin || o[k] > n.hi[k] + margin) return -1.0;
                }
                double t0 = 0;
                double t1 = (best.found ? double(best.t) : 1.0) + 1e-9;
                for (int z = 0; z < n_live; ++z) {
                    const int k = live[z];
                    const double lo = n.lo[k] - margin, hi = n.hi[k] + margin;
                    const bool up = inv[k] > 0;
                    t0 = std::max(t0, ((up ? lo : hi) - o[k]) * inv[k]);
                    t1 = std::min(t1, ((up ? hi : lo) - o[k]) * inv[k]);
                }
                return t0 > t1 ? -1.0 : t0;
            };
            struct Pending {
                std::uint32_t node;
                double t;
            };
            Pending stack[128];
            int top = 0;
            const double t_root = enter(nodes_[0]);
            if (t_root >= 0) stack[top++] = {0, t_root};
            while (top > 0) {
                const Pending p = stack[--top];
                if (best.found && p.t > double(best.t) + 1e-9) continue;
                const Node& n = nodes_[p.node];
                if (n.count > 0) {
                    // A part's bounds hold every point its slab test can hit.
                    for (std::uint32_t s = n.first; s < n.first + n.count; ++s)
                        if (enter(item_bounds_[s]) >= 0)
                            consider(item_boxes_[s], items_[s], origin, direction, filter, best);
                    continue;
                }
                const double ta = enter(nodes_[n.first]);
                const double tb = enter(nodes_[n.first + 1]);
                // The nearer child is visited first; it sits on top.
                const bool a_first = ta <= tb;
                const Pending far{a_first ? n.first + 1 : n.first, a_first ? tb : ta};
                const Pending near{a_first ? n.first : n.first + 1, a_first ? ta : tb};
                if (far.t >= 0) stack[top++] = far;
                if (near.t >= 0) stack[top++] = near;
            }
        }
    }
    if (!best.found) return std::nullopt;
    RaycastResult res;
    res.instance = filter ? std::move(best.instance) : entries_[best.order].ref.lock();
    res.position = origin + direction * best.t;
    res.normal = best.normal;
    res.distance = best.t * len;
    return res;
}

} // namespace tessaline::physics

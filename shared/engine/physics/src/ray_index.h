// A bounding volume hierarchy over the parts under a Workspace, for ray casts.
// Built from the parts' properties at one moment and valid while the tree's
// version stays the same; every candidate it finds is decided by the exact slab
// test, so it only saves the tests of parts a ray cannot hit.
#pragma once

#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/collision.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tessaline::physics {

class RayIndex {
public:
    // True when the index was built over this Workspace in this tree state.
    bool current(const std::shared_ptr<Instance>& ws) const;
    // True when it was built over a Workspace of this tree, which is as it was then.
    bool current_in(const Instance& root) const;
    void build(const std::shared_ptr<Instance>& ws);
    // The nearest hit of origin + t * direction, 0 < t <= 1, ties to the part
    // last in tree order; len is the direction's length.
    std::optional<RaycastResult> cast(Vec3 origin, Vec3 direction, float len,
                                      const RaycastFilter& filter) const;

private:
    struct Entry {
        Box box;
        BasePart* part = nullptr;
        std::weak_ptr<Instance> ref; // guards against a filter that edits the place
    };
    struct Node {
        float lo[3], hi[3];
        std::uint32_t first = 0; // leaf: first slot in items_; inner: the left child
        std::uint32_t count = 0; // 0 for an inner node, whose right child is first + 1
    };
    struct Best;

    void consider(const Box& box, std::uint32_t order, Vec3 origin, Vec3 direction,
                  const RaycastFilter& filter, Best& best) const;

    // Held weakly: an index outlives neither its tree nor its Workspace. The raw
    // addresses make the check cheap; a live weak reference proves they still mean
    // the same objects.
    std::weak_ptr<Instance> ws_;
    std::weak_ptr<Instance> root_;
    const Instance* ws_at_ = nullptr;
    const Instance* root_at_ = nullptr;
    std::uint64_t version_ = 0;

    std::vector<Entry> entries_;        // in tree (pre-order) order
    std::vector<std::uint32_t> items_;  // entry indices, grouped by leaf
    std::vector<Box> item_boxes_;       // their boxes in the same order, read together
    std::vector<Node> item_bounds_;     // and their bounds, tested before the box
    std::vector<std::uint32_t> always_; // entries the bounds cannot hold, tested on every ray
    std::vector<Node> nodes_;           // nodes_[0] is the root when not empty
};

} // namespace tessaline::physics

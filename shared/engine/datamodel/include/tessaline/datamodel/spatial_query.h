// The interface through which a Workspace answers ray casts.
#pragma once

#include "tessaline/core/math.h"

#include <functional>
#include <memory>
#include <optional>

namespace tessaline {

class Instance;
class BasePart;

struct RaycastResult {
    std::shared_ptr<Instance> instance;
    Vec3 position;
    Vec3 normal;
    float distance = 0;
};

using RaycastFilter = std::function<bool(const BasePart&)>; // empty admits every part

class SpatialQuery {
public:
    virtual ~SpatialQuery() = default;
    // The nearest hit along origin + t * direction for t in [0, 1].
    virtual std::optional<RaycastResult> raycast(Vec3 origin, Vec3 direction,
                                                 const RaycastFilter& filter) const = 0;
};

} // namespace tessaline

// Arbitrary box pairs through the box-box test: it must never crash, and a
// contact must have 1 to 8 finite points, depths of at least 0 and, for proper
// boxes, a unit normal pointing from the first box towards the second.
#include "tessaline/physics/collision.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tessaline;
using namespace tessaline::physics;

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    bool raw; // raw floats (NaN, infinities, huge values) or small fixed-point values

    float next() {
        if (raw) {
            float f = 0;
            if (size >= 4) {
                std::memcpy(&f, data, 4);
                data += 4;
                size -= 4;
            }
            return f;
        }
        std::int16_t v = 0;
        if (size >= 2) {
            std::memcpy(&v, data, 2);
            data += 2;
            size -= 2;
        }
        return float(v) / 256.0f;
    }
};

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

Box read_box(Reader& r, bool& proper) {
    Vec3 c{r.next(), r.next(), r.next()};
    Quat q{r.next(), r.next(), r.next(), r.next()};
    Vec3 s{r.next(), r.next(), r.next()};
    if (!r.raw) s = {std::fabs(s.x) + 0.01f, std::fabs(s.y) + 0.01f, std::fabs(s.z) + 0.01f};
    Quat n = q.normalized();
    // A quaternion whose squares underflow normalises to a slightly non-unit one.
    const float qlen = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z + n.w * n.w);
    proper = finite(c) && finite(s) && s.x > 0 && s.y > 0 && s.z > 0 &&
             std::fabs(qlen - 1) < 1e-5f && s.x < 1e6f && s.y < 1e6f && s.z < 1e6f &&
             std::fabs(c.x) < 1e6f && std::fabs(c.y) < 1e6f && std::fabs(c.z) < 1e6f;
    return make_box(CFrame{c, n}, s);
}

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Reader r{data + 1, size - 1, (data[0] & 1) != 0};
    bool proper_a = false, proper_b = false;
    const Box a = read_box(r, proper_a);
    const Box b = read_box(r, proper_b);
    ContactManifold m;
    const bool hit = collide_boxes(a, b, m);
    if (!hit) {
        check(m.count == 0);
        return 0;
    }
    check(m.count >= 1 && m.count <= 8);
    check(finite(m.normal));
    for (int i = 0; i < m.count; ++i) {
        check(finite(m.points[i].point));
        check(m.points[i].depth >= 0);
    }
    if (proper_a && proper_b) {
        const float len = m.normal.length();
        check(std::fabs(len - 1) < 1e-3f);
        check(dot(m.normal, b.centre - a.centre) >= 0);
    }
    return 0;
}

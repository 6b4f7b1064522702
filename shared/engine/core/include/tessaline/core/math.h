// Geometric value types: Vec3, Quat, CFrame, Mat4.
//
// All arithmetic is 32-bit float, each operation rounded in the order the
// formulas are written (the build disables contraction). Equality is exact
// IEEE comparison everywhere: no tolerances.
#pragma once

#include <cmath>

namespace tessaline {

struct Vec3 {
    float x = 0, y = 0, z = 0;

    constexpr Vec3() = default;
    constexpr Vec3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    Vec3 operator+(Vec3 o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(Vec3 o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator-() const { return {-x, -y, -z}; }
    Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
    Vec3 operator/(float s) const { return {x / s, y / s, z / s}; }
    bool operator==(Vec3 o) const { return x == o.x && y == o.y && z == o.z; }

    float length() const;
    // Zero, or any NaN component, gives (0, 0, 0).
    Vec3 normalized() const;
};

inline Vec3 operator*(float s, Vec3 v) {
    return v * s;
}
inline float dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Vec3::length() const {
    return std::sqrt(dot(*this, *this));
}
inline Vec3 Vec3::normalized() const {
    float len = length();
    if (len > 0) return *this / len;
    return {};
}

// Rotation quaternion, scalar part last. Unit length is not enforced.
struct Quat {
    float x = 0, y = 0, z = 0, w = 1;

    constexpr Quat() = default;
    constexpr Quat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

    Quat conjugate() const { return {-x, -y, -z, w}; }
    // Zero, or any NaN component, gives the identity.
    Quat normalized() const;
    // Rotates v; expects a unit quaternion and does not normalise.
    Vec3 rotate(Vec3 v) const;
    bool operator==(const Quat& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }

    static Quat from_axis_angle(Vec3 axis, float angle);
};

// Hamilton product: applies b first, then a.
inline Quat operator*(const Quat& a, const Quat& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

inline Quat Quat::normalized() const {
    float n = std::sqrt(x * x + y * y + z * z + w * w);
    if (n > 0) return {x / n, y / n, z / n, w / n};
    return {};
}

inline Vec3 Quat::rotate(Vec3 v) const {
    Vec3 u{x, y, z};
    Vec3 t = cross(u, v) + v * w;
    return v + cross(u, t) * 2.0f;
}

inline Quat Quat::from_axis_angle(Vec3 axis, float angle) {
    Vec3 n = axis.normalized();
    float h = angle * 0.5f;
    float s = std::sin(h);
    return {n.x * s, n.y * s, n.z * s, std::cos(h)};
}

// Rigid transform; the rotation maps object axes to world axes.
struct CFrame {
    Vec3 position;
    Quat rotation;

    constexpr CFrame() = default;
    constexpr CFrame(Vec3 p, Quat r) : position(p), rotation(r) {}

    Vec3 point_to_world_space(Vec3 p) const { return position + rotation.rotate(p); }
    Vec3 point_to_object_space(Vec3 p) const { return rotation.conjugate().rotate(p - position); }
    CFrame inverse() const {
        Quat r = rotation.conjugate();
        return {r.rotate(-position), r};
    }
    bool operator==(const CFrame& o) const {
        return position == o.position && rotation == o.rotation;
    }
};

// Composition of b inside a; the only operation that renormalises a rotation.
inline CFrame operator*(const CFrame& a, const CFrame& b) {
    return {a.point_to_world_space(b.position), (a.rotation * b.rotation).normalized()};
}

// 4x4 matrix, column-major (element 4 * column + row), applied to column vectors.
struct Mat4 {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    float& operator[](int i) { return m[i]; }
    float operator[](int i) const { return m[i]; }
    float at(int row, int col) const { return m[4 * col + row]; }

    static Mat4 translation(Vec3 t);
    static Mat4 rotation(const Quat& q);
    static Mat4 scale(Vec3 s);
    static Mat4 from_cframe(const CFrame& frame);
    static Mat4 look_at(Vec3 eye, Vec3 target, Vec3 up);
    static Mat4 perspective(float fovy, float aspect, float near_z, float far_z);
    // The point with w = 1, without perspective division.
    static Vec3 transform_point(const Mat4& m, Vec3 p);
};

Mat4 operator*(const Mat4& a, const Mat4& b);

} // namespace tessaline

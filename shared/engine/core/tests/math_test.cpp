#include "tessaline/core/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessaline;

namespace {
const float nan_f = std::numeric_limits<float>::quiet_NaN();

void expect_near(Vec3 a, Vec3 b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}
} // namespace

TEST(Vec3, NormalizedZeroAndNaNGiveZero) {
    EXPECT_EQ(Vec3().normalized(), Vec3());
    Vec3 n = Vec3(nan_f, 1, 2).normalized();
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
    EXPECT_EQ(Vec3(3, 0, 4).normalized(), Vec3(0.6f, 0, 0.8f));
}

TEST(Vec3, EqualityIsExact) {
    EXPECT_TRUE(Vec3(0, 0, 0) == Vec3(-0.0f, 0, 0));
    Vec3 v(nan_f, 0, 0);
    EXPECT_FALSE(v == v);
    EXPECT_FALSE(Vec3(1, 2, 3) == Vec3(1, 2, std::nextafter(3.0f, 4.0f)));
}

TEST(Vec3, CrossAndDotFollowTheWrittenOrder) {
    Vec3 a(1.1f, 2.2f, 3.3f), b(-0.7f, 0.25f, 9.5f);
    EXPECT_EQ(dot(a, b), (1.1f * -0.7f + 2.2f * 0.25f) + 3.3f * 9.5f);
    Vec3 c = cross(a, b);
    EXPECT_EQ(c.x, 2.2f * 9.5f - 3.3f * 0.25f);
    EXPECT_EQ(c.y, 3.3f * -0.7f - 1.1f * 9.5f);
    EXPECT_EQ(c.z, 1.1f * 0.25f - 2.2f * -0.7f);
    EXPECT_EQ(2.0f * a, a * 2.0f);
}

TEST(Quat, NormalizedZeroAndNaNGiveIdentity) {
    EXPECT_EQ(Quat(0, 0, 0, 0).normalized(), Quat());
    EXPECT_EQ(Quat(0, nan_f, 0, 1).normalized(), Quat());
    EXPECT_EQ(Quat(0, 0, 0, 2).normalized(), Quat());
}

TEST(Quat, FromAxisAngle) {
    EXPECT_EQ(Quat::from_axis_angle(Vec3(3, 4, 5), 0), Quat());
    Quat z = Quat::from_axis_angle(Vec3(), 1.0f);
    EXPECT_EQ(z, Quat(0, 0, 0, std::cos(0.5f)));
    Quat q = Quat::from_axis_angle(Vec3(0, 2, 0), 1.0f);
    EXPECT_EQ(q, Quat(0, std::sin(0.5f), 0, std::cos(0.5f)));
}

TEST(Quat, ProductWithConjugateIsSquaredNorm) {
    Quat q(0.1f, 0.2f, 0.3f, 0.9f);
    Quat p = q * q.conjugate();
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(p.z, 0.0f);
    EXPECT_NEAR(p.w, 0.01f + 0.04f + 0.09f + 0.81f, 1e-6f);
    EXPECT_EQ(Quat() * Quat().conjugate(), Quat());
}

TEST(Quat, HamiltonProductAppliesRightOperandFirst) {
    const float pi = 3.14159265f;
    Quat a = Quat::from_axis_angle(Vec3(0, 1, 0), pi / 2); // yaw
    Quat b = Quat::from_axis_angle(Vec3(1, 0, 0), pi / 2); // pitch
    Vec3 v(0, 0, -1);
    expect_near((a * b).rotate(v), a.rotate(b.rotate(v)));
    expect_near(a.rotate(Vec3(1, 0, 0)), Vec3(0, 0, -1));
}

TEST(CFrame, CompositionRenormalisesOtherOperationsDoNot) {
    const Quat off(0, 0.1f, 0, 1.0f); // slightly longer than unit
    CFrame a(Vec3(1, 2, 3), off);
    CFrame b(Vec3(0, 1, 0), off);
    Quat r = (a * b).rotation;
    EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0f, 1e-6f);
    EXPECT_EQ(r, (off * off).normalized());
    // The point operations use the stored rotation, which scales here.
    Vec3 d = a.point_to_world_space(Vec3(1, 0, 0)) - a.position;
    EXPECT_GT(d.length(), 1.0001f);
    EXPECT_EQ(a.inverse().rotation, off.conjugate());
}

TEST(CFrame, InverseAndSpacesRoundTrip) {
    CFrame f(Vec3(4, -2, 7), Quat::from_axis_angle(Vec3(1, 2, 3), 0.7f));
    Vec3 p(0.5f, 9, -3);
    expect_near(f.point_to_object_space(f.point_to_world_space(p)), p, 1e-4f);
    CFrame id = f * f.inverse();
    expect_near(id.position, Vec3(), 1e-5f);
    EXPECT_NEAR(id.rotation.w, 1.0f, 1e-6f);
    CFrame n(Vec3(nan_f, 0, 0), Quat());
    EXPECT_FALSE(n == n);
}

TEST(Mat4, ColumnMajorLayoutAndProductOrder) {
    Mat4 t = Mat4::translation(Vec3(1, 2, 3));
    EXPECT_EQ(t[12], 1.0f);
    EXPECT_EQ(t[13], 2.0f);
    EXPECT_EQ(t[14], 3.0f);
    Mat4 s = Mat4::scale(Vec3(2, 3, 4));
    // T*S scales first, then translates.
    Vec3 p = Mat4::transform_point(t * s, Vec3(1, 1, 1));
    EXPECT_EQ(p, Vec3(3, 5, 7));
    Vec3 q = Mat4::transform_point(s * t, Vec3(1, 1, 1));
    EXPECT_EQ(q, Vec3(4, 9, 16));
}

TEST(Mat4, FromCFrameMatchesPointToWorldSpace) {
    Mat4 id = Mat4::from_cframe(CFrame());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(id[i], (i % 5 == 0) ? 1.0f : 0.0f);
    CFrame f(Vec3(4, -2, 7), Quat::from_axis_angle(Vec3(1, 2, 3), 0.7f));
    Vec3 p(0.5f, 9, -3);
    expect_near(Mat4::transform_point(Mat4::from_cframe(f), p), f.point_to_world_space(p), 1e-4f);
}

TEST(Mat4, LookAtAndPerspective) {
    Mat4 v = Mat4::look_at(Vec3(0, 0, 5), Vec3(), Vec3(0, 1, 0));
    EXPECT_EQ(v.at(2, 0), 0.0f);
    EXPECT_EQ(v.at(2, 1), 0.0f);
    EXPECT_EQ(v.at(2, 2), 1.0f);
    EXPECT_EQ(v.at(2, 3), -5.0f);
    Mat4 p = Mat4::perspective(3.14159265f / 2, 1, 0.1f, 100);
    auto depth = [&](float z) {
        float cz = p.at(2, 2) * z + p.at(2, 3);
        float cw = p.at(3, 2) * z + p.at(3, 3);
        return cz / cw;
    };
    EXPECT_NEAR(depth(-0.1f), 0.0f, 1e-6f);
    EXPECT_NEAR(depth(-100.0f), 1.0f, 1e-6f);
    EXPECT_EQ(p[11], -1.0f);
    EXPECT_EQ(p[15], 0.0f);
}

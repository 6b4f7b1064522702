// Small places for the physics tests.
#pragma once

#include "tessaline/datamodel/classes.h"
#include "tessaline/physics/physics_world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace physics_test {

using namespace tessaline;

inline constexpr float kDt = 1.0f / 60.0f;

struct Place {
    std::shared_ptr<DataModel> game;
    std::shared_ptr<Workspace> ws;

    explicit Place(double gravity = 196.2) {
        ensure_classes_registered();
        game = create_instance<DataModel>();
        ws = game->get_service<Workspace>();
        ws->set_gravity(gravity);
    }

    std::shared_ptr<Part> part(Vec3 pos, Vec3 size = {4, 1, 2}, bool anchored = false,
                               Instance* parent = nullptr, const std::string& name = "Part") {
        auto p = create_instance<Part>();
        p->set_name(name);
        p->set_size(size);
        p->set_cframe(CFrame{pos, Quat{}});
        p->set_anchored(anchored);
        p->set_parent(parent ? parent : ws.get());
        return p;
    }

    // An anchored floor whose top face is at y = top.
    std::shared_ptr<Part> floor(float top = 0, Vec3 size = {64, 1, 64}) {
        return part({0, top - size.y * 0.5f, 0}, size, true, nullptr, "Floor");
    }
};

// Records the property names of Changed events.
struct ChangeLog {
    std::vector<std::string> names;
    explicit ChangeLog(Instance& inst) {
        inst.Changed.connect([this](const std::string& n) { names.push_back(n); });
    }
    int count(const std::string& n) const {
        int c = 0;
        for (const auto& x : names) c += x == n;
        return c;
    }
};

} // namespace physics_test

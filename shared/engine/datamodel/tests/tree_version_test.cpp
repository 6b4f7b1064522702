#include "tessaline/datamodel/classes.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tessaline;

namespace {

struct Tree {
    std::shared_ptr<DataModel> game;
    std::shared_ptr<Workspace> ws;
    std::shared_ptr<Model> model;
    std::shared_ptr<Part> part;    // inside the model
    std::shared_ptr<Folder> loose; // in no tree

    Tree() {
        ensure_classes_registered();
        game = create_instance<DataModel>();
        ws = game->get_service<Workspace>();
        model = create_instance<Model>();
        model->set_parent(ws.get());
        part = create_instance<Part>();
        part->set_parent(model.get());
        loose = create_instance<Folder>();
    }
};

} // namespace

TEST(TreeVersion, ChangesOnEveryWriteAndMoveBelowTheRoot) {
    const std::vector<std::pair<const char*, std::function<void(Tree&)>>> changes = {
        {"CFrame",
         [](Tree& t) {
             t.part->set_cframe(CFrame{{1, 2, 3}, Quat{}});
         }},
        {"Position",
         [](Tree& t) {
             t.part->set_position({4, 5, 6});
         }},
        {"Size",
         [](Tree& t) {
             t.part->set_size({1, 1, 1});
         }},
        {"same value again", [](Tree& t) { t.part->set_size(t.part->size()); }},
        {"property by name",
         [](Tree& t) {
             t.part->set_property("Size", Vec3{2, 2, 2});
         }},
        {"Name of the model", [](Tree& t) { t.model->set_name("M"); }},
        {"Velocity",
         [](Tree& t) {
             t.part->set_velocity({0, 1, 0});
         }},
        {"Gravity", [](Tree& t) { t.ws->set_gravity(10); }},
        {"part out", [](Tree& t) { t.part->set_parent(nullptr); }},
        {"part to the Workspace", [](Tree& t) { t.part->set_parent(t.ws.get()); }},
        {"model out", [](Tree& t) { t.model->set_parent(t.loose.get()); }},
        {"subtree in",
         [](Tree& t) {
             t.part->set_parent(nullptr);
             t.part->set_parent(t.loose.get());
             t.loose->set_parent(t.ws.get());
         }},
        {"destroyed", [](Tree& t) { t.part->destroy(); }},
    };
    for (const auto& [what, change] : changes) {
        Tree t;
        const std::uint64_t before = t.game->tree_version();
        // Any member of the tree reads the root's counter.
        EXPECT_EQ(t.part->tree_version(), before) << what;
        change(t);
        EXPECT_NE(t.game->tree_version(), before) << what;
    }
}

TEST(TreeVersion, MovesChangeBothTreesBeforeHandlersRun) {
    Tree t;
    auto other = create_instance<DataModel>();
    const std::uint64_t game_before = t.game->tree_version();
    const std::uint64_t other_before = other->tree_version();
    std::uint64_t seen_in_handler = game_before;
    t.ws->ChildRemoved.connect(
        [&](const std::shared_ptr<Instance>&) { seen_in_handler = t.game->tree_version(); });
    t.model->set_parent(other.get());
    EXPECT_NE(seen_in_handler, game_before);
    EXPECT_NE(t.game->tree_version(), game_before);
    EXPECT_NE(other->tree_version(), other_before);

    // A Changed handler also sees the new count.
    std::uint64_t before = other->tree_version(), in_handler = before;
    t.part->Changed.connect([&](const std::string&) { in_handler = other->tree_version(); });
    t.part->set_size({3, 3, 3});
    EXPECT_NE(in_handler, before);
}

TEST(TreeVersion, SilentWritesAndReadsLeaveItAlone) {
    Tree t;
    const std::uint64_t before = t.game->tree_version();
    t.part->set_velocities({1, 2, 3}, {4, 5, 6});
    auto hum = create_instance<Humanoid>();
    hum->set_parent(t.model.get());
    const std::uint64_t with_humanoid = t.game->tree_version();
    EXPECT_NE(with_humanoid, before);
    hum->set_grounded(true);
    hum->clear_jump();
    (void)t.part->get_property("CFrame");
    (void)t.ws->get_descendants();
    (void)t.part->get_full_name();
    t.part->set_parent(t.model.get()); // already there
    EXPECT_EQ(t.game->tree_version(), with_humanoid);
    EXPECT_FALSE(t.part->set_parent(t.part.get()));
    // Edits of another tree don't count either.
    t.loose->set_name("elsewhere");
    auto stray = create_instance<Part>();
    stray->set_parent(t.loose.get());
    EXPECT_EQ(t.game->tree_version(), with_humanoid);
}

TEST(TreeVersion, ALoneInstanceCountsOnceItsCounterWasRead) {
    // Instances that are their own tree and have no children: fresh ones, and
    // a part taken out of its tree.
    const std::vector<std::pair<const char*, std::function<void(Tree&, Instance&)>>> changes = {
        {"written", [](Tree&, Instance& lone) { lone.set_name("renamed"); }},
        {"given a child",
         [](Tree&, Instance& lone) { create_instance<Folder>()->set_parent(&lone); }},
        {"in and out of a tree",
         [](Tree& t, Instance& lone) {
             lone.set_parent(t.ws.get());
             lone.set_parent(nullptr);
         }},
    };
    for (const auto& [what, change] : changes) {
        for (bool taken_out : {false, true}) {
            Tree t;
            std::shared_ptr<Instance> lone = t.loose;
            if (taken_out) {
                lone = t.part;
                lone->set_parent(nullptr);
            }
            const std::uint64_t before = lone->tree_version();
            EXPECT_EQ(lone->tree_version(), before) << what;
            change(t, *lone);
            EXPECT_NE(lone->tree_version(), before) << what << (taken_out ? " (taken out)" : "");
        }
    }
}

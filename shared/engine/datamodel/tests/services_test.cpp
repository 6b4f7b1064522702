#include "tessaline/datamodel/classes.h"

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

struct FixedQuery : SpatialQuery {
    mutable int calls = 0;
    std::optional<RaycastResult> raycast(Vec3 origin, Vec3 direction,
                                         const RaycastFilter&) const override {
        ++calls;
        RaycastResult r;
        r.position = origin + direction;
        r.distance = direction.length();
        return r;
    }
};

} // namespace

TEST(Services, GetServiceCreatesOnce) {
    auto game = create_instance<DataModel>();
    int added = 0;
    game->ChildAdded.connect([&](const std::shared_ptr<Instance>&) { ++added; });
    auto a = game->get_service("Players");
    auto b = game->get_service("Players");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(game->children().size(), 1u);
    for (const char* name : {"Folder", "workspace", "Part", ""})
        EXPECT_EQ(game->get_service(name), nullptr);
    EXPECT_EQ(game->children().size(), 1u);
    EXPECT_TRUE(DataModel::is_service_class("ServerStorage"));
    EXPECT_FALSE(DataModel::is_service_class("DataModel"));
}

TEST(Services, FirstOfClassWinsAndDetachedIsReplaced) {
    auto game = create_instance<DataModel>();
    auto w1 = create_instance("Workspace");
    auto w2 = create_instance("Workspace");
    w1->set_parent(game.get());
    w2->set_parent(game.get());
    EXPECT_EQ(game->get_service("Workspace"), w1);
    w1->set_parent(nullptr);
    EXPECT_EQ(game->get_service("Workspace"), w2);
    w2->set_parent(nullptr);
    auto fresh = game->get_service<Workspace>();
    EXPECT_NE(fresh, w1);
    EXPECT_NE(fresh, w2);
    EXPECT_EQ(fresh->gravity(), 196.2);
    EXPECT_EQ(game->children().back(), fresh);
}

TEST(Services, DestroyedDataModelReturnsDetachedService) {
    auto game = create_instance<DataModel>();
    game->destroy();
    auto ws = game->get_service("Workspace");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->parent(), nullptr);
    EXPECT_TRUE(game->children().empty());
}

TEST(Services, RaycastGoesThroughTheInstalledQuery) {
    auto game = create_instance<DataModel>();
    auto ws = game->get_service<Workspace>();
    EXPECT_FALSE(ws->raycast(Vec3(), Vec3(0, -10, 0)));
    FixedQuery q;
    ws->set_spatial_query(&q);
    auto hit = ws->raycast(Vec3(1, 2, 3), Vec3(0, -10, 0));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->position, Vec3(1, -8, 3));
    EXPECT_EQ(q.calls, 1);
    auto second = create_instance<Workspace>();
    EXPECT_EQ(second->spatial_query(), nullptr);
    EXPECT_FALSE(ws->clone() == nullptr);
    EXPECT_EQ(std::static_pointer_cast<Workspace>(ws->clone())->spatial_query(), nullptr);
    ws->set_spatial_query(nullptr);
    EXPECT_FALSE(ws->raycast(Vec3(), Vec3(0, -10, 0)));
}

TEST(Services, RemoteEventHooks) {
    auto ev = std::static_pointer_cast<RemoteEvent>(create_instance("RemoteEvent"));
    ev->fire_server({true}); // no hook: nothing happens
    ev->fire_all_clients({true});
    int server = 0, client = 0, signals = 0;
    std::shared_ptr<Instance> last_player = create_instance("Folder");
    RemoteMessage last;
    ev->server_hook = [&](const RemoteMessage& m) { ++server, last = m; };
    ev->client_hook = [&](const std::shared_ptr<Instance>& p, const RemoteMessage& m) {
        ++client, last_player = p, last = m;
    };
    ev->OnServerEvent.connect(
        [&](const std::shared_ptr<Instance>&, const RemoteMessage&) { ++signals; });
    ev->OnClientEvent.connect([&](const RemoteMessage&) { ++signals; });
    ev->fire_server({std::int64_t(1), std::string("x")});
    EXPECT_EQ(server, 1);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(std::get<std::string>(last[1]), "x");
    ev->fire_all_clients({2.5});
    EXPECT_EQ(client, 1);
    EXPECT_EQ(last_player, nullptr);
    ev->fire_client(nullptr, {});
    EXPECT_EQ(client, 1);
    auto player = create_instance("Player");
    ev->fire_client(player, {});
    EXPECT_EQ(client, 2);
    EXPECT_EQ(last_player, player);
    EXPECT_EQ(signals, 0);
}

TEST(Services, LocalPlayer) {
    auto players = create_instance<Players>();
    EXPECT_EQ(players->local_player(), nullptr);
    {
        auto p = create_instance<Player>();
        players->set_local_player(p);
        EXPECT_EQ(players->local_player(), p);
    }
    EXPECT_EQ(players->local_player(), nullptr); // gone with its last owner
}

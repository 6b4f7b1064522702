// Walks over trees of any shape: a chain far deeper than the native stack
// could recurse, and a small irregular tree whose visiting order and events
// the walks must keep.
#include "tessaline/datamodel/classes.h"

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

std::shared_ptr<Instance> folder(const std::string& name, Instance* parent = nullptr) {
    auto f = create_instance("Folder");
    f->set_name(name);
    if (parent) f->set_parent(parent);
    return f;
}

constexpr int kChainLength = 300000;

// A chain of Folders built from the bottom up (each attach is cheap); the tip
// is named "Tip" and carries a Part.
struct Chain {
    std::shared_ptr<Instance> root;
    std::shared_ptr<Instance> tip;
};

Chain make_chain() {
    Chain c;
    c.tip = folder("Tip");
    create_instance("Part")->set_parent(c.tip.get());
    std::shared_ptr<Instance> top = c.tip;
    for (int i = 1; i < kChainLength; ++i) {
        auto next = folder("F");
        top->set_parent(next.get());
        top = next;
    }
    c.root = top;
    return c;
}

std::size_t depth_below(const Instance& root) {
    std::size_t depth = 0;
    for (const Instance* i = &root; !i->children().empty(); i = i->children()[0].get()) ++depth;
    return depth;
}

TEST(DeepTree, WalksOfAVeryDeepChainDoNotRecurse) {
    Chain c = make_chain();

    auto all = c.root->get_descendants();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kChainLength));
    EXPECT_EQ(all[0], c.root->children()[0]);
    EXPECT_EQ(all[kChainLength - 2], c.tip);
    EXPECT_STREQ(all.back()->class_name(), "Part");

    EXPECT_EQ(c.root->find_first_child("Tip", true), c.tip);
    EXPECT_EQ(c.root->find_first_child("Nowhere", true), nullptr);

    auto copy = c.root->clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(depth_below(*copy), static_cast<std::size_t>(kChainLength));
    auto copied_tip = copy->find_first_child("Tip", true);
    ASSERT_TRUE(copied_tip);
    EXPECT_NE(copied_tip, c.tip);
    EXPECT_STREQ(copied_tip->children().at(0)->class_name(), "Part");

    int destroying = 0;
    c.tip->Destroying.connect([&] { ++destroying; });
    c.root->destroy();
    EXPECT_EQ(destroying, 1);
    EXPECT_TRUE(c.tip->destroyed());
    EXPECT_TRUE(c.root->children().empty());
    EXPECT_EQ(c.tip->parent(), nullptr);
    EXPECT_FALSE(copied_tip->destroyed());
}

// Root: A [B [X1], C], D [X2]; every name the search could match in the
// wrong order.
struct Irregular {
    std::shared_ptr<Instance> root = folder("Root");
    std::shared_ptr<Instance> a = folder("A", root.get());
    std::shared_ptr<Instance> b = folder("B", a.get());
    std::shared_ptr<Instance> x1 = folder("X", b.get());
    std::shared_ptr<Instance> c = folder("C", a.get());
    std::shared_ptr<Instance> d = folder("D", root.get());
    std::shared_ptr<Instance> x2 = folder("X", d.get());
};

TEST(DeepTree, OrderOfTheWalksOnAnIrregularTree) {
    Irregular t;
    // The first child's whole subtree is searched before the second child's.
    EXPECT_EQ(t.root->find_first_child("X", true), t.x1);
    EXPECT_EQ(t.d->find_first_child("X", true), t.x2);
    // A node's children come before its grandchildren.
    auto c2 = folder("B", t.root.get());
    EXPECT_EQ(t.root->find_first_child("B", true), c2);
    c2->set_parent(t.d.get());
    EXPECT_EQ(t.root->find_first_child("B", true), t.b);
    EXPECT_EQ(t.root->find_first_child("B", false), nullptr);
    EXPECT_EQ(t.d->find_first_child("B", true), c2);

    EXPECT_EQ(t.root->get_descendants(),
              (std::vector<std::shared_ptr<Instance>>{t.a, t.b, t.x1, t.c, t.d, t.x2, c2}));

    auto copy = t.root->clone();
    std::vector<std::string> names;
    for (const auto& i : copy->get_descendants()) names.push_back(i->name());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "X", "C", "D", "X", "B"}));
}

TEST(DeepTree, DestroyEventsOnAnIrregularTree) {
    Irregular t;
    std::vector<std::string> log;
    const std::pair<const char*, std::shared_ptr<Instance>> watched[] = {
        {"Root", t.root}, {"A", t.a}, {"B", t.b}, {"X1", t.x1}, {"C", t.c}};
    for (const auto& entry : watched) {
        const std::string who = entry.first;
        entry.second->ChildRemoved.connect([&log, who](const std::shared_ptr<Instance>& k) {
            log.push_back(who + ":ChildRemoved(" + k->name() + ")");
        });
        entry.second->Changed.connect(
            [&log, who](const std::string& p) { log.push_back(who + ":Changed(" + p + ")"); });
        entry.second->Destroying.connect([&log, who] { log.push_back(who + ":Destroying"); });
    }
    // A handler that destroys a later sibling first: the walk must skip it.
    t.b->Destroying.connect([&] { t.c->destroy(); });
    t.a->destroy();
    EXPECT_EQ(log, (std::vector<std::string>{
                       "A:Destroying", "B:Destroying", "C:Destroying", "A:ChildRemoved(C)",
                       "C:Changed(Parent)", "X1:Destroying", "B:ChildRemoved(X)",
                       "X1:Changed(Parent)", "A:ChildRemoved(B)", "B:Changed(Parent)",
                       "Root:ChildRemoved(A)", "A:Changed(Parent)"}));
    EXPECT_TRUE(t.x1->destroyed());
    EXPECT_FALSE(t.d->destroyed());
}

TEST(DeepTree, DestroyKeepsCountingOnATreeMovedByAHandler) {
    // R > T > A > B; while B is destroyed, a handler moves R's whole tree
    // below Q: every detach after that changes Q's tree.
    auto q = folder("Q");
    auto r = folder("R");
    auto t = folder("T", r.get());
    auto a = folder("A", t.get());
    auto b = folder("B", a.get());
    std::uint64_t after_move = 0;
    b->Destroying.connect([&] {
        r->set_parent(q.get());
        after_move = q->tree_version();
    });
    std::vector<std::uint64_t> seen;
    for (const auto& i : {t, a})
        i->ChildRemoved.connect(
            [&](const std::shared_ptr<Instance>&) { seen.push_back(q->tree_version()); });
    r->ChildRemoved.connect(
        [&](const std::shared_ptr<Instance>&) { seen.push_back(q->tree_version()); });
    t->destroy();
    // Detaching B from A, A from T and T from R each advance Q's count
    // before their handlers run.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_GT(seen[0], after_move);
    EXPECT_GT(seen[1], seen[0]);
    EXPECT_GT(seen[2], seen[1]);
    EXPECT_EQ(r->parent(), q.get());
    EXPECT_TRUE(r->children().empty());
}

} // namespace

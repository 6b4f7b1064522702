/*
 * Tests signals and the instance tree: the order in which handlers run, and which events a
 * reparent, destroy or clone fires and in what sequence. Most tree tests build a few named
 * folders, attach an EventLog once the setup is done, and compare its lines with an exact list, so
 * an extra event fails as surely as a missing one. The rest cover lookups, full names, ownership
 * between parent and child, and the checks that throw or abort.
 */
#include "tessaline/datamodel/classes.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tessaline;

namespace {

// Records every event of the watched instances as "who:event(arg)".
struct EventLog {
    std::vector<std::string> lines;

    void watch(const std::shared_ptr<Instance>& inst, const std::string& who) {
        // The handlers keep a pointer to this log, so it must not be moved or copied while events
        // can still arrive. The name is captured by value because they run after watch() has
        // returned.
        inst->ChildAdded.connect([this, who](const std::shared_ptr<Instance>& c) {
            lines.push_back(who + ":ChildAdded(" + c->name() + ")");
        });
        inst->ChildRemoved.connect([this, who](const std::shared_ptr<Instance>& c) {
            lines.push_back(who + ":ChildRemoved(" + c->name() + ")");
        });
        inst->Changed.connect(
            [this, who](const std::string& p) { lines.push_back(who + ":Changed(" + p + ")"); });
        inst->Destroying.connect([this, who] { lines.push_back(who + ":Destroying"); });
    }
};

std::shared_ptr<Instance> folder(const std::string& name, Instance* parent = nullptr) {
    auto f = create_instance("Folder");
    // Named before it is attached, so a ChildAdded handler on the parent already sees the final
    // name.
    f->set_name(name);
    if (parent) f->set_parent(parent);
    return f;
}

} // namespace

TEST(Signal, IdsOrderAndFiringCopies) {
    Signal<int> s;
    std::vector<std::string> calls;
    // Captured by reference and filled in after the first handler is connected, so by the time of
    // the first fire it holds 2.
    std::uint64_t second = 0;
    std::uint64_t first = s.connect([&](const int& v) {
        calls.push_back("a" + std::to_string(v));
        s.disconnect(second);
        s.connect([&](const int&) { calls.push_back("late"); });
    });
    second = s.connect([&](const int& v) { calls.push_back("b" + std::to_string(v)); });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // A fire runs the handlers that were connected when it began. The first one removes "b" and
    // adds "late", yet b1 still runs and "late" waits for the next fire.
    s.fire(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1"}));
    calls.clear();
    s.disconnect(first);
    // An id that was never handed out is ignored.
    s.disconnect(99);
    s.fire(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"late"}));
    // "late" took id 3 during the first fire. Ids are not reused after a disconnect, so the next
    // is 4 although only one handler is left.
    EXPECT_EQ(s.connect([](const int&) {}), 4u);
}

TEST(Signal, CopiesAreIndependent) {
    Signal<int> empty;
    Signal<int> empty_copy = empty;
    EXPECT_EQ(empty_copy.size(), 0u);
    EXPECT_EQ(empty_copy.connect([](const int&) {}), 1u);

    Signal<int> s;
    std::vector<std::string> calls;
    s.connect([&](const int& v) { calls.push_back("a" + std::to_string(v)); });
    // The copy takes the handlers and the id count, then goes its own way: "a" runs for both
    // signals, "b" for the copy only.
    Signal<int> copy = s;
    copy.connect([&](const int& v) { calls.push_back("b" + std::to_string(v)); });
    s.fire(1);
    copy.fire(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "b2"}));
    // Both go on from the copied count.
    EXPECT_EQ(s.connect([](const int&) {}), 2u);
    // Assignment replaces the handlers instead of adding to them, and s keeps its two.
    copy = empty;
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(s.size(), 2u);
}

namespace {

// One of a part's events, reached through its member.
struct Event {
    const char* name;
    // The signals take different arguments, so each is wrapped in functions of one common shape.
    // That lets all six sit in one array and go through the same loops.
    std::function<std::uint64_t(Part&, std::function<void()>)> connect;
    std::function<void(Part&)> fire;
    std::function<std::size_t(Part&)> size;
    std::function<void(Part&, std::uint64_t)> disconnect;
};

// The member pointer's type is deduced because it differs between events. The arguments are stored
// by value, so fire can be called repeatedly after event() has returned. The connected callback
// ignores what the signal passes.
template <class Member, class... Args> Event event(const char* name, Member m, Args... args) {
    return {name,
            [m](Part& p, std::function<void()> f) {
                return (p.*m).connect([f](const auto&...) { f(); });
            },
            [m, args...](Part& p) { (p.*m).fire(args...); }, [m](Part& p) { return (p.*m).size(); },
            [m](Part& p, std::uint64_t id) { (p.*m).disconnect(id); }};
}

} // namespace

// The six events share one block per instance: each must reach its own
// handlers on its own instance only, with its own ids.
TEST(Signal, EachEventOfAPartIsItsOwn) {
    auto a = create_instance<Part>();
    auto b = create_instance<Part>();
    std::shared_ptr<Instance> other = create_instance<Part>();
    const Event events[] = {
        event("ChildAdded", &Part::ChildAdded, other),
        event("ChildRemoved", &Part::ChildRemoved, other),
        event("Changed", &Part::Changed, std::string("Name")),
        event("Destroying", &Part::Destroying),
        event("Touched", &Part::Touched, other),
        event("TouchEnded", &Part::TouchEnded, other),
    };
    for (const Event& e : events) {
        EXPECT_EQ(e.size(*a), 0u) << e.name;
        e.fire(*a); // nobody connected: nothing to run
        e.disconnect(*a, 1);
    }
    std::vector<std::string> fired;
    for (const Event& e : events) {
        std::string name = e.name;
        // Ids count per event, not per block.
        EXPECT_EQ(e.connect(*a, [&fired, name] { fired.push_back("a:" + name); }), 1u);
        EXPECT_EQ(e.connect(*a, [&fired, name] { fired.push_back("a2:" + name); }), 2u);
    }
    for (const Event& e : events) {
        fired.clear();
        // Fires on b, which has no handlers, before a. If storage were shared between instances,
        // a's handlers would run here.
        e.fire(*b);
        EXPECT_TRUE(fired.empty()) << e.name << " fired on another part's handlers";
        e.fire(*a);
        EXPECT_EQ(fired, (std::vector<std::string>{std::string("a:") + e.name,
                                                   std::string("a2:") + e.name}));
        EXPECT_EQ(e.size(*a), 2u);
        EXPECT_EQ(e.size(*b), 0u);
    }
    // Index 2 is Changed, so the array order matters. Each event has a handler with id 1, and only
    // the one on Changed may go.
    events[2].disconnect(*a, 1);
    for (const Event& e : events) EXPECT_EQ(e.size(*a), e.name == std::string("Changed") ? 1u : 2u);
}

TEST(Instance, ReparentingFiresInOrder) {
    auto p1 = folder("P1"), p2 = folder("P2");
    // Gives P2 a child beforehand, so that the back() check below proves K is appended at the end.
    auto other = folder("O", p2.get());
    auto k = folder("K", p1.get());
    EventLog log;
    log.watch(p1, "P1");
    log.watch(p2, "P2");
    log.watch(k, "K");
    ASSERT_TRUE(k->set_parent(p2.get()));
    // The old parent is told first, then the new one, and the child's own Changed comes last.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"P1:ChildRemoved(K)", "P2:ChildAdded(K)",
                                                   "K:Changed(Parent)"}));
    EXPECT_EQ(p2->children().back(), k);
    EXPECT_TRUE(p1->children().empty());
    EXPECT_EQ(k->parent(), p2.get());

    log.lines.clear();
    EXPECT_TRUE(k->set_parent(p2.get())); // same parent
    EXPECT_TRUE(p1->set_parent(nullptr)); // root to null
    EXPECT_TRUE(log.lines.empty());
}

TEST(Instance, ReparentingRefusesCyclesAndDestroyed) {
    auto a = folder("A");
    auto b = folder("B", a.get());
    auto c = folder("C", b.get());
    EventLog log;
    log.watch(a, "A");
    // An instance can go neither under itself nor under its own descendant, since A below C would
    // close the loop A, B, C. A refusal returns false, fires nothing and leaves the tree as it
    // was.
    EXPECT_FALSE(a->set_parent(a.get()));
    EXPECT_FALSE(a->set_parent(c.get()));
    EXPECT_EQ(a->parent(), nullptr);
    auto dead = folder("D");
    dead->destroy();
    EXPECT_FALSE(c->set_parent(dead.get()));
    EXPECT_FALSE(dead->set_parent(a.get()));
    // Refused even though the parent is already null, unlike the same call on a live root, which
    // succeeds.
    EXPECT_FALSE(dead->set_parent(nullptr));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(c->parent(), b.get());
}

TEST(Instance, DestroyOrder) {
    auto p = folder("P");
    auto a = folder("A", p.get());
    auto x = folder("X", a.get());
    auto y = folder("Y", a.get());
    EventLog log;
    log.watch(p, "P");
    log.watch(a, "A");
    log.watch(x, "X");
    log.watch(y, "Y");
    bool attached_in_handler = false;
    // Destroying runs before the detach, so a handler can still reach the parent.
    a->Destroying.connect([&] { attached_in_handler = a->parent() == p.get(); });
    a->destroy();
    EXPECT_TRUE(attached_in_handler);
    // A announces itself first. Each child is then destroyed and detached in full before the next
    // one starts, and A leaves P only after both are gone.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "A:Destroying", "X:Destroying", "A:ChildRemoved(X)",
                             "X:Changed(Parent)", "Y:Destroying", "A:ChildRemoved(Y)",
                             "Y:Changed(Parent)", "P:ChildRemoved(A)", "A:Changed(Parent)"}));
    EXPECT_TRUE(a->destroyed());
    EXPECT_TRUE(x->destroyed());
    log.lines.clear();
    // Destroying twice is harmless: the second call fires nothing.
    a->destroy();
    EXPECT_TRUE(log.lines.empty());
    // A destroyed instance keeps its properties and can still be written.
    EXPECT_TRUE(a->set_property("Name", std::string("still")));
    EXPECT_EQ(a->name(), "still");
}

TEST(Instance, Lookups) {
    auto root = folder("Root");
    auto a = folder("A", root.get());
    auto deep = folder("X", a.get());
    auto x = folder("X", root.get());
    // Direct children are checked before any grandchild, so root's own X wins although A, which
    // holds another X, comes earlier.
    EXPECT_EQ(root->find_first_child("X", true), x);
    EXPECT_EQ(a->find_first_child("X"), deep);
    EXPECT_EQ(root->find_first_child("Nope", true), nullptr);

    auto part = create_instance("Part");
    part->set_parent(root.get());
    EXPECT_EQ(root->find_first_child_of_class("Part"), part);
    // This lookup wants the exact class, while the which_is_a form below also accepts a base.
    // "Instance" therefore matches the first child, a.
    EXPECT_EQ(root->find_first_child_of_class("BasePart"), nullptr);
    EXPECT_EQ(root->find_first_child_which_is_a("BasePart"), part);
    EXPECT_EQ(root->find_first_child_which_is_a("Instance"), a);

    auto d = root->get_descendants();
    // Each child is followed by its whole subtree before the next sibling, so deep comes ahead of
    // x.
    EXPECT_EQ(d, (std::vector<std::shared_ptr<Instance>>{a, deep, x, part}));
    EXPECT_TRUE(deep->is_descendant_of(root.get()));
    // The relation is strict: an instance is not its own descendant.
    EXPECT_FALSE(root->is_descendant_of(root.get()));
    EXPECT_FALSE(root->is_descendant_of(nullptr));
    EXPECT_TRUE(root->is_ancestor_of(deep.get()));
    EXPECT_FALSE(root->is_ancestor_of(nullptr));
}

TEST(Instance, FullName) {
    auto game = create_instance("DataModel");
    auto ws = std::static_pointer_cast<DataModel>(game)->get_service("Workspace");
    auto p = folder("P", ws.get());
    // The DataModel is left out of the path, and its own full name is empty. A tree without one
    // starts at its topmost instance, as L.S shows below.
    EXPECT_EQ(p->get_full_name(), "Workspace.P");
    EXPECT_EQ(game->get_full_name(), "");
    auto unnamed = folder("", game.get());
    auto child = folder("A", unnamed.get());
    // The unnamed parent adds neither text nor a leading dot.
    EXPECT_EQ(child->get_full_name(), "A");
    auto loose = folder("L");
    auto sub = folder("S", loose.get());
    EXPECT_EQ(sub->get_full_name(), "L.S");
}

TEST(Instance, CloneCopiesWithoutEventsOnTheSource) {
    auto part = create_instance<Part>();
    part->set_name("Box");
    part->set_cframe(CFrame(Vec3(1, 2, 3), Quat(0, 0, 1, 0)));
    part->set_size(Vec3(5, 6, 7));
    part->set_velocity(Vec3(1, 0, 0));
    part->set_angular_velocity(Vec3(0, 2, 0));
    auto kid1 = folder("K1", part.get());
    auto kid2 = folder("K2", part.get());
    auto holder = folder("H");
    part->set_parent(holder.get());
    EventLog log;
    // Watched only after the setup, so any line in the log would come from clone() itself.
    log.watch(part, "src");
    auto copy = std::static_pointer_cast<Part>(part->clone());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(log.lines.empty());
    // The source has a parent, but the copy starts out with none.
    EXPECT_EQ(copy->parent(), nullptr);
    EXPECT_EQ(copy->name(), "Box");
    EXPECT_EQ(copy->cframe(), part->cframe());
    EXPECT_EQ(copy->size(), Vec3(5, 6, 7));
    EXPECT_EQ(copy->velocity(), Vec3(1, 0, 0));
    EXPECT_EQ(copy->angular_velocity(), Vec3(0, 2, 0));
    ASSERT_EQ(copy->children().size(), 2u);
    EXPECT_EQ(copy->children()[0]->name(), "K1");
    EXPECT_EQ(copy->children()[1]->name(), "K2");
    // The children are cloned as well, in the same order, not shared with the source.
    EXPECT_NE(copy->children()[0], kid1);
    EXPECT_EQ(part->children().size(), 2u);

    auto h = create_instance<Humanoid>();
    h->set_grounded(true);
    h->set_jump(true);
    auto hc = std::static_pointer_cast<Humanoid>(h->clone());
    EXPECT_FALSE(hc->grounded()); // read-only: not copied
    EXPECT_TRUE(hc->jump());
}

TEST(Instance, ChangedFiresForEveryWriteAndParent) {
    auto part = create_instance("Part");
    std::vector<std::string> changed;
    part->Changed.connect([&](const std::string& p) { changed.push_back(p); });
    EXPECT_TRUE(part->set_property("Anchored", false)); // unchanged value still fires
    EXPECT_TRUE(part->set_property("Position", Vec3(1, 2, 3)));
    auto f = folder("F");
    part->set_parent(f.get());
    // Three operations give four events, because the Position write also reports CFrame.
    EXPECT_EQ(changed, (std::vector<std::string>{"Anchored", "Position", "CFrame", "Parent"}));
}

TEST(Instance, ChildrenOutlivingTheirParentSeeNoParent) {
    std::shared_ptr<Instance> kept;
    {
        auto parent = folder("P");
        kept = folder("K", parent.get());
        EXPECT_EQ(kept->parent(), parent.get());
    }
    // Parents own their children, but not the reverse, so a child can outlive its parent. Its link
    // must be cleared when the parent goes, or parent() would return a dangling pointer.
    EXPECT_EQ(kept->parent(), nullptr);
    EXPECT_TRUE(kept->set_parent(nullptr));
    // It can be attached elsewhere afterwards.
    auto other = folder("O");
    // Losing the parent this way is not the same as destroy(), after which an attach would be
    // refused.
    EXPECT_TRUE(kept->set_parent(other.get()));
}

TEST(Instance, ReleasingADeepChainDoesNotRecurse) {
    // Built from the bottom up, so each attach is cheap.
    auto tip = folder("tip");
    std::weak_ptr<Instance> watch = tip;
    std::shared_ptr<Instance> root = tip;
    for (int i = 0; i < 200000; ++i) {
        auto next = create_instance("Folder");
        // The new parent now shares ownership of the old top, so moving root up on the next line
        // does not free it.
        root->set_parent(next.get());
        root = next;
    }
    tip.reset();
    EXPECT_FALSE(watch.expired());
    // Drops the last outside reference to 200001 nested folders. If each release ran inside its
    // parent's destructor, the native stack would overflow. The expired tip proves the release
    // reached the bottom.
    root.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(Instance, SelfReferenceRequired) {
    Folder loose; // not owned by a shared reference
    auto parent = folder("P");
    // Attaching needs a shared reference to the child itself, and a Folder on the stack has none
    // to give.
    EXPECT_THROW(loose.set_parent(parent.get()), std::bad_weak_ptr);
}

namespace {
// Has no entry in the class registry, so class_info() must abort instead of returning null.
class Unregistered : public Instance {
public:
    const char* class_name() const override { return "Unregistered"; }
};
} // namespace

TEST(InstanceDeathTest, UnregisteredClassVerifies) {
    // This style runs the test binary again for the death check instead of relying on a bare fork,
    // which is risky once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto u = std::make_shared<Unregistered>();
    // The expected text is a pattern, hence the escaped parentheses. It includes the source
    // position of the check, so moving that check within its file means updating this string.
    EXPECT_DEATH(u->class_info(), "VERIFY FAILED shared/engine/datamodel/src/instance.cpp:14: "
                                  "info != nullptr \\(class not registered\\)");
}

// Undo and redo, property changes and the structural edits, driven on a Studio without a window.
#include "document_fixture.h"

#include <numbers>

namespace tessaline::studio {
namespace {

using Edits = DocumentTest;

// Labels failure messages. The null check matters because one of the targets tested below is a
// null pointer.
std::string name_of(const std::shared_ptr<Instance>& i) {
    return i ? i->name() : "<none>";
}

// Makes one rename more than the history holds. Undo number k brings back the name P(201 - k), so
// 200 undos end at P1, and P0 can no longer be reached.
TEST_F(Edits, HistoryKeepsTheLast200Actions) {
    auto part = add_part("P0", {0, 5, 0});
    for (int i = 1; i <= 201; ++i)
        studio.set_property(part, "Name", PropertyValue(std::string("P") + std::to_string(i)));
    ASSERT_EQ(studio.undo_stack_.size(), 200u);
    for (int i = 0; i < 200; ++i) studio.undo();
    // The first rename (P0 -> P1) fell out of the history.
    EXPECT_EQ(part->name(), "P1");
    EXPECT_TRUE(studio.undo_stack_.empty());
    // Undo on an empty history must do nothing, so the name stays and the redo stack keeps exactly
    // 200 entries.
    studio.undo();
    EXPECT_EQ(part->name(), "P1");
    EXPECT_EQ(studio.redo_stack_.size(), 200u);
    for (int i = 0; i < 200; ++i) studio.redo();
    EXPECT_EQ(part->name(), "P201");
}

// Each case must leave the undo stack, the redo stack, the dirty flag and the serialised place as
// they were. The cases cover equal values, values of the wrong type, unknown and read-only
// properties, and a null target.
TEST_F(Edits, SetsThatChangeNothingRecordNothing) {
    auto part = add_part("Brick", {0, 5, 0});
    auto humanoid = create_instance("Humanoid");
    humanoid->set_parent(workspace());
    struct Case {
        const char* what;
        std::shared_ptr<Instance> target;
        std::string property;
        PropertyValue value;
    } cases[] = {
        {"same name", part, "Name", std::string("Brick")},
        {"same size", part, "Size", Vec3(4, 1, 2)},
        {"string into a bool", part, "Anchored", std::string("yes")},
        {"int into a Vec3", part, "Size", std::int64_t(3)},
        {"unknown property", part, "Colour", Vec3(1, 0, 0)},
        {"read-only property", humanoid, "Grounded", true},
        {"no instance", nullptr, "Name", std::string("X")},
    };
    // A redo entry that a recorded action would throw away.
    studio.set_property(part, "Transparency", PropertyValue(0.5));
    studio.undo();
    // The set and its undo above have touched the document, so the flag is cleared here; otherwise
    // the loop could not tell whether a case had set it.
    studio.dirty_ = false;
    std::string before = place_bytes();
    for (const Case& c : cases) {
        studio.set_property(c.target, c.property, c.value);
        EXPECT_TRUE(studio.undo_stack_.empty()) << c.what;
        // A surviving redo entry shows that the rejected set was dropped before it reached the
        // history, since a recorded action empties redo.
        EXPECT_EQ(studio.redo_stack_.size(), 1u) << c.what;
        EXPECT_FALSE(studio.dirty_) << c.what;
        EXPECT_EQ(place_bytes(), before) << c.what;
    }
}

// The counterpart of the test above: an integer 0 given to a property that holds 0.0 is recorded
// although the number is the same. The property still stores a double afterwards, so the integer
// is converted on the way in.
TEST_F(Edits, FloatSetToAnEqualIntegerIsRecorded) {
    auto part = add_part("Brick", {0, 5, 0});
    studio.set_property(part, "Transparency", PropertyValue(std::int64_t(0)));
    ASSERT_EQ(studio.undo_stack_.size(), 1u);
    EXPECT_TRUE(studio.dirty_);
    EXPECT_EQ(part->get_property("Transparency"), PropertyValue(0.0));
}

TEST_F(Edits, UndoAndRedoOfAPropertyChange) {
    auto part = add_part("Brick", {0, 5, 0});
    std::vector<std::string> changed;
    part->Changed.connect([&](const std::string& name) { changed.push_back(name); });
    studio.set_property(part, "Size", PropertyValue(Vec3(8, 2, 2)));
    // Cleared so that the check after undo proves that undo itself marks the document as changed.
    studio.dirty_ = false;
    studio.undo();
    EXPECT_EQ(part->size(), Vec3(4, 1, 2));
    EXPECT_TRUE(studio.dirty_);
    studio.redo();
    EXPECT_EQ(part->size(), Vec3(8, 2, 2));
    // The set, the undo and the redo each fire Changed once, so listeners hear of history steps
    // just as they hear of direct edits.
    EXPECT_EQ(changed, (std::vector<std::string>{"Size", "Size", "Size"}));
    EXPECT_EQ(studio.undo_stack_.size(), 1u);
    EXPECT_TRUE(studio.redo_stack_.empty());
}

TEST_F(Edits, UndoOfAChangeOnAnInstanceThatIsGoneDoesNothing) {
    // Insert, undo the insertion, then rename the detached part (as a name edit begun before
    // the toolbar's Undo commits): the rename empties the redo stack, which held the
    // insertion and with it the part.
    studio.insert_part();
    // This strong reference keeps the part alive through the rename, which empties the redo stack
    // and so drops the history's hold on it.
    std::shared_ptr<Instance> held = studio.selection_;
    std::weak_ptr<Instance> part = held;
    studio.undo();
    studio.set_property(held, "Name", PropertyValue(std::string("Gone")));
    ASSERT_EQ(studio.undo_stack_.size(), 1u);
    ASSERT_TRUE(studio.redo_stack_.empty());
    held.reset();
    studio.selection_.reset();
    // Once both strong references are released the part must be gone. This proves that the
    // rename's undo entry does not own its target, and it sets up the case under test.
    ASSERT_TRUE(part.expired());
    std::string before = place_bytes();
    studio.undo();
    studio.redo();
    EXPECT_EQ(place_bytes(), before);
    // After an undo and a redo with no target left, the history still has its one entry and the
    // place is unchanged.
    EXPECT_EQ(studio.undo_stack_.size(), 1u);
}

// Covers a service, the root itself and an empty selection. Both commands run on each target and
// must leave the selection, the history and the tree alone.
TEST_F(Edits, ServicesAndTheDataModelAreNeverDeletedOrDuplicated) {
    std::shared_ptr<Instance> targets[] = {studio.place_->get_service<Workspace>(), studio.place_,
                                           nullptr};
    std::string before = place_bytes();
    for (const auto& target : targets) {
        studio.selection_ = target;
        studio.delete_selected();
        studio.duplicate_selected();
        EXPECT_EQ(studio.selection_, target) << name_of(target);
        EXPECT_TRUE(studio.undo_stack_.empty()) << name_of(target);
        EXPECT_EQ(place_bytes(), before) << name_of(target);
        EXPECT_EQ(studio.place_->parent(), nullptr);
        EXPECT_EQ(workspace()->parent(), studio.place_.get());
    }
}

TEST_F(Edits, DuplicateOffsetsAPartAndSelectsIt) {
    auto part = add_part("Brick", {1, 3, -2}, {4, 1, 2});
    // A later sibling, so that finding the copy at the back of the list shows it is appended, not
    // placed next to its original.
    add_part("After", {0, 9, 0});
    studio.selection_ = part;
    studio.dirty_ = false;
    studio.duplicate_selected();
    auto copy = std::dynamic_pointer_cast<Part>(studio.selection_);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, part);
    EXPECT_EQ(copy->name(), "Brick");
    // The offset is 4.5 along x, 1 to 5.5, and the original stays where it was.
    EXPECT_EQ(copy->position(), Vec3(5.5f, 3, -2));
    EXPECT_EQ(part->position(), Vec3(1, 3, -2));
    EXPECT_EQ(workspace()->children().back(), copy);
    EXPECT_TRUE(studio.dirty_);
    // Creating, moving and selecting the copy count as one action, so a single undo takes it out.
    ASSERT_EQ(studio.undo_stack_.size(), 1u);
    studio.undo();
    // The local pointer keeps the copy alive, so its missing parent can be checked after the undo.
    EXPECT_EQ(copy->parent(), nullptr);
    EXPECT_EQ(workspace()->children().size(), 3u); // baseplate, Brick, After
}

// A model is copied without the offset a lone part gets. The script sits two levels below the
// model, so the test also shows that the copy goes down through the whole subtree and keeps
// property values.
TEST_F(Edits, DuplicateCopiesAModelsSubtreeInPlaceWithoutRunTimeState) {
    auto model = create_instance<Model>();
    model->set_name("Car");
    model->set_parent(workspace());
    auto body = add_part("Body", {0, 2, 0}, {6, 1, 3}, false, model.get());
    body->set_color(Vec3(0.9f, 0.1f, 0.1f));
    body->set_velocity(Vec3(0, -7, 0)); // transient: not copied
    auto script = create_instance<Script>();
    script->set_source("print(1)");
    script->set_parent(body.get());
    studio.selection_ = model;
    studio.duplicate_selected();
    auto copy = studio.selection_;
    ASSERT_TRUE(copy && copy != model && copy->is_a("Model"));
    ASSERT_EQ(copy->children().size(), 1u);
    auto copied_body = std::dynamic_pointer_cast<Part>(copy->children()[0]);
    ASSERT_TRUE(copied_body);
    // An equal frame shows that the parts inside the copied model were not moved.
    EXPECT_EQ(copied_body->cframe(), body->cframe());
    EXPECT_EQ(copied_body->size(), body->size());
    EXPECT_EQ(copied_body->color(), body->color());
    EXPECT_FALSE(copied_body->anchored());
    // Velocity is back at zero although the original had -7 on y, while colour, size and the
    // anchored flag were carried over.
    EXPECT_EQ(copied_body->velocity(), Vec3());
    ASSERT_EQ(copied_body->children().size(), 1u);
    EXPECT_EQ(copied_body->children()[0]->get_property("Source"),
              PropertyValue(std::string("print(1)")));
    EXPECT_EQ(studio.undo_stack_.size(), 1u);
}

// The children start as baseplate, A, M, B. After delete and undo they are baseplate, A, B, M: the
// model returns to its parent but not to its old position in the list.
TEST_F(Edits, UndoOfDeleteRestoresTheSubtreeAsTheLastChild) {
    auto a = add_part("A", {0, 1, 0});
    auto model = create_instance<Model>();
    model->set_name("M");
    model->set_parent(workspace());
    auto inner = add_part("Inner", {0, 4, 0}, {1, 1, 1}, true, model.get());
    auto b = add_part("B", {0, 7, 0});
    studio.selection_ = model;
    studio.delete_selected();
    EXPECT_EQ(model->parent(), nullptr);
    EXPECT_EQ(studio.selection_, nullptr);
    // Deleting only detaches the model. It must not be destroyed, because undo puts this same
    // object back instead of building a new one.
    EXPECT_FALSE(model->destroyed());
    studio.undo();
    const auto& kids = workspace()->children();
    ASSERT_EQ(kids.size(), 4u);
    EXPECT_EQ(kids[1], a);
    EXPECT_EQ(kids[2], b);
    EXPECT_EQ(kids[3], model);
    // The inner part stays attached to the model throughout, so moving the model alone is enough
    // to remove or restore the subtree.
    EXPECT_EQ(inner->parent(), model.get());
    studio.redo();
    EXPECT_EQ(model->parent(), nullptr);
    EXPECT_EQ(inner->parent(), model.get());
}

// An undo or redo that takes the selected instance (or an ancestor of it) out of the place
// leaves nothing selected; one that leaves it in the place keeps it selected.
TEST_F(Edits, UndoAndRedoNeverLeaveARemovedInstanceSelected) {
    // The cases run in order on one studio and their history builds up, so each act must end with
    // the action to be undone as the latest recorded one.
    struct Case {
        const char* what;
        // Does the action and selects as the user would; returns the selected instance.
        std::function<std::shared_ptr<Instance>()> act;
        // Needed to test redo: undoing a deletion brings the part back, and only a selection made
        // after that can be left stale when redo removes it again.
        bool reselect_and_redo; // after the undo, select it again and redo
        bool stays_selected;
    } cases[] = {
        {"undo of an insertion",
         [&] {
             studio.insert_part();
             return studio.selection_;
         },
         false, false},
        {"redo of a deletion",
         [&] {
             // add_part records nothing, so the deletion is the action that the undo reverses.
             auto p = add_part("Doomed", {0, 3, 0});
             studio.selection_ = p;
             studio.delete_selected();
             return std::shared_ptr<Instance>(p);
         },
         true, false},
        {"undo of an insertion holding the selection",
         [&] {
             auto model = create_instance<Model>();
             // The part goes under the model before the model joins the place, so add_instance
             // records one insertion that covers both. Undoing it removes an ancestor of the
             // selection, not the selected part itself.
             auto inner = add_part("Inner", {0, 3, 0}, {1, 1, 1}, true, model.get());
             studio.add_instance(model, workspace());
             studio.selection_ = inner;
             return std::shared_ptr<Instance>(inner);
         },
         false, false},
        {"undo of an insertion while another part is selected",
         [&] {
             auto other = add_part("Other", {0, 3, 0});
             studio.insert_part();
             // Moves the selection off the inserted part, so undoing the insertion must not clear
             // it.
             studio.selection_ = other;
             return std::shared_ptr<Instance>(other);
         },
         false, true},
        {"undo of a rename",
         [&] {
             auto p = add_part("Kept", {0, 3, 0});
             studio.set_property(p, "Name", PropertyValue(std::string("Renamed")));
             studio.selection_ = p;
             return std::shared_ptr<Instance>(p);
         },
         false, true},
    };
    for (const Case& c : cases) {
        // The returned pointer keeps the instance alive, so it can be selected again after the
        // undo and compared with the selection.
        std::shared_ptr<Instance> target = c.act();
        ASSERT_TRUE(target) << c.what;
        studio.undo();
        if (c.reselect_and_redo) {
            studio.selection_ = target;
            studio.redo();
        }
        if (c.stays_selected)
            EXPECT_EQ(studio.selection_, target) << c.what;
        else
            EXPECT_EQ(studio.selection_, nullptr) << c.what;
    }
}

TEST_F(Edits, ANewEditEmptiesRedo) {
    auto part = add_part("Brick", {0, 5, 0});
    studio.set_property(part, "Name", PropertyValue(std::string("One")));
    studio.undo();
    ASSERT_EQ(studio.redo_stack_.size(), 1u);
    studio.set_property(part, "Name", PropertyValue(std::string("Two")));
    EXPECT_TRUE(studio.redo_stack_.empty());
    studio.redo();
    EXPECT_EQ(part->name(), "Two");
    // The rename to One was undone and then discarded, so the rename to Two is the only entry
    // left.
    EXPECT_EQ(studio.undo_stack_.size(), 1u);
}

// The part is placed 14 units along the camera's view and each coordinate is rounded to a whole
// number, with halves going away from zero: 1.5 gives 2 and -1.5 gives -2. In the last case the
// point (-14, 3, 0.4) becomes (-14, 3, 0).
TEST_F(Edits, InsertedPartSitsInFrontOfTheCameraOnWholeStuds) {
    struct Case {
        Vec3 camera;
        float yaw;
        Vec3 expected;
    } cases[] = {
        // Looking along -Z: z = -0.5 - 14 = -14.5 rounds away from zero.
        {{1.5f, 2.4f, -0.5f}, 0, {2, 2, -15}},
        {{-1.5f, 0, 0}, 0, {-2, 0, -14}},
        // A quarter turn left looks along -X.
        {{0, 3, 0.4f}, std::numbers::pi_v<float> / 2, {-14, 3, 0}},
    };
    for (const Case& c : cases) {
        studio.camera_pos_ = c.camera;
        studio.yaw_ = c.yaw;
        studio.pitch_ = 0;
        studio.insert_part();
        auto part = std::dynamic_pointer_cast<Part>(studio.selection_);
        ASSERT_TRUE(part);
        // The rotation is the identity in every case, so the part stays aligned with the world
        // axes even when the camera is turned.
        EXPECT_EQ(part->cframe(), CFrame(c.expected, Quat()));
        EXPECT_EQ(part->size(), Vec3(4, 1.2f, 2));
        EXPECT_EQ(part->color(), Vec3(0.64f, 0.64f, 0.66f));
        EXPECT_TRUE(part->anchored());
        EXPECT_EQ(part->parent(), workspace());
    }
    ASSERT_EQ(studio.undo_stack_.size(), 3u);
    // A weak pointer, so the test does not keep the part alive itself. After the undo, lock()
    // succeeds only because the history still holds the removed part.
    std::weak_ptr<Instance> last = studio.selection_;
    studio.undo();
    EXPECT_EQ(last.lock()->parent(), nullptr);
    // The insertion and its initial values are one step: redo brings the same part back.
    studio.redo();
    EXPECT_EQ(last.lock()->parent(), workspace());
    EXPECT_EQ(std::static_pointer_cast<Part>(last.lock())->size(), Vec3(4, 1.2f, 2));
}

TEST_F(Edits, InsertedScriptSaysHello) {
    studio.insert_script();
    ASSERT_TRUE(studio.selection_ && studio.selection_->is_a("Script"));
    EXPECT_EQ(studio.selection_->get_property("Source"),
              PropertyValue(std::string("print(\"Hello from Tessaline\")\n")));
    EXPECT_EQ(studio.selection_->parent(), workspace());
    EXPECT_TRUE(studio.expanded_.count(workspace()));
}

// Tries an unknown class, a null parent, a null instance and a parent inside the instance's own
// subtree. The tree is set up with direct set_parent calls, which are not recorded, so an entry in
// the history could come only from these four calls.
TEST_F(Edits, InsertionsThatCannotHappenRecordNothing) {
    auto model = create_instance<Model>();
    model->set_parent(workspace());
    auto inner = create_instance<Folder>();
    inner->set_parent(model.get());
    studio.insert_object(workspace(), "NoSuchClass");
    studio.insert_object(nullptr, "Part");
    studio.add_instance(nullptr, workspace());
    // Accepting this would make the model a descendant of itself and cut the loop off from the
    // workspace. The check on its parent below shows that the model was not even detached.
    studio.add_instance(model, inner.get()); // into its own subtree
    EXPECT_TRUE(studio.undo_stack_.empty());
    EXPECT_EQ(model->parent(), workspace());
    EXPECT_FALSE(studio.dirty_);
}

} // namespace
} // namespace tessaline::studio

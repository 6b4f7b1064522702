// The test run: the copy, the script host's output, pausing and stopping, and that nothing of
// the run reaches the edited place.
#include "document_fixture.h"

namespace tessaline::studio {
namespace {

// Each test starts a run with start_run and advances it with step(), so timing is exact and
// paused_ and the frame loop play no part. Scripts run up to their first yield inside start_run,
// which is why output capture begins before it and why the copy may already have changed when it
// returns. run_place_, script_vm_ and physics_ appear and vanish together. Isolation is judged by
// serialized bytes: the edited place is saved before the run and must save identically afterwards.
class TestRun : public DocumentTest {
protected:
    std::shared_ptr<Script> add_script(const std::string& source, Instance* parent = nullptr) {
        auto script = create_instance<Script>();
        script->set_source(source);
        script->set_parent(parent ? parent : workspace());
        return script;
    }

    // What the frame does while a run is going: one physics step, then the scripts' clock.
    void step(int count) {
        for (int i = 0; i < count; ++i) {
            studio.physics_->step_fixed();
            // Script time moves 1/60 s per call, so step(6) passes 0.1 s and step(120) passes 2 s;
            // the task.wait times in the scripts are chosen against this.
            studio.script_vm_->update(1.0 / 60.0);
        }
    }

    // Call only while a run is going, as run_place_ is null otherwise. Don't keep the pointer
    // across stop_run: the next run has another copy.
    Workspace* run_workspace() { return studio.run_place_->get_service<Workspace>().get(); }
};

TEST_F(TestRun, StartsOnACopyAndStops) {
    std::string before = place_bytes();
    // Gives start_run a selection in the edited place to clear.
    studio.selection_ = workspace()->children()[0];
    studio.start_run();
    ASSERT_TRUE(studio.run_place_);
    EXPECT_NE(studio.run_place_, studio.place_);
    EXPECT_TRUE(studio.script_vm_);
    EXPECT_TRUE(studio.physics_);
    EXPECT_EQ(studio.status_, "Running");
    EXPECT_EQ(studio.selection_, nullptr);
    EXPECT_FALSE(studio.paused_);
    EXPECT_TRUE(studio.expanded_.contains(studio.run_place_.get()));
    EXPECT_TRUE(studio.expanded_.contains(run_workspace()));
    // Holds because no script was added that could alter the copy during start_run.
    EXPECT_EQ(serialize_place(*studio.run_place_, false), before);

    // The selection now points into the copy, so stop_run has to drop it along with the run; the
    // pause set next must not carry over either.
    studio.selection_ = run_workspace()->children()[0];
    studio.paused_ = true;
    studio.stop_run();
    EXPECT_FALSE(studio.run_place_ || studio.script_vm_ || studio.physics_);
    EXPECT_FALSE(studio.paused_);
    EXPECT_EQ(studio.selection_, nullptr);
    EXPECT_EQ(studio.status_, "Stopped");
    EXPECT_EQ(place_bytes(), before);
    EXPECT_FALSE(studio.dirty_);
}

TEST_F(TestRun, ScriptOutputGoesToTheStatusLineAndTheStreams) {
    // The error falls due after 0.05 s, within the first 6 steps (0.1 s). The warning at 0.2 s
    // comes after those but within all 16 steps (about 0.27 s), so each check sees just one of
    // them.
    add_script("print('hello', 1 + 1)\nprint('nul\\0byte')\ntask.wait(0.05)\nerror('boom')\n");
    add_script("task.wait(0.2)\nwarn('later')\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    studio.start_run();
    std::string started_status = studio.status_;
    std::string out_at_start = testing::internal::GetCapturedStdout();
    // A second capture keeps the later output apart from the start's. The expected start text is
    // given with its length, 17 + 18 = 35 characters, because a plain C string would end at the
    // embedded nul.
    testing::internal::CaptureStdout();
    // Printed before the host had finished starting, then replaced by the run's own text.
    EXPECT_EQ(out_at_start, std::string_view("[script] hello\t2\n[script] nul\0byte\n", 35));
    EXPECT_EQ(started_status, "Running");
    step(6);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the beginning, so this is a starts-with test.
    EXPECT_EQ(err.rfind("[script] ", 0), 0u) << err;
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
    EXPECT_EQ(studio.status_.rfind("Script error: ", 0), 0u) << studio.status_;
    EXPECT_NE(studio.status_.find("boom"), std::string::npos);
    step(10);
    // The warning is expected on stdout like printed text, and reaches the status line without the
    // script prefix.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[script] later\n");
    EXPECT_EQ(studio.status_, "later");
    EXPECT_TRUE(studio.run_place_); // errors leave the run going
}

TEST_F(TestRun, RaycastFindsPartsOnlyAfterTheFirstYield) {
    // The ray runs from y 50 down to y -50, through the baseplate. The first call happens inside
    // start_run, before any physics step; the second comes after the yield, when step_fixed has
    // run at least once.
    add_script("local ray = function()\n"
               "  local hit = workspace:Raycast(Vector3.new(0, 50, 0), Vector3.new(0, -100, 0))\n"
               "  return hit and hit.Instance.Name or 'nothing'\n"
               "end\n"
               "print('before ' .. ray())\n"
               "task.wait()\n"
               "print('after ' .. ray())\n");
    testing::internal::CaptureStdout();
    studio.start_run();
    step(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[script] before nothing\n[script] after Baseplate\n");
}

TEST_F(TestRun, TestTwiceKeepsOneRunAndResumesAPausedOne) {
    add_part("Falling", {0, 20, 0}, {2, 2, 2}, false);
    studio.start_run();
    // Raw pointers serve for identity only: a second start_run must replace neither the copy nor
    // the script host.
    DataModel* copy = studio.run_place_.get();
    ScriptVM* vm = studio.script_vm_.get();
    step(3);
    // An arbitrary nonzero value that would be lost if start_run reset the accumulator; the status
    // text below works the same way.
    studio.run_accumulator_ = 0.01;
    studio.start_run();
    EXPECT_EQ(studio.run_place_.get(), copy);
    EXPECT_EQ(studio.script_vm_.get(), vm);
    EXPECT_EQ(studio.run_accumulator_, 0.01);
    studio.paused_ = true;
    studio.status_ = "paused here";
    studio.start_run();
    EXPECT_FALSE(studio.paused_);
    EXPECT_EQ(studio.run_place_.get(), copy);
    EXPECT_EQ(studio.run_accumulator_, 0.01);
    EXPECT_EQ(studio.status_, "paused here");
}

TEST_F(TestRun, StopThenTestStartsFromAFreshCopy) {
    add_part("Falling", {0, 20, 0}, {2, 2, 2}, false);
    studio.start_run();
    // Looks the part up by name on each call, since stopping and starting again replaces the whole
    // copy.
    auto falling = [&] {
        return std::static_pointer_cast<Part>(run_workspace()->find_first_child("Falling"));
    };
    step(30);
    // Without a real fall of more than one unit, the reset position checked below would prove
    // nothing.
    ASSERT_LT(falling()->position().y, 19.0f);
    studio.stop_run();
    studio.start_run();
    EXPECT_EQ(falling()->position(), Vec3(0, 20, 0));
    EXPECT_EQ(falling()->velocity(), Vec3());
}

// Scripts that change, create and destroy instances and a pile of falling parts change the
// copy only: after Stop the edited place saves to the same bytes as before.
TEST_F(TestRun, NothingOfTheRunLeaksIntoTheEditedPlace) {
    // Four columns 2.5 apart and ten rows 2.2 apart, for crates 2 wide: they start with gaps, up
    // to y 21.8 for the last one, then fall onto each other.
    for (int i = 0; i < 40; ++i)
        add_part("Crate" + std::to_string(i), {float(i % 4) * 2.5f, 2.0f + float(i / 4) * 2.2f, 0},
                 {2, 2, 2}, false);
    auto target = add_part("Target", {30, 1, 0});
    add_part("Doomed", {40, 1, 0});
    // The script removes itself from the tree before waiting, yet must go on afterwards: Crate3 is
    // destroyed only in the part after the wait.
    add_script("workspace.Target.Size = Vector3.new(9, 9, 9)\n"
               "workspace.Target.Name = 'Renamed'\n"
               "workspace.Doomed:Destroy()\n"
               "local p = Instance.new('Part')\n"
               "p.Name = 'Spawned'\n"
               "p.Parent = workspace\n"
               "script.Parent = nil\n"
               "task.wait(0.1)\n"
               "for _, c in ipairs(workspace:GetChildren()) do\n"
               "  if c.Name == 'Crate3' then c:Destroy() end\n"
               "end\n"
               "workspace.Baseplate.Anchored = false\n");
    auto handler = add_script("workspace.Crate0.Touched:Connect(function(other)\n"
                              "  other.Color = Vector3.new(1, 0, 0)\n"
                              "end)\n");
    std::string binary = place_bytes();
    std::string text = serialize_place(*studio.place_, true);
    // Weak, so that the test doesn't keep the part alive itself; it expires if the edited place
    // lets go of it.
    std::weak_ptr<Instance> doomed = workspace()->find_first_child("Doomed");
    testing::internal::CaptureStderr();
    studio.start_run();
    step(120);
    std::string errors = testing::internal::GetCapturedStderr();
    // A script error would show here, and could mean that some of the changes under test never
    // took place.
    EXPECT_EQ(errors, "");
    // The copy did change.
    ASSERT_TRUE(run_workspace()->find_first_child("Spawned"));
    EXPECT_FALSE(run_workspace()->find_first_child("Doomed"));
    EXPECT_FALSE(run_workspace()->find_first_child("Crate3"));
    EXPECT_NE(serialize_place(*studio.run_place_, false), binary);
    studio.stop_run();
    EXPECT_EQ(place_bytes(), binary);
    EXPECT_EQ(serialize_place(*studio.place_, true), text);
    EXPECT_EQ(target->name(), "Target");
    EXPECT_FALSE(doomed.expired());
    EXPECT_EQ(handler->parent(), workspace());
    EXPECT_FALSE(studio.dirty_);
    EXPECT_TRUE(studio.undo_stack_.empty());
}

TEST_F(TestRun, EditsAndFileCommandsAreRefusedDuringARun) {
    auto part = add_part("Brick", {0, 5, 0});
    studio.set_property(part, "Name", PropertyValue(std::string("Renamed")));
    studio.undo();
    studio.set_property(part, "Name", PropertyValue(std::string("Again")));
    studio.undo();
    studio.redo();
    // With a path already set and unsaved changes, a save that wasn't refused could write this
    // file; its absence is checked at the end.
    studio.path_ = file("doc.tsl");
    studio.dirty_ = true;
    std::string before = place_bytes();
    studio.start_run();
    std::size_t undo_size = studio.undo_stack_.size(), redo_size = studio.redo_stack_.size();
    auto run_part = run_workspace()->find_first_child("Brick");
    // The lambdas capture nothing, so they convert to the plain function pointer; the studio and
    // the copy's Brick come in as arguments.
    struct Case {
        const char* what;
        void (*act)(Studio&, const std::shared_ptr<Instance>&);
    } cases[] = {
        {"undo", [](Studio& s, const auto&) { s.undo(); }},
        {"redo", [](Studio& s, const auto&) { s.redo(); }},
        {"set on the edited place",
         [](Studio& s, const auto&) {
             s.set_property(s.place_->get_service<Workspace>()->children()[0], "Name",
                            PropertyValue(std::string("X")));
         }},
        {"set on the copy",
         [](Studio& s, const auto& p) {
             s.set_property(p, "Name", PropertyValue(std::string("X")));
         }},
        {"insert part", [](Studio& s, const auto&) { s.insert_part(); }},
        {"insert script", [](Studio& s, const auto&) { s.insert_script(); }},
        {"delete",
         [](Studio& s, const auto& p) {
             s.selection_ = p;
             s.delete_selected();
         }},
        {"duplicate",
         [](Studio& s, const auto& p) {
             s.selection_ = p;
             s.duplicate_selected();
         }},
        {"save", [](Studio& s, const auto&) { s.save_place(false); }},
        {"save as", [](Studio& s, const auto&) { s.save_place(true); }},
        {"open", [](Studio& s, const auto&) { s.open_place(); }},
    };
    std::string copy_before = serialize_place(*studio.run_place_, false);
    // The cases share one run and nothing is restored between them, so a change made by one also
    // fails those after it; the first label reported is the culprit. No step is taken, so only the
    // commands could change the copy.
    for (const Case& c : cases) {
        c.act(studio, run_part);
        EXPECT_EQ(place_bytes(), before) << c.what;
        EXPECT_EQ(serialize_place(*studio.run_place_, false), copy_before) << c.what;
        EXPECT_EQ(studio.undo_stack_.size(), undo_size) << c.what;
        EXPECT_EQ(studio.redo_stack_.size(), redo_size) << c.what;
        EXPECT_EQ(studio.status_, "Running") << c.what;
        EXPECT_TRUE(dialog->requests.empty()) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(file("doc.tsl")));
}

TEST_F(TestRun, NewDuringARunAsksFirstThenStopsIt) {
    make_dirty();
    studio.start_run();
    // Cancelling must leave both the run and the unsaved changes as they were.
    dialog->choices = {SaveChoice::Cancel};
    studio.new_place();
    EXPECT_TRUE(studio.run_place_);
    EXPECT_EQ(studio.status_, "Running");
    EXPECT_TRUE(studio.dirty_);

    dialog->choices = {SaveChoice::DontSave};
    studio.new_place();
    EXPECT_FALSE(studio.run_place_ || studio.script_vm_ || studio.physics_);
    EXPECT_EQ(studio.status_, "New place");
    EXPECT_FALSE(studio.dirty_);
    EXPECT_EQ(place_bytes(), serialize_place(*make_new_place(), false));
}

TEST_F(TestRun, APlaceThatCannotBeCopiedDoesNotStart) {
    Instance* parent = workspace();
    std::vector<std::shared_ptr<Instance>> chain;
    // Each folder becomes the parent of the next, nesting four levels more than kPlaceMaxDepth
    // beneath the Workspace.
    for (int i = 0; i < kPlaceMaxDepth + 4; ++i) {
        chain.push_back(create_instance<Folder>());
        chain.back()->set_parent(parent);
        parent = chain.back().get();
    }
    studio.start_run();
    EXPECT_EQ(studio.status_.rfind("Could not start: ", 0), 0u) << studio.status_;
    // Some reason must follow the prefix.
    EXPECT_GT(studio.status_.size(), std::string("Could not start: ").size());
    // A failed start leaves no part of a run behind.
    EXPECT_FALSE(studio.run_place_ || studio.script_vm_ || studio.physics_);
}

} // namespace
} // namespace tessaline::studio

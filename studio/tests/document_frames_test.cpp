// The document commands as the keyboard reaches them, frame by frame: shortcuts during a test
// run, the run's fixed steps, and the title's unsaved marker.
#include "scratch_folder.h"
#include "studio_harness.h"

#include "tessaline/core/file.h"
#include "tessaline/serialization/place_file.h"

#include <filesystem>

namespace tessaline::studio {
namespace {

using platform::Key;
using testing::Harness;
using testing::Input;

// Builds one frame of input in which the key goes down while Ctrl is held. The returned Input can
// be extended, as the Ctrl+Shift+S cases do with hold(Key::Shift).
Input ctrl(Key k) {
    return Input().hold(Key::Ctrl).press(k);
}

class DocumentFrames : public ::testing::Test {
protected:
    void SetUp() override {
        folder = make_scratch_folder("tessaline-frames-");
        // A fatal failure in SetUp skips the test body, so no test joins a file name to an empty
        // folder path.
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, so clean-up cannot
        // fail the test.
        std::filesystem::remove_all(folder, ec);
    }
    // Serialises the edited document, not the run's copy, so comparing it before and after a key
    // shows whether the key reached the document during a run.
    std::string bytes() { return serialize_place(*h->place_, false); }

    Harness h;
    std::string folder;
};

TEST_F(DocumentFrames, ShortcutsDuringARunChangeNothingButCtrlN) {
    auto part = h.add_part({0, 3, 0}, {4, 1, 2});
    h->selection_ = part;
    h->duplicate_selected();
    // Undoing the duplicate leaves the undo stack empty and one redo entry, which gives Ctrl+Y
    // something it could replay.
    h->undo();
    h->selection_ = part;
    h->path_ = folder + "/doc.tsl";
    h->dirty_ = false;
    std::string before = bytes();
    h->start_run();
    // Selects a child of the run's own copy, so a Ctrl+D or Delete that got through would alter
    // that copy. The copy_children count catches this, while bytes() watches the document.
    h->selection_ = h->run_place_->get_service<Workspace>()->children()[1];
    struct Case {
        const char* what;
        Input input;
    } cases[] = {
        {"Ctrl+Z", ctrl(Key::Z)},
        {"Ctrl+Y", ctrl(Key::Y)},
        {"Ctrl+S", ctrl(Key::S)},
        {"Ctrl+Shift+S", ctrl(Key::S).hold(Key::Shift)},
        {"Ctrl+O", ctrl(Key::O)},
        {"Ctrl+D", ctrl(Key::D)},
        {"Delete", Input().press(Key::Delete)},
    };
    std::size_t copy_children = h->run_place_->get_service<Workspace>()->children().size();
    for (const Case& c : cases) {
        h.frame(c.input);
        EXPECT_EQ(bytes(), before) << c.what;
        EXPECT_EQ(h->run_place_->get_service<Workspace>()->children().size(), copy_children)
            << c.what;
        EXPECT_EQ(h->undo_stack_.size(), 0u) << c.what;
        EXPECT_EQ(h->redo_stack_.size(), 1u) << c.what;
        EXPECT_TRUE(h.dialogs->requests.empty()) << c.what;
        EXPECT_TRUE(h->run_place_) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/doc.tsl"));
    h.frame(ctrl(Key::N));
    // Ctrl+N is the one shortcut let through: run place, script VM and physics all go, and the
    // document equals a fresh template.
    EXPECT_FALSE(h->run_place_ || h->script_vm_ || h->physics_);
    EXPECT_EQ(h->status_, "New place");
    EXPECT_EQ(bytes(), serialize_place(*make_new_place(), false));
}

// At 60 steps a second, 0.1 s is worth six steps. Five are run and the accumulator ends at exactly
// zero, so the sixth is not carried into the next frame.
TEST_F(DocumentFrames, ALongFrameRunsFiveStepsAndDropsTheRest) {
    h->start_run();
    h.frame(Input(), 0.1f);
    EXPECT_EQ(h->run_accumulator_, 0.0);
    double five = 0;
    // The sum is built by repeated addition because the clock is compared exactly, and 5.0 / 60.0
    // could differ from it in the last bit.
    for (int i = 0; i < 5; ++i) five += 1.0 / 60.0;
    EXPECT_EQ(h->script_vm_->clock(), five);
    // Paused, nothing is simulated and the accumulator keeps what it had.
    h.frame(Input(), 0.01f);
    // 0.01 s is shorter than one step of about 0.0167 s, so no step is due and the time stays in
    // the accumulator.
    double kept = h->run_accumulator_;
    EXPECT_GT(kept, 0.0);
    h->paused_ = true;
    h.frame(Input(), 0.1f);
    EXPECT_EQ(h->script_vm_->clock(), five);
    EXPECT_EQ(h->run_accumulator_, kept);
}

TEST_F(DocumentFrames, TitleMarksUnsavedChanges) {
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - Untitled");
    h->insert_part();
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - Untitled *");
    std::string path = folder + "/castle.tsl";
    h.dialogs->paths = {path};
    h.frame(ctrl(Key::S));
    EXPECT_EQ(h->status_, "Saved");
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - " + path);
    // Undo after a save moves the document away from what is on disk, so the marker comes back.
    h.frame(ctrl(Key::Z));
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - " + path + " *");
    // Ctrl+Shift+S asks although the document has a path.
    h.dialogs->paths = {folder + "/copy.tslj"};
    h.frame(ctrl(Key::S).hold(Key::Shift));
    // The first request came from Ctrl+S on the untitled document, the second from Ctrl+Shift+S.
    EXPECT_EQ(h.dialogs->requests, (std::vector<std::string>{"save", "save"}));
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - " + folder + "/copy.tslj");
    EXPECT_EQ(read_file(folder + "/copy.tslj"), serialize_place(*h->place_, true));
}

TEST_F(DocumentFrames, CtrlDDuplicatesAndCtrlZTakesItBack) {
    auto part = h.add_part({2, 3, 4}, {4, 1, 2});
    h->selection_ = part;
    h.frame(ctrl(Key::D));
    auto copy = std::dynamic_pointer_cast<Part>(h->selection_);
    ASSERT_TRUE(copy && copy != part);
    // The copy moves 4.5 along x, from 2 to 6.5. With parts 4 wide, that leaves a gap of 0.5
    // between them.
    EXPECT_EQ(copy->position(), Vec3(6.5f, 3, 4));
    h.frame(ctrl(Key::Z));
    EXPECT_EQ(copy->parent(), nullptr);
    EXPECT_TRUE(h->undo_stack_.empty());
}

} // namespace
} // namespace tessaline::studio

// New, Open, Save and Save as through the queued dialogs, with real files in a scratch folder.
#include "document_fixture.h"

#include "tessaline/core/file.h"

#include <csignal>
#ifndef _WIN32
#include <sys/resource.h> // the file size limit below
#endif

namespace tessaline::studio {
namespace {

using FileCommands = DocumentTest;

// Writes a place file whose root is `root` (a place or any other instance).
void write_place(const std::string& path, const Instance& root) {
    // save_place returns an empty optional on success and an error otherwise. A failed ASSERT
    // leaves only this helper, so the calling test carries on with the file missing or incomplete.
    ASSERT_FALSE(save_place(path, root).has_value());
}

// A load error is recorded as a test failure and turned into a null pointer, so callers check the
// result before they use it.
std::shared_ptr<Instance> reload(const std::string& path) {
    Result<std::shared_ptr<Instance>> r = load_place(path);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r.value() : nullptr;
}

// Each child count is asserted before the child is indexed, and each cast before it is
// dereferenced, so a changed template ends the test rather than crashing it.
TEST(NewPlace, TemplateHoldsALockedBaseplate) {
    std::shared_ptr<DataModel> place = make_new_place();
    ASSERT_EQ(place->children().size(), 1u);
    auto ws = std::dynamic_pointer_cast<Workspace>(place->children()[0]);
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->children().size(), 1u);
    auto plate = std::dynamic_pointer_cast<Part>(ws->children()[0]);
    ASSERT_TRUE(plate);
    EXPECT_EQ(plate->name(), "Baseplate");
    EXPECT_EQ(plate->cframe(), CFrame(Vec3(0, -0.5f, 0), Quat()));
    EXPECT_EQ(plate->size(), Vec3(512, 1, 512));
    EXPECT_EQ(plate->color(), Vec3(0.35f, 0.62f, 0.3f));
    EXPECT_TRUE(plate->anchored());
    EXPECT_TRUE(plate->locked());
}

TEST_F(FileCommands, NewResetsTheDocumentWithoutAskingWhenClean) {
    studio.path_ = file("old.tsl");
    studio.selection_ = workspace()->children()[0];
    studio.push_undo([] {}, [] {});
    studio.undo();
    studio.push_undo([] {}, [] {});
    // The flag is cleared by hand because this test needs a clean document that still has history.
    // With unsaved changes, new_place would put an "ask" entry in dialog->requests.
    studio.dirty_ = false;
    // Holding the old place keeps its memory in use, so the new place can't land at the same
    // address and make the pointer comparison below fail by chance.
    std::shared_ptr<DataModel> old = studio.place_;
    studio.new_place();
    EXPECT_TRUE(dialog->requests.empty());
    EXPECT_NE(studio.place_, old);
    EXPECT_EQ(studio.path_, "");
    EXPECT_EQ(studio.selection_, nullptr);
    EXPECT_TRUE(studio.undo_stack_.empty());
    EXPECT_TRUE(studio.redo_stack_.empty());
    EXPECT_FALSE(studio.dirty_);
    EXPECT_EQ(studio.status_, "New place");
    EXPECT_TRUE(studio.expanded_.contains(studio.place_.get()));
    EXPECT_TRUE(studio.expanded_.contains(workspace()));
    // The second argument of serialize_place selects the text format; false gives the bytes of a
    // .tsl file. Comparing against a fresh template covers the whole content without listing its
    // properties.
    EXPECT_EQ(place_bytes(), serialize_place(*make_new_place(), false));
}

// What New, Open and closing the window do with unsaved changes, for each answer.
TEST_F(FileCommands, UnsavedChangesAreNeverDroppedWithoutAnAnswer) {
    enum Command { New, Open, Close };
    // Each row is a complete scenario: the command, the answer to the save question and the
    // answers of any save dialog that follows. In save_paths a leading "@" stands for the scratch
    // folder, so "@doc.tsl" becomes file("doc.tsl"), while "" is passed on unchanged as a
    // cancelled dialog.
    struct Case {
        const char* what;
        Command command;
        bool has_path; // the document was saved before
        SaveChoice choice;
        std::deque<std::string> save_paths; // answers of a save dialog, "" cancels
        bool replaced;                      // the command went ahead
        bool saved;                         // the edited document reached its file
    } cases[] = {
        {"New, don't save", New, false, SaveChoice::DontSave, {}, true, false},
        {"New, cancel", New, true, SaveChoice::Cancel, {}, false, false},
        {"New, save to its path", New, true, SaveChoice::Save, {}, true, true},
        {"New, save untitled", New, false, SaveChoice::Save, {"@doc.tsl"}, true, true},
        {"New, save dialog cancelled", New, false, SaveChoice::Save, {""}, false, false},
        {"New, save fails", New, false, SaveChoice::Save, {"@missing/doc.tsl"}, false, false},
        {"Open, don't save", Open, true, SaveChoice::DontSave, {}, true, false},
        {"Open, cancel", Open, true, SaveChoice::Cancel, {}, false, false},
        {"Open, save", Open, true, SaveChoice::Save, {}, true, true},
        {"Open, save fails", Open, false, SaveChoice::Save, {"@missing/doc.tsl"}, false, false},
        {"Close, don't save", Close, true, SaveChoice::DontSave, {}, true, false},
        {"Close, cancel", Close, true, SaveChoice::Cancel, {}, false, false},
        {"Close, save", Close, true, SaveChoice::Save, {}, true, true},
        {"Close, save dialog cancelled", Close, false, SaveChoice::Save, {""}, false, false},
    };
    std::string other = file("other.tsl");
    auto other_place = make_new_place();
    // The name lets the Open cases check that this very file was loaded, not merely that the place
    // changed.
    other_place->set_name("Other");
    write_place(other, *other_place);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        studio.place_ = make_new_place();
        // The history is emptied so that the single entry expected after a refused command can
        // only come from make_dirty below.
        studio.undo_stack_.clear();
        studio.path_ = c.has_path ? file("doc.tsl") : "";
        // An earlier case may have saved here. A leftover file would make a case that must not
        // save look as if it had.
        std::filesystem::remove(file("doc.tsl"));
        make_dirty();
        // This reference keeps the edited document alive after it is replaced, both for the
        // pointer comparison and for serializing what should have been saved.
        std::shared_ptr<DataModel> edited = studio.place_;
        dialog->requests.clear();
        dialog->choices = {c.choice};
        // A case can leave answers unused: in "Open, save fails" the command stops before it asks
        // which file to open. Clearing keeps them out of the next case.
        dialog->paths.clear();
        for (const std::string& p : c.save_paths)
            dialog->paths.push_back(p.empty() ? p : file(p.substr(1)));
        // The path to open is queued behind the save answers because saving comes first. For
        // "Open, save fails" the queue is the missing/doc.tsl path, then other.tsl.
        if (c.command == Open) dialog->paths.push_back(other);

        bool closed = false;
        if (c.command == New) studio.new_place();
        if (c.command == Open) studio.open_place();
        if (c.command == Close) closed = studio.confirm_close();

        ASSERT_FALSE(dialog->requests.empty());
        EXPECT_EQ(dialog->requests[0],
                  "ask: " + (c.has_path ? file("doc.tsl") : std::string("Untitled")));
        // Closing leaves studio.place_ as it is, so its outcome is read from the return value of
        // confirm_close. The other two commands show theirs by swapping the place.
        bool replaced = c.command == Close ? closed : studio.place_ != edited;
        EXPECT_EQ(replaced, c.replaced);
        // A refused command must leave the edit fully intact, whether the user cancelled or the
        // save failed: still dirty, same place object, same single undo entry.
        if (!c.replaced) {
            EXPECT_TRUE(studio.dirty_);
            EXPECT_EQ(studio.place_, edited);
            EXPECT_EQ(studio.undo_stack_.size(), 1u);
        }
        if (c.replaced && c.command == Open) {
            EXPECT_EQ(studio.place_->name(), "Other");
        }
        // Only doc.tsl is looked at. The failing cases aim at a folder that does not exist, so for
        // them it must be absent just as for "don't save".
        std::optional<std::string> written = read_file(file("doc.tsl"));
        EXPECT_EQ(written.has_value(), c.saved);
        if (written) {
            EXPECT_EQ(*written, serialize_place(*edited, false));
        }
    }
}

TEST_F(FileCommands, SaveAsksOnceForAPathAndThenReusesIt) {
    studio.insert_part();
    dialog->paths = {file("first.tsl")};
    // False means plain Save, which asks for a path only while the document has none; true means
    // Save as.
    studio.save_place(false);
    EXPECT_EQ(dialog->requests, (std::vector<std::string>{"save"}));
    EXPECT_EQ(studio.path_, file("first.tsl"));
    EXPECT_FALSE(studio.dirty_);
    EXPECT_EQ(studio.status_, "Saved");
    EXPECT_EQ(read_file(file("first.tsl")), place_bytes());

    studio.insert_part();
    studio.save_place(false);
    // The count is still 1, so the second save took its path from path_. The inserted part makes
    // the new bytes differ from the first save, which proves the file was rewritten.
    EXPECT_EQ(dialog->requests.size(), 1u);
    EXPECT_EQ(read_file(file("first.tsl")), place_bytes());

    // Save as always asks, even with a path.
    dialog->paths = {file("second.tslj")};
    studio.save_place(true);
    EXPECT_EQ(dialog->requests.size(), 2u);
    EXPECT_EQ(studio.path_, file("second.tslj"));
    // The .tslj extension alone switches the format: the expected content is now the text form.
    EXPECT_EQ(read_file(file("second.tslj")), serialize_place(*studio.place_, true));

    // A cancelled Save as leaves path and status alone.
    studio.status_ = "before";
    // The one queued path was used up by the previous Save as, so this dialog has no answer left
    // and counts as cancelled.
    studio.save_place(true);
    EXPECT_EQ(studio.path_, file("second.tslj"));
    EXPECT_EQ(studio.status_, "before");
}

TEST_F(FileCommands, TextPlaceIsSavedAsTextWithoutADialog) {
    std::string path = file("level.tslj");
    write_place(path, *make_new_place());
    dialog->paths = {path};
    studio.open_place();
    ASSERT_EQ(studio.status_, "Opened");
    // The edit makes the saved text differ from the file just opened, so a save that wrote nothing
    // would be noticed.
    studio.insert_part();
    studio.save_place(false);
    EXPECT_EQ(dialog->requests, (std::vector<std::string>{"open"}));
    std::optional<std::string> text = read_file(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, serialize_place(*studio.place_, true));
    EXPECT_EQ(text->front(), '{');
}

TEST_F(FileCommands, OpenRefusesWhatIsNotAPlace) {
    // This file loads without error but its root is a Model, so it reaches the check on the root's
    // type. The junk and absent files already fail while loading, hence the different message.
    auto model = create_instance<Model>();
    write_place(file("model.tsl"), *model);
    ASSERT_TRUE(write_file(file("junk.tsl"), "not a place at all"));
    struct Case {
        std::string path;
        std::string status_prefix;
    } cases[] = {
        {file("model.tsl"), "That file is not a place."},
        {file("junk.tsl"), "Could not open: "},
        {file("absent.tsl"), "Could not open: "},
    };
    studio.path_ = file("current.tsl");
    make_dirty();
    std::shared_ptr<DataModel> place = studio.place_;
    for (const Case& c : cases) {
        // The document is dirty, so each attempt first asks about unsaved changes and uses up one
        // choice. Answering "don't save" must not discard anything until the chosen file has
        // proved to be a place.
        dialog->choices = {SaveChoice::DontSave};
        dialog->paths = {c.path};
        studio.open_place();
        // rfind with position 0 can only match at the start, which makes it a prefix test.
        EXPECT_EQ(studio.status_.rfind(c.status_prefix, 0), 0u) << c.path << ": " << studio.status_;
        EXPECT_EQ(studio.place_, place);
        EXPECT_EQ(studio.path_, file("current.tsl"));
        EXPECT_TRUE(studio.dirty_);
        EXPECT_EQ(studio.undo_stack_.size(), 1u);
    }
    // The last case was absent.tsl, so the status still holds its message and can be compared in
    // full with the loader's own error.
    EXPECT_EQ(studio.status_, "Could not open: " + load_place(file("absent.tsl")).error());
}

TEST_F(FileCommands, OpenedPlaceAlwaysHasAWorkspace) {
    auto bare = create_instance<DataModel>();
    auto folder_instance = create_instance<Folder>();
    folder_instance->set_parent(bare.get());
    write_place(file("bare.tsl"), *bare);
    dialog->paths = {file("bare.tsl")};
    studio.open_place();
    ASSERT_EQ(studio.status_, "Opened");
    EXPECT_EQ(studio.path_, file("bare.tsl"));
    auto ws = studio.place_->find_first_child_of_class("Workspace");
    ASSERT_TRUE(ws);
    // The added Workspace is empty: opening supplies the missing container but not the template's
    // Baseplate.
    EXPECT_TRUE(ws->children().empty());
    EXPECT_TRUE(studio.expanded_.contains(ws.get()));
    // Adding the Workspace does not count as an edit, yet the next save writes it, as the reload
    // below confirms.
    EXPECT_FALSE(studio.dirty_);
    studio.save_place(false);
    auto back = reload(file("bare.tsl"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->find_first_child_of_class("Workspace"));
}

TEST_F(FileCommands, FailedSaveKeepsThePreviousFile) {
    std::string path = file("keep.tsl");
    dialog->paths = {path};
    // This first save gives the document its path, so the later saves go straight to the same file
    // without a dialog.
    studio.save_place(false);
    ASSERT_EQ(studio.status_, "Saved");
    std::optional<std::string> before = read_file(path);
    ASSERT_TRUE(before);

    // Too deep for the format: refused before anything is written.
    Instance* parent = workspace();
    std::vector<std::shared_ptr<Instance>> chain;
    // Each folder becomes the parent of the next, so the chain alone is four levels deeper than
    // kPlaceMaxDepth.
    for (int i = 0; i < kPlaceMaxDepth + 4; ++i) {
        chain.push_back(create_instance<Folder>());
        chain.back()->set_parent(parent);
        parent = chain.back().get();
    }
    studio.dirty_ = true;
    studio.save_place(false);
    EXPECT_EQ(studio.status_.rfind("Could not save: ", 0), 0u) << studio.status_;
    EXPECT_TRUE(studio.dirty_);
    EXPECT_EQ(studio.path_, path);
    EXPECT_EQ(read_file(path), before);
    // Detaching the top folder takes the whole chain out of the document. Otherwise the next save
    // would fail on depth again and never reach the size limit.
    chain.front()->set_parent(nullptr);

#ifndef _WIN32 // Windows has no per-process file size limit
    // A write cut short by the file size limit.
    for (int i = 0; i < 2000; ++i) add_part("Filler" + std::to_string(i), {0, float(i), 0});
    std::size_t needed = place_bytes().size();
    // This margin places the limit between the two sizes. If the old file has 1000 bytes, the new
    // one needs over 4000 and the limit is over 2000: the old content fits and the new one is cut
    // off.
    ASSERT_GT(needed, before->size() * 4);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
    // an error that the save can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = needed / 2;
    setrlimit(RLIMIT_FSIZE, &small);
    studio.save_place(false);
    // The limit holds for the whole process, so it is lifted before any check can write output of
    // its own.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(studio.status_.rfind("Could not save: ", 0), 0u) << studio.status_;
    EXPECT_TRUE(studio.dirty_);
    EXPECT_EQ(read_file(path), before);
    // Nothing half-written is left beside it.
    std::size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) entries += e.exists();
    // The only entry allowed is keep.tsl; a temporary file left by the failed save would make it
    // two.
    EXPECT_EQ(entries, 1u);
#endif
}

TEST_F(FileCommands, DirtyFlagFollowsTheSavedState) {
    EXPECT_FALSE(studio.dirty_);
    studio.insert_part();
    EXPECT_TRUE(studio.dirty_);
    dialog->paths = {file("a.tsl")};
    studio.save_place(false);
    EXPECT_FALSE(studio.dirty_);
    // Undoing back to the saved contents still counts as a change.
    studio.insert_part();
    studio.undo();
    EXPECT_TRUE(studio.dirty_);
    studio.save_place(false);
    EXPECT_FALSE(studio.dirty_);
    studio.redo();
    EXPECT_TRUE(studio.dirty_);
}

TEST_F(FileCommands, MissingDialogProgramIsReportedAndChangesNothing) {
    dialog->error_text = "No file dialog: zenity is not installed";
    make_dirty();
    std::shared_ptr<DataModel> place = studio.place_;
    // The unary plus turns each captureless lambda into a plain function pointer. Lambdas each
    // have their own type, so without it the braced list would have no common element type.
    auto commands = {+[](Studio& s) { s.save_place(false); }, +[](Studio& s) { s.open_place(); },
                     +[](Studio& s) { s.new_place(); }};
    for (auto command : commands) {
        // The status is reset each time so that every command has to report the error itself. The
        // document has no path, so even plain Save needs the dialog.
        studio.status_ = "Ready";
        command(studio);
        EXPECT_EQ(studio.status_, "No file dialog: zenity is not installed");
        EXPECT_EQ(studio.place_, place);
        EXPECT_TRUE(studio.dirty_);
    }
    // Closing warns once, then lets the user leave: the editor can always be closed.
    EXPECT_FALSE(studio.confirm_close());
    EXPECT_NE(studio.status_.find("close again"), std::string::npos);
    EXPECT_TRUE(studio.confirm_close());
}

} // namespace
} // namespace tessaline::studio

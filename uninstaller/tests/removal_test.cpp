// Removal against real temporary installations: retries while an entry is unremovable, the
// failures reported by label, the folder removed only when empty, and nothing outside the
// four entries, the two shortcuts and the key touched.
#include "fixture.h"
#include "removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaline::uninstaller;
using namespace tessaline::uninstaller::testing;

// The editor's entry as a folder holding a file, so it can be made unremovable for a while
// (a running program file cannot be held on Linux the way Windows holds it).
fs::path make_lockable_editor(const fs::path& install) {
    const fs::path editor = install / "tessaline_studio";
    fs::remove(editor);
    write_text(editor / "program", "editor");
    return editor;
}

// Files beside and above an installation that the removal must never touch.
struct Neighbours {
    std::vector<fs::path> files;

    explicit Neighbours(const fs::path& install) {
        const fs::path parent = install.parent_path();
        for (const fs::path& p :
             {parent / "notes.txt", parent / "assets" / "mine.txt", parent / "fonts" / "x.ttf",
              parent / "tessaline_studio", parent / "Tessaline Studio 2" / "tessaline_studio",
              parent.parent_path() / "above.txt"}) {
            write_text(p, "keep " + p.filename().string());
            files.push_back(p);
        }
    }
    void expect_intact() const {
        for (const fs::path& p : files)
            EXPECT_EQ(read_text(p), "keep " + p.filename().string()) << p;
    }
};

class Removal : public ::testing::Test {
protected:
    TempDir tmp;
    SandboxEnv env{tmp.path() / "sandbox"};
    fs::path install = tmp.path() / "place" / "apps" / "Tessaline Studio";

    // Runs the worker on a thread of its own, as the card does, watching the shared state
    // from this thread until it ends.
    void run_worker(RemovalShared& shared) {
        std::vector<RemovalItem> items = build_removal_list(install);
        shared.total = static_cast<std::int32_t>(items.size());
        std::thread worker(removal_worker, items, std::ref(shared), install);
        std::int32_t last_done = 0;
        while (!shared.finished.load()) {
            const std::int32_t done = shared.done.load();
            EXPECT_GE(done, last_done);
            EXPECT_LE(done, shared.total.load());
            last_done = done;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                EXPECT_TRUE(shared.failures.empty()) << "published before the end";
            }
            std::this_thread::sleep_for(5ms);
        }
        worker.join();
        EXPECT_EQ(shared.done.load(), 4);
    }
};

TEST_F(Removal, ListHoldsTheFourEntriesInOrder) {
    const std::vector<RemovalItem> items = build_removal_list("/opt/ts");
    ASSERT_EQ(items.size(), 4u);
    const struct {
        const char* label;
        const char* path;
        bool retry;
    } expected[] = {
        {"icons and files", "/opt/ts/assets", false},
        {"fonts", "/opt/ts/fonts", false},
        {"Tessaline Studio", "/opt/ts/tessaline_studio", true},
        {"uninstaller", "/opt/ts/tessaline_studio_uninstaller", true},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].label, expected[i].label);
        EXPECT_EQ(items[i].path, expected[i].path);
        EXPECT_EQ(items[i].retry, expected[i].retry);
    }
}

TEST_F(Removal, RemovesAnEntryAndNothingItLinksTo) {
    make_installation(install);
    const fs::path outside = tmp.path() / "outside";
    write_text(outside / "precious.txt", "mine");
    fs::create_directory_symlink(outside, install / "assets" / "link_to_outside");
    fs::create_symlink(outside / "precious.txt", install / "assets" / "file_link");

    struct Case {
        fs::path path;
        bool retry;
    } cases[] = {
        {install / "assets", false},          // a tree holding links out of it
        {install / "tessaline_studio", true}, // a file
        {install / "not_there", false},       // missing counts as removed
        {install / "not_there_either", true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> failures;
        remove_item({"entry", c.path, c.retry}, failures);
        EXPECT_TRUE(failures.empty()) << c.path;
        EXPECT_FALSE(present(c.path)) << c.path;
    }
    EXPECT_EQ(read_text(outside / "precious.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(install / "fonts"));
}

TEST_F(Removal, DanglingLinkIsRemovedNotTakenForGone) {
    fs::create_directories(install);
    fs::create_symlink(tmp.path() / "nowhere", install / "fonts");
    std::vector<std::string> failures;
    remove_item({"fonts", install / "fonts", false}, failures);
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(present(install / "fonts"));
}

TEST_F(Removal, EntryWithoutRetryIsTriedOnce) {
    make_installation(install);
    Unremovable lock(install / "assets");
    if (!lock.locked()) GTEST_SKIP() << "cannot make a folder unremovable here";
    // Unlocked soon after the first try: a second try would succeed, so a success here
    // would mean more than one try.
    std::thread unlocker([&] {
        std::this_thread::sleep_for(600ms);
        lock.unlock();
    });
    std::vector<std::string> failures;
    remove_item({"icons and files", install / "assets", false}, failures);
    unlocker.join();
    EXPECT_EQ(failures, std::vector<std::string>{"icons and files"});
    EXPECT_TRUE(present(install / "assets" / "studio")); // its own entries could not go
}

TEST_F(Removal, EntryWithRetryOutlastsAShortLock) {
    make_installation(install);
    const fs::path editor = make_lockable_editor(install);
    Unremovable lock(editor);
    if (!lock.locked()) GTEST_SKIP() << "cannot make a folder unremovable here";
    std::thread unlocker([&] {
        std::this_thread::sleep_for(1s);
        lock.unlock();
    });
    std::vector<std::string> failures;
    remove_item({"Tessaline Studio", editor, true}, failures);
    unlocker.join();
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(present(editor));
}

TEST_F(Removal, WorkerRemovesTheInstallationAndItsRegistration) {
    make_installation(install);
    make_registration(env);
    Neighbours neighbours(install);
    write_text(env.applications() / "other.desktop", "other");
    write_text(env.desktop() / "notes.txt", "desk");
    write_text(env.key_file().parent_path() / "OtherProduct", "other key");

    RemovalShared shared;
    run_worker(shared);
    EXPECT_TRUE(shared.failures.empty());
    EXPECT_EQ(shared.current_label, "uninstaller");
    EXPECT_FALSE(present(install));
    EXPECT_FALSE(present(env.applications() / "Tessaline Studio.desktop"));
    EXPECT_FALSE(present(env.desktop() / "Tessaline Studio.desktop"));
    EXPECT_FALSE(present(env.key_file()));
    neighbours.expect_intact();
    EXPECT_EQ(read_text(env.applications() / "other.desktop"), "other");
    EXPECT_EQ(read_text(env.desktop() / "notes.txt"), "desk");
    EXPECT_EQ(read_text(env.key_file().parent_path() / "OtherProduct"), "other key");
}

TEST_F(Removal, UserFileKeepsTheFolderAndMissingFontsAreNoFailure) {
    make_installation(install, {.fonts = false});
    write_text(install / "my place.tsplace", "user data");
    RemovalShared shared;
    run_worker(shared);
    EXPECT_TRUE(shared.failures.empty());
    EXPECT_EQ(read_text(install / "my place.tsplace"), "user data");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(install)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"my place.tsplace"});
}

TEST_F(Removal, LockedEditorIsReportedAndTheRestStillGoes) {
    make_installation(install);
    make_registration(env);
    Neighbours neighbours(install);
    const fs::path editor = make_lockable_editor(install);
    Unremovable lock(editor);
    if (!lock.locked()) GTEST_SKIP() << "cannot make a folder unremovable here";
    RemovalShared shared;
    run_worker(shared); // also checks that no failure shows before the end
    lock.unlock();
    EXPECT_EQ(shared.failures, std::vector<std::string>{"Tessaline Studio"});
    EXPECT_TRUE(present(editor / "program"));
    EXPECT_FALSE(present(install / "assets"));
    EXPECT_FALSE(present(install / "fonts"));
    EXPECT_FALSE(present(install / "tessaline_studio_uninstaller"));
    EXPECT_FALSE(present(env.applications() / "Tessaline Studio.desktop"));
    EXPECT_FALSE(present(env.desktop() / "Tessaline Studio.desktop"));
    EXPECT_FALSE(present(env.key_file()));
    neighbours.expect_intact();
}

TEST_F(Removal, LinkInPlaceOfTheFolderIsLeftAlone) {
    // Entries are removed through the link; the link itself is not the install folder.
    const fs::path real = tmp.path() / "real";
    make_installation(real);
    fs::create_directories(install.parent_path());
    fs::create_directory_symlink(real, install);
    RemovalShared shared;
    run_worker(shared);
    EXPECT_TRUE(shared.failures.empty());
    EXPECT_TRUE(fs::is_symlink(install));
    EXPECT_TRUE(fs::is_directory(real));
    EXPECT_TRUE(fs::is_empty(real));
}

} // namespace

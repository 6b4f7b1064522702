// The two forms told apart by the command line, the normal form of the folder, and the
// test that a folder is an installation, against real folders.
#include "command_line.h"
#include "fixture.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace tessaline::uninstaller;
using namespace tessaline::uninstaller::testing;

// A match needs all three arguments, in order and in exact case. The folder comes back normalised
// but is not judged: "relative" passes here, and refusing such a path is left to
// is_install_folder. In "/opt//./ts/bin/../" the doubled slash and the dot vanish, ".." cancels
// "bin" and the last slash drops, leaving "/opt/ts".
TEST(RunForm, OnlyTheExactThreeArgumentFormRuns) {
    struct Case {
        std::vector<std::string> args;
        const char* folder; // null: the relaunch form
    } cases[] = {
        {{"u"}, nullptr},
        {{"u", "--run"}, nullptr},
        {{"u", "--run", "/a", "/b"}, nullptr},
        {{"u", "--RUN", "/a"}, nullptr},
        {{"u", "-run", "/a"}, nullptr},
        {{"u", "/a", "--run"}, nullptr},
        {{"u", "--run", "/opt/Tessaline Studio"}, "/opt/Tessaline Studio"},
        {{"u", "--run", "/opt/ts/"}, "/opt/ts"},
        {{"u", "--run", "/opt//./ts/bin/../"}, "/opt/ts"},
        {{"u", "--run", "relative"}, "relative"},
    };
    for (const Case& c : cases) {
        // Copying the row this way compiles only where NativeString is std::string.
        std::optional<fs::path> got = run_form_folder(std::vector<NativeString>(c.args));
        if (!c.folder) {
            EXPECT_FALSE(got) << c.args.size() << " " << c.args.back();
        } else {
            // Must be an ASSERT: the next line dereferences the optional. A failure also ends the
            // test, so later rows go unchecked.
            ASSERT_TRUE(got) << c.args.back();
            EXPECT_EQ(got->native(), c.folder);
        }
    }
    EXPECT_FALSE(run_form_folder(std::nullopt)); // the arguments could not be had
}

// Each ".." cancels the name before it: "/a/b/c/../.." loses c, then b. At the root it is dropped,
// but in a relative path with nothing left to cancel it stays, so "a/../.." gives "..".
TEST(NormalFolder, FoldsDotsAndDropsTrailingSeparators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/", "/a/b"},     {"/a/b//", "/a/b"},     {"/a/./b", "/a/b"}, {"/a/b/.", "/a/b"},
        {"/a/b/../c", "/a/c"}, {"/a/b/c/../..", "/a"}, {"/", "/"},         {"/..", "/"},
        {"//a///b", "/a/b"},   {"a/../b", "b"},        {"a/../..", ".."},  {"", ""},
    };
    // Comparing native() checks the exact text; fs::path equality would let a doubled separator
    // pass.
    for (const Case& c : cases) EXPECT_EQ(normal_folder(c.in).native(), c.out) << c.in;
}

TEST(InstallFolder, NeedsBothProgramsInAnAbsoluteNonRootFolder) {
    TempDir tmp;
    const fs::path install = tmp.path() / "Tessaline Studio";
    // The default options write short text files as the programs, so acceptance cannot hang on
    // their contents.
    make_installation(install);
    EXPECT_TRUE(is_install_folder(install));

    // The assets and fonts folders do not make up for the missing editor.
    const fs::path only_uninstaller = tmp.path() / "Downloads";
    write_text(only_uninstaller / "tessaline_studio_uninstaller", "u");
    fs::create_directories(only_uninstaller / "assets");
    fs::create_directories(only_uninstaller / "fonts");
    const fs::path only_editor = tmp.path() / "editor_only";
    write_text(only_editor / "tessaline_studio", "e");
    const fs::path folder_named_like_program = tmp.path() / "dir_program";
    write_text(folder_named_like_program / "tessaline_studio", "e");
    // A directory bearing the program's name must not count, so a bare existence check would fail
    // this row.
    fs::create_directories(folder_named_like_program / "tessaline_studio_uninstaller");

    struct Case {
        fs::path folder;
        bool accepted;
    } cases[] = {
        {only_uninstaller, false},
        {only_editor, false},
        {folder_named_like_program, false},
        {tmp.path() / "missing", false},
        {"/", false},
        {"Tessaline Studio", false},
        {fs::relative(install, fs::current_path()), false}, // two or more parts, relative
        {normal_folder(install.string() + "/"), true},
        {normal_folder(install / "assets" / ".."), true},
        {normal_folder(install / "."), true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_install_folder(c.folder), c.accepted) << c.folder;
}

} // namespace

// The Linux system layer: XDG folders for the shortcuts, the key file, the /proc test for a
// running editor, the copy in the shared temporary folder and the self-deletion.
#include "fixture.h"
#include "system.h"
#include "system_linux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Runs the system functions against a throwaway folder, with the environment pointed into it so
// that lookups, deletions and copies land there. Folder lookups are checked as tables of variables
// or file text against the expected path, an empty path meaning that there is no such folder;
// later tests check that this empty result leads to no deletion. The scan for a running program is
// tried on an invented process tree and then on a real spawned process. Work that ends in another
// process is awaited by polling with a deadline.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaline::uninstaller;
using namespace tessaline::uninstaller::testing;

constexpr auto settle_timeout = 10s;

// Polls about every 10 ms. The condition is tested before the clock, so one that already holds
// returns at once, and one that comes true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + settle_timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// env is built from tmp's path and so must be declared after it; destruction runs in reverse,
// ending the sandbox before its folder.
class System : public ::testing::Test {
protected:
    TempDir tmp;
    SandboxEnv env{tmp.path() / "sandbox"};
};

TEST_F(System, ShortcutFoldersFollowXdgAndNeverGoRelative) {
    const fs::path home = env.home();
    const std::string cfg = (home / "cfg").string();
    // Only the case that sets XDG_CONFIG_HOME to this folder reads the file, which is why that
    // case alone expects Schreibtisch.
    write_text(home / "cfg" / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    using Var = std::pair<std::string, std::optional<std::string>>; // nullopt: unset
    // vars are changes to a base of a valid HOME with both XDG variables unset. A relative value
    // counts as unset: "relative/data" falls back to .local/share under HOME, and a HOME of "."
    // gives no folder at all. An absolute XDG_DATA_HOME works even without HOME.
    struct Case {
        std::vector<Var> vars;
        fs::path programs, desktop;
    } cases[] = {
        {{}, home / ".local/share/applications", home / "Desktop"},
        {{{"XDG_DATA_HOME", "/srv/data"}}, "/srv/data/applications", home / "Desktop"},
        {{{"XDG_DATA_HOME", "relative/data"}, {"XDG_CONFIG_HOME", "relative"}},
         home / ".local/share/applications",
         home / "Desktop"},
        {{{"XDG_CONFIG_HOME", cfg}}, home / ".local/share/applications", home / "Schreibtisch"},
        {{{"HOME", std::nullopt}}, "", ""},
        {{{"HOME", "."}}, "", ""},
        {{{"HOME", std::nullopt}, {"XDG_DATA_HOME", "/srv/data"}}, "/srv/data/applications", ""},
    };
    for (const Case& c : cases) {
        // A new scope for each case, so one case's variables do not carry over into the next. The
        // base must be set before the case's own changes, or it would overwrite them.
        EnvScope scope;
        scope.set("HOME", home.string());
        scope.unset("XDG_DATA_HOME");
        scope.unset("XDG_CONFIG_HOME");
        for (const auto& [name, value] : c.vars) {
            if (value)
                scope.set(name, *value);
            else
                scope.unset(name);
        }
        EXPECT_EQ(known_folder_path(KnownFolder::Programs), c.programs);
        EXPECT_EQ(known_folder_path(KnownFolder::Desktop), c.desktop);
        // Without a folder the whole path must be empty. Joining an empty folder and the file name
        // would give the relative "Tessaline Studio.desktop", which points into the working
        // folder.
        EXPECT_EQ(start_menu_shortcut_path("Tessaline Studio"),
                  c.programs.empty() ? fs::path() : c.programs / "Tessaline Studio.desktop");
        EXPECT_EQ(desktop_shortcut_path("Tessaline Studio"),
                  c.desktop.empty() ? fs::path() : c.desktop / "Tessaline Studio.desktop");
    }
}

TEST_F(System, UserDirsFileForms) {
    const fs::path file = tmp.path() / "user-dirs.dirs";
    // With /h as home, an accepted line yields an absolute path and a rejected one an empty path.
    // $HOME is replaced only as a whole first component, so "$HOMEX/d" does not become "/hX/d".
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n", "/h/Desk top"},
        {"  XDG_DESKTOP_DIR=\"/data/desk\"\n", "/data/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/h"},
        {"XDG_DESKTOP_DIR=\"Desktop\"\n", ""},   // relative: not allowed
        {"XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", ""},  // not $HOME
        {"XDG_DESKTOP_DIR=$HOME/Desktop\n", ""}, // unquoted
        {"#XDG_DESKTOP_DIR=\"/x\"\n", ""},
        {"XDG_DESKTOP_DIRS=\"/x\"\n", ""},
        {"XDG_DESKTOP_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"/b\"\n", "/b"}, // the last one holds
        {"XDG_DESKTOP_DIR=\"/unterminated\n", ""},
    };
    for (const Case& c : cases) {
        write_text(file, c.text);
        EXPECT_EQ(user_dir_from_file(file, "XDG_DESKTOP_DIR", "/h"), fs::path(c.expected))
            << c.text;
    }
    write_text(file, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    // An empty home must not turn "$HOME/Desktop" into "/Desktop".
    EXPECT_EQ(user_dir_from_file(file, "XDG_DESKTOP_DIR", ""), fs::path()); // no home
    EXPECT_EQ(user_dir_from_file(tmp.path() / "missing", "XDG_DESKTOP_DIR", "/h"), fs::path());
}

TEST_F(System, ShortcutsAndKeyAreRemovedOnlyWhereTheyBelong) {
    make_registration(env);
    // Two near misses, a longer product name and a folder with a longer ending, show that names
    // are matched exactly and not by prefix.
    write_text(env.applications() / "Tessaline Studio Beta.desktop", "other");
    fs::create_directories(env.desktop() / "Tessaline Studio.desktop.d");
    remove_shortcuts("Tessaline Studio");
    delete_uninstall_key("TessalineStudio");
    EXPECT_FALSE(present(env.applications() / "Tessaline Studio.desktop"));
    EXPECT_FALSE(present(env.desktop() / "Tessaline Studio.desktop"));
    EXPECT_FALSE(present(env.key_file()));
    EXPECT_TRUE(present(env.applications() / "Tessaline Studio Beta.desktop"));
    EXPECT_TRUE(present(env.desktop() / "Tessaline Studio.desktop.d"));
    // The folder holding the keys is shared with other products, so it outlives the key.
    EXPECT_TRUE(fs::is_directory(env.key_file().parent_path()));
    // Missing ones are no error.
    remove_shortcuts("Tessaline Studio");
    delete_uninstall_key("TessalineStudio");
}

TEST_F(System, FolderInPlaceOfAShortcutOrKeyStaysUnlessEmpty) {
    write_text(env.desktop() / "Tessaline Studio.desktop" / "inner", "x");
    // Writing a file below the key's path makes the key itself a folder. Removal must not be
    // recursive: a folder with contents stays, an empty one goes.
    write_text(env.key_file() / "Subkey", "x");
    remove_shortcuts("Tessaline Studio");
    delete_uninstall_key("TessalineStudio");
    EXPECT_TRUE(present(env.desktop() / "Tessaline Studio.desktop" / "inner"));
    EXPECT_TRUE(present(env.key_file() / "Subkey"));
    fs::remove(env.key_file() / "Subkey");
    delete_uninstall_key("TessalineStudio"); // a key without children goes
    EXPECT_FALSE(present(env.key_file()));
}

TEST_F(System, NoHomeRemovesNothingInTheWorkingFolder) {
    const fs::path work = tmp.path() / "work";
    // These three files lie where the removal would look if an empty or relative folder were
    // joined with the names, so losing one would show that a path had been resolved against the
    // working folder.
    write_text(work / "Tessaline Studio.desktop", "keep");
    write_text(work / "Desktop" / "Tessaline Studio.desktop", "keep");
    write_text(work / "TessalineStudio", "keep");
    // The working folder belongs to the whole process, so it is put back before the checks and
    // before tmp is destroyed.
    const fs::path before = fs::current_path();
    fs::current_path(work);
    env.unset("HOME");
    env.unset("XDG_DATA_HOME");
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(uninstall_key_path("TessalineStudio"), fs::path());
    remove_shortcuts("Tessaline Studio");
    delete_uninstall_key("TessalineStudio");
    // A relative HOME is the second way to reach the working folder, so it is tried separately
    // from an unset one.
    env.set("HOME", "relative");
    remove_shortcuts("Tessaline Studio");
    fs::current_path(before);
    EXPECT_EQ(read_text(work / "Tessaline Studio.desktop"), "keep");
    EXPECT_EQ(read_text(work / "Desktop" / "Tessaline Studio.desktop"), "keep");
    EXPECT_EQ(read_text(work / "TessalineStudio"), "keep");
}

TEST_F(System, ProcScanComparesProgramNamesOfOtherProcesses) {
    const fs::path proc = tmp.path() / "proc";
    // The link targets need not exist: the scan has to judge the text of the link, not the file
    // behind it.
    auto process = [&](const std::string& pid, const fs::path& exe) {
        fs::create_directories(proc / pid);
        fs::create_symlink(exe, proc / pid / "exe");
    };
    fs::create_directories(proc / "self");
    fs::create_directories(proc / "77"); // no exe link: another user's process
    process("12", "/usr/bin/bash");
    // Three names that must not match: a longer one, one with a suffix and one in capitals.
    process("13", "/opt/ts/tessaline_studio_uninstaller");
    process("14", "/home/u/apps/tessaline_studio.old");
    process("15", "/usr/lib/TESSALINE_STUDIO");
    EXPECT_FALSE(is_program_running(proc, "tessaline_studio", 1));

    // Linux adds " (deleted)" to the exe link once the program file is unlinked, and such a
    // process is still running.
    process("20", "/somewhere/else/tessaline_studio (deleted)");
    EXPECT_TRUE(is_program_running(proc, "tessaline_studio", 1));
    EXPECT_FALSE(is_program_running(proc, "tessaline_studio", 20)); // this process itself

    // With 20 passed as the own process, only 21 can give the match, so skipping oneself does not
    // end the search.
    process("21", "/opt/ts/tessaline_studio");
    EXPECT_TRUE(is_program_running(proc, "tessaline_studio", 20));
    EXPECT_FALSE(is_program_running(tmp.path() / "no_proc", "tessaline_studio", 1));
}

TEST_F(System, RunningEditorIsFoundInProc) {
    // Any program file named like the editor counts, wherever it lies.
    const fs::path fake = tmp.path() / "elsewhere" / "tessaline_studio";
    fs::create_directories(fake.parent_path());
    // A real program under the editor's name: the exe link of the spawned process then ends in
    // tessaline_studio.
    fs::copy_file("/bin/sleep", fake);
    fs::permissions(fake, fs::perms::owner_all);
    std::string path = fake.string();
    // 30 seconds outlast the 10 second polling limit, so the process cannot end by itself while it
    // is being looked for.
    char arg[] = "30";
    char* argv[] = {path.data(), arg, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    // The result is kept and checked only after the process has been killed and reaped, so a
    // failure leaves nothing running.
    const bool seen = wait_until([] { return is_studio_running(); });
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(seen);
}

TEST_F(System, TempFolderIsAnAbsoluteExistingTmpdir) {
    EXPECT_EQ(temp_folder(), env.tmp());
    // A relative, missing or unset TMPDIR falls back to /tmp; the value is not tried against the
    // working folder.
    env.set("TMPDIR", "relative/tmp");
    EXPECT_EQ(temp_folder(), fs::path("/tmp"));
    env.set("TMPDIR", (tmp.path() / "missing").string());
    EXPECT_EQ(temp_folder(), fs::path("/tmp"));
    env.unset("TMPDIR");
    EXPECT_EQ(temp_folder(), fs::path("/tmp"));
}

TEST_F(System, CopyIsAFreshPrivateFileNeverAPlantedOne) {
    const fs::path program = tmp.path() / "program";
    write_text(program, "the program bytes");
    const fs::path victim = tmp.path() / "victim";
    write_text(victim, "victim");
    const fs::path copy = env.tmp() / "ts_uninstall_1";
    // Opening the name for writing would follow this link and overwrite the victim. The link
    // itself has to be replaced by a new regular file.
    fs::create_symlink(victim, copy); // planted under the copy's name
    ASSERT_TRUE(copy_program(program, copy));
    EXPECT_EQ(read_text(victim), "victim");
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(read_text(copy), "the program bytes");
    // Compares all nine permission bits, so any right for group or others fails: the result must
    // be exactly 0700.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);

    write_text(program, "newer");
    ASSERT_TRUE(copy_program(program, copy)); // the same name again replaces the first
    EXPECT_EQ(read_text(copy), "newer");
    // A source that cannot be read must not leave an empty file under the copy's name.
    EXPECT_FALSE(copy_program(tmp.path() / "missing", env.tmp() / "ts_uninstall_2"));
    EXPECT_FALSE(present(env.tmp() / "ts_uninstall_2"));
    EXPECT_FALSE(copy_program(program, tmp.path() / "no" / "such" / "folder" / "x"));
}

TEST_F(System, SelfDeleteRemovesTheGivenFileOnly) {
    const fs::path copy = env.tmp() / "ts_uninstall_5";
    write_text(copy, "copy");
    write_text(env.tmp() / "ts_uninstall_6", "other");
    const fs::path before = fs::current_path();
    // From inside this folder the relative name would reach a real file, so that file's survival
    // shows that the call was refused and not merely missed its target.
    fs::current_path(env.tmp());
    schedule_self_delete("ts_uninstall_6"); // relative: refused
    fs::current_path(before);
    schedule_self_delete(copy);
    EXPECT_TRUE(wait_until([&] { return !present(copy); }));
    // Leaves time for a wrongly started removal of the other file to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_text(env.tmp() / "ts_uninstall_6"), "other");
    // WNOHANG keeps this from blocking: waitpid returns 0 while a child still runs and -1 when
    // none is left, and both end the loop.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {} // the remover has ended; reap it
}

TEST_F(System, UptimeGrowsAndOwnPathIsThisProgram) {
    const std::uint64_t a = uptime_ms();
    std::this_thread::sleep_for(20ms);
    EXPECT_GT(uptime_ms(), a);
    // canonical() resolves the link, so the expected value is the program's real path and not the
    // /proc name.
    EXPECT_EQ(own_program_path(), fs::canonical("/proc/self/exe"));
    char a0[] = "prog", a1[] = "--run";
    char* argv[] = {a0, a1, nullptr};
    auto args = command_line_arguments(2, argv);
    // Checked first because the next line dereferences the result.
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<NativeString>{"prog", "--run"}));
}

} // namespace

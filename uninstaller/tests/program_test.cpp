// The real program: under a private Xvfb it relaunches itself from the temporary folder,
// shows its card, removes a real temporary installation when Uninstall is clicked, closes
// with Close and deletes its temporary copy. Without a display it refuses what is not an
// installation, and reports a window it cannot open, changing nothing either way.
#include "fixture.h"
#include "pixels.h"

#include "tessaline/render/png_writer.h"

#include <gtest/gtest.h>

#include "x11_session.h" // last: Xlib's macros (None, Bool, Status) clash

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaline::uninstaller::testing;
using namespace tessaline::platform::testing;

constexpr auto start_timeout = 30s; // llvmpipe under sanitizers starts slowly
constexpr auto step_timeout = 20s;
constexpr auto retry_click_every = 2s;
constexpr auto editor_wait = 60s; // for an editor another test may be running

// White, or the light grey of a hovered primary button.
bool white_at(const tessaline::render::RenderImage& image, int x, int y) {
    const Rgba p = pixel(image, x, y);
    return p.r > 220 && p.g > 220 && p.b > 220;
}

// Processes running a program file directly in `folder` whose name starts with `prefix`.
std::vector<pid_t> processes_of(const fs::path& folder, const std::string& prefix) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", link_ec);
        if (!link_ec && exe.parent_path() == folder &&
            exe.filename().string().rfind(prefix, 0) == 0)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Processes whose program file has exactly this name, wherever it lies.
std::vector<pid_t> processes_named(const std::string& file_name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        std::string exe = fs::read_symlink(e.path() / "exe", link_ec).string();
        if (link_ec) continue;
        if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0)
            exe.resize(exe.size() - 10);
        if (fs::path(exe).filename() == file_name)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool is_warning(Rgba p) {
    return p.r > 200 && p.g > 90 && p.g < 150 && p.b > 90 && p.b < 150;
}

std::vector<fs::path> copies_in(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("ts_uninstall_", 0) == 0) found.push_back(e.path());
    return found;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        make_installation(install,
                          {.real_fonts = true, .uninstaller_program = TESSALINE_UNINSTALLER_EXE});
        make_registration(env);
        for (const fs::path& p : {install.parent_path() / "beside.txt",
                                  install.parent_path().parent_path() / "above.txt",
                                  install.parent_path() / "assets" / "mine.png"})
            write_text(p, "keep");
    }
    // The environment for the program: the sandbox's folders, and the display if any.
    std::vector<std::string> program_env(const std::string& display) const {
        std::vector<std::string> e;
        for (char** v = environ; *v; ++v) {
            const std::string s = *v;
            bool replaced = false;
            for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_DATA_HOME=",
                                     "XDG_CONFIG_HOME=", "TMPDIR="})
                replaced = replaced || s.rfind(name, 0) == 0;
            if (!replaced) e.push_back(s);
        }
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"})
            e.push_back(std::string(name) + "=" + std::getenv(name));
        if (!display.empty()) e.push_back("DISPLAY=" + display);
        return e;
    }
    void expect_neighbours_intact() const {
        for (const fs::path& p : {install.parent_path() / "beside.txt",
                                  install.parent_path().parent_path() / "above.txt",
                                  install.parent_path() / "assets" / "mine.png"})
            EXPECT_EQ(read_text(p), "keep") << p;
    }
    void expect_installation_intact() const {
        for (const char* e : {"tessaline_studio", "tessaline_studio_uninstaller",
                              "assets/studio/part.png", "fonts/Inter-Bold.ttf"})
            EXPECT_TRUE(present(install / e)) << e;
        EXPECT_TRUE(present(env.key_file()));
        EXPECT_TRUE(present(env.desktop() / "Tessaline Studio.desktop"));
    }

    TempDir tmp;
    SandboxEnv env{tmp.path() / "sandbox"};
    fs::path install = tmp.path() / "apps" / "Tessaline Studio";
    fs::path log = tmp.path() / "program.log";
};

TEST_F(Program, WithoutAnInstallationNothingChanges) {
    const fs::path downloads = env.home() / "Downloads";
    write_text(downloads / "assets" / "holiday.png", "photo");
    write_text(downloads / "fonts" / "font.ttf", "font");
    fs::copy_file(TESSALINE_UNINSTALLER_EXE, downloads / "tessaline_studio_uninstaller");
    const std::string program = (downloads / "tessaline_studio_uninstaller").string();
    struct Case {
        std::vector<std::string> argv;
    } cases[] = {
        {{program}},                              // relaunch from the downloads folder
        {{program, "--run", downloads.string()}}, // run form on it
        {{program, "--run", "/"}},
        {{program, "--run", "apps/Tessaline Studio"}}, // relative
    };
    for (const Case& c : cases) {
        Child child(c.argv, program_env(""), tmp.path(), log);
        EXPECT_EQ(child.wait(step_timeout), 1) << c.argv.back();
        EXPECT_NE(read_text(log).find("This does not look like an install folder, so nothing "
                                      "was changed."),
                  std::string::npos)
            << read_text(log);
    }
    EXPECT_EQ(read_text(downloads / "assets" / "holiday.png"), "photo");
    EXPECT_EQ(read_text(downloads / "fonts" / "font.ttf"), "font");
    EXPECT_TRUE(copies_in(env.tmp()).empty());
    expect_installation_intact();
}

TEST_F(Program, NoWindowNoRemoval) {
    Child child({(install / "tessaline_studio_uninstaller").string(), "--run", install.string()},
                program_env(""), tmp.path(), log);
    EXPECT_EQ(child.wait(start_timeout), 1);
    EXPECT_NE(read_text(log).find("The uninstaller could not open its window."), std::string::npos)
        << read_text(log);
    expect_installation_intact();
}

// The program started from its install folder on a private X server, its card found.
class OnScreen : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
        if (!xvfb.start("1280x800x24")) GTEST_SKIP() << "Xvfb could not start";
        penv = program_env(xvfb.display);
        d = XOpenDisplay(xvfb.display.c_str());
        ASSERT_TRUE(d);
        const std::string program = (install / "tessaline_studio_uninstaller").string();
        if (by_hand) {
            // The run form typed by hand from elsewhere, the folder spelled another way (through
            // a link), so its text differs from the folder of the program's own path.
            const fs::path link = tmp.path() / "Studio link";
            fs::create_directory_symlink(install, link);
            by_hand_child = std::make_unique<Child>(
                std::vector<std::string>{program, "--run", link.string() + "/./assets/../"}, penv,
                tmp.path(), log);
        } else {
            // Started as a user would, from the install folder, with no arguments.
            Child first({program}, penv, install, log);
            ASSERT_EQ(first.wait(start_timeout), 0) << read_text(log);
        }
        ASSERT_TRUE(wait_until(
            [&] { return (w = find_window(d, "Tessaline Studio", Title::equals, true)) != 0; },
            start_timeout))
            << read_text(log);
        const std::vector<pid_t> running = processes_of(env.tmp(), "ts_uninstall_");
        if (by_hand) {
            EXPECT_TRUE(running.empty());
        } else {
            ASSERT_EQ(running.size(), 1u);
            copy_pid = running[0];
        }
        ASSERT_TRUE(wait_until(
            [&] {
                shot = grab(d, w).image();
                return shot.width == 904 && white_at(shot, 283, 356) && white_at(shot, 850, 51);
            },
            step_timeout))
            << "no card on the screen";
    }
    void TearDown() override {
        // Ends the copy if a failed step left it running, only while that pid still runs it.
        for (pid_t p : processes_of(env.tmp(), "ts_uninstall_"))
            if (p == copy_pid) kill(p, SIGKILL);
        by_hand_child.reset();
        if (d) XCloseDisplay(d);
    }

    int xdotool(const std::vector<std::string>& args) {
        return run_xdotool(penv, args, step_timeout, tmp.path() / "xdotool.log");
    }
    // Held for a few frames, as a hand holds a click: the window sees the button down at one
    // poll and up at a later one.
    int click(int x, int y) {
        return xdotool({"mousemove", "--sync", "--window", std::to_string(w), std::to_string(x),
                        std::to_string(y), "mousedown", "1", "sleep", "0.15", "mouseup", "1"});
    }
    // Presses Uninstall until the removal starts. While an editor runs on this machine
    // (another test may start one) the card must warn instead, and pressing again once it has
    // gone is what a user would do. False when an editor ran throughout.
    bool press_uninstall() {
        bool editor_seen = false, warned = false;
        auto last_click = std::chrono::steady_clock::now() - retry_click_every;
        const bool started = wait_until(
            [&] {
                if (!present(install / "assets")) return true;
                if (std::chrono::steady_clock::now() - last_click >= retry_click_every) {
                    if (!processes_named("tessaline_studio").empty()) editor_seen = true;
                    EXPECT_EQ(click(368, 356), 0) << read_text(tmp.path() / "xdotool.log");
                    last_click = std::chrono::steady_clock::now();
                }
                shot = grab(d, w).image();
                if (count_pixels(shot, 0, 400, 904, 425, is_warning) > 100) warned = true;
                return false;
            },
            editor_wait);
        EXPECT_FALSE(warned && !editor_seen) << "warned while no editor ran";
        if (!started) {
            EXPECT_TRUE(editor_seen) << "Uninstall did not start the removal";
            EXPECT_TRUE(warned) << "an editor ran, but the card did not warn";
            expect_installation_intact();
        }
        return started;
    }
    void expect_registration_gone() const {
        EXPECT_FALSE(present(env.applications() / "Tessaline Studio.desktop"));
        EXPECT_FALSE(present(env.desktop() / "Tessaline Studio.desktop"));
        EXPECT_FALSE(present(env.key_file()));
    }
    // The copy has ended and its file is gone.
    void expect_copy_gone() {
        EXPECT_TRUE(wait_until([&] { return processes_of(env.tmp(), "ts_uninstall_").empty(); },
                               step_timeout));
        EXPECT_TRUE(wait_until([&] { return copies_in(env.tmp()).empty(); }, step_timeout));
        EXPECT_EQ(find_window(d, "Tessaline Studio", Title::equals, true), 0u);
    }

    bool by_hand = false; // started with "--run" directly instead of relaunching
    std::unique_ptr<Child> by_hand_child;
    Xvfb xvfb;
    std::vector<std::string> penv;
    Display* d = nullptr;
    Window w = 0;
    pid_t copy_pid = -1;
    tessaline::render::RenderImage shot;
};

TEST_F(OnScreen, RelaunchesRemovesTheInstallationAndDeletesItsCopy) {
    // The copy works in the temporary folder, holding nothing of the installation.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copy_pid) + "/cwd"), env.tmp());
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
    EXPECT_EQ(a.width, 904);
    EXPECT_EQ(a.height, 515);
    tessaline::render::write_png(shot, TESSALINE_TEST_OUTPUT_DIR "/program_confirm.png");
    expect_installation_intact();

    if (!press_uninstall()) GTEST_SKIP() << "an editor process ran on this machine throughout";
    ASSERT_TRUE(wait_until([&] { return !present(install); }, step_timeout));
    ASSERT_TRUE(wait_until(
        [&] {
            shot = grab(d, w).image();
            // Done: the Close button and the full bar.
            return white_at(shot, 367, 356) && white_at(shot, 860, 472) &&
                   !white_at(shot, 283, 356);
        },
        step_timeout));
    tessaline::render::write_png(shot, TESSALINE_TEST_OUTPUT_DIR "/program_done.png");
    expect_registration_gone();
    expect_neighbours_intact();

    EXPECT_EQ(click(452, 356), 0); // Close
    expect_copy_gone();
}

TEST_F(OnScreen, ClosingDuringTheRemovalWaitsForIt) {
    if (!press_uninstall()) GTEST_SKIP() << "an editor process ran on this machine throughout";
    ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(w), "key", "alt+F4"}), 0);
    // The last entry goes well after the first: the close came while the removal ran.
    EXPECT_TRUE(present(install / "tessaline_studio_uninstaller"));
    EXPECT_TRUE(
        wait_until([&] { return processes_of(env.tmp(), "ts_uninstall_").empty(); }, step_timeout));
    EXPECT_FALSE(present(install)); // the worker ran to its end before the program did
    expect_registration_gone();
    expect_neighbours_intact();
    expect_copy_gone();
}

class ByHand : public OnScreen {
protected:
    ByHand() { by_hand = true; }
};

TEST_F(ByHand, CancelLeavesEverythingAndTheProgramItsFile) {
    EXPECT_EQ(click(556, 356), 0); // Cancel
    EXPECT_EQ(by_hand_child->wait(step_timeout), 0) << read_text(log);
    std::this_thread::sleep_for(500ms); // a scheduled deletion would be done by now
    expect_installation_intact();
    EXPECT_TRUE(copies_in(env.tmp()).empty());
}

} // namespace

// tools/install.sh for real, into a private prefix whose name holds every character a
// shortcut must quote: the folder, the shortcuts and the uninstall key it writes; then the
// installed editor on a private X server, drawing icons it can only have read beside itself,
// and the installed uninstaller removing the whole installation again.
#include "fixture.h"

#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "x11_session.h" // last: Xlib's macros (None, Bool, Status) clash

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaline::uninstaller::testing;
using namespace tessaline::platform::testing;

constexpr auto step_timeout = 60s; // llvmpipe under sanitizers starts slowly
constexpr auto retry_click_every = 2s;
// Where the uninstaller's card has its buttons (window coordinates).
constexpr int uninstall_x = 368, close_x = 452, button_y = 356;
constexpr int magenta_pixels_needed = 40; // a few icons' worth at 100 % scale

const char* const installed_entries[] = {"tessaline_studio", "tessaline_studio_uninstaller",
                                         "assets", "fonts"};

// This process's environment (the sandbox's folders), with DISPLAY when one is given.
// The installed programs' environment. Under the sanitizers their leak check is off: the
// symbolizer's protocol can't take a module path with quotes in it (the test's prefix has
// them), so the check at exit would wait on it for ever. The same programs are leak-checked
// by their own tests from the build tree.
std::vector<std::string> environment(const std::string& display = "") {
    std::vector<std::string> e;
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** v = environ; *v; ++v) {
        const std::string var = *v;
        if (var.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = var + ":detect_leaks=0";
        else if (var.rfind("DISPLAY=", 0) != 0)
            e.push_back(var);
    }
    e.push_back(asan);
    if (!display.empty()) e.push_back("DISPLAY=" + display);
    return e;
}

// ---- Reading the shortcut files as a desktop reads them. ----

// The key-file string escapes: \\ \s \n \t \r.
std::string unescape_value(const std::string& v) {
    static const std::map<char, char> escapes = {
        {'\\', '\\'}, {'s', ' '}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}};
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto e = i + 1 < v.size() && v[i] == '\\' ? escapes.find(v[i + 1]) : escapes.end();
        if (e != escapes.end()) {
            out += e->second;
            ++i;
        } else {
            out += v[i];
        }
    }
    return out;
}

// An Exec command line split into its arguments: double quotes group, and inside them a
// backslash takes the next of " ` $ \ literally; %% is one percent sign. Empty on a syntax
// error (an unclosed quote, a stray escape, a field code). Without `field_codes` (a plain
// command line, as the uninstall key holds) a percent sign is itself.
std::vector<std::string> exec_arguments(const std::string& line, bool field_codes = true) {
    std::vector<std::string> args;
    std::string cur;
    bool quoted = false, have = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (i + 1 >= line.size() ||
                    std::string("\"`$\\").find(line[i + 1]) == std::string::npos)
                    return {};
                cur += line[++i];
            } else if (c == '%' && field_codes) {
                if (i + 1 >= line.size() || line[i + 1] != '%') return {};
                cur += line[++i];
            } else {
                cur += c;
            }
        } else if (c == ' ') {
            if (have) args.push_back(cur);
            cur.clear();
            have = false;
        } else if (c == '"') {
            quoted = have = true;
        } else if (c == '%' && field_codes) {
            if (i + 1 >= line.size() || line[i + 1] != '%') return {};
            cur += line[++i];
            have = true;
        } else if (std::string("\\`$'").find(c) != std::string::npos) {
            return {}; // reserved outside quotes
        } else {
            cur += c;
            have = true;
        }
    }
    if (quoted) return {};
    if (have) args.push_back(cur);
    return args;
}

std::map<std::string, std::string> key_values(const fs::path& file) {
    std::map<std::string, std::string> kv;
    std::istringstream in(read_text(file));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '[') kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

TEST(ExecArguments, ReadsTheQuotingRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {R"(/a/b c)", {"/a/b", "c"}},
        {R"("/a b/\"q\" \$x \`y\` \\ 5%%")", {R"(/a b/"q" $x `y` \ 5%)"}},
        {R"("/a" %f)", {}},
        {R"("/a)", {}},
        {R"(/a$b)", {}},
        {R"("/a\q")", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(exec_arguments(c.line), c.args) << c.line;
    EXPECT_EQ(exec_arguments(R"("/a 5%")", false), std::vector<std::string>{"/a 5%"});
    EXPECT_EQ(unescape_value(R"(a\\b\sc)"), R"(a\b c)");
}

// ---- Screens. ----

int count_magenta(const tessaline::render::RenderImage& image) {
    int n = 0;
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4)
        n += image.rgba[i] > 200 && image.rgba[i + 1] < 60 && image.rgba[i + 2] > 200;
    return n;
}

// Whether any process runs a program file named like the editor.
bool editor_running() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        std::string exe = fs::read_symlink(e.path() / "exe", link_ec).string();
        if (link_ec) continue;
        static const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (fs::path(exe).filename() == "tessaline_studio") return true;
    }
    return false;
}

// Width and height from a PNG file's IHDR.
std::pair<int, int> png_size(const fs::path& p) {
    const std::string b = read_text(p);
    if (b.size() < 24) return {0, 0};
    const auto be = [&](std::size_t at) {
        return int(std::uint8_t(b[at])) << 24 | int(std::uint8_t(b[at + 1])) << 16 |
               int(std::uint8_t(b[at + 2])) << 8 | int(std::uint8_t(b[at + 3]));
    };
    return {be(16), be(20)};
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        // The desktop folder named by user-dirs.dirs, as a desktop in another language has it.
        write_text(env.home() / ".config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/My Desk\"\n");
    }
    int install(const fs::path& to) {
        Child c({"/bin/bash", TESSALINE_INSTALL_SCRIPT, "--no-build", "--build-dir",
                 TESSALINE_BUILD_DIR, "--prefix", to.string()},
                environment(), tmp.path(), log, true);
        return c.wait(step_timeout).value_or(-1);
    }
    fs::path applications_shortcut() const {
        return env.applications() / "Tessaline Studio.desktop";
    }
    fs::path desktop_shortcut() const {
        return env.home() / "My Desk" / "Tessaline Studio.desktop";
    }

    TempDir tmp;
    SandboxEnv env{tmp.path() / "sandbox"};
    fs::path prefix = tmp.path() / "apps" / "Tess \"$HOME\" `x` \\ 100%";
    fs::path log = tmp.path() / "install.log";
};

TEST_F(Install, LaysOutTheFolderTheShortcutsAndTheKey) {
    ASSERT_EQ(install(prefix), 0) << read_text(log);
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(prefix)) entries.insert(e.path().filename());
    EXPECT_EQ(entries,
              std::set<std::string>(std::begin(installed_entries), std::end(installed_entries)));
    for (const char* font : {"Inter-Regular.ttf", "Inter-Bold.ttf"})
        EXPECT_EQ(read_text(prefix / "fonts" / font),
                  read_text(fs::path(TESSALINE_INTER_DIR) / font))
            << font;
    for (int px : {16, 24, 32, 48, 64, 128, 256}) {
        const fs::path icon =
            prefix / "assets" / "studio" / "app" / ("app_" + std::to_string(px) + ".png");
        EXPECT_EQ(png_size(icon), std::make_pair(px, px)) << icon;
    }
    EXPECT_TRUE(present(prefix / "assets" / "studio" / "icons.txt"));
    for (const char* program : {"tessaline_studio", "tessaline_studio_uninstaller"})
        EXPECT_EQ(access((prefix / program).c_str(), X_OK), 0) << program;

    for (const fs::path& shortcut : {applications_shortcut(), desktop_shortcut()}) {
        ASSERT_TRUE(present(shortcut)) << shortcut;
        auto kv = key_values(shortcut);
        EXPECT_EQ(read_text(shortcut).rfind("[Desktop Entry]\n", 0), 0u);
        EXPECT_EQ(kv["Type"], "Application");
        EXPECT_EQ(kv["Name"], "Tessaline Studio");
        EXPECT_EQ(exec_arguments(unescape_value(kv["Exec"])),
                  std::vector<std::string>{(prefix / "tessaline_studio").string()})
            << kv["Exec"];
        EXPECT_EQ(unescape_value(kv["Path"]), prefix.string());
        EXPECT_TRUE(present(unescape_value(kv["Icon"]))) << kv["Icon"];
    }
    auto key = key_values(env.key_file());
    EXPECT_EQ(unescape_value(key["InstallLocation"]), prefix.string());
    EXPECT_EQ(exec_arguments(unescape_value(key["UninstallString"]), false),
              std::vector<std::string>{(prefix / "tessaline_studio_uninstaller").string()});

    // Installing again replaces the installation in place.
    write_text(prefix / "assets" / "studio" / "stale.png", "old");
    ASSERT_EQ(install(prefix), 0) << read_text(log);
    EXPECT_FALSE(present(prefix / "assets" / "studio" / "stale.png"));
}

TEST_F(Install, RefusesFoldersThatAreNotItsOwn) {
    const fs::path downloads = env.home() / "Downloads";
    write_text(downloads / "holiday.png", "photo");
    const fs::path file = tmp.path() / "a file";
    write_text(file, "text");
    struct Case {
        fs::path prefix;
        const char* why;
    } cases[] = {
        {downloads, "holds other files"},
        {file, "is not a folder"},
        {"apps/relative", "must be absolute"},
        {tmp.path() / "line\nfeed", "control character"},
    };
    for (const Case& c : cases) {
        fs::remove(log);
        EXPECT_EQ(install(c.prefix), 1) << c.prefix;
        EXPECT_NE(read_text(log).find(c.why), std::string::npos) << read_text(log);
    }
    EXPECT_EQ(read_text(downloads / "holiday.png"), "photo");
    EXPECT_FALSE(present(downloads / "tessaline_studio"));
    EXPECT_EQ(read_text(file), "text");
    EXPECT_FALSE(present(tmp.path() / "apps"));
    EXPECT_FALSE(present(tmp.path() / "line\nfeed"));
    EXPECT_FALSE(present(applications_shortcut()));
    EXPECT_FALSE(present(desktop_shortcut()));
    EXPECT_FALSE(present(env.key_file()));
}

// The editor as its shortcut starts it, then the uninstaller as its key names it.
TEST_F(Install, InstalledProgramsRunAndTheUninstallerRemovesAll) {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
    ASSERT_EQ(install(prefix), 0) << read_text(log);
    // Every installed class and tool icon becomes plain magenta: on the screen, that colour
    // can only come from the icons beside the program, not from the build tree's.
    int swapped = 0;
    for (const auto& e : fs::recursive_directory_iterator(prefix / "assets" / "studio")) {
        const std::string rel = e.path().lexically_relative(prefix / "assets" / "studio").string();
        if (e.path().extension() != ".png" || rel.rfind("app/", 0) == 0) continue;
        const auto [w, h] = png_size(e.path());
        tessaline::render::RenderImage img;
        img.resize(w, h);
        for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
            img.rgba[i] = img.rgba[i + 2] = img.rgba[i + 3] = 255;
            img.rgba[i + 1] = 0;
        }
        ASSERT_TRUE(tessaline::render::write_png(img, e.path().string()));
        ++swapped;
    }
    ASSERT_GT(swapped, 0);

    Xvfb xvfb;
    if (!xvfb.start("1600x1000x24")) GTEST_SKIP() << "Xvfb could not start";
    const std::vector<std::string> penv = environment(xvfb.display);
    Display* d = XOpenDisplay(xvfb.display.c_str());
    ASSERT_TRUE(d);
    const fs::path out = tmp.path() / "programs.log";
    {
        auto kv = key_values(applications_shortcut());
        const auto argv = exec_arguments(unescape_value(kv["Exec"]));
        ASSERT_EQ(argv.size(), 1u);
        Child editor(argv, penv, tmp.path(), out, true);
        Window w = 0;
        ASSERT_TRUE(wait_until(
            [&] { return (w = find_window(d, "Tessaline Studio", Title::contains, true)) != 0; },
            step_timeout))
            << read_text(out);
        tessaline::render::RenderImage shot;
        const bool icons = wait_until(
            [&] { return count_magenta(shot = grab(d, w).image()) >= magenta_pixels_needed; },
            step_timeout);
        tessaline::render::write_png(shot, TESSALINE_BUILD_DIR "/packaging/installed_editor.png");
        EXPECT_TRUE(icons) << "no icons from the installation on the screen (see "
                           << TESSALINE_BUILD_DIR "/packaging/installed_editor.png)";
        send_close(d, w);
        EXPECT_EQ(editor.wait(step_timeout), 0) << read_text(out);
    }

    auto key = key_values(env.key_file());
    const auto argv = exec_arguments(unescape_value(key["UninstallString"]), false);
    ASSERT_EQ(argv.size(), 1u);
    {
        Child first(argv, penv, tmp.path(), out, true);
        ASSERT_EQ(first.wait(step_timeout), 0) << read_text(out); // relaunched its copy
    }
    Window w = 0;
    ASSERT_TRUE(wait_until(
        [&] { return (w = find_window(d, "Tessaline Studio", Title::contains, true)) != 0; },
        step_timeout))
        << read_text(out);
    const auto click = [&](int x) {
        return run_xdotool(penv,
                           {"mousemove", "--sync", "--window", std::to_string(w), std::to_string(x),
                            std::to_string(button_y), "mousedown", "1", "sleep", "0.15", "mouseup",
                            "1"},
                           step_timeout, tmp.path() / "xdotool.log");
    };
    // Pressed until the removal starts (the card may still be fading in). While an editor
    // runs anywhere on this machine (another test's), the card rightly refuses.
    auto last = std::chrono::steady_clock::now() - retry_click_every;
    bool editor_seen = false;
    const bool started = wait_until(
        [&] {
            if (!present(prefix / "assets")) return true;
            if (std::chrono::steady_clock::now() - last >= retry_click_every) {
                editor_seen = editor_seen || editor_running();
                EXPECT_EQ(click(uninstall_x), 0);
                last = std::chrono::steady_clock::now();
            }
            return false;
        },
        step_timeout);
    if (!started) {
        XCloseDisplay(d);
        if (editor_seen) GTEST_SKIP() << "another editor process ran on this machine throughout";
        FAIL() << "Uninstall did not start the removal\n" << read_text(out);
    }
    EXPECT_TRUE(wait_until([&] { return !present(prefix); }, step_timeout));
    EXPECT_TRUE(present(prefix.parent_path()));
    EXPECT_FALSE(present(applications_shortcut()));
    EXPECT_FALSE(present(desktop_shortcut()));
    EXPECT_FALSE(present(env.key_file()));
    EXPECT_TRUE(present(env.home() / ".config" / "user-dirs.dirs"));

    // Close, and the temporary copy ends and deletes itself.
    const auto copies = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(env.tmp()))
            if (e.path().filename().string().rfind("ts_uninstall_", 0) == 0)
                found.push_back(e.path());
        return found;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            if (find_window(d, "Tessaline Studio", Title::contains, true) != 0) click(close_x);
            return find_window(d, "Tessaline Studio", Title::contains, true) == 0 &&
                   copies().empty();
        },
        step_timeout))
        << read_text(out);
    XCloseDisplay(d);
}

} // namespace

// Start-up: the run form hands only a real installation to the card; the relaunch form
// copies the program into the temporary folder and starts the copy there on the install
// folder; a loose copy of the program elsewhere refuses and changes nothing.
#include "fixture.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessaline::uninstaller;
using namespace tessaline::uninstaller::testing;

constexpr auto start_timeout = 10s;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Everything under the folders, with a digest of each file, to show that nothing changed.
std::map<std::string, std::size_t> snapshot(const std::vector<fs::path>& roots) {
    std::map<std::string, std::size_t> all;
    for (const fs::path& root : roots)
        for (const auto& e : fs::recursive_directory_iterator(root))
            all[e.path().string()] =
                e.is_regular_file() ? std::hash<std::string>{}(read_text(e.path())) : 0;
    return all;
}

// Copies made by the relaunch: the prefix and digits only (not the records they write).
std::vector<fs::path> copies_in(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ts_uninstall_", 0) == 0 && name.size() > 13 &&
            name.find_first_not_of("0123456789", 13) == std::string::npos)
            found.push_back(e.path());
    }
    return found;
}

class Startup : public ::testing::Test {
protected:
    TempDir tmp;
    SandboxEnv env{tmp.path() / "sandbox"};
    fs::path install = tmp.path() / "apps" / "Tessaline Studio";
    std::vector<std::pair<fs::path, fs::path>> ui_calls;

    RunUi fake_ui(int code) {
        return [this, code](const fs::path& folder, const fs::path& own) {
            ui_calls.emplace_back(folder, own);
            return code;
        };
    }

    // run_main with stderr captured.
    int run(const std::vector<std::string>& args, const fs::path& own, std::string& err) {
        ::testing::internal::CaptureStderr();
        int code = run_main(std::vector<NativeString>(args.begin(), args.end()), own, fake_ui(7));
        err = ::testing::internal::GetCapturedStderr();
        return code;
    }
};

TEST_F(Startup, RunFormHandsTheNormalFolderToTheCard) {
    make_installation(install);
    const fs::path own = tmp.path() / "ts_uninstall_1";
    for (const std::string& spelling :
         {install.string(), install.string() + "/", install.string() + "/./assets/../"}) {
        ui_calls.clear();
        std::string err;
        EXPECT_EQ(run({own.string(), "--run", spelling}, own, err), 7) << spelling;
        ASSERT_EQ(ui_calls.size(), 1u);
        EXPECT_EQ(ui_calls[0].first, install);
        EXPECT_EQ(ui_calls[0].second, own);
        EXPECT_EQ(err, "");
    }
}

TEST_F(Startup, RunFormRefusesWhatIsNotAnInstallation) {
    const fs::path downloads = env.home() / "Downloads";
    write_text(downloads / "tessaline_studio_uninstaller", "u");
    write_text(downloads / "assets" / "holiday.png", "photo");
    write_text(downloads / "fonts" / "font.ttf", "font");
    const std::vector<fs::path> watched{downloads, env.tmp()};
    const auto before = snapshot(watched);
    for (const std::string& folder :
         {downloads.string(), std::string("/"), std::string("Downloads"),
          std::string("home/Downloads"), (tmp.path() / "missing").string()}) {
        std::string err;
        EXPECT_EQ(run({"u", "--run", folder}, tmp.path() / "u", err), 1) << folder;
        EXPECT_NE(err.find(refusal_text), std::string::npos) << err;
    }
    EXPECT_TRUE(ui_calls.empty());
    EXPECT_EQ(snapshot(watched), before);
}

TEST_F(Startup, RelaunchStartsACopyInTheTemporaryFolderOnTheInstallFolder) {
    make_installation(install, {.uninstaller_program = TESSALINE_RECORD_ARGS_EXE});
    const fs::path own = install / "tessaline_studio_uninstaller";
    const std::vector<std::vector<std::string>> forms = {
        {own.string()},
        {own.string(), "--run"},
        {own.string(), "--RUN", install.string()},
        {own.string(), "--run", install.string(), "extra"},
    };
    for (const auto& args : forms) {
        for (const auto& e : fs::directory_iterator(env.tmp())) fs::remove(e.path());
        std::string err;
        ASSERT_EQ(run(args, own, err), 0) << args.size() << err;
        EXPECT_TRUE(ui_calls.empty());
        std::vector<fs::path> copies = copies_in(env.tmp());
        ASSERT_EQ(copies.size(), 1u);
        const fs::path copy = copies[0];
        EXPECT_EQ(read_text(copy), read_text(own));

        const fs::path record = copy.string() + ".args";
        const auto end = std::chrono::steady_clock::now() + start_timeout;
        while (lines_of(read_text(record)).size() < 4 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        // The folder with a space arrives as one argument; the copy runs in the temporary
        // folder, so it holds nothing of the installation.
        EXPECT_EQ(lines_of(read_text(record)),
                  (std::vector<std::string>{copy.string(), "--run", install.string(),
                                            env.tmp().string()}));
        fs::remove(record);
    }
}

TEST_F(Startup, LooseCopiesRefuseToRelaunch) {
    // A copy in a downloads folder beside things named like the installation's entries.
    const fs::path downloads = env.home() / "Downloads";
    write_text(downloads / "assets" / "holiday.png", "photo");
    write_text(downloads / "fonts" / "font.ttf", "font");
    fs::copy_file(TESSALINE_RECORD_ARGS_EXE, downloads / "tessaline_studio_uninstaller");
    // The temporary copy started again by hand, even with both programs beside it.
    const fs::path temp_copy = env.tmp() / "ts_uninstall_99";
    fs::copy_file(TESSALINE_RECORD_ARGS_EXE, temp_copy);
    write_text(env.tmp() / "tessaline_studio", "e");
    fs::copy_file(TESSALINE_RECORD_ARGS_EXE, env.tmp() / "tessaline_studio_uninstaller");

    const std::vector<fs::path> watched{downloads, env.tmp()};
    const auto before = snapshot(watched);
    for (const fs::path& own : {downloads / "tessaline_studio_uninstaller", temp_copy}) {
        std::string err;
        EXPECT_EQ(run({own.string()}, own, err), 1) << own;
        EXPECT_NE(err.find(refusal_text), std::string::npos) << err;
    }
    std::this_thread::sleep_for(200ms); // a started copy would have written its record
    EXPECT_EQ(snapshot(watched), before);
}

TEST_F(Startup, TemporaryCopyIsKnownByFolderAndName) {
    fs::create_directories(env.tmp() / "sub");
    fs::create_directory_symlink(env.tmp(), tmp.path() / "tmp_link");
    fs::create_directories(tmp.path() / "other");
    struct Case {
        fs::path own;
        bool copy;
    } cases[] = {
        {env.tmp() / "ts_uninstall_123", true},
        {tmp.path() / "tmp_link" / "ts_uninstall_123", true}, // another spelling of the folder
        {env.tmp() / "sub" / "ts_uninstall_123", false},
        {tmp.path() / "other" / "ts_uninstall_123", false},
        {env.tmp() / "ts_uninstall_", false},
        {env.tmp() / "ts_uninstall_12a", false},
        {env.tmp() / "tessaline_studio_uninstaller", false},
        {"ts_uninstall_123", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_temporary_copy(c.own), c.copy) << c.own;
    EXPECT_EQ(copy_file_name(42), fs::path("ts_uninstall_42"));
}

} // namespace

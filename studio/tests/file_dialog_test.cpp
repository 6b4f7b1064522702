// The zenity back end end to end, against a stand-in `zenity` on PATH that records its
// arguments and gives scripted answers, and the default-extension rule.
#include "file_dialog.h"

#include "tessaline/core/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::studio {
namespace {

// Only the last path component decides. A trailing dot is completed rather than doubled, so
// "castle." gives "castle.tsl", and a foreign extension such as .txt is kept.
TEST(DefaultExtension, AppendsOnlyToANameWithoutOne) {
    struct Case {
        const char* typed;
        const char* expected;
    } cases[] = {
        {"/home/u/castle", "/home/u/castle.tsl"},
        {"/home/u/castle.tsl", "/home/u/castle.tsl"},
        {"/home/u/castle.tslj", "/home/u/castle.tslj"},
        {"/home/u/castle.txt", "/home/u/castle.txt"},
        {"/home/u.v/castle", "/home/u.v/castle.tsl"}, // a dot in a folder is not an extension
        {"/home/u/.castle", "/home/u/.castle.tsl"},   // nor is a leading dot
        {"/home/u/castle.", "/home/u/castle.tsl"},
        {"castle", "castle.tsl"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_default_extension(c.typed, "tsl"), c.expected);
}

// A folder on PATH holding only the stand-in; answer N is read from answerN.out/.status.
class Zenity : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tessaline-zenity-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder_ = pattern;
        bin_ = folder_ + "/bin";
        std::filesystem::create_directory(bin_);
        const char* path = std::getenv("PATH");
        // The value is copied because the pointer from getenv may no longer be valid once setenv
        // changes PATH.
        old_path_ = path ? path : "";
        setenv("PATH", bin_.c_str(), 1);
        dialog_ = make_system_file_dialog();
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        // The error_code overload reports a failed removal without throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // Each run appends its arguments to "calls", one per line and closed by "--end--", lists its
    // open descriptors in "fds" and raises the number in "count". It then prints answerN.out and
    // exits with answerN.status, or with 1 if there is none. The script sets its own PATH because
    // the inherited one contains no cat or ls.
    void install_stand_in() {
        std::string script = "#!/bin/sh\n"
                             "PATH=/usr/bin:/bin\n"
                             "here=" +
                             folder_ +
                             "\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/calls\"; done\n"
                             "echo '--end--' >> \"$here/calls\"\n"
                             "ls -l /proc/$$/fd > \"$here/fds\"\n"
                             "n=$(cat \"$here/count\" 2>/dev/null || echo 0); n=$((n + 1))\n"
                             "echo $n > \"$here/count\"\n"
                             "[ -f \"$here/answer$n.out\" ] && cat \"$here/answer$n.out\"\n"
                             "exit $(cat \"$here/answer$n.status\" 2>/dev/null || echo 1)\n";
        ASSERT_TRUE(write_file(bin_ + "/zenity", script));
        // The execute permission is what makes the file count as an installed program.
        chmod((bin_ + "/zenity").c_str(), 0755);
    }

    // Numbering starts at 1 and runs over all calls within a test, questions included, since the
    // script adds one to its count before looking up the answer.
    void answer(int n, const std::string& out, int status) {
        std::string base = folder_ + "/answer" + std::to_string(n);
        ASSERT_TRUE(write_file(base + ".out", out));
        ASSERT_TRUE(write_file(base + ".status", std::to_string(status)));
    }

    // The argument lists of every call so far.
    std::vector<std::vector<std::string>> calls() const {
        // The result starts with one empty list and every "--end--" opens another, so the last is
        // always surplus and is dropped at the end. Two calls give three lists, then two; with no
        // calls file the result is empty. An argument containing a line break would be split in
        // two.
        std::vector<std::vector<std::string>> result(1);
        std::istringstream in(read_file(folder_ + "/calls").value_or(""));
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--")
                result.emplace_back();
            else
                result.back().push_back(line);
        }
        result.pop_back();
        return result;
    }

    std::string folder_, bin_, old_path_;
    std::unique_ptr<FileDialog> dialog_;
};

const std::vector<std::string> kOpenArgs = {
    "--file-selection", "--title=Open", "--file-filter=Tessaline place (*.tsl) | *.tsl",
    "--file-filter=Tessaline place, text (*.tslj) | *.tslj"};
const std::vector<std::string> kSaveArgs = {
    "--file-selection",
    "--title=Save As",
    "--save",
    "--confirm-overwrite",
    "--file-filter=Tessaline place (*.tsl) | *.tsl",
    "--file-filter=Tessaline place, text (*.tslj) | *.tslj"};

TEST_F(Zenity, OpenAndSaveReturnTheChosenPath) {
    install_stand_in();
    struct Case {
        bool save;
        std::string out;
        int status;
        std::string expected;
    } cases[] = {
        {false, "/maps/castle.tsl\n", 0, "/maps/castle.tsl"},
        {false, "/maps/no extension\n", 0, "/maps/no extension"}, // opening adds nothing
        {true, "/maps/new castle\n", 0, "/maps/new castle.tsl"},
        {true, "/maps/castle.tslj\n", 0, "/maps/castle.tslj"},
        {false, "", 1, ""}, // cancelled
        {true, "", 1, ""},
        {true, "/maps/x.tsl\n", 5, ""}, // timed out or failed: no path
    };
    int n = 0;
    for (const Case& c : cases) {
        answer(++n, c.out, c.status);
        std::string error;
        // The error stays empty even for status 5: a dialog that ran but gave no usable answer is
        // treated like a cancelled one.
        EXPECT_EQ(dialog_->choose_place_file(c.save, nullptr, error), c.expected) << n;
        EXPECT_EQ(error, "") << n;
    }
    std::vector<std::vector<std::string>> made = calls();
    // One call per case also shows that completing "new castle" to "new castle.tsl" raises no
    // extra question, as no such file exists.
    ASSERT_EQ(made.size(), std::size(cases));
    for (std::size_t i = 0; i < made.size(); ++i)
        EXPECT_EQ(made[i], cases[i].save ? kSaveArgs : kOpenArgs) << i;
}

TEST_F(Zenity, CompletedNameThatExistsIsConfirmedFirst) {
    install_stand_in();
    // The typed name has no extension and does not exist itself, so zenity's own overwrite check
    // has nothing to warn about. Only the completed name, taken.tsl, collides, which is why a
    // separate question is needed.
    std::string taken = folder_ + "/taken";
    ASSERT_TRUE(write_file(taken + ".tsl", "old"));
    answer(1, taken + "\n", 0);
    answer(2, "", 1); // do not replace: the dialog comes back with the name filled in
    answer(3, taken + "\n", 0);
    answer(4, "", 0); // replace
    std::string error;
    EXPECT_EQ(dialog_->choose_place_file(true, nullptr, error), taken + ".tsl");
    std::vector<std::vector<std::string>> made = calls();
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[0], kSaveArgs);
    EXPECT_EQ(made[1][0], "--question");
    std::vector<std::string> again = kSaveArgs;
    // Position 4 lies just after --confirm-overwrite and before the filters. The name filled in is
    // the completed one, not what was typed.
    again.insert(again.begin() + 4, "--filename=" + taken + ".tsl");
    EXPECT_EQ(made[2], again);
    EXPECT_EQ(made[3][0], "--question");
}

TEST_F(Zenity, UnsavedChangesQuestion) {
    install_stand_in();
    // Status 1 covers both "Don't save" and Cancel; the printed button label is what tells them
    // apart. Anything unexpected, such as status 5, counts as Cancel so that no changes are lost.
    struct Case {
        std::string out;
        int status;
        SaveChoice expected;
    } cases[] = {
        {"", 0, SaveChoice::Save},
        {"Don't save\n", 1, SaveChoice::DontSave},
        {"", 1, SaveChoice::Cancel},
        {"", 5, SaveChoice::Cancel},
    };
    // Shell syntax in a document name reaches zenity as plain text.
    const std::string document = "/maps/it's \"$(touch " + folder_ + "/pwned)\"; `id` & <b>.tsl";
    int n = 0;
    for (const Case& c : cases) {
        answer(++n, c.out, c.status);
        std::string error;
        EXPECT_EQ(dialog_->ask_unsaved_changes(document, nullptr, error), c.expected) << n;
        EXPECT_EQ(error, "");
    }
    std::vector<std::string> expected = {"--question",
                                         "--title=Tessaline Studio",
                                         "--no-markup",
                                         "--text=Save changes to " + document + "?",
                                         "--ok-label=Save",
                                         "--cancel-label=Cancel",
                                         "--extra-button=Don't save"};
    for (const auto& call : calls()) EXPECT_EQ(call, expected);
    // The name contains a touch command inside $(...), so this file would exist if a shell had
    // ever interpreted the text.
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/pwned"));
}

TEST_F(Zenity, GetsNoneOfTheEditorsDescriptors) {
    install_stand_in();
    std::string marker = folder_ + "/marker";
    ASSERT_TRUE(write_file(marker, ""));
    int fd = open(marker.c_str(), O_RDONLY); // inheritable, as a library's descriptor may be
    // Descriptors 0 to 2 are the standard streams, which a child normally shares; the test needs
    // one beyond them.
    ASSERT_GE(fd, 3);
    answer(1, "", 1);
    std::string error;
    dialog_->choose_place_file(false, nullptr, error);
    // The descriptor is closed only after the call, so it was open in the editor while the child
    // was started.
    close(fd);
    std::string listing = read_file(folder_ + "/fds").value_or("");
    // Without this check a listing that was never written would pass the search below, as the
    // marker is trivially not in it.
    ASSERT_NE(listing, "");
    // ls -l shows the target of each descriptor link, so an inherited one would appear with the
    // marker's full path.
    EXPECT_EQ(listing.find(marker), std::string::npos) << listing;
}

TEST_F(Zenity, WithoutZenityNothingIsShownAndTheReasonIsGiven) {
    std::string error;
    EXPECT_EQ(dialog_->choose_place_file(true, nullptr, error), "");
    EXPECT_EQ(error, "No file dialog: zenity is not installed");
    // Clearing the text makes sure the next message comes from the next call and is not left over
    // from this one.
    error.clear();
    // With no way to ask, the answer is Cancel, so the calling command stops and the unsaved
    // changes stay.
    EXPECT_EQ(dialog_->ask_unsaved_changes("Untitled", nullptr, error), SaveChoice::Cancel);
    EXPECT_EQ(error, "No file dialog: zenity is not installed");
    // A file of that name that cannot be run does not count.
    ASSERT_TRUE(write_file(bin_ + "/zenity", "#!/bin/sh\nexit 0\n"));
    // Mode 0644 has no execute bit, so the name is found on PATH but can't be run.
    chmod((bin_ + "/zenity").c_str(), 0644);
    error.clear();
    EXPECT_EQ(dialog_->choose_place_file(false, nullptr, error), "");
    EXPECT_EQ(error, "No file dialog: zenity is not installed");
}

} // namespace
} // namespace tessaline::studio

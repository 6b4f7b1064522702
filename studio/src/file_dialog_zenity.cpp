// The dialogs on Linux: zenity, found on PATH and started with posix_spawn and an argument
// vector (no shell sees the texts); its standard output is read until it exits. Exit status 0
// is an answer, 1 a cancel (or zenity's extra button, told apart by its output).
#include "file_dialog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaline::studio {
namespace {

constexpr const char* kProgram = "zenity";
constexpr const char* kMissing = "No file dialog: zenity is not installed";
constexpr const char* kDontSave = "Don't save";

const std::vector<std::string> kPlaceFilters = {
    "--file-filter=Tessaline place (*.tsl) | *.tsl",
    "--file-filter=Tessaline place, text (*.tslj) | *.tslj",
};

struct DialogRun {
    bool started = false;
    int status = -1; // exit status, -1 when it did not exit normally
    std::string output;
};

// The first executable regular file named `name` in a folder of PATH; empty when none.
std::string find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string folders = path;
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue; // an empty entry would mean the working folder
        std::string candidate = folder + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Runs `program` with `args` (argv[0] excluded), standard input from /dev/null, standard
// output into a pipe read to its end; waits for the exit.
DialogRun run_dialog(const std::string& program, const std::vector<std::string>& args) {
    DialogRun run;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The dialog gets none of the editor's other descriptors (display, GPU, files).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    run.started = true;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return run;
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// zenity ends its answer with one line feed.
std::string first_line(const std::string& output) {
    std::size_t end = output.find('\n');
    return end == std::string::npos ? output : output.substr(0, end);
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

class ZenityFileDialog : public FileDialog {
public:
    std::string choose_place_file(bool save, void*, std::string& error) override {
        std::string program = find_on_path(kProgram);
        if (program.empty()) {
            error = kMissing;
            return {};
        }
        std::string suggested;
        for (;;) {
            std::vector<std::string> args = {"--file-selection"};
            args.push_back(save ? "--title=Save As" : "--title=Open");
            if (save) {
                args.push_back("--save");
                args.push_back("--confirm-overwrite");
            }
            if (!suggested.empty()) args.push_back("--filename=" + suggested);
            args.insert(args.end(), kPlaceFilters.begin(), kPlaceFilters.end());
            DialogRun run = run_dialog(program, args);
            if (!run.started) {
                error = kMissing;
                return {};
            }
            std::string chosen = run.status == 0 ? first_line(run.output) : std::string();
            if (chosen.empty() || !save) return chosen;
            // zenity confirmed the name as typed; a name completed here needs its own question.
            std::string path = with_default_extension(chosen, "tsl");
            if (path == chosen || !file_exists(path) || confirm_replace(program, path)) return path;
            suggested = path;
        }
    }

    SaveChoice ask_unsaved_changes(const std::string& document, void*,
                                   std::string& error) override {
        std::string program = find_on_path(kProgram);
        if (program.empty()) {
            error = kMissing;
            return SaveChoice::Cancel;
        }
        DialogRun run = run_dialog(
            program, {"--question", "--title=Tessaline Studio", "--no-markup",
                      "--text=" + unsaved_changes_text(document), "--ok-label=Save",
                      "--cancel-label=Cancel", std::string("--extra-button=") + kDontSave});
        if (!run.started) {
            error = kMissing;
            return SaveChoice::Cancel;
        }
        if (run.status == 0) return SaveChoice::Save;
        if (run.status == 1 && first_line(run.output) == kDontSave) return SaveChoice::DontSave;
        return SaveChoice::Cancel;
    }

private:
    static bool confirm_replace(const std::string& program, const std::string& path) {
        std::string name = std::filesystem::path(path).filename().string();
        DialogRun run = run_dialog(
            program, {"--question", "--title=Confirm Save As", "--no-markup",
                      "--text=" + name + " already exists.\nDo you want to replace it?"});
        return run.started && run.status == 0;
    }
};

} // namespace

std::unique_ptr<FileDialog> make_system_file_dialog() {
    return std::make_unique<ZenityFileDialog>();
}

} // namespace tessaline::studio

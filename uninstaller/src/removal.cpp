#include "removal.h"

#include "install_layout.h"
#include "system.h"

#include <system_error>
#include <thread>

namespace tessaline::uninstaller {

namespace fs = std::filesystem;

std::vector<RemovalItem> build_removal_list(const fs::path& install_folder) {
    return {
        {"icons and files", install_folder / "assets", false},
        {"fonts", install_folder / "fonts", false},
        {std::string(product_name), install_folder / fs::path(editor_file_name), true},
        {"uninstaller", install_folder / fs::path(uninstaller_file_name), true},
    };
}

namespace {

// Gone for sure: the entry itself (a link is not followed) is reported missing. A test that
// fails for another reason (say, the parent became unreadable) counts as still there.
bool is_gone(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    return status.type() == fs::file_type::not_found;
}

// One recursive removal; links inside are removed, never followed.
bool try_remove(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec && is_gone(path);
}

} // namespace

void remove_item(const RemovalItem& item, std::vector<std::string>& failures) {
    const int tries = item.retry ? retry_tries : 1;
    for (int i = 0; i < tries; ++i) {
        if (try_remove(item.path)) return;
        if (item.retry) std::this_thread::sleep_for(retry_pause);
    }
    failures.push_back(item.label);
}

void removal_worker(std::vector<RemovalItem> items, RemovalShared& shared,
                    fs::path install_folder) {
    std::vector<std::string> failures;
    for (const RemovalItem& item : items) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.current_label = item.label;
        }
        remove_item(item, failures);
        std::this_thread::sleep_for(pause_after_entry);
        shared.done.fetch_add(1);
    }
    remove_shortcuts(shortcut_name);
    delete_uninstall_key(uninstall_key_name);
    // Succeeds only on an empty folder; anything the user left there keeps it. A link in its
    // place is left alone: removing it would not remove the folder.
    std::error_code ec;
    if (fs::symlink_status(install_folder, ec).type() == fs::file_type::directory)
        fs::remove(install_folder, ec);
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.failures = std::move(failures);
    }
    shared.finished.store(true);
}

} // namespace tessaline::uninstaller

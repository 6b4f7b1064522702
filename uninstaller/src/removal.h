// What the uninstaller removes and how: four entries of the install folder, one after
// another on a worker thread, then the shortcuts, the uninstall entry and the folder itself
// when it is empty. Failures are reported by label, never by error code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline::uninstaller {

struct RemovalItem {
    std::string label; // UTF-8, shown while removing and when it could not be removed
    std::filesystem::path path;
    bool retry = false; // program files: retried while another process lets go of them
};

inline constexpr int retry_tries = 25;
inline constexpr std::chrono::milliseconds retry_pause{120};
inline constexpr std::chrono::milliseconds pause_after_entry{180}; // lets the bar move visibly

// Shared between the card's thread and the worker. The atomics are sequentially
// consistent; the mutex guards only the current label and the failures.
struct RemovalShared {
    std::atomic<std::int32_t> total{1};
    std::atomic<std::int32_t> done{0};
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::string current_label;
    std::vector<std::string> failures; // replaced once, when the worker ends
};

// The four entries of `install_folder`, in removal order.
std::vector<RemovalItem> build_removal_list(const std::filesystem::path& install_folder);

// Removes the entry with its contents (a missing one counts as removed), trying
// retry_tries times retry_pause apart when it has retry set; appends its label to
// `failures` when it is still there or reported an error.
void remove_item(const RemovalItem& item, std::vector<std::string>& failures);

// The worker thread's body: every entry, the shortcuts, the uninstall entry, the folder
// when empty; publishes the failures and then sets finished.
void removal_worker(std::vector<RemovalItem> items, RemovalShared& shared,
                    std::filesystem::path install_folder);

} // namespace tessaline::uninstaller

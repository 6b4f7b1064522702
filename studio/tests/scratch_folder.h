// A fresh, empty folder of the test's own under the system's temporary folder: a random name,
// taken only when create_directory made it now (so two test programs never share one).
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace tessaline::studio {

// Gives the folder's path, or an empty string when none could be made.
inline std::string make_scratch_folder(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::random_device seed;
    std::mt19937_64 pick(seed());
    constexpr int kTries = 100;
    for (int i = 0; i < kTries; ++i) {
        const std::filesystem::path p = base / (prefix + std::to_string(pick()));
        if (std::filesystem::create_directory(p, ec)) return p.string();
    }
    return {};
}

} // namespace tessaline::studio

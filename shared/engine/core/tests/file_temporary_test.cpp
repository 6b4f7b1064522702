// write_file's temporary beside the target is created only when no file of that name exists:
// files of this process's own temporary naming (another writer's) keep their bytes. A program
// of its own, so the temporary counter starts at 0 here.
#include "../src/platform.h"
#include "tessaline/core/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(WriteFileTemporary, NeverTakesOverAnExistingName) {
    std::random_device seed;
    const fs::path dir =
        fs::temp_directory_path() / ("tessaline-tmpname-" + std::to_string(seed()));
    ASSERT_TRUE(fs::create_directory(dir));
    const std::string target = (dir / "p.tsl").string();
    const std::string prefix = target + ".tmp" + std::to_string(tessaline::process_id()) + "-";
    constexpr int kTaken = 20; // names 0..19 held by "another writer" of this process
    for (int i = 0; i < kTaken; ++i)
        std::ofstream(prefix + std::to_string(i), std::ios::binary) << "other " << i;

    ASSERT_TRUE(tessaline::write_file(target, "saved"));
    EXPECT_EQ(tessaline::read_file(target), "saved");
    for (int i = 0; i < kTaken; ++i)
        EXPECT_EQ(tessaline::read_file(prefix + std::to_string(i)), "other " + std::to_string(i))
            << i;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

#include "../src/platform.h"
#include "tessaline/core/file.h"
#include "tessaline/core/log.h"
#include "tessaline/core/result.h"
#include "tessaline/core/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <variant>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace tessaline;
namespace fs = std::filesystem;

TEST(Result, ValueAndError) {
    Result<int> ok(5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), 5);
    EXPECT_THROW(ok.error(), std::bad_variant_access);
    auto bad = Result<int>::err("broken: x");
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "broken: x");
    EXPECT_THROW(bad.value(), std::bad_variant_access);
    // A string result is not confused with its error.
    Result<std::string> s(std::string("text"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s.value(), "text");
}

TEST(Log, LineFormats) {
    struct Case {
        LogLevel level;
        const char* line;
    };
    const Case cases[] = {
        {LogLevel::TRACE, "[TRACE][ch] hello\n"}, {LogLevel::DEBUG, "[DEBUG][ch] hello\n"},
        {LogLevel::INFO, "[INFO][ch] hello\n"},   {LogLevel::WARN, "[WARN][ch] hello\n"},
        {LogLevel::ERROR, "[ERROR][ch] hello\n"}, {static_cast<LogLevel>(7), "[?][ch] hello\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        log_message(c.level, "ch", "hello");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST(Log, MinimumLevelDoesNotFilter) {
    LogLevel old = set_log_level(LogLevel::ERROR);
    EXPECT_EQ(old, LogLevel::INFO);
    EXPECT_EQ(log_level(), LogLevel::ERROR);
    testing::internal::CaptureStderr();
    log_message(LogLevel::WARN, "lua", "still written");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN][lua] still written\n");
    set_log_level(old);
}

TEST(VerifyDeathTest, PrintsTheCheckAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int line = __LINE__ + 1;
    auto fail = [] { VERIFY(1 + 1 == 3, "arithmetic broke"); };
    std::string expected =
        "VERIFY FAILED shared/engine/core/tests/core_test.cpp:" + std::to_string(line) +
        ": 1 \\+ 1 == 3 \\(arithmetic broke\\)";
    EXPECT_DEATH(fail(), expected);
    VERIFY(true, "never printed");
}

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tessaline_file_test_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(FileTest, ReadsExactBytes) {
    EXPECT_FALSE(read_file(path("missing")).has_value());
    { std::ofstream(path("empty"), std::ios::binary); }
    auto empty = read_file(path("empty"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    std::string bytes("\r\n\0\xff", 4);
    { std::ofstream(path("crlf"), std::ios::binary) << bytes; }
    EXPECT_EQ(read_file(path("crlf")), bytes);
}

TEST_F(FileTest, WritesAndReplaces) {
    ASSERT_TRUE(write_file(path("f"), "first"));
    EXPECT_EQ(read_file(path("f")), "first");
    ASSERT_TRUE(write_file(path("f"), ""));
    EXPECT_EQ(read_file(path("f")), "");
    // Nothing but the target is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, FailedWritesKeepThePreviousFile) {
    EXPECT_FALSE(write_file(path("nowhere/f"), "x"));
    EXPECT_FALSE(fs::exists(path("nowhere")));
    // A directory as the target: the rename fails and the directory stays.
    fs::create_directories(path("adir"));
    EXPECT_FALSE(write_file(path("adir"), "x"));
    EXPECT_TRUE(fs::is_directory(path("adir")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

namespace {

// A process id that has come and gone: a child that ends at once. Beyond any
// real id where there is no fork.
long finished_process_id() {
#ifdef _WIN32
    return 99999998;
#else
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<long>(child);
#endif
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(FileTest, SavingRemovesTemporariesOfKilledWriters) {
    const std::string dead = std::to_string(finished_process_id());
    const std::string self = std::to_string(process_id());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"p.tsl.tmp" + dead + "-0", true},
        {"p.tsl.tmp" + dead + "-123", true},
        {"p.tsl.tmp99999998-7", true},
        {"p.tsl.tmp" + self + "-99999", false}, // this process may be writing it
        {"p.tsl.tmp" + dead + "-", false},
        {"p.tsl.tmp" + dead + "-1x", false},
        {"p.tsl.tmp" + dead, false},
        {"p.tsl.tmpx-1", false},
        {"q.tsl.tmp" + dead + "-1", false}, // another target's
        {"xp.tsl.tmp" + dead + "-1", false},
    };
    std::vector<std::string> kept = {"p.tsl"};
    for (const Case& c : cases) {
        std::ofstream(path(c.name.c_str()), std::ios::binary) << "partial";
        if (!c.removed) kept.push_back(c.name);
    }
    // A folder of our naming is never removed.
    fs::create_directories(path(("p.tsl.tmp" + dead + "-9").c_str()));
    kept.push_back("p.tsl.tmp" + dead + "-9");
    std::sort(kept.begin(), kept.end());
    ASSERT_TRUE(write_file(path("p.tsl"), "saved"));
    EXPECT_EQ(read_file(path("p.tsl")), "saved");
    EXPECT_EQ(names_in(dir_), kept);
}

TEST(Platform, Basics) {
    double a = now_seconds();
    double b = now_seconds();
    EXPECT_LE(a, b);
    EXPECT_GE(hardware_threads(), 1u);
#ifdef _WIN32
    EXPECT_STREQ(platform_name(), "windows");
#else
    EXPECT_STREQ(platform_name(), "linux");
#endif
}

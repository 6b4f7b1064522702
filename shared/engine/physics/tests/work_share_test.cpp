/*
 * Checks that WorkShare splits a range of elements into contiguous shares without gaps or
 * overlaps, both when it picks the number of shares itself and when a thread count is given. The
 * callbacks record the shares they get, and expect_cover then puts them in order and checks them.
 */
#include "../src/work_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

using tessaline::physics::shares;
using tessaline::physics::WorkShare;
namespace settings = tessaline::physics::settings;

struct Share {
    std::size_t index, from, to;
};

// Every element handed out exactly once, in contiguous shares that follow one another.
void expect_cover(std::size_t count, const std::vector<Share>& got, std::size_t want_shares) {
    // Shares may finish in any order, so they are sorted by index first. A repeated index leaves
    // another slot at zeros for the chain below to catch.
    std::vector<Share> in_order(want_shares);
    ASSERT_EQ(got.size(), want_shares) << count;
    for (const Share& s : got) {
        ASSERT_LT(s.index, want_shares) << count;
        in_order[s.index] = s;
    }
    // Each share must start where the last one ended: 0-1, 1-2, 2-3 covers 3 elements.
    std::size_t next = 0;
    for (const Share& s : in_order) {
        EXPECT_EQ(s.from, next) << count;
        EXPECT_LE(s.from, s.to) << count;
        next = s.to;
    }
    EXPECT_EQ(next, count);
}

// Round after round on the same threads, with the share count rising and falling.
TEST(WorkShare, EveryElementOnceInShareOrder) {
    const std::size_t counts[] = {
        0,       1, settings::kSharedWork - 1, settings::kSharedWork, settings::kSharedWork + 1,
        100'003, 5, settings::kSharedWork * 3};
    WorkShare work;
    for (int round = 0; round < 20; ++round) {
        for (std::size_t count : counts) {
            // These locals are used by every share and read right after the call, so share_out
            // must not return before the last share is done.
            std::mutex lock;
            std::vector<Share> got;
            std::vector<std::atomic<int>> seen(count);
            work.share_out(count, [&](std::size_t share, std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i) seen[i].fetch_add(1);
                std::lock_guard<std::mutex> hold(lock);
                got.push_back({share, from, to});
            });
            expect_cover(count, got, shares(count));
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(seen[i].load(), 1) << count << " " << i;
        }
    }
    EXPECT_EQ(shares(settings::kSharedWork - 1), 1u);
}

TEST(WorkShare, AGivenNumberOfSharesNeverExceedsTheElements) {
    struct Case {
        std::size_t threads, count, want;
    };
    // The expected number is the smaller of threads and count, but at least 1: no elements still
    // give one empty share, and 0 threads act as one.
    const Case cases[] = {{4, 0, 1}, {4, 3, 3}, {4, 10, 4}, {1, 10, 1}, {0, 10, 1}, {2, 10, 2}};
    WorkShare work;
    for (const Case& c : cases) {
        std::mutex lock;
        std::vector<Share> got;
        work.share_out_in(c.threads, c.count,
                          [&](std::size_t share, std::size_t from, std::size_t to) {
                              std::lock_guard<std::mutex> hold(lock);
                              got.push_back({share, from, to});
                          });
        expect_cover(c.count, got, c.want);
    }
}

} // namespace

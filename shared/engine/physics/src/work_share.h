// WorkShare: one loop over [0, count) cut into contiguous shares for a few threads,
// which it keeps between loops (starting threads for every loop cost more than
// the work of a small one).
//
// work(share, from, to) is called once per share, in share order of [0, count);
// the caller runs the first share (and any whose thread can't be started) and
// returns when all are done. Below kSharedWork elements there is one share, run
// here; shares(count) tells how many there will be (share_out_in sets the number,
// for loops of few costly elements). Work that writes only its own elements, or
// its own share's storage, gives the same result however the shares fall. Work
// must not throw.
#pragma once

#include "settings.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaline::physics {

// The threads a loop may use, and how many shares a loop of count elements gets.
inline std::size_t most_shares() {
    return std::min<std::size_t>(settings::kWorkThreads,
                                 std::max(1u, std::thread::hardware_concurrency()));
}
inline std::size_t shares(std::size_t count) {
    return count < settings::kSharedWork ? 1 : most_shares();
}

class WorkShare {
public:
    WorkShare() = default;
    WorkShare(const WorkShare&) = delete;
    WorkShare& operator=(const WorkShare&) = delete;
    ~WorkShare();

    template <class Work> void share_out(std::size_t count, const Work& work) {
        share_out_in(shares(count), count, work);
    }
    // The loop in the given number of shares (at most count).
    template <class Work> void share_out_in(std::size_t n, std::size_t count, const Work& work) {
        n = std::max<std::size_t>(1, std::min(n, count));
        if (n == 1) {
            work(std::size_t(0), std::size_t(0), count);
            return;
        }
        run(n, count, &work, [](const void* w, std::size_t s, std::size_t from, std::size_t to) {
            (*static_cast<const Work*>(w))(s, from, to);
        });
    }

private:
    using Call = void (*)(const void* work, std::size_t share, std::size_t from, std::size_t to);
    struct Round {
        const void* work = nullptr;
        Call call = nullptr;
        std::size_t count = 0, share = 0; // elements, and elements per share
        std::size_t helpers = 0;          // threads 1 .. helpers take shares 1 .. helpers
        std::size_t from(std::size_t s) const { return std::min(count, s * share); }
    };
    void run(std::size_t n, std::size_t count, const void* work, Call call);
    void serve(std::size_t index);

    std::vector<std::thread> threads_; // thread k takes share k + 1
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Round round_;
    std::uint64_t rounds_ = 0;
    std::size_t pending_ = 0; // helpers of this round not yet done
    bool stop_ = false;
};

} // namespace tessaline::physics

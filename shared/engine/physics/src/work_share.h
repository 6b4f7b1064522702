// share_out: one loop over [0, count) cut into contiguous shares for a few threads.
//
// work(share, from, to) is called once per share, in share order of [0, count);
// the caller runs the first share (and any whose thread can't be started). Below
// kSharedWork elements there is one share, run here; shares(count) tells how many
// there will be (share_out_in sets the number, for loops of few costly elements). Work that writes
// only its own elements, or its own share's storage, gives the same result however the shares fall.
#pragma once

#include "settings.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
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

// The loop in the given number of shares (at most count).
template <class Work> void share_out_in(std::size_t threads, std::size_t count, const Work& work) {
    threads = std::max<std::size_t>(1, std::min(threads, count));
    if (threads == 1) {
        work(std::size_t(0), std::size_t(0), count);
        return;
    }
    const std::size_t share = (count + threads - 1) / threads;
    auto from = [&](std::size_t t) { return std::min(count, t * share); };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    std::size_t started = 1;
    try {
        for (; started < threads; ++started)
            helpers.emplace_back(
                [&work, t = started, a = from(started), b = from(started + 1)] { work(t, a, b); });
    } catch (const std::system_error&) {
        // No thread to be had: the shares left are run here.
    }
    work(std::size_t(0), from(0), from(1));
    for (std::size_t t = started; t < threads; ++t) work(t, from(t), from(t + 1));
    for (std::thread& h : helpers) h.join();
}

template <class Work> void share_out(std::size_t count, const Work& work) {
    share_out_in(shares(count), count, work);
}

} // namespace tessaline::physics

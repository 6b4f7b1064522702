#include "work_share.h"

#include <system_error>

namespace tessaline::physics {

WorkShare::~WorkShare() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

// One loop: the helpers it needs started (once), woken with the round, the caller's
// shares run here, then a wait for the helpers.
void WorkShare::run(std::size_t n, std::size_t count, const void* work, Call call) {
    try {
        while (threads_.size() < n - 1) {
            const std::size_t index = threads_.size() + 1;
            threads_.emplace_back([this, index] { serve(index); });
        }
    } catch (const std::system_error&) {
        // No thread to be had: the shares left are run here.
    }
    Round r{work, call, count, (count + n - 1) / n, std::min(n - 1, threads_.size())};
    {
        std::lock_guard<std::mutex> hold(mutex_);
        round_ = r;
        pending_ = r.helpers;
        ++rounds_;
    }
    wake_.notify_all();
    call(work, 0, r.from(0), r.from(1));
    for (std::size_t s = r.helpers + 1; s < n; ++s) call(work, s, r.from(s), r.from(s + 1));
    std::unique_lock<std::mutex> hold(mutex_);
    done_.wait(hold, [&] { return pending_ == 0; });
}

// A helper: each round it is part of, its share. A round ends only when its helpers
// are done, so a helper never misses one it is part of.
void WorkShare::serve(std::size_t index) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
        wake_.wait(hold, [&] { return stop_ || rounds_ != seen; });
        if (stop_) return;
        seen = rounds_;
        if (index > round_.helpers) continue;
        const Round r = round_;
        hold.unlock();
        r.call(r.work, index, r.from(index), r.from(index + 1));
        hold.lock();
        if (--pending_ == 0) done_.notify_one();
    }
}

} // namespace tessaline::physics

// Signal<Args...>: an event with handlers in connection order. Firing calls a
// copy of the list, so handlers may connect and disconnect freely meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tessaline {

template <class... Args> class Signal {
public:
    using Fn = std::function<void(const Args&...)>;
    struct Handler {
        std::uint64_t id;
        Fn fn;
    };

    // Ids are 1, 2, 3 ... in connection order and never reused.
    std::uint64_t connect(Fn fn) {
        handlers_.push_back({++next_id_, std::move(fn)});
        return next_id_;
    }

    void disconnect(std::uint64_t id) {
        std::erase_if(handlers_, [id](const Handler& h) { return h.id == id; });
    }

    // A handler disconnected meanwhile is still called in this firing; one
    // connected meanwhile first runs in the next.
    void fire(const Args&... args) const {
        if (handlers_.empty()) return;
        std::vector<Handler> copy = handlers_;
        for (const Handler& h : copy) h.fn(args...);
    }

    std::size_t size() const { return handlers_.size(); }

private:
    std::vector<Handler> handlers_;
    std::uint64_t next_id_ = 0;
};

} // namespace tessaline

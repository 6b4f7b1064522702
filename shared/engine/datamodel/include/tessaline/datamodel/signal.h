// Signal<Args...>: an event with handlers in connection order. Firing calls a
// copy of the list, so handlers may connect and disconnect freely meanwhile.
// A signal that never had a handler is one null pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

    Signal() = default;
    Signal(const Signal& other) : state_(other.state_ ? new State(*other.state_) : nullptr) {}
    Signal& operator=(const Signal& other) {
        if (this != &other) state_.reset(other.state_ ? new State(*other.state_) : nullptr);
        return *this;
    }
    Signal(Signal&&) noexcept = default;
    Signal& operator=(Signal&&) noexcept = default;

    // Ids are 1, 2, 3 ... in connection order and never reused.
    std::uint64_t connect(Fn fn) {
        if (!state_) state_ = std::make_unique<State>();
        state_->handlers.push_back({++state_->next_id, std::move(fn)});
        return state_->next_id;
    }

    void disconnect(std::uint64_t id) {
        if (state_) std::erase_if(state_->handlers, [id](const Handler& h) { return h.id == id; });
    }

    // A handler disconnected meanwhile is still called in this firing; one
    // connected meanwhile first runs in the next.
    void fire(const Args&... args) const {
        if (size() == 0) return;
        std::vector<Handler> copy = state_->handlers;
        for (const Handler& h : copy) h.fn(args...);
    }

    std::size_t size() const { return state_ ? state_->handlers.size() : 0; }

private:
    // Made by the first connection and kept from then on, so ids never restart.
    struct State {
        std::vector<Handler> handlers;
        std::uint64_t next_id = 0;
    };
    std::unique_ptr<State> state_;
};

} // namespace tessaline

// Slots<T>: an array of n trivially copyable T whose elements are made by the loop
// that fills them, on whichever thread writes them, instead of all being
// value-initialised first on one (a vector of a heap's contacts would touch
// megabytes of fresh memory on the main thread before any work is shared out).
//
// reset(n) makes room for n elements and drops the old ones; every element of
// [0, size()) must be made before it is read. Room is kept from step to step, and
// grows with half again to spare: a heap whose contacts grow by a few per cent a
// step would otherwise move to fresh memory each time.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace tessaline::physics {

template <class T> class Slots {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    void reset(std::size_t n) {
        if (n > capacity_) {
            data_.reset(); // the old elements are not kept
            capacity_ = n + n / 2;
            data_.reset(static_cast<T*>(
                ::operator new(capacity_ * sizeof(T), std::align_val_t(alignof(T)))));
        }
        size_ = n;
    }
    void clear() { size_ = 0; }
    T& make(std::size_t i, const T& value) { return *::new (data_.get() + i) T(value); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return *std::launder(data_.get() + i); }
    const T& operator[](std::size_t i) const { return *std::launder(data_.get() + i); }
    T* begin() { return std::launder(data_.get()); }
    T* end() { return begin() + size_; }
    const T* begin() const { return std::launder(data_.get()); }
    const T* end() const { return begin() + size_; }

private:
    struct Free {
        void operator()(T* p) const { ::operator delete(p, std::align_val_t(alignof(T))); }
    };
    std::unique_ptr<T, Free> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

} // namespace tessaline::physics

// Member lookup while the parser builds one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::json::detail {

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

struct KeyHash {
    std::uint64_t operator()(std::string_view s) const {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
        const char* p = s.data();
        std::size_t n = s.size();
        while (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h = mix64(h ^ w);
            p += 8;
            n -= 8;
        }
        std::uint64_t w = 0;
        if (n > 0) std::memcpy(&w, p, n);
        return mix64(h ^ w);
    }
};

// Finds members by name in the keys of the object being built, so that a repeated key
// keeps its first position and takes its last value. A scan serves small objects; past
// a few members a hash table keeps building linear, and should crafted keys ever make
// its probe runs long, an ordered index takes over, so no input makes building quadratic.
// Holds indices only: the keys may move while the array grows. Keys is any sequence whose
// elements compare with a string_view.
template <class HashFn = KeyHash, class Keys = std::vector<std::string>> class KeyIndex {
public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kScanLimit = 16;
    static constexpr std::size_t kMaxProbes = 64;

    explicit KeyIndex(const Keys& keys, HashFn hash = HashFn())
        : keys_(keys), hash_(hash), ordered_(Less{&keys}) {}

    // The index of key among the keys, or npos.
    std::size_t find(std::string_view key) {
        if (mode_ == Mode::Scan) {
            if (keys_.size() < kScanLimit) {
                for (std::size_t i = 0; i < keys_.size(); ++i)
                    if (keys_[i] == key) return i;
                return npos;
            }
            mode_ = Mode::Hash;
            rehash(kScanLimit * 4);
        }
        if (mode_ == Mode::Hash) {
            pending_hash_ = hash_(key);
            std::size_t mask = slots_.size() - 1;
            std::size_t at = pending_hash_ & mask;
            auto tag = static_cast<std::uint32_t>(pending_hash_ >> 32);
            for (std::size_t probes = 0; probes < kMaxProbes; ++probes) {
                const Slot& s = slots_[at];
                if (s.index == 0) {
                    pending_slot_ = at;
                    return npos;
                }
                if (s.tag == tag && keys_[s.index - 1] == key) return s.index - 1;
                at = (at + 1) & mask;
            }
            start_ordering();
        }
        auto it = ordered_.find(key);
        return it == ordered_.end() ? npos : *it;
    }

    // Records the last key of the array, appended after find reported it missing.
    void added() {
        auto index = static_cast<std::uint32_t>(keys_.size() - 1);
        if (mode_ == Mode::Hash) {
            slots_[pending_slot_] =
                Slot{index + 1, static_cast<std::uint32_t>(pending_hash_ >> 32)};
            hashes_.push_back(pending_hash_);
            if (keys_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        } else if (mode_ == Mode::Ordered) {
            ordered_.insert(index);
        }
    }

    bool ordered() const { return mode_ == Mode::Ordered; }

private:
    enum class Mode { Scan, Hash, Ordered };
    struct Slot {
        std::uint32_t index = 0; // key index + 1; 0 marks an empty slot
        std::uint32_t tag = 0;   // high half of the key's hash
    };
    struct Less {
        using is_transparent = void;
        const Keys* keys;
        std::string_view at(std::uint32_t i) const { return (*keys)[i]; }
        bool operator()(std::uint32_t a, std::uint32_t b) const { return at(a).compare(at(b)) < 0; }
        bool operator()(std::uint32_t a, std::string_view b) const { return at(a).compare(b) < 0; }
        bool operator()(std::string_view a, std::uint32_t b) const { return a.compare(at(b)) < 0; }
    };

    void rehash(std::size_t size) {
        slots_.assign(size, Slot{});
        std::size_t mask = size - 1;
        // Growing reuses the hashes kept so far rather than reading every key again.
        for (std::size_t i = hashes_.size(); i < keys_.size(); ++i)
            hashes_.push_back(hash_(keys_[i]));
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            std::uint64_t h = hashes_[i];
            std::size_t at = h & mask;
            for (std::size_t probes = 0; slots_[at].index != 0; ++probes) {
                if (probes + 1 >= kMaxProbes) {
                    start_ordering();
                    return;
                }
                at = (at + 1) & mask;
            }
            slots_[at] =
                Slot{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(h >> 32)};
        }
    }

    void start_ordering() {
        mode_ = Mode::Ordered;
        slots_ = {};
        hashes_ = {};
        for (std::size_t i = 0; i < keys_.size(); ++i)
            ordered_.insert(static_cast<std::uint32_t>(i));
    }

    const Keys& keys_;
    HashFn hash_;
    Mode mode_ = Mode::Scan;
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> hashes_; // of every key, in order, while hashing
    std::uint64_t pending_hash_ = 0;
    std::size_t pending_slot_ = 0;
    std::set<std::uint32_t, Less> ordered_;
};

} // namespace tessaline::json::detail

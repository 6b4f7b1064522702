// Member lookup, and the finding of repeated keys, while the parser builds one object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
        // The last 0 to 7 bytes in at most two fixed-size loads (a copy of a variable
        // length is a call): 4 to 7 bytes as two overlapping words, fewer bytes one by one.
        std::uint64_t w = 0;
        if (n >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            w = lo | (std::uint64_t(hi) << 32);
        } else if (n > 0) {
            w = std::uint64_t(static_cast<unsigned char>(p[0])) |
                std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8 |
                std::uint64_t(static_cast<unsigned char>(p[n - 1])) << 16;
        }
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
            start_hashing();
        }
        if (mode_ == Mode::Hash) {
            pending_tag_ = tag_of(hash_(key));
            std::size_t mask = slots_.size() - 1;
            std::size_t at = home(pending_tag_);
            for (std::size_t probes = 0; probes < kMaxProbes; ++probes) {
                const Slot& s = slots_[at];
                if (s.index == 0) {
                    pending_slot_ = at;
                    return npos;
                }
                if (s.tag == pending_tag_ && keys_[s.index - 1] == key) return s.index - 1;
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
            slots_[pending_slot_] = Slot{index + 1, pending_tag_};
            if (keys_.size() * 2 > slots_.size()) grow();
        } else if (mode_ == Mode::Ordered) {
            ordered_.insert(index);
        }
    }

    bool ordered() const { return mode_ == Mode::Ordered; }

private:
    enum class Mode { Scan, Hash, Ordered };
    struct Slot {
        std::uint32_t index = 0; // key index + 1; 0 marks an empty slot
        std::uint32_t tag = 0;   // high half of the key's hash; its top bits pick the home slot
    };
    struct Less {
        using is_transparent = void;
        const Keys* keys;
        std::string_view at(std::uint32_t i) const { return (*keys)[i]; }
        bool operator()(std::uint32_t a, std::uint32_t b) const { return at(a).compare(at(b)) < 0; }
        bool operator()(std::uint32_t a, std::string_view b) const { return at(a).compare(b) < 0; }
        bool operator()(std::string_view a, std::uint32_t b) const { return a.compare(at(b)) < 0; }
    };

    // A key's home slot is given by the top bits of its tag, so doubling the table keeps
    // the slots in order: a key at home i moves to 2i or 2i + 1. Growing walks the old
    // table front to back and writes the new one nearly in sequence, where inserting in
    // key order would touch it at random.
    static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
    std::size_t home(std::uint32_t tag) const { return shift_ >= 32 ? 0 : tag >> shift_; }

    // False when a probe run grew too long, after switching to the ordered index.
    bool place(std::vector<Slot>& slots, Slot s) {
        std::size_t mask = slots.size() - 1;
        std::size_t at = home(s.tag);
        for (std::size_t probes = 0; slots[at].index != 0; ++probes) {
            if (probes + 1 >= kMaxProbes) {
                start_ordering();
                return false;
            }
            at = (at + 1) & mask;
        }
        slots[at] = s;
        return true;
    }

    void resize_table(std::size_t size) {
        shift_ = 32;
        for (std::size_t n = size; n > 1; n >>= 1) --shift_;
    }

    void start_hashing() {
        resize_table(kScanLimit * 4);
        slots_.assign(kScanLimit * 4, Slot{});
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (!place(slots_, Slot{static_cast<std::uint32_t>(i + 1), tag_of(hash_(keys_[i]))}))
                return;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        resize_table(old.size() * 2);
        slots_.assign(old.size() * 2, Slot{});
        for (const Slot& s : old)
            if (s.index != 0 && !place(slots_, s)) return;
    }

    void start_ordering() {
        mode_ = Mode::Ordered;
        slots_ = {};
        for (std::size_t i = 0; i < keys_.size(); ++i)
            ordered_.insert(static_cast<std::uint32_t>(i));
    }

    const Keys& keys_;
    HashFn hash_;
    Mode mode_ = Mode::Scan;
    std::vector<Slot> slots_;
    unsigned shift_ = 32; // 32 - log2 of the table size
    std::uint32_t pending_tag_ = 0;
    std::size_t pending_slot_ = 0;
    std::set<std::uint32_t, Less> ordered_;
};

// For a large object read without an index: first[i] = the smallest j with
// keys[j] == keys[i]. Sorts (hash, index) pairs by a radix sort, which reads and writes
// memory in sequence, and compares keys only within runs of equal hashes; a long run
// (crafted keys that all hash alike) is ordered by the keys themselves, so no input
// makes this quadratic.
template <class HashFn = KeyHash, class Keys = std::vector<std::string>>
void first_copies(const Keys& keys, std::vector<std::uint32_t>& first, HashFn hash = HashFn()) {
    struct Rec {
        std::uint32_t tag; // the top half of the key's hash
        std::uint32_t index;
    };
    // The tag in three digits, low digit first: counts that fit the first-level cache.
    // Equal keys then lie in runs of equal tags.
    constexpr int kDigitBits = 11, kDigits = 3;
    constexpr std::size_t kRunScan = 16; // runs up to this long compare pairwise
    const std::size_t n = keys.size();
    first.resize(n);
    std::vector<Rec> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i)
        a[i] = {static_cast<std::uint32_t>(hash(keys[i]) >> 32), static_cast<std::uint32_t>(i)};
    std::vector<std::uint32_t> count(std::size_t(1) << kDigitBits);
    constexpr std::uint32_t kDigitMask = (1u << kDigitBits) - 1;
    for (int d = 0; d < kDigits; ++d) {
        const int shift = d * kDigitBits;
        std::fill(count.begin(), count.end(), 0);
        for (const Rec& r : a) ++count[(r.tag >> shift) & kDigitMask];
        std::uint32_t sum = 0;
        for (auto& c : count) sum += std::exchange(c, sum);
        for (const Rec& r : a) b[count[(r.tag >> shift) & kDigitMask]++] = r; // stable
        a.swap(b);
    }
    // Runs of equal tags; each run lists its indices in rising order. A key alone in its
    // run is its own first copy, as set here in one sequential pass.
    for (std::size_t i = 0; i < n; ++i) first[i] = static_cast<std::uint32_t>(i);
    for (std::size_t s = 0; s < n;) {
        std::size_t e = s + 1;
        while (e < n && a[e].tag == a[s].tag) ++e;
        if (e - s == 1) {
            s = e;
            continue;
        }
        if (e - s <= kRunScan) {
            for (std::size_t i = s; i < e; ++i) {
                std::uint32_t f = a[i].index;
                for (std::size_t j = s; j < i; ++j)
                    if (keys[a[j].index] == keys[a[i].index]) {
                        f = first[a[j].index];
                        break;
                    }
                first[a[i].index] = f;
            }
        } else {
            std::sort(a.begin() + std::ptrdiff_t(s), a.begin() + std::ptrdiff_t(e),
                      [&](const Rec& x, const Rec& y) {
                          int c = std::string_view(keys[x.index]).compare(keys[y.index]);
                          return c != 0 ? c < 0 : x.index < y.index;
                      });
            for (std::size_t i = s; i < e; ++i)
                first[a[i].index] = i > s && keys[a[i].index] == keys[a[i - 1].index]
                                        ? first[a[i - 1].index]
                                        : a[i].index;
        }
        s = e;
    }
}

} // namespace tessaline::json::detail

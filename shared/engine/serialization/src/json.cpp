#include "tessaline/serialization/json.h"

#include "json_text.h"
#include "key_index.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

namespace tessaline::json {

namespace {

constexpr int kMaxDepth = 512;

// Bytes a string can hold as they are: everything but the quote, the backslash and
// control characters.
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
    }
};
constexpr PlainBytes kPlain;

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

inline int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Prints the shortest digits that read back to the same value, in fixed notation or with
// an exponent, whichever is shorter (fixed on a tie). The library's own plain form prints
// the exact integer digits of large values, such as 12345678901234567168 rather than
// 12345678901234567000, so only the digits are taken from it.
template <class T> void write_shortest(std::string& out, T value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    bool negative_exp = p[1] == '-';
    for (const char* e = p + 2; e < r.ptr; ++e) exp = exp * 10 + (*e - '0');
    if (negative_exp) exp = -exp;

    int exp_digits = std::abs(exp) >= 100 ? 3 : 2;
    int exp_len = n + (n > 1 ? 1 : 0) + 2 + exp_digits;
    int fixed_len = exp >= n - 1 ? exp + 1 : exp >= 0 ? n + 1 : n + 1 - exp;
    if (fixed_len <= exp_len) {
        if (exp >= n - 1) {
            out.append(digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(exp - n + 1), '0');
        } else if (exp >= 0) {
            out.append(digits, static_cast<std::size_t>(exp + 1));
            out += '.';
            out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a >= 100) out += static_cast<char>('0' + a / 100);
    out += static_cast<char>('0' + a / 10 % 10);
    out += static_cast<char>('0' + a % 10);
}

void write_number_text(std::string& out, double d, bool is_float) {
    if (!std::isfinite(d)) {
        out += "null";
    } else if (is_float) {
        write_shortest(out, static_cast<float>(d));
    } else if (std::fabs(d) < 1e15 && std::trunc(d) == d) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
        out.append(buf, r.ptr);
    } else {
        write_shortest(out, d);
    }
}

void line_break(std::string& out, bool pretty, int level) {
    if (!pretty) return;
    detail::new_line(out, level);
}

constexpr auto kBool = static_cast<std::uint8_t>(Value::Type::Bool);
constexpr auto kNumber = static_cast<std::uint8_t>(Value::Type::Number);
constexpr auto kString = static_cast<std::uint8_t>(Value::Type::String);
constexpr auto kArray = static_cast<std::uint8_t>(Value::Type::Array);
constexpr auto kObject = static_cast<std::uint8_t>(Value::Type::Object);

} // namespace

namespace detail {

void new_line(std::string& out, int level) {
    static constexpr char kSpaces[] =
        "                                                                ";
    constexpr std::size_t kRun = sizeof kSpaces - 1;
    out += '\n';
    auto n = static_cast<std::size_t>(level) * 2;
    for (; n > kRun; n -= kRun) out.append(kSpaces, kRun);
    out.append(kSpaces, n);
}

void write_number(std::string& out, double d, bool is_float) {
    write_number_text(out, d, is_float);
}

// Blocks handed out by bumping a pointer, freed all at once. Arenas of trees that were moved
// into this one hang off it and go with it.
struct Arena {
    // Moderate blocks come from the allocator's free lists, already mapped; an allocation
    // too large for them gets a block of its own.
    static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

    struct Block {
        Block* next;
    };

    char* cur;
    char* end;
    Block* blocks = nullptr;
    Arena* adopted = nullptr;
    Arena* next_adopted = nullptr;
    std::size_t next_size;

    // One allocation holds the arena and its first block.
    static Arena* create(std::size_t first) {
        first = std::max<std::size_t>(first, 64);
        void* mem = ::operator new(sizeof(Arena) + first);
        auto* a = new (mem) Arena;
        a->cur = static_cast<char*>(mem) + sizeof(Arena);
        a->end = a->cur + first;
        a->next_size = std::clamp<std::size_t>(first * 2, 4096, kMaxBlock);
        return a;
    }

    static void destroy(Arena* a) noexcept {
        Arena* work = a;
        a->next_adopted = nullptr;
        while (work) {
            Arena* x = work;
            work = x->next_adopted;
            if (Arena* h = x->adopted) {
                Arena* t = h;
                while (t->next_adopted) t = t->next_adopted;
                t->next_adopted = work;
                work = h;
            }
            for (Block* b = x->blocks; b;) {
                Block* next = b->next;
                ::operator delete(b);
                b = next;
            }
            x->~Arena();
            ::operator delete(x);
        }
    }

    struct Mark {
        Block* blocks;
        char* cur;
        char* end;
        std::size_t next_size;
    };
    Mark mark() const { return {blocks, cur, end, next_size}; }
    // Frees what was allocated since the mark.
    void rewind(const Mark& m) noexcept {
        while (blocks != m.blocks) {
            Block* next = blocks->next;
            ::operator delete(blocks);
            blocks = next;
        }
        cur = m.cur;
        end = m.end;
        next_size = m.next_size;
    }

    void adopt(Arena* other) noexcept {
        other->next_adopted = adopted;
        adopted = other;
    }

    void* allocate(std::size_t bytes, std::size_t align) {
        auto p = (reinterpret_cast<std::uintptr_t>(cur) + align - 1) & ~(align - 1);
        auto e = reinterpret_cast<std::uintptr_t>(end);
        if (p <= e && bytes <= e - p) {
            cur = reinterpret_cast<char*>(p + bytes);
            return reinterpret_cast<void*>(p);
        }
        return grow(bytes, align);
    }

private:
    void* grow(std::size_t bytes, std::size_t align) {
        if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
        std::size_t need = bytes + align + sizeof(Block);
        if (need > next_size / 2) {
            // Alone in its block; the current block keeps its room.
            auto* b = static_cast<Block*>(::operator new(need));
            b->next = blocks;
            blocks = b;
            auto p = (reinterpret_cast<std::uintptr_t>(b + 1) + align - 1) & ~(align - 1);
            return reinterpret_cast<void*>(p);
        }
        void* mem = ::operator new(next_size);
        auto* b = static_cast<Block*>(mem);
        b->next = blocks;
        blocks = b;
        cur = static_cast<char*>(mem) + sizeof(Block);
        end = static_cast<char*>(mem) + next_size;
        next_size = std::min(next_size * 2, kMaxBlock);
        return allocate(bytes, align);
    }
};

namespace {

// Frees an arena unless released, for the paths an exception or a failed parse takes.
struct ArenaGuard {
    Arena* arena;
    ~ArenaGuard() {
        if (arena) Arena::destroy(arena);
    }
    Arena* release() {
        Arena* a = arena;
        arena = nullptr;
        return a;
    }
};

} // namespace

StringRep* copy_string(Arena& a, std::string_view s) {
    if (s.empty()) return nullptr;
    void* mem = a.allocate(offsetof(StringRep, data) + s.size(), alignof(StringRep));
    auto* r = static_cast<StringRep*>(mem);
    r->size = s.size();
    std::memcpy(r->data, s.data(), s.size());
    return r;
}

std::string_view copy_key(Arena& a, std::string_view s) {
    if (s.empty()) return {};
    auto* p = static_cast<char*>(a.allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
}

// Value's tree operations, with access to its node.
struct Builder {
    static const Node& node(const Value& v) { return v.n_; }

    static Value* new_items(Arena& a, std::size_t n) {
        return static_cast<Value*>(a.allocate(n * sizeof(Value), alignof(Value)));
    }

    static void place(Value* slot, const Node& n) { new (slot) Value(n); }

    // A copy of v's whole tree inside arena a, as a value living there.
    static Node clone(const Value& v, Arena* a) {
        Node out = v.n_;
        out.arena = a;
        out.flags = v.n_.flags & kMembers;
        if (const Members* m = v.members()) {
            out.members = clone_members(*m, a);
        } else if (v.n_.type == kString) {
            out.string = v.n_.string ? copy_string(*a, v.as_string()) : nullptr;
        }
        return out;
    }

    static Members* clone_members(const Members& m, Arena* a) {
        auto* c = new (a->allocate(sizeof(Members), alignof(Members))) Members{};
        c->number = m.number;
        if (m.string) c->string = copy_string(*a, std::string_view(m.string->data, m.string->size));
        if (m.size) {
            c->items = new_items(*a, m.size);
            for (std::size_t i = 0; i < m.size; ++i) place(&c->items[i], clone(m.items[i], a));
            c->size = c->capacity = m.size;
        }
        if (m.key_count) {
            c->keys = static_cast<std::string_view*>(
                a->allocate(m.key_count * sizeof(std::string_view), alignof(std::string_view)));
            for (std::size_t i = 0; i < m.key_count; ++i)
                new (&c->keys[i]) std::string_view(copy_key(*a, m.keys[i]));
            c->key_count = c->key_capacity = m.key_count;
        }
        return c;
    }

    static bool has_storage(const Value& v) {
        return v.members() || (v.n_.type == kString && v.n_.string);
    }

    // A standalone copy of v, with an arena of its own when it holds anything.
    static Node root_clone(const Value& v) {
        if (!has_storage(v)) {
            Node n = v.n_;
            n.arena = nullptr;
            n.flags = 0;
            return n;
        }
        ArenaGuard guard{Arena::create(4096)};
        Node n = clone(v, guard.arena);
        n.arena = guard.release();
        n.flags |= kOwner;
        return n;
    }

    // v, standalone or not, as a value living in arena a. A tree of its own is handed over
    // whole; anything borrowed from another tree is copied.
    static Node move_into(Value& v, Arena* a) {
        if (!v.standalone()) return clone(v, a);
        if (!(v.n_.flags & kOwner)) {
            Node n = v.n_;
            n.arena = a;
            return n;
        }
        // A lone string is small: copied, and v frees its arena as usual.
        if (v.n_.arena == a || (v.n_.type == kString && !(v.n_.flags & kMembers)))
            return clone(v, a);
        a->adopt(v.n_.arena);
        Node n = v.n_;
        n.arena = a;
        n.flags &= static_cast<std::uint8_t>(~kOwner);
        v.n_ = Node{};
        return n;
    }
};

} // namespace detail

using detail::Arena;
using detail::Builder;
using detail::Members;
using detail::Node;

namespace {

// The members of the object being read: the top of the parser's key stack.
struct KeyRun {
    const std::vector<std::string_view>* keys;
    std::size_t base;
    std::size_t size() const { return keys->size() - base; }
    std::string_view operator[](std::size_t i) const { return (*keys)[base + i]; }
};

} // namespace

class Parser {
public:
    explicit Parser(std::string_view text)
        : begin_(text.data()), end_(text.data() + text.size()), p_(text.data()) {}

    Result<Value> run() {
        // Sized to the text, for small documents: a tree takes about as much room as its text.
        std::size_t first = std::clamp<std::size_t>(static_cast<std::size_t>(end_ - begin_),
                                                    std::size_t{1} << 10, std::size_t{64} << 10);
        detail::ArenaGuard guard{Arena::create(first)};
        arena_ = guard.arena;
        Node v = blank();
        skip_ws();
        if (!parse_value(v, 0)) return Result<Value>::err(std::move(error_));
        skip_ws();
        if (p_ != end_) {
            fail("unexpected data after the JSON document");
            return Result<Value>::err(std::move(error_));
        }
        v.arena = guard.release();
        v.flags |= detail::kOwner;
        return Value(v);
    }

    // For detail::Reader: one value at a time over an arena the parser keeps.
    void start_walk() {
        arena_ = Arena::create(std::clamp<std::size_t>(
            static_cast<std::size_t>(end_ - begin_), std::size_t{1} << 10, std::size_t{64} << 10));
        walk_mark_ = arena_->mark();
    }
    ~Parser() {
        if (walking()) Arena::destroy(arena_);
    }
    char walk_peek() {
        skip_ws();
        return p_ != end_ ? *p_ : '\0';
    }
    // What parse_value checks before it looks at the value.
    bool walk_value_ok(int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (p_ == end_) return fail("unexpected end of input");
        return true;
    }
    template <class F> bool walk_object(int depth, F&& member) {
        skip_ws();
        if (!walk_value_ok(depth) || *p_ != '{') return false;
        return members(member);
    }
    template <class F> bool walk_array(int depth, F&& element) {
        skip_ws();
        if (!walk_value_ok(depth) || *p_ != '[') return false;
        return elements(element);
    }
    const Value* walk_value(int depth) {
        skip_ws();
        Node n = blank();
        if (!parse_value(n, depth)) return nullptr;
        auto* v = static_cast<Value*>(arena_->allocate(sizeof(Value), alignof(Value)));
        Builder::place(v, n);
        return v;
    }
    bool walk_number(int depth, double& number, bool& is_number) {
        skip_ws();
        Node n = blank();
        if (!parse_value(n, depth)) return false;
        is_number = n.type == kNumber;
        number = n.number;
        return true;
    }
    void walk_drop() { arena_->rewind(walk_mark_); }
    bool walk_at_end() {
        skip_ws();
        return p_ == end_;
    }
    const std::string& walk_error() const { return error_; }

private:
    bool walking() const { return arena_ && walk_mark_.cur; }

    Node blank() const {
        Node n;
        n.arena = arena_;
        return n;
    }

    void skip_ws() {
        while (p_ != end_) {
            char c = *p_;
            if (c == ' ') {
                // Indentation comes in runs: eight spaces at a time.
                while (std::endian::native == std::endian::little && end_ - p_ >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p_, 8);
                    w ^= 0x2020202020202020ull;
                    if (w != 0) {
                        p_ += std::countr_zero(w) / 8;
                        break;
                    }
                    p_ += 8;
                }
                if (p_ != end_ && *p_ == ' ') ++p_;
            } else if (c == '\n' || c == '\r' || c == '\t') {
                ++p_;
            } else {
                return;
            }
        }
    }

    // Keeps only the first error; always reports failure.
    bool fail(const char* message) {
        if (error_.empty()) {
            error_ = "JSON error at offset ";
            error_ += std::to_string(static_cast<std::uint64_t>(p_ - begin_));
            error_ += ": ";
            error_ += message;
        }
        return false;
    }

    bool parse_value(Node& out, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (p_ == end_) return fail("unexpected end of input");
        switch (*p_) {
        case '"': {
            std::string_view s;
            if (!parse_string(s)) return false;
            out.type = kString;
            out.string = detail::copy_string(*arena_, s);
            return true;
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return parse_number(out);
        case '[':
            return parse_array(out, depth);
        case '{':
            return parse_object(out, depth);
        case 't':
            out.type = kBool;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.type = kBool;
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return fail("unexpected character");
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return fail("invalid literal");
        p_ += word.size();
        return true;
    }

    // A JSON number at p_ into out, correctly rounded: the fast exact path for short
    // mantissas over small powers of ten, else from_chars; false with "invalid number" or
    // "number out of range".
    bool parse_number(detail::Node& out) {
        // While scanning, gather up to 19 significant digits and the decimal exponent, so
        // that most numbers convert exactly without the general conversion.
        const char* start = p_;
        std::uint64_t mantissa = 0;
        int significant = 0;
        bool many_digits = false;
        std::int64_t exponent = 0;
        auto digit = [&](char c) {
            if (significant < 19) {
                mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
                if (mantissa != 0) ++significant;
            } else {
                many_digits = true;
            }
        };

        bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail("invalid number");
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                digit(*p_);
                if (many_digits) ++exponent;
            }
        } else {
            return fail("invalid number");
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                digit(*p_);
                if (!many_digits) --exponent;
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool negative_exp = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exp = *p_++ == '-';
            if (p_ == end_ || !is_digit(*p_)) return fail("invalid number");
            int e = 0;
            for (; p_ != end_ && is_digit(*p_); ++p_)
                if (e < 100000) e = e * 10 + (*p_ - '0');
            exponent += negative_exp ? -e : e;
        }
        out.type = kNumber;

        if (mantissa == 0 && !many_digits) {
            // Every digit is zero, whatever the exponent.
            out.number = negative ? -0.0 : 0.0;
            return true;
        }
        // An integer below 2^53 times or over an exact power of ten is one correctly rounded
        // operation.
        if (!many_digits && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 &&
            exponent <= 22) {
            static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
            double v = static_cast<double>(mantissa);
            v = exponent < 0 ? v / kPow10[-exponent] : v * kPow10[exponent];
            out.number = negative ? -v : v;
            return true;
        }
        double v = 0.0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc::result_out_of_range) return fail("number out of range");
        if (r.ec != std::errc() || r.ptr != p_) return fail("invalid number");
        out.number = v;
        return true;
    }

    bool parse_hex4(std::uint32_t& value) {
        if (end_ - p_ < 4) return fail("truncated \\u escape");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_digit(static_cast<unsigned char>(*p_++));
            if (d < 0) return fail("invalid \\u escape");
            value = value << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    }

    // After the "\u": one escape, or a surrogate pair, as UTF-8.
    bool parse_unicode(std::string& out) {
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return fail("invalid surrogate pair");
            p_ += 2;
            std::uint32_t low = 0;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid surrogate pair");
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate");
        }
        append_utf8(out, cp);
        return true;
    }

    // The rest of a string from the first byte that is not plain, into out.
    bool parse_string_rest(std::string& out) {
        for (;;) {
            const char* run = p_;
            skip_plain();
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return fail("unterminated string");
            auto c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20) return fail("control character in string");
            if (p_ == end_) return fail("unterminated escape");
            switch (*p_++) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                if (!parse_unicode(out)) return false;
                break;
            default:
                return fail("invalid escape");
            }
        }
    }

    // At the opening quote. out views the text itself when the string holds no escape,
    // else the scratch buffer; either is good until the next string is read.
    // Skips plain string bytes, eight at a time while there are eight left.
    void skip_plain() {
        if constexpr (std::endian::native == std::endian::little) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ull;
            constexpr std::uint64_t kHigh = 0x8080808080808080ull;
            while (end_ - p_ >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p_, 8);
                std::uint64_t quote = w ^ (kOnes * '"');
                std::uint64_t slash = w ^ (kOnes * '\\');
                // A high bit marks the first byte that is a quote, a backslash or below 0x20
                // (bytes past the first may be marked wrongly, and are not looked at).
                std::uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                    ((w - kOnes * 0x20) & ~w);
                hit &= kHigh;
                if (hit) {
                    p_ += std::countr_zero(hit) / 8;
                    return;
                }
                p_ += 8;
            }
        }
        while (p_ != end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
    }

    bool parse_string(std::string_view& out) {
        ++p_;
        const char* run = p_;
        skip_plain();
        if (p_ != end_ && *p_ == '"') {
            out = std::string_view(run, static_cast<std::size_t>(p_ - run));
            ++p_;
            return true;
        }
        text_.assign(run, static_cast<std::size_t>(p_ - run));
        if (!parse_string_rest(text_)) return false;
        out = text_;
        return true;
    }

    // The elements on top of the stack become the container's arrays, in one block at their
    // final size.
    Members* finish(std::size_t base, std::size_t key_base, bool object) {
        std::size_t n = stack_.size() - base;
        std::size_t bytes =
            sizeof(Members) + n * sizeof(Value) + (object ? n * sizeof(std::string_view) : 0);
        char* mem = static_cast<char*>(arena_->allocate(bytes, alignof(Members)));
        auto* items = reinterpret_cast<Value*>(mem + sizeof(Members));
        for (std::size_t i = 0; i < n; ++i) Builder::place(&items[i], stack_[base + i]);
        std::string_view* keys = nullptr;
        if (object) {
            keys = reinterpret_cast<std::string_view*>(items + n);
            std::uninitialized_copy_n(keys_.begin() + static_cast<std::ptrdiff_t>(key_base), n,
                                      keys);
            keys_.resize(key_base);
        }
        stack_.resize(base);
        return new (mem) Members{items, n, n, keys, object ? n : 0, object ? n : 0, 0.0, nullptr};
    }

    // At '['. element() reads each element, at depth + 1.
    template <class F> bool elements(F&& element) {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (!element()) return false;
            skip_ws();
            if (p_ == end_) return fail("unterminated array");
            if (*p_ != ',') break;
            ++p_;
        }
        if (*p_ != ']') return fail("expected ',' or ']'");
        ++p_;
        return true;
    }

    // At '{'. member(key) reads the value of each member, at depth + 1; the key is good
    // until then.
    template <class F> bool members(F&& member) {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') return fail("expected a string key");
            std::string_view key;
            if (!parse_string(key)) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return fail("expected ':'");
            ++p_;
            skip_ws();
            if (!member(key)) return false;
            skip_ws();
            if (p_ == end_) return fail("unterminated object");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    // The value that comes next leaves the stack alone, so it can be read in place there
    // (which also spares reading back a node just written piecemeal).
    bool holds_scalar() const { return p_ == end_ || (*p_ != '[' && *p_ != '{'); }

    bool parse_array(Node& out, int depth) {
        out.type = kArray;
        out.members = nullptr;
        std::size_t base = stack_.size();
        bool ok = elements([&] {
            if (holds_scalar()) {
                stack_.push_back(blank());
                return parse_value(stack_.back(), depth + 1);
            }
            Node item = blank();
            if (!parse_value(item, depth + 1)) return false;
            stack_.push_back(item);
            return true;
        });
        if (!ok) return false;
        if (stack_.size() > base) out.members = finish(base, 0, false);
        return true;
    }

    bool parse_object(Node& out, int depth) {
        out.type = kObject;
        out.members = nullptr;
        std::size_t base = stack_.size();
        KeyRun run{&keys_, keys_.size()};
        detail::KeyIndex<detail::KeyHash, KeyRun> index(run);
        // Past this many members the index's table outgrows the caches and every lookup
        // misses them; the rest are then read without lookups and the repeats dropped
        // in one pass at the end, with the same result.
        constexpr std::size_t kIndexedMembers = 4096;
        bool deferred = false;
        bool ok = members([&](std::string_view key) {
            // A repeated key keeps its first position and takes the last value.
            std::size_t at = deferred ? detail::KeyIndex<>::npos : index.find(key);
            if (at == detail::KeyIndex<>::npos) {
                keys_.push_back(detail::copy_key(*arena_, key));
                stack_.push_back(blank());
                if (!deferred) {
                    index.added();
                    deferred = run.size() >= kIndexedMembers;
                }
                at = stack_.size() - 1 - base;
            }
            if (holds_scalar()) {
                stack_[base + at] = blank();
                return parse_value(stack_[base + at], depth + 1);
            }
            Node member = blank();
            if (!parse_value(member, depth + 1)) return false;
            stack_[base + at] = member;
            return true;
        });
        if (!ok) return false;
        if (deferred) drop_repeats(base, run);
        if (stack_.size() > base) out.members = finish(base, run.base, true);
        return true;
    }

    // Each repeated key of the object being read keeps its first position and takes the
    // value of its last copy; the later copies go.
    void drop_repeats(std::size_t base, const KeyRun& run) {
        detail::first_copies(run, firsts_);
        const std::size_t n = firsts_.size();
        std::size_t i = 0;
        while (i < n && firsts_[i] == i) ++i;
        if (i == n) return;
        for (std::size_t j = i; j < n; ++j)
            if (firsts_[j] != j) stack_[base + firsts_[j]] = stack_[base + j];
        std::size_t w = i;
        for (std::size_t j = i; j < n; ++j) {
            if (firsts_[j] != j) continue;
            stack_[base + w] = stack_[base + j];
            keys_[run.base + w] = keys_[run.base + j];
            ++w;
        }
        stack_.resize(base + w);
        keys_.resize(run.base + w);
    }

    const char* begin_;
    const char* end_;
    const char* p_;
    Arena* arena_ = nullptr;
    std::string error_;
    std::vector<Node> stack_;            // elements of the open containers
    std::vector<std::string_view> keys_; // keys of the open objects
    std::string text_;                   // a string with escapes, being read
    std::vector<std::uint32_t> firsts_;  // drop_repeats' scratch
    Arena::Mark walk_mark_{};
};

namespace detail {

Reader::Reader(std::string_view text) : parser_(std::make_unique<Parser>(text)) {
    parser_->start_walk();
}
Reader::~Reader() = default;

char Reader::peek() {
    return parser_->walk_peek();
}
bool Reader::object(int depth, FunctionRef<bool(std::string_view)> member) {
    return parser_->walk_object(depth, member);
}
bool Reader::array(int depth, FunctionRef<bool()> element) {
    return parser_->walk_array(depth, element);
}
const Value* Reader::value(int depth) {
    return parser_->walk_value(depth);
}
bool Reader::number(int depth, double& number, bool& is_number) {
    return parser_->walk_number(depth, number, is_number);
}
void Reader::drop() {
    parser_->walk_drop();
}
bool Reader::at_end() {
    return parser_->walk_at_end();
}
const std::string& Reader::error() const {
    return parser_->walk_error();
}

} // namespace detail

Value::Value(std::string s) {
    n_.type = kString;
    if (s.empty()) return;
    Arena* a =
        Arena::create(offsetof(detail::StringRep, data) + s.size() + alignof(detail::StringRep));
    n_.string = detail::copy_string(*a, s);
    n_.arena = a;
    n_.flags = detail::kOwner;
}

Value::Value(const Value& other) : n_(Builder::root_clone(other)) {}

Value::Value(Value&& other) {
    if (other.standalone()) {
        n_ = other.n_;
        other.n_ = Node{};
    } else {
        n_ = Builder::root_clone(other);
    }
}

Value& Value::operator=(const Value& other) {
    if (this == &other) return *this;
    if (standalone()) {
        Value copy(other);
        if (n_.flags & detail::kOwner) release();
        n_ = copy.n_;
        copy.n_ = Node{};
    } else {
        // Inside a tree: the copy lives in the tree's arena. other may lie in this value.
        n_ = Builder::clone(other, n_.arena);
    }
    return *this;
}

Value& Value::operator=(Value&& other) {
    if (this == &other) return *this;
    if (standalone()) {
        // Through a temporary: other may be one of this value's own members.
        Value moved(std::move(other));
        if (n_.flags & detail::kOwner) release();
        n_ = moved.n_;
        moved.n_ = Node{};
    } else {
        n_ = Builder::move_into(other, n_.arena);
    }
    return *this;
}

void Value::release() noexcept {
    Arena::destroy(n_.arena);
}

Value Value::array() {
    Node n;
    n.type = kArray;
    n.members = nullptr;
    return Value(n);
}

Value Value::object() {
    Node n;
    n.type = kObject;
    n.members = nullptr;
    return Value(n);
}

Members& Value::writable_members() {
    bool container = n_.type >= kArray;
    if ((container || (n_.flags & detail::kMembers)) && n_.members) return *n_.members;
    if (!n_.arena) {
        n_.arena = Arena::create(1024);
        n_.flags |= detail::kOwner;
    }
    auto* m = new (n_.arena->allocate(sizeof(Members), alignof(Members))) Members{};
    if (!container) {
        // The own payload moves aside, so a number or string keeps it.
        if (n_.type == kNumber) m->number = n_.number;
        if (n_.type == kString) m->string = n_.string;
        n_.flags |= detail::kMembers;
    }
    n_.members = m;
    return *m;
}

const Value* Value::find(std::string_view key) const {
    if (n_.type != kObject || !n_.members) return nullptr;
    const Members& m = *n_.members;
    for (std::size_t i = 0; i < m.key_count; ++i)
        if (m.keys[i] == key) return &m.items[i];
    return nullptr;
}

namespace {

void grow_items(Members& m, Arena& a) {
    std::size_t capacity = std::max<std::size_t>(4, m.capacity * 2);
    Value* items = Builder::new_items(a, capacity);
    for (std::size_t i = 0; i < m.size; ++i) Builder::place(&items[i], Builder::node(m.items[i]));
    m.items = items;
    m.capacity = capacity;
}

void grow_keys(Members& m, Arena& a) {
    std::size_t capacity = std::max<std::size_t>(4, m.key_capacity * 2);
    auto* keys = static_cast<std::string_view*>(
        a.allocate(capacity * sizeof(std::string_view), alignof(std::string_view)));
    std::uninitialized_copy_n(m.keys, m.key_count, keys);
    m.keys = keys;
    m.key_capacity = capacity;
}

} // namespace

void Value::set(std::string_view key, Value value) {
    Members& m = writable_members();
    for (std::size_t i = 0; i < m.key_count; ++i) {
        if (m.keys[i] == key) {
            m.items[i] = std::move(value);
            return;
        }
    }
    Arena& a = *n_.arena;
    if (m.key_count == m.key_capacity) grow_keys(m, a);
    if (m.size == m.capacity) grow_items(m, a);
    new (&m.keys[m.key_count]) std::string_view(detail::copy_key(a, key));
    ++m.key_count;
    Builder::place(&m.items[m.size], Builder::move_into(value, &a));
    ++m.size;
}

void Value::push_back(Value value) {
    Members& m = writable_members();
    Arena& a = *n_.arena;
    if (m.size == m.capacity) grow_items(m, a);
    Builder::place(&m.items[m.size], Builder::move_into(value, &a));
    ++m.size;
}

std::string Value::dump(bool pretty) const {
    std::string out;
    write(out, pretty, 0);
    return out;
}

// Appends the value as JSON at nesting `level`: arrays of scalars stay on one line,
// others break a line before each item when pretty; objects print only their key-value pairs.
void Value::write(std::string& out, bool pretty, int level) const {
    switch (type()) {
    case Type::Null:
        out += "null";
        return;
    case Type::Bool:
        out += n_.boolean ? "true" : "false";
        return;
    case Type::Number:
        write_number_text(out, as_number(), n_.is_float);
        return;
    case Type::String:
        write_escaped(out, as_string());
        return;
    case Type::Array: {
        std::span<const Value> elems = items();
        if (elems.empty()) {
            out += "[]";
            return;
        }
        bool flat = std::none_of(elems.begin(), elems.end(),
                                 [](const Value& v) { return v.is_array() || v.is_object(); });
        out += '[';
        for (std::size_t i = 0; i < elems.size(); ++i) {
            if (flat) {
                if (i > 0) out += pretty ? ", " : ",";
            } else {
                if (i > 0) out += ',';
                line_break(out, pretty, level + 1);
            }
            elems[i].write(out, pretty, level + 1);
        }
        if (!flat) line_break(out, pretty, level);
        out += ']';
        return;
    }
    case Type::Object: {
        std::span<const Value> elems = items();
        Keys names = keys();
        // Values built through push_back may hold more items than keys; only pairs print.
        std::size_t n = std::min(names.size(), elems.size());
        if (n == 0) {
            out += "{}";
            return;
        }
        out += '{';
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += ',';
            line_break(out, pretty, level + 1);
            write_escaped(out, names[i]);
            out += pretty ? ": " : ":";
            elems[i].write(out, pretty, level + 1);
        }
        line_break(out, pretty, level);
        out += '}';
        return;
    }
    }
}

Result<Value> parse(std::string_view text) {
    return Parser(text).run();
}

// Plain runs copied whole; the quote, the backslash and \b \f \n \r \t escaped by name,
// any other byte below 0x20 as \u00XX; all other bytes pass unchanged.
void write_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p != end) {
        const char* run = p;
        while (p != end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        auto c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
        }
        }
    }
    out += '"';
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace tessaline::json
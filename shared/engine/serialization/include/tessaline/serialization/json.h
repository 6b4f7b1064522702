// JSON values, a strict parser and a writer with an optional pretty layout.
//
// Object members keep their insertion order in two parallel arrays (keys and
// items). A number remembers whether it was built from a 32-bit float, so the
// writer can print the shortest text that reads back to that float.
//
// A value that holds strings or members owns an arena where all of its tree
// lives: a parsed document is a handful of large blocks, built by bumping a
// pointer and freed without visiting its values. The values inside a tree
// borrow that arena; copying or moving one of them out copies it into an arena
// of its own, and a tree moved into another one is handed over whole.
#pragma once

#include "tessaline/core/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::json {

class Parser;
class Value;

namespace detail {

struct Arena;
struct Builder;

struct StringRep {
    std::size_t size;
    char data[1];
};

// The members of an array or object, and of any other value that set or push_back was used on.
struct Members {
    Value* items;
    std::size_t size;
    std::size_t capacity;
    std::string_view* keys;
    std::size_t key_count;
    std::size_t key_capacity;
    // The own payload of a number or string that gained members.
    double number;
    StringRep* string;
};

// The whole state of a value, plain data so that the parser and the arena can move it freely.
struct Node {
    union {
        double number = 0.0;
        StringRep* string;
        Members* members;
    };
    // The arena this value owns (with kOwner) or lives in; null for a standalone scalar.
    Arena* arena = nullptr;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    bool boolean = false;
    bool is_float = false;
};

inline constexpr std::uint8_t kOwner = 1;   // arena belongs to this value
inline constexpr std::uint8_t kMembers = 2; // a non-container whose payload moved into members

} // namespace detail

// An object's member names, in order.
class Keys {
public:
    using value_type = std::string_view;
    using iterator = const std::string_view*;
    using const_iterator = const std::string_view*;

    Keys() = default;
    Keys(const std::string_view* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view operator[](std::size_t i) const { return data_[i]; }
    std::string_view front() const { return data_[0]; }
    std::string_view back() const { return data_[size_ - 1]; }
    iterator begin() const { return data_; }
    iterator end() const { return data_ + size_; }

    friend bool operator==(const Keys& a, const Keys& b) {
        if (a.size_ != b.size_) return false;
        for (std::size_t i = 0; i < a.size_; ++i)
            if (a.data_[i] != b.data_[i]) return false;
        return true;
    }
    friend bool operator==(const Keys& a, const std::vector<std::string>& b) {
        if (a.size_ != b.size()) return false;
        for (std::size_t i = 0; i < a.size_; ++i)
            if (a.data_[i] != b[i]) return false;
        return true;
    }

private:
    const std::string_view* data_ = nullptr;
    std::size_t size_ = 0;
};

class Value {
public:
    enum class Type : std::uint32_t {
        Null = 0,
        Bool = 1,
        Number = 2,
        String = 3,
        Array = 4,
        Object = 5
    };

    Value() noexcept {}
    Value(bool b) noexcept {
        n_.type = static_cast<std::uint8_t>(Type::Bool);
        n_.boolean = b;
    }
    Value(double d) noexcept {
        n_.type = static_cast<std::uint8_t>(Type::Number);
        n_.number = d;
    }
    Value(float f) noexcept {
        n_.type = static_cast<std::uint8_t>(Type::Number);
        n_.is_float = true;
        n_.number = static_cast<double>(f);
    }
    Value(std::string s);
    // A string literal would otherwise convert to bool and quietly become true.
    Value(const char*) = delete;

    Value(const Value& other);
    Value(Value&& other);
    Value& operator=(const Value& other);
    Value& operator=(Value&& other);
    ~Value() {
        if (n_.flags & detail::kOwner) release();
    }

    static Value array();
    static Value object();

    Type type() const { return static_cast<Type>(n_.type); }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Number; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }
    // True only for a number built from a 32-bit float.
    bool is_float() const { return n_.is_float; }

    // The payloads, whatever the type; callers test the type first.
    bool as_bool() const { return n_.boolean; }
    double as_number() const {
        if (type() != Type::Number) return 0.0;
        return (n_.flags & detail::kMembers) ? n_.members->number : n_.number;
    }
    std::string_view as_string() const {
        if (type() != Type::String) return {};
        const detail::StringRep* s = (n_.flags & detail::kMembers) ? n_.members->string : n_.string;
        return s ? std::string_view(s->data, s->size) : std::string_view();
    }
    std::span<const Value> items() const {
        const detail::Members* m = members();
        return m ? std::span<const Value>(m->items, m->size) : std::span<const Value>();
    }
    Keys keys() const {
        const detail::Members* m = members();
        return m ? Keys(m->keys, m->key_count) : Keys();
    }

    // The member named key, or null when this is not an object or has no such member.
    const Value* find(std::string_view key) const;
    // Replaces the value of an existing key in place, else appends the member.
    void set(std::string_view key, Value value);
    void push_back(Value value);

    std::string dump(bool pretty = false) const;

private:
    friend class Parser;
    friend struct detail::Builder;

    explicit Value(const detail::Node& n) noexcept : n_(n) {}

    const detail::Members* members() const {
        if (n_.type >= static_cast<std::uint8_t>(Type::Array) || (n_.flags & detail::kMembers))
            return n_.members;
        return nullptr;
    }
    // A standalone value, or the root of a tree: not inside another value's arena.
    bool standalone() const { return !n_.arena || (n_.flags & detail::kOwner); }
    void release() noexcept;
    detail::Members& writable_members();
    void write(std::string& out, bool pretty, int level) const;

    detail::Node n_;
};

static_assert(sizeof(Value) == 24);

// The text, or "JSON error at offset <n>: <message>" for the first fault found.
Result<Value> parse(std::string_view text);

// Appends s as a quoted JSON string.
void write_escaped(std::string& out, std::string_view s);

// Appends the code point in UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

} // namespace tessaline::json

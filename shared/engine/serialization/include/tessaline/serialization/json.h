// JSON values, a strict parser and a writer with an optional pretty layout.
//
// Object members keep their insertion order in two parallel arrays (keys and
// items). A number remembers whether it was built from a 32-bit float, so the
// writer can print the shortest text that reads back to that float.
#pragma once

#include "tessaline/core/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::json {

class Parser;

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

    Value() noexcept : c_() {}
    Value(bool b) noexcept : type_(Type::Bool), boolean_(b), c_() {}
    Value(double d) noexcept : type_(Type::Number), number_(d), c_() {}
    Value(float f) noexcept
        : type_(Type::Number), is_float_(true), number_(static_cast<double>(f)), c_() {}
    Value(std::string s) noexcept : type_(Type::String), s_{std::move(s), nullptr} {}
    // A string literal would otherwise convert to bool and quietly become true.
    Value(const char*) = delete;

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() { destroy(); }

    static Value array();
    static Value object();

    Type type() const { return type_; }
    bool is_bool() const { return type_ == Type::Bool; }
    bool is_number() const { return type_ == Type::Number; }
    bool is_string() const { return type_ == Type::String; }
    bool is_array() const { return type_ == Type::Array; }
    bool is_object() const { return type_ == Type::Object; }
    // True only for a number built from a 32-bit float.
    bool is_float() const { return is_float_; }

    // The payloads, whatever the type; callers test the type first.
    bool as_bool() const { return boolean_; }
    double as_number() const { return number_; }
    const std::string& as_string() const {
        return type_ == Type::String ? s_.string : empty_string();
    }
    const std::vector<Value>& items() const { return members_view().items; }
    const std::vector<std::string>& keys() const { return members_view().keys; }

    // The member named key, or null when this is not an object or has no such member.
    const Value* find(std::string_view key) const;
    // Replaces the value of an existing key in place, else appends the member.
    void set(std::string_view key, Value value);
    void push_back(Value value);

    std::string dump(bool pretty = false) const;

private:
    friend class Parser;

    struct Members {
        std::vector<std::string> keys;
        std::vector<Value> items;
    };
    // A string value keeps members only if set or push_back is used on it.
    struct Text {
        std::string string;
        std::unique_ptr<Members> members;
    };

    static const std::string& empty_string();
    static const Members& empty_members();
    const Members& members_view() const {
        if (type_ != Type::String) return c_;
        return s_.members ? *s_.members : empty_members();
    }
    Members& members();
    void take(Value&& from) noexcept;
    void destroy() noexcept {
        if (type_ == Type::String)
            s_.~Text();
        else
            c_.~Members();
    }
    void write(std::string& out, bool pretty, int level) const;

    Type type_ = Type::Null;
    bool boolean_ = false;
    bool is_float_ = false;
    double number_ = 0.0;
    // Only one of the two is alive: the text for a String, the members for every other type.
    // Sharing the storage keeps numbers, which fill large documents, small.
    union {
        Members c_;
        Text s_;
    };
};

// The text, or "JSON error at offset <n>: <message>" for the first fault found.
Result<Value> parse(std::string_view text);

// Appends s as a quoted JSON string.
void write_escaped(std::string& out, std::string_view s);

// Appends the code point in UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

} // namespace tessaline::json

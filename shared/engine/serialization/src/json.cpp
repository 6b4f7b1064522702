#include "tessaline/serialization/json.h"

#include "key_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
    std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp);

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

void write_number(std::string& out, double d, bool is_float) {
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
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

} // namespace

class Parser {
public:
    explicit Parser(std::string_view text)
        : begin_(text.data()), end_(text.data() + text.size()), p_(text.data()) {}

    Result<Value> run() {
        Value v;
        skip_ws();
        if (!parse_value(v, 0)) return Result<Value>::err(std::move(error_));
        skip_ws();
        if (p_ != end_) {
            fail("unexpected data after the JSON document");
            return Result<Value>::err(std::move(error_));
        }
        return v;
    }

private:
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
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

    bool parse_value(Value& out, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (p_ == end_) return fail("unexpected end of input");
        switch (*p_) {
        case '"':
            out.type_ = Value::Type::String;
            text_.clear();
            if (!parse_string(text_)) return false;
            become_string(out, text_);
            return true;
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
            out.type_ = Value::Type::Bool;
            out.boolean_ = true;
            return literal("true");
        case 'f':
            out.type_ = Value::Type::Bool;
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return fail("unexpected character");
        }
    }

    // out is a fresh Null, whose members are the live part of its storage.
    static void become_string(Value& out, const std::string& text) {
        std::string copy(text);
        out.c_.~Members();
        new (&out.s_) Value::Text{std::move(copy), nullptr};
        out.type_ = Value::Type::String;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return fail("invalid literal");
        p_ += word.size();
        return true;
    }

    bool parse_number(Value& out) {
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
        out.type_ = Value::Type::Number;

        if (mantissa == 0 && !many_digits) {
            // Every digit is zero, whatever the exponent.
            out.number_ = negative ? -0.0 : 0.0;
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
            out.number_ = negative ? -v : v;
            return true;
        }
        double v = 0.0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc::result_out_of_range) return fail("number out of range");
        if (r.ec != std::errc() || r.ptr != p_) return fail("invalid number");
        out.number_ = v;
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

    bool parse_string(std::string& out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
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

    // Elements and keys of the container open at one depth gather here, so each finished
    // container allocates its arrays once, at their final size.
    struct Level {
        std::vector<Value> items;
        std::vector<std::string> keys;
    };

    Level& level(int depth) {
        // Reserved in full once, so the levels never move while their elements are in use.
        if (levels_.capacity() == 0) levels_.reserve(kMaxDepth + 1);
        if (levels_.size() <= static_cast<std::size_t>(depth))
            levels_.resize(static_cast<std::size_t>(depth) + 1);
        return levels_[static_cast<std::size_t>(depth)];
    }

    template <class T> static void take(std::vector<T>& from, std::vector<T>& to) {
        if (from.size() >= 256) {
            // Moving a large run element by element costs more than its spare capacity.
            to = std::move(from);
            from = {};
        } else {
            to.assign(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            from.clear();
        }
    }

    bool parse_array(Value& out, int depth) {
        ++p_;
        out.type_ = Value::Type::Array;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        Level& lv = level(depth);
        for (;;) {
            skip_ws();
            lv.items.emplace_back();
            if (!parse_value(lv.items.back(), depth + 1)) return false;
            skip_ws();
            if (p_ == end_) return fail("unterminated array");
            if (*p_ != ',') break;
            ++p_;
        }
        if (*p_ != ']') return fail("expected ',' or ']'");
        ++p_;
        take(lv.items, out.c_.items);
        return true;
    }

    bool parse_object(Value& out, int depth) {
        ++p_;
        out.type_ = Value::Type::Object;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        Level& lv = level(depth);
        detail::KeyIndex<> index(lv.keys);
        for (;;) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') return fail("expected a string key");
            text_.clear();
            if (!parse_string(text_)) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return fail("expected ':'");
            ++p_;
            skip_ws();
            // A repeated key keeps its first position and takes the last value.
            Value* member;
            std::size_t at = index.find(text_);
            if (at == detail::KeyIndex<>::npos) {
                lv.keys.push_back(text_);
                lv.items.emplace_back();
                index.added();
                member = &lv.items.back();
            } else {
                member = &lv.items[at];
                *member = Value();
            }
            if (!parse_value(*member, depth + 1)) return false;
            skip_ws();
            if (p_ == end_) return fail("unterminated object");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                take(lv.keys, out.c_.keys);
                take(lv.items, out.c_.items);
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    const char* begin_;
    const char* end_;
    const char* p_;
    std::string error_;
    std::vector<Level> levels_;
    std::string text_; // the string or key being read
};

Value::Value(const Value& other)
    : type_(other.type_), boolean_(other.boolean_), is_float_(other.is_float_),
      number_(other.number_) {
    if (type_ == Type::String) {
        auto members = other.s_.members ? std::make_unique<Members>(*other.s_.members) : nullptr;
        new (&s_) Text{other.s_.string, std::move(members)};
    } else {
        new (&c_) Members(other.c_);
    }
}

Value::Value(Value&& other) noexcept {
    take(std::move(other));
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // Through a temporary: other may be one of this value's own members.
        Value moved(std::move(other));
        destroy();
        take(std::move(moved));
    }
    return *this;
}

void Value::take(Value&& from) noexcept {
    type_ = from.type_;
    boolean_ = from.boolean_;
    is_float_ = from.is_float_;
    number_ = from.number_;
    if (type_ == Type::String)
        new (&s_) Text(std::move(from.s_));
    else
        new (&c_) Members(std::move(from.c_));
}

const std::string& Value::empty_string() {
    static const std::string empty;
    return empty;
}

const Value::Members& Value::empty_members() {
    static const Members empty;
    return empty;
}

Value::Members& Value::members() {
    if (type_ != Type::String) return c_;
    if (!s_.members) s_.members = std::make_unique<Members>();
    return *s_.members;
}

Value Value::array() {
    Value v;
    v.type_ = Type::Array;
    return v;
}

Value Value::object() {
    Value v;
    v.type_ = Type::Object;
    return v;
}

const Value* Value::find(std::string_view key) const {
    if (type_ != Type::Object) return nullptr;
    const Members& p = c_;
    for (std::size_t i = 0; i < p.keys.size(); ++i)
        if (p.keys[i] == key) return &p.items[i];
    return nullptr;
}

void Value::set(std::string_view key, Value value) {
    Members& p = members();
    for (std::size_t i = 0; i < p.keys.size(); ++i) {
        if (p.keys[i] == key) {
            p.items[i] = std::move(value);
            return;
        }
    }
    p.keys.emplace_back(key);
    p.items.push_back(std::move(value));
}

void Value::push_back(Value value) {
    members().items.push_back(std::move(value));
}

std::string Value::dump(bool pretty) const {
    std::string out;
    write(out, pretty, 0);
    return out;
}

void Value::write(std::string& out, bool pretty, int level) const {
    switch (type_) {
    case Type::Null:
        out += "null";
        return;
    case Type::Bool:
        out += boolean_ ? "true" : "false";
        return;
    case Type::Number:
        write_number(out, number_, is_float_);
        return;
    case Type::String:
        write_escaped(out, as_string());
        return;
    case Type::Array: {
        const std::vector<Value>& elems = items();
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
        const std::vector<Value>& elems = items();
        const std::vector<std::string>& names = keys();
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

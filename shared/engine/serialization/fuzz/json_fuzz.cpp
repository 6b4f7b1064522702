// Parses arbitrary bytes; whatever parses must print, parse back to the same value and
// print the same text again, in both layouts. Failures must carry the error form.
#include "tessaline/serialization/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using tessaline::json::Value;

namespace {

[[noreturn]] void fault(const char* what, const std::string& text) {
    std::fprintf(stderr, "json fuzz: %s\n%.2000s\n", what, text.c_str());
    std::abort();
}

// Recurses in step through both trees. The float mark is compared along with the type because the
// writer chooses a number's digits by it.
bool same(const Value& a, const Value& b) {
    if (a.type() != b.type() || a.is_float() != b.is_float()) return false;
    switch (a.type()) {
    case Value::Type::Null:
        return true;
    case Value::Type::Bool:
        return a.as_bool() == b.as_bool();
    case Value::Type::Number:
        return a.as_number() == b.as_number(); // -0 prints as 0
    case Value::Type::String:
        return a.as_string() == b.as_string();
    case Value::Type::Array:
    case Value::Type::Object:
        // Keys are compared in order, so reordered members count as a change. Equal item counts
        // keep the index into b in range below.
        if (a.keys() != b.keys() || a.items().size() != b.items().size()) return false;
        for (std::size_t i = 0; i < a.items().size(); ++i)
            if (!same(a.items()[i], b.items()[i])) return false;
        return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tessaline::json::parse(text);
    if (!parsed) {
        const std::string& e = parsed.error();
        static constexpr std::string_view prefix = "JSON error at offset ";
        // compare clamps to the length of e, so a message shorter than the prefix is a mismatch,
        // not an out-of-range read.
        if (e.compare(0, prefix.size(), prefix) != 0) fault("bad error form", e);
        // strtoull stops at the first non-digit: "JSON error at offset 12: ..." gives 12.
        std::size_t offset = std::strtoull(e.c_str() + prefix.size(), nullptr, 10);
        // An offset equal to size is allowed, since a fault can lie at the end of input, as when
        // "[" is never closed.
        if (offset > size) fault("error offset past the end", e);
    } else {
        const Value& v = parsed.value();
        std::string compact = v.dump(false);
        for (bool pretty : {false, true}) {
            std::string out = pretty ? v.dump(true) : compact;
            auto again = tessaline::json::parse(out);
            if (!again) fault(again.error().c_str(), out);
            if (!same(v, again.value())) fault("value changed in a round trip", out);
            // Both layouts are held to the one compact text, so the pretty form must parse to a
            // value that prints identically.
            if (again.value().dump(false) != compact) fault("text changed in a round trip", out);
        }
    }

    // Any bytes survive as a string.
    Value s{std::string(text)};
    auto back = tessaline::json::parse(s.dump());
    // The test for success comes first, as value() is only meaningful then. The views compare by
    // length, so embedded zero bytes count.
    if (!back || !back.value().is_string() || back.value().as_string() != text)
        fault("string did not round trip", s.dump());
    return 0;
}

// Reflection: a process-wide registry of classes, each with a base and an
// ordered list of named, typed properties read and written through
// type-erased callables. The layer knows nothing of instances: getters and
// setters receive the object as an untyped pointer.
#pragma once

#include "tessaline/core/math.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tessaline {

// The position of an alternative is its type tag, shared with the place files
// and the scripting bridge.
using PropertyValue =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Vec3, CFrame>;

// The tags by name. They stay the 32-bit numbers the files store, so fields and
// signatures keep std::int32_t; a switch over a tag converts it to this type,
// names every case and has no default, so that a new type shows (-Wswitch)
// every place that must learn it. A number outside the list is no case at all.
enum PropertyType : std::int32_t {
    kTypeNil = 0,
    kTypeBool = 1,
    kTypeInt = 2,
    kTypeFloat = 3,
    kTypeString = 4,
    kTypeVec3 = 5,
    kTypeCFrame = 6,
};
inline constexpr std::int32_t kPropertyTypeCount = kTypeCFrame + 1;

static_assert(std::variant_size_v<PropertyValue> == kPropertyTypeCount);
static_assert(std::is_same_v<std::variant_alternative_t<kTypeNil, PropertyValue>, std::monostate>);
static_assert(std::is_same_v<std::variant_alternative_t<kTypeBool, PropertyValue>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<kTypeInt, PropertyValue>, std::int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<kTypeFloat, PropertyValue>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<kTypeString, PropertyValue>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<kTypeVec3, PropertyValue>, Vec3>);
static_assert(std::is_same_v<std::variant_alternative_t<kTypeCFrame, PropertyValue>, CFrame>);

inline std::int32_t type_of(const PropertyValue& v) {
    return static_cast<std::int32_t>(v.index());
}
// The tag of the alternative held, for a switch.
inline PropertyType tag_of(const PropertyValue& v) {
    return static_cast<PropertyType>(v.index());
}

// "nil", "bool", "int", "float", "string", "Vec3", "CFrame"; "?" for any other number.
const char* type_name(std::int32_t tag);

// The conversions every reflected setter applies; nothing when the value does
// not fit. Floats convert to int only when integral and inside the int64
// range (NaN and the infinities are refused).
template <class T> std::optional<T> value_as(const PropertyValue& v);

template <> inline std::optional<bool> value_as<bool>(const PropertyValue& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return std::nullopt;
}
template <> inline std::optional<std::int64_t> value_as<std::int64_t>(const PropertyValue& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) {
        // -2^63 is exact as a double; 2^63 is the first value out of range.
        if (std::floor(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}
template <> inline std::optional<double> value_as<double>(const PropertyValue& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
}
template <> inline std::optional<std::string> value_as<std::string>(const PropertyValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}
template <> inline std::optional<Vec3> value_as<Vec3>(const PropertyValue& v) {
    if (auto* p = std::get_if<Vec3>(&v)) return *p;
    return std::nullopt;
}
template <> inline std::optional<CFrame> value_as<CFrame>(const PropertyValue& v) {
    if (auto* p = std::get_if<CFrame>(&v)) return *p;
    return std::nullopt;
}

struct PropertyInfo {
    std::string name; // exact, case-sensitive
    std::int32_t type = 0;
    bool read_only = false;
    bool transient = false; // run-time state: not saved, not copied by the editor
    std::function<PropertyValue(const void*)> getter;
    std::function<bool(void*, const PropertyValue&)> setter;
};

struct ClassInfo {
    std::string name;
    const ClassInfo* base = nullptr;
    std::vector<PropertyInfo> properties; // own properties, in declaration order

    // Own properties first, then up the base chain.
    const PropertyInfo* find_property(std::string_view name) const;
    // Root class's properties first, own ones last.
    std::vector<const PropertyInfo*> all_properties() const;
    bool is_a(std::string_view name) const;
};

class ClassRegistry {
public:
    static ClassRegistry& instance();

    ClassInfo* register_class(const std::string& name, const std::string& base_name);
    const ClassInfo* find(std::string_view name) const;
    std::vector<std::string> class_names() const;

private:
    // Records never move, so ClassInfo pointers live until the process ends.
    std::map<std::string, std::unique_ptr<ClassInfo>, std::less<>> classes_;
};

// Declares class T and its properties; every call returns the builder.
template <class T> class ClassBuilder {
public:
    ClassBuilder(const std::string& name, const std::string& base_name)
        : info_(ClassRegistry::instance().register_class(name, base_name)) {}

    template <class G, class S>
    ClassBuilder& property(const char* name, G (T::*get)() const, void (T::*set)(S)) {
        using Value = std::decay_t<S>;
        PropertyInfo p = make_info<G>(name, get);
        p.setter = [set](void* obj, const PropertyValue& v) {
            std::optional<Value> converted = value_as<Value>(v);
            if (!converted) return false;
            (static_cast<T*>(obj)->*set)(*converted);
            return true;
        };
        info_->properties.push_back(std::move(p));
        return *this;
    }

    template <class G> ClassBuilder& read_only_property(const char* name, G (T::*get)() const) {
        PropertyInfo p = make_info<G>(name, get);
        p.read_only = true;
        p.setter = [](void*, const PropertyValue&) { return false; };
        info_->properties.push_back(std::move(p));
        return *this;
    }

    // Marks the property appended last.
    ClassBuilder& transient() {
        info_->properties.back().transient = true;
        return *this;
    }

private:
    template <class G> static PropertyInfo make_info(const char* name, G (T::*get)() const) {
        using Value = std::decay_t<G>;
        PropertyInfo p;
        p.name = name;
        p.type = type_of(PropertyValue(std::in_place_type<Value>));
        p.getter = [get](const void* obj) {
            return PropertyValue(std::in_place_type<Value>, (static_cast<const T*>(obj)->*get)());
        };
        return p;
    }

    ClassInfo* info_;
};

} // namespace tessaline

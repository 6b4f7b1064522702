#include "tessaline/serialization/place_text.h"

#include "tessaline/datamodel/classes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tessaline {

namespace {

// Integers beyond this lose precision as JSON numbers (doubles).
constexpr double kExactIntLimit = 9007199254740992.0; // 2^53
constexpr std::int64_t kExactInt = 9007199254740992;

json::Value text(const char* s) {
    return json::Value(std::string(s));
}

} // namespace

json::Value json_number_or_string(double d) {
    if (std::isnan(d)) return text("NaN");
    if (std::isinf(d)) return text(d > 0 ? "Infinity" : "-Infinity");
    return json::Value(d);
}

json::Value vec3_to_json(const Vec3& v) {
    json::Value a = json::Value::array();
    a.push_back(json::Value(v.x));
    a.push_back(json::Value(v.y));
    a.push_back(json::Value(v.z));
    return a;
}

json::Value value_to_json(const PropertyValue& value) {
    switch (value.index()) {
    case 1:
        return json::Value(std::get<bool>(value));
    case 2: {
        std::int64_t v = std::get<std::int64_t>(value);
        if (v >= -kExactInt && v <= kExactInt) return json::Value(static_cast<double>(v));
        return json::Value(std::to_string(v));
    }
    case 3:
        return json_number_or_string(std::get<double>(value));
    case 4:
        return json::Value(std::get<std::string>(value));
    case 5:
        return vec3_to_json(std::get<Vec3>(value));
    case 6: {
        const CFrame& f = std::get<CFrame>(value);
        json::Value rot = json::Value::array();
        rot.push_back(json::Value(f.rotation.x));
        rot.push_back(json::Value(f.rotation.y));
        rot.push_back(json::Value(f.rotation.z));
        rot.push_back(json::Value(f.rotation.w));
        json::Value o = json::Value::object();
        o.set("pos", vec3_to_json(f.position));
        o.set("rot", std::move(rot));
        return o;
    }
    default:
        return json::Value();
    }
}

json::Value instance_to_json(const Instance& instance, DefaultInstances& cache) {
    json::Value o = json::Value::object();
    o.set("class", text(instance.class_name()));
    std::vector<SavedProperty> saved = collect_saved_properties(cache, instance);
    if (!saved.empty()) {
        json::Value props = json::Value::object();
        for (const auto& [property, value] : saved) props.set(property->name, value_to_json(value));
        o.set("properties", std::move(props));
    }
    if (!instance.children().empty()) {
        json::Value children = json::Value::array();
        for (const auto& child : instance.children())
            children.push_back(instance_to_json(*child, cache));
        o.set("children", std::move(children));
    }
    return o;
}

std::string write_text_place(const Instance& root) {
    DefaultInstances cache;
    json::Value doc = json::Value::object();
    doc.set("format", text("tessaline-place"));
    doc.set("version", json::Value(1.0));
    doc.set("root", instance_to_json(root, cache));
    std::string out = doc.dump(true);
    out += '\n';
    return out;
}

namespace {

// Round to nearest like the hardware, without converting a double that lies
// outside the float range (undefined in C++): from the midpoint between
// FLT_MAX and 2^128 up, the result is infinite.
float narrow(double d) {
    constexpr double kOverflow = 340282356779733661637539395458142568448.0; // 0x1.ffffffp127
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

} // namespace

bool read_float_array(const json::Value& value, std::size_t n, float* out) {
    if (!value.is_array() || value.items().size() != n) return false;
    for (const json::Value& item : value.items())
        if (!item.is_number()) return false;
    for (std::size_t i = 0; i < n; ++i) out[i] = narrow(value.items()[i].as_number());
    return true;
}

namespace {

// Base 10 with leading white space and a sign, using up the whole text and
// fitting in 64 bits.
std::optional<std::int64_t> parse_int_text(const std::string& s) {
    const char* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || end != begin + s.size()) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

} // namespace

std::optional<PropertyValue> value_from_json(const json::Value& value, std::int32_t type) {
    switch (type) {
    case 1:
        if (value.is_bool()) return PropertyValue(value.as_bool());
        return std::nullopt;
    case 2:
        if (value.is_number()) {
            double d = value.as_number();
            if (std::floor(d) == d && std::fabs(d) <= kExactIntLimit)
                return PropertyValue(static_cast<std::int64_t>(d));
            return std::nullopt;
        }
        if (value.is_string()) {
            if (auto v = parse_int_text(value.as_string())) return PropertyValue(*v);
        }
        return std::nullopt;
    case 3:
        if (value.is_number()) return PropertyValue(value.as_number());
        if (value.is_string()) {
            const std::string& s = value.as_string();
            if (s == "NaN") return PropertyValue(std::numeric_limits<double>::quiet_NaN());
            if (s == "Infinity") return PropertyValue(std::numeric_limits<double>::infinity());
            if (s == "-Infinity") return PropertyValue(-std::numeric_limits<double>::infinity());
        }
        return std::nullopt;
    case 4:
        if (value.is_string()) return PropertyValue(value.as_string());
        return std::nullopt;
    case 5: {
        float v[3];
        if (!read_float_array(value, 3, v)) return std::nullopt;
        return PropertyValue(Vec3(v[0], v[1], v[2]));
    }
    case 6: {
        const json::Value* pos = value.find("pos");
        const json::Value* rot = value.find("rot");
        float p[3], r[4];
        if (!pos || !rot || !read_float_array(*pos, 3, p) || !read_float_array(*rot, 4, r))
            return std::nullopt;
        CFrame f;
        f.position = Vec3(p[0], p[1], p[2]);
        f.rotation = Quat(r[0], r[1], r[2], r[3]);
        return PropertyValue(f);
    }
    default:
        return std::nullopt;
    }
}

std::shared_ptr<Instance> TextPlaceReader::fail(std::string_view message) {
    if (error_.empty()) {
        error_ = "invalid place file: ";
        error_ += message;
    }
    return nullptr;
}

Result<std::shared_ptr<Instance>> TextPlaceReader::read(std::string_view text) {
    using R = Result<std::shared_ptr<Instance>>;
    Result<json::Value> parsed = json::parse(text);
    if (!parsed) return R::err(parsed.error());
    const json::Value& doc = parsed.value();
    const json::Value* format = doc.find("format");
    const json::Value* version = doc.find("version");
    const json::Value* root = doc.find("root");
    if (!format || !format->is_string() || format->as_string() != "tessaline-place" || !root)
        return R::err("invalid place file: not a Tessaline place");
    if (!version || !version->is_number() || version->as_number() != 1.0)
        return R::err("invalid place file: unsupported version");
    std::shared_ptr<Instance> instance = read_instance(*root, 0);
    if (!instance) return R::err(error_);
    return instance;
}

std::shared_ptr<Instance> TextPlaceReader::read_instance(const json::Value& value,
                                                         std::int32_t depth) {
    if (depth > kPlaceMaxDepth) return fail("hierarchy is nested too deeply");
    if (++instances_ > kPlaceMaxInstances) return fail("too many instances");
    if (!value.is_object()) return fail("instance must be an object");
    const json::Value* class_name = value.find("class");
    if (!class_name || !class_name->is_string()) return fail("instance is missing its class");
    std::shared_ptr<Instance> instance = create_instance(class_name->as_string());
    if (!instance) return fail("unknown or abstract class '" + class_name->as_string() + "'");

    const json::Value* props = value.find("properties");
    if (props && props->is_object()) {
        const ClassInfo* info = instance->class_info();
        for (std::size_t i = 0; i < props->keys().size(); ++i) {
            const PropertyInfo* p = info->find_property(props->keys()[i]);
            if (!p || p->read_only || p->transient) continue;
            // The setter's checked conversion has the last word.
            if (auto v = value_from_json(props->items()[i], p->type))
                p->setter(static_cast<Instance*>(instance.get()), *v);
        }
    }
    const json::Value* children = value.find("children");
    if (children && children->is_array()) {
        for (const json::Value& item : children->items()) {
            std::shared_ptr<Instance> child = read_instance(item, depth + 1);
            if (!child) return nullptr;
            child->set_parent(instance.get());
        }
    }
    return instance;
}

} // namespace tessaline

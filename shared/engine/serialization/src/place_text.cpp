/*
 * Writes an instance tree as a JSON document and reads one back. The writer lays out the text
 * directly and must agree with value_to_json and instance_to_json, which build the same document
 * as a tree. Reading first tries a streaming pass that accepts only the writer's own member order;
 * if it gives up, the whole text is parsed into a JSON tree and read again, and that second pass
 * supplies the error message. Both readers drop a property value that does not fit, leaving the
 * property as create_instance made it, but fail the whole document on a bad class or child.
 */
#include "place_text.h"

#include "tessaline/datamodel/classes.h"

#include "json_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tessaline {

namespace {

// Integers beyond this lose precision as JSON numbers (doubles).
constexpr double kExactIntLimit = 9007199254740992.0; // 2^53
// The limit as an integer, so that the writers compare before converting: 2^53 + 1 turned into a
// double first would round to 2^53 and pass.
constexpr std::int64_t kExactInt = 9007199254740992;

json::Value text(const char* s) {
    return json::Value(std::string(s));
}

} // namespace

// JSON has no number for NaN or the infinities, so they become strings that value_from_json reads
// back under the same three spellings.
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
    switch (tag_of(value)) {
    case kTypeBool:
        return json::Value(std::get<bool>(value));
    case kTypeInt: {
        std::int64_t v = std::get<std::int64_t>(value);
        // Both ends are inclusive, as in value_from_json. 9007199254740993 lies outside and is
        // written as the string "9007199254740993", which parse_int_text reads back exactly.
        if (v >= -kExactInt && v <= kExactInt) return json::Value(static_cast<double>(v));
        return json::Value(std::to_string(v));
    }
    case kTypeFloat:
        return json_number_or_string(std::get<double>(value));
    case kTypeString:
        return json::Value(std::get<std::string>(value));
    case kTypeVec3:
        return vec3_to_json(std::get<Vec3>(value));
    case kTypeCFrame: {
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
    case kTypeNil:
        break;
    }
    return json::Value();
}

// Empty "properties" and "children" are left out rather than written empty;
// TextPlaceWriter::instance makes the same choices and must change together with this.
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

namespace {

// Lays the document out directly, in exactly the bytes that dumping the tree that
// instance_to_json builds would give, without building that tree.
class TextPlaceWriter {
public:
    explicit TextPlaceWriter(std::string& out) : out_(out) {}

    // StreamingTextReader expects these three members in this order; with another order the file
    // would still load, but only through the tree reader.
    void document(const Instance& root) {
        out_ += "{";
        line(1);
        out_ += "\"format\": \"tessaline-place\",";
        line(1);
        out_ += "\"version\": 1,";
        line(1);
        out_ += "\"root\": ";
        instance(root, 1);
        line(0);
        out_ += "}\n";
    }

private:
    void line(int level) { json::detail::new_line(out_, level); }

    void key(std::string_view name, int level) {
        line(level);
        json::write_escaped(out_, name);
        out_ += ": ";
    }

    void number(double d, bool is_float) { json::detail::write_number(out_, d, is_float); }

    void floats(const float* v, int n) {
        out_ += '[';
        for (int i = 0; i < n; ++i) {
            if (i > 0) out_ += ", ";
            number(static_cast<double>(v[i]), true);
        }
        out_ += ']';
    }

    // A property value as value_to_json gives it, written at the given level.
    void value(const PropertyValue& value, int level) {
        switch (tag_of(value)) {
        case kTypeBool:
            out_ += std::get<bool>(value) ? "true" : "false";
            return;
        case kTypeInt: {
            std::int64_t v = std::get<std::int64_t>(value);
            if (v >= -kExactInt && v <= kExactInt)
                number(static_cast<double>(v), false);
            else
                json::write_escaped(out_, std::to_string(v));
            return;
        }
        case kTypeFloat: {
            double d = std::get<double>(value);
            if (std::isnan(d))
                out_ += "\"NaN\"";
            else if (std::isinf(d))
                out_ += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
            else
                number(d, false);
            return;
        }
        case kTypeString:
            json::write_escaped(out_, std::get<std::string>(value));
            return;
        case kTypeVec3: {
            const Vec3& v = std::get<Vec3>(value);
            const float xyz[3] = {v.x, v.y, v.z};
            floats(xyz, 3);
            return;
        }
        // Unlike a vector, a frame spans several lines, so level matters only here: its members go
        // one level deeper and the closing brace returns to level.
        case kTypeCFrame: {
            const CFrame& f = std::get<CFrame>(value);
            const float pos[3] = {f.position.x, f.position.y, f.position.z};
            const float rot[4] = {f.rotation.x, f.rotation.y, f.rotation.z, f.rotation.w};
            out_ += '{';
            key("pos", level + 1);
            floats(pos, 3);
            out_ += ',';
            key("rot", level + 1);
            floats(rot, 4);
            line(level);
            out_ += '}';
            return;
        }
        case kTypeNil:
            out_ += "null";
            return;
        }
    }

    // Writes no new line before the opening brace; the caller has placed it. Each tree level takes
    // two indent levels: the root at 1 has its members at 2, and its property names and children
    // at 3. Recurses once per tree level, so save_place checks the depth first.
    void instance(const Instance& instance, int level) {
        out_ += '{';
        key("class", level + 1);
        json::write_escaped(out_, instance.class_name());
        std::vector<SavedProperty> saved = collect_saved_properties(cache_, instance);
        if (!saved.empty()) {
            out_ += ',';
            key("properties", level + 1);
            out_ += '{';
            for (std::size_t i = 0; i < saved.size(); ++i) {
                if (i > 0) out_ += ',';
                key(saved[i].first->name, level + 2);
                value(saved[i].second, level + 2);
            }
            line(level + 1);
            out_ += '}';
        }
        const auto& children = instance.children();
        if (!children.empty()) {
            out_ += ',';
            key("children", level + 1);
            out_ += '[';
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (i > 0) out_ += ',';
                line(level + 2);
                this->instance(*children[i], level + 2);
            }
            line(level + 1);
            out_ += ']';
        }
        line(level);
        out_ += '}';
    }

    std::string& out_;
    DefaultInstances cache_;
};

} // namespace

std::string write_text_place(const Instance& root) {
    std::string out;
    TextPlaceWriter(out).document(root);
    return out;
}

namespace {

// Round to nearest like the hardware, without converting a double that lies
// outside the float range (undefined in C++): from the midpoint between
// FLT_MAX and 2^128 up, the result is infinite.
float narrow(double d) {
    // The midpoint itself goes to infinity, since ties round to the even neighbour and FLT_MAX has
    // an odd last bit. So 1e39 gives infinity and -1e39 minus infinity; NaN fails both comparisons
    // and stays NaN through the cast.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0; // 0x1.ffffffp127
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

} // namespace

bool read_float_array(const json::Value& value, std::size_t n, float* out) {
    if (!value.is_array() || value.items().size() != n) return false;
    // All items are checked before the first is stored, so out is untouched when this returns
    // false.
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
    // strtoll sets errno on overflow but does not clear it, so a stale ERANGE would refuse a good
    // number.
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    // end == begin means there were no digits. Comparing end with the full size refuses trailing
    // text such as "12x", and also text after an embedded NUL, where strtoll stops early.
    if (end == begin || errno == ERANGE || end != begin + s.size()) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

} // namespace

// An empty result means the value does not fit the type; the readers then skip the setter and
// carry on rather than fail.
std::optional<PropertyValue> value_from_json(const json::Value& value, std::int32_t type) {
    switch (static_cast<PropertyType>(type)) {
    case kTypeBool:
        if (value.is_bool()) return PropertyValue(value.as_bool());
        return std::nullopt;
    case kTypeInt:
        if (value.is_number()) {
            double d = value.as_number();
            // 2.5 fails the first test, as does NaN; infinity equals its own floor and is stopped
            // by the second. The range test also keeps the cast defined. Larger integers must come
            // as strings, because a bigger number may already have been rounded when it was
            // parsed.
            if (std::floor(d) == d && std::fabs(d) <= kExactIntLimit)
                return PropertyValue(static_cast<std::int64_t>(d));
            return std::nullopt;
        }
        if (value.is_string()) {
            if (auto v = parse_int_text(std::string(value.as_string()))) return PropertyValue(*v);
        }
        return std::nullopt;
    case kTypeFloat:
        if (value.is_number()) return PropertyValue(value.as_number());
        if (value.is_string()) {
            std::string_view s = value.as_string();
            if (s == "NaN") return PropertyValue(std::numeric_limits<double>::quiet_NaN());
            if (s == "Infinity") return PropertyValue(std::numeric_limits<double>::infinity());
            if (s == "-Infinity") return PropertyValue(-std::numeric_limits<double>::infinity());
        }
        return std::nullopt;
    case kTypeString:
        if (value.is_string()) return PropertyValue(std::string(value.as_string()));
        return std::nullopt;
    case kTypeVec3: {
        float v[3];
        if (!read_float_array(value, 3, v)) return std::nullopt;
        return PropertyValue(Vec3(v[0], v[1], v[2]));
    }
    case kTypeCFrame: {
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
    case kTypeNil:
        break;
    }
    return std::nullopt;
}

namespace {

// Reads the layout the writer produces straight into instances, walking the text without a
// document tree. It takes only what it can read exactly as TextPlaceReader reads the tree:
// the document's members in the written order, each instance's "class", "properties" and
// "children" in that order, no repeated key, nothing else. On anything else (and on any
// fault) it gives up and the tree reader has the last word.
class StreamingTextReader {
public:
    explicit StreamingTextReader(std::string_view text) : json_(text) {}

    // A null result is not yet an error for the user, only a sign that the tree reader should try;
    // no message is kept.
    std::shared_ptr<Instance> read() {
        std::shared_ptr<Instance> root;
        int member = 0;
        auto on_member = [&](std::string_view key) -> bool {
            switch (member++) {
            case 0: {
                if (key != "format") return false;
                const json::Value* v = json_.value(1);
                bool good = v && v->is_string() && v->as_string() == "tessaline-place";
                json_.drop();
                return good;
            }
            case 1: {
                if (key != "version") return false;
                const json::Value* v = json_.value(1);
                bool good = v && v->is_number() && v->as_number() == 1.0;
                json_.drop();
                return good;
            }
            case 2:
                if (key != "root") return false;
                root = instance(1, 0);
                return root != nullptr;
            default:
                return false;
            }
        };
        // member != 3 refuses a document that closes early, for instance after "version", and
        // at_end() guards against text left over after the document.
        if (!json_.object(0, on_member) || member != 3 || !json_.at_end()) return nullptr;
        return root;
    }

private:
    // A scan finds repeated property names; past this many the tree reader takes over.
    static constexpr std::size_t kMaxProperties = 64;

    // The instance object at JSON depth `depth` and tree depth `level`.
    std::shared_ptr<Instance> instance(int depth, std::int32_t level) {
        // The same limits as in read_instance; exceeding one here only hands over to the tree
        // reader, which then words the error.
        if (level > kPlaceMaxDepth || ++instances_ > kPlaceMaxInstances) return nullptr;
        std::shared_ptr<Instance> made;
        int stage = 0; // what may come next: 0 "class", 1 "properties", 2 "children", 3 nothing
        auto on_member = [&](std::string_view key) -> bool {
            if (stage == 0) {
                // "class" has to come first because the instance must exist before properties can
                // be set on it or children attached.
                if (key != "class") return false;
                const json::Value* v = json_.value(depth + 1);
                if (!v || !v->is_string()) return false;
                made = create_instance(v->as_string());
                json_.drop();
                stage = 1;
                return made != nullptr;
            }
            if (stage == 1 && key == "properties") {
                stage = 2;
                return properties(*made, depth + 1);
            }
            // Stage 1 is allowed as well, since an instance without saved properties has no
            // "properties" member. Afterwards stage is 3, so a later "properties" or a second
            // "children" is refused.
            if (stage <= 2 && key == "children") {
                stage = 3;
                return children(*made, depth + 1, level);
            }
            return false;
        };
        if (!json_.object(depth, on_member) || stage == 0) return nullptr;
        return made;
    }

    bool properties(Instance& instance, int depth) {
        const ClassInfo* info = instance.class_info();
        // seen_ is shared by the whole reader and only its first `seen` entries count here; older
        // ones are left so that their storage is reused. That works because no other instance is
        // read while this object is.
        std::size_t seen = 0;
        auto on_member = [&](std::string_view key) -> bool {
            // The key is read before the value, which may reuse its storage.
            if (seen == kMaxProperties) return false;
            // Each name is compared with the earlier ones, at most 64 * 63 / 2 = 2016 comparisons
            // per instance before kMaxProperties stops it.
            for (std::size_t i = 0; i < seen; ++i)
                if (seen_[i] == key) return false;
            if (seen_.size() == seen) seen_.emplace_back();
            seen_[seen++].assign(key);
            const PropertyInfo* p = info->find_property(key);
            // An unknown, read-only or transient property is not a fault: p becomes null, and its
            // value is still read to get past it, but goes nowhere.
            if (p && (p->read_only || p->transient)) p = nullptr;
            std::optional<PropertyValue> value;
            // vec3 and cframe return false only when the text cannot be read; a value of the wrong
            // shape returns true and leaves value empty, so the property keeps what it had.
            if (p && (p->type == kTypeVec3 || p->type == kTypeCFrame)) {
                if (!(p->type == kTypeVec3 ? vec3(depth + 1, value) : cframe(depth + 1, value)))
                    return false;
            } else {
                const json::Value* v = json_.value(depth + 1);
                if (!v) return false;
                if (p) value = value_from_json(*v, p->type);
            }
            // The setter's checked conversion has the last word.
            if (value) p->setter(static_cast<Instance*>(&instance), *value);
            json_.drop();
            return true;
        };
        return json_.object(depth, on_member);
    }

    // The value at depth, which fits when it is an array of exactly n numbers, as
    // read_float_array takes it.
    bool floats(int depth, std::size_t n, float* out, bool& fits) {
        if (json_.peek() != '[') {
            fits = false;
            return json_.value(depth) != nullptr;
        }
        std::size_t count = 0;
        fits = true;
        auto on_element = [&]() -> bool {
            double d = 0;
            bool is_number = false;
            if (!json_.number(depth + 1, d, is_number)) return false;
            // Never writes past n, yet keeps counting: with n = 3, [1, 2, 3, 4] clears fits at the
            // fourth, and [1, 2] ends with count 2 and fails the check after the array. A
            // non-number leaves its slot unset.
            if (!is_number || count >= n)
                fits = false;
            else
                out[count] = narrow(d);
            ++count;
            return true;
        };
        if (!json_.array(depth, on_element)) return false;
        fits = fits && count == n;
        return true;
    }

    bool vec3(int depth, std::optional<PropertyValue>& value) {
        float v[3];
        bool fits = false;
        if (!floats(depth, 3, v, fits)) return false;
        if (fits) value = PropertyValue(Vec3(v[0], v[1], v[2]));
        return true;
    }

    // As value_from_json finds "pos" and "rot": the last of each counts, other members not.
    bool cframe(int depth, std::optional<PropertyValue>& value) {
        if (json_.peek() != '{') return json_.value(depth) != nullptr;
        float p[3], r[4];
        bool has_pos = false, has_rot = false, pos_fits = false, rot_fits = false;
        // Each "pos" or "rot" overwrites the flag of an earlier one, so a good "pos" followed by a
        // bad one yields no frame.
        auto on_member = [&](std::string_view key) -> bool {
            if (key == "pos") {
                has_pos = true;
                return floats(depth + 1, 3, p, pos_fits);
            }
            if (key == "rot") {
                has_rot = true;
                return floats(depth + 1, 4, r, rot_fits);
            }
            return json_.value(depth + 1) != nullptr;
        };
        if (!json_.object(depth, on_member)) return false;
        // p and r are uninitialised until an array fits, so they are read only behind these flags.
        if (has_pos && has_rot && pos_fits && rot_fits) {
            CFrame f;
            f.position = Vec3(p[0], p[1], p[2]);
            f.rotation = Quat(r[0], r[1], r[2], r[3]);
            value = PropertyValue(f);
        }
        return true;
    }

    bool children(Instance& parent, int depth, std::int32_t level) {
        auto on_element = [&]() -> bool {
            if (json_.peek() != '{') return false;
            std::shared_ptr<Instance> child = instance(depth + 1, level + 1);
            if (!child) return false;
            // The child is complete, with its own properties and descendants, before it is
            // attached; read_instance keeps the same order, so both readers build the tree in the
            // same sequence.
            child->set_parent(&parent);
            return true;
        };
        return json_.array(depth, on_element);
    }

    json::detail::Reader json_;
    std::int32_t instances_ = 0;
    std::vector<std::string> seen_;
};

} // namespace

std::shared_ptr<Instance> TextPlaceReader::fail(std::string_view message) {
    // The first message wins. Returning null lets callers write return fail(...), and callers
    // further up pass the null on without a message of their own.
    if (error_.empty()) {
        error_ = "invalid place file: ";
        error_ += message;
    }
    return nullptr;
}

Result<std::shared_ptr<Instance>> TextPlaceReader::read(std::string_view text) {
    using R = Result<std::shared_ptr<Instance>>;
    if (std::shared_ptr<Instance> root = StreamingTextReader(text).read()) return root;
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
    // error_ is set here, as each null return from read_instance goes back to a call of fail.
    if (!instance) return R::err(error_);
    return instance;
}

// Depth and count are checked before create_instance, so an oversized document stops without
// making the instance that goes over.
std::shared_ptr<Instance> TextPlaceReader::read_instance(const json::Value& value,
                                                         std::int32_t depth) {
    if (depth > kPlaceMaxDepth) return fail("hierarchy is nested too deeply");
    if (++instances_ > kPlaceMaxInstances) return fail("too many instances");
    if (!value.is_object()) return fail("instance must be an object");
    const json::Value* class_name = value.find("class");
    if (!class_name || !class_name->is_string()) return fail("instance is missing its class");
    std::string_view name = class_name->as_string();
    std::shared_ptr<Instance> instance = create_instance(name);
    if (!instance) return fail("unknown or abstract class '" + std::string(name) + "'");

    const json::Value* props = value.find("properties");
    // A "properties" that is not an object is treated as absent, and so is a "children" that is
    // not an array.
    if (props && props->is_object()) {
        const ClassInfo* info = instance->class_info();
        for (std::size_t i = 0; i < props->keys().size(); ++i) {
            const PropertyInfo* p = info->find_property(props->keys()[i]);
            // Unknown names are skipped, so extra properties in a file do not stop it loading.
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
            // One bad child fails the whole document; the message was set where the fault was
            // found.
            if (!child) return nullptr;
            child->set_parent(instance.get());
        }
    }
    return instance;
}

} // namespace tessaline

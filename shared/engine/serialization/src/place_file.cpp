/*
 * Decides what part of an instance tree is saved, and moves whole trees between files and memory
 * in either of two formats. Saving picks the format from the path's extension and runs the limit
 * check before anything is serialized; loading ignores the extension and looks at the first bytes.
 * A property is saved only when it differs from the value a fresh instance of the same class
 * reports, so DefaultInstances keeps one such instance per class name, together with its values.
 */
#include "tessaline/serialization/place_file.h"

#include "file_buffer.h"
#include "place_binary.h"
#include "place_text.h"
#include "tessaline/core/file.h"
#include "tessaline/datamodel/classes.h"

#include <algorithm>

namespace tessaline {

// Three lookups, cheapest first: the name pointer of the previous call, a map keyed by pointer,
// then map_ keyed by the name's text. Both shortcuts hold pointers into map_, so its entries must
// not move once added.
DefaultInstances::Entry& DefaultInstances::entry(const Instance& instance) {
    const char* name = instance.class_name();
    if (name == last_name_) return *last_entry_;
    if (auto fast = by_name_pointer_.find(name); fast != by_name_pointer_.end()) {
        last_name_ = name;
        last_entry_ = fast->second;
        return *fast->second;
    }
    auto [it, added] = map_.try_emplace(name);
    Entry& e = it->second;
    by_name_pointer_.emplace(name, &e);
    last_name_ = name;
    last_entry_ = &e;
    // The same name can arrive at another address; its entry is already filled, and only the
    // shortcuts needed updating.
    if (!added) return e;
    e.instance = create_instance(name);
    for (const PropertyInfo* p : instance.class_info()->all_properties()) {
        if (p->read_only || p->transient) continue;
        e.properties.push_back(p);
        // defaults runs parallel to properties only when an instance could be made; otherwise it
        // stays empty, and collect_saved_properties saves every listed property without comparing.
        if (e.instance) e.defaults.push_back(p->getter(e.instance.get()));
    }
    return e;
}

Instance* DefaultInstances::get(const Instance& instance) {
    return entry(instance).instance.get();
}

void collect_saved_properties(DefaultInstances& cache, const Instance& instance,
                              std::vector<SavedProperty>& out) {
    DefaultInstances::Entry& e = cache.entry(instance);
    out.clear();
    for (std::size_t i = 0; i < e.properties.size(); ++i) {
        const PropertyInfo* p = e.properties[i];
        PropertyValue value = p->getter(&instance);
        // Variant equality: same tag and ==, so NaN always differs and -0.0
        // equals 0.0.
        if (e.instance && value == e.defaults[i]) continue;
        out.emplace_back(p, std::move(value));
    }
}

std::vector<SavedProperty> collect_saved_properties(DefaultInstances& cache,
                                                    const Instance& instance) {
    std::vector<SavedProperty> saved;
    collect_saved_properties(cache, instance, saved);
    return saved;
}

std::string serialize_place(const Instance& root, bool as_text) {
    return as_text ? write_text_place(root) : write_binary_place(root);
}

// A byte order mark and white space may precede the text form, but not the binary magic: a mark, a
// newline and '{' leave pos at 4, and the reader gets the text from the brace on. Empty input
// falls through to the error.
Result<std::shared_ptr<Instance>> parse_place(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "TSLF") return read_binary_place(bytes);
    std::size_t pos = 0;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
    while (pos < bytes.size() &&
           (bytes[pos] == ' ' || bytes[pos] == '\n' || bytes[pos] == '\r' || bytes[pos] == '\t'))
        ++pos;
    if (pos < bytes.size() && bytes[pos] == '{') {
        TextPlaceReader reader;
        return reader.read(bytes.substr(pos));
    }
    return Result<std::shared_ptr<Instance>>::err("invalid place file: unrecognized format");
}

namespace {

bool wants_text(const std::string& path) {
    return path.size() >= 5 && path.compare(path.size() - 5, 5, ".tslj") == 0;
}

// The deepest JSON value of an instance object at tree depth k, counting the
// document as depth 0: the object lies at 1 + 2k, its members at 2 + 2k, a
// property value at 3 + 2k, vector components at 4 + 2k and a frame's at 5 + 2k.
std::int64_t json_depth_of(const std::vector<SavedProperty>& saved, std::int64_t k) {
    std::int64_t deepest = 2 + 2 * k;
    for (const auto& [property, value] : saved) {
        std::int64_t d = 3 + 2 * k;
        if (type_of(value) == kTypeVec3) d = 4 + 2 * k;
        if (type_of(value) == kTypeCFrame) d = 5 + 2 * k;
        deepest = std::max(deepest, d);
    }
    return deepest;
}

constexpr std::int64_t kJsonMaxDepth = 512;

} // namespace

// Walks the tree with its own stack, so the call stack does not limit the depth here, whereas the
// text writer recurses once per level. Returns the first problem met in document order, or nothing
// when the tree fits.
std::optional<std::string> check_place_limits(const Instance& root, bool as_text) {
    struct Frame {
        const Instance* instance;
        std::int64_t depth;
    };
    std::vector<Frame> stack{{&root, 0}};
    std::int64_t count = 0;
    DefaultInstances defaults;
    std::unordered_map<const ClassInfo*, std::vector<const PropertyInfo*>> string_properties;
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (f.depth > kPlaceMaxDepth)
            return "the place is nested more than " + std::to_string(kPlaceMaxDepth + 1) +
                   " levels deep";
        if (++count > kPlaceMaxInstances)
            return "the place has more than " + std::to_string(kPlaceMaxInstances) + " instances";
        // The cheap test assumes a frame value, the deepest kind: 5 + 2k first exceeds 512 at k =
        // 254 (513). There a vector (512) still fits; at 255 only an instance without saved
        // properties does, and at 256 none.
        if (as_text) {
            // Only the deepest levels come near the JSON parser's limit.
            if (3 + 2 * f.depth + 2 > kJsonMaxDepth &&
                json_depth_of(collect_saved_properties(defaults, *f.instance), f.depth) >
                    kJsonMaxDepth)
                return std::string("the place is nested too deeply for the text format");
        } else {
            const ClassInfo* info = f.instance->class_info();
            auto [it, added] = string_properties.try_emplace(info);
            if (added)
                for (const PropertyInfo* p : info->all_properties())
                    if (p->type == kTypeString && !p->read_only && !p->transient)
                        it->second.push_back(p);
            for (const PropertyInfo* p : it->second) {
                PropertyValue v = p->getter(f.instance);
                if (std::get<std::string>(v).size() > kPlaceMaxStringLength)
                    return "the property " + p->name + " is longer than " +
                           std::to_string(kPlaceMaxStringLength) + " bytes";
            }
        }
        const auto& children = f.instance->children();
        // Pushed in reverse so that children are popped in their own order.
        for (auto c = children.rbegin(); c != children.rend(); ++c)
            stack.push_back({c->get(), f.depth + 1});
    }
    return std::nullopt;
}

std::optional<std::string> save_place(const std::string& path, const Instance& root) {
    bool as_text = wants_text(path);
    // Refused here rather than written into a file that cannot be opened.
    if (auto problem = check_place_limits(root, as_text))
        return "could not write '" + path + "': " + *problem;
    if (!write_file(path, serialize_place(root, as_text))) return "could not write '" + path + "'";
    return std::nullopt;
}

Result<std::shared_ptr<Instance>> load_place(const std::string& path) {
    std::unique_ptr<FileBuffer> content = FileBuffer::read(path);
    if (!content) return Result<std::shared_ptr<Instance>>::err("could not read '" + path + "'");
    std::string_view bytes = content->bytes();
    // The binary reader gets the buffer so that it can give back pages as it goes; content must
    // outlive the call, since bytes only views it.
    if (bytes.substr(0, 4) == "TSLF") return read_binary_place(bytes, content.get());
    return parse_place(bytes);
}

} // namespace tessaline

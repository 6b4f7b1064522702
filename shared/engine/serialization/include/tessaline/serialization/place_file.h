// Place files: one instance tree a file, in a compact binary form (.tsl) or as
// JSON text (.tslj). Both writers store a property by name and only when it
// differs from a freshly created instance of the same class; reading back
// through the class factory restores the rest.
#pragma once

#include "tessaline/core/result.h"
#include "tessaline/datamodel/instance.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaline {

// What both readers accept; a tree beyond them cannot be opened again.
inline constexpr std::int32_t kPlaceMaxDepth = 256; // the root has depth 0
inline constexpr std::int32_t kPlaceMaxInstances = 2'000'000;
inline constexpr std::uint64_t kPlaceMaxStrings = 1'000'000;
inline constexpr std::uint64_t kPlaceMaxStringLength = 0x4000000; // 64 MiB

using SavedProperty = std::pair<const PropertyInfo*, PropertyValue>;

// One fresh instance per class, created on first use and never parented; an
// empty entry for a class that cannot be created. Lives for one save.
class DefaultInstances {
public:
    Instance* get(const Instance& instance);

private:
    friend void collect_saved_properties(DefaultInstances& cache, const Instance& instance,
                                         std::vector<SavedProperty>& out);
    struct Entry {
        std::shared_ptr<Instance> instance;
        // The writable, non-transient properties, with the default's values
        // when there is a default (a default is never changed, so its values
        // are read once).
        std::vector<const PropertyInfo*> properties;
        std::vector<PropertyValue> defaults;
    };
    Entry& entry(const Instance& instance);

    std::unordered_map<std::string, Entry> map_;
    // class_name() gives each class's one static string: a cheap first look,
    // and before it the class asked for last, since siblings often share it.
    std::unordered_map<const char*, Entry*> by_name_pointer_;
    const char* last_name_ = nullptr;
    Entry* last_entry_ = nullptr;
};

// The writable, non-transient properties whose values differ from a new
// instance's, base classes' first, in registration order.
std::vector<SavedProperty> collect_saved_properties(DefaultInstances& cache,
                                                    const Instance& instance);
// The same into out, emptied first: a writer reuses one array for every instance.
void collect_saved_properties(DefaultInstances& cache, const Instance& instance,
                              std::vector<SavedProperty>& out);

// The whole file in the text format when as_text is set, else the binary one.
std::string serialize_place(const Instance& root, bool as_text);

// The root of a new, independent tree, or the reader's message.
Result<std::shared_ptr<Instance>> parse_place(std::string_view bytes);

// Empty on success, else the reason; the previous file is left as it was.
// The text format is written when the path ends in ".tslj" exactly.
std::optional<std::string> save_place(const std::string& path, const Instance& root);

Result<std::shared_ptr<Instance>> load_place(const std::string& path);

// Why the format's reader would refuse this tree, or empty when it reads back: an error
// text, in the shape of save_place's answer that it feeds.
std::optional<std::string> check_place_limits(const Instance& root, bool as_text);

} // namespace tessaline

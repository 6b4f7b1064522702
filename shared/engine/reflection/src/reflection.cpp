/*
 * Stores one record per class name and answers lookups over the records. Registration links each
 * new record to a base that is already stored, so chains built this way have no cycles and end at
 * a null base. Property lookup and the is_a test walk that chain upwards; the full listing
 * recurses to the root first.
 */
#include "tessaline/reflection/reflection.h"

#include "tessaline/core/verify.h"

namespace tessaline {

ClassRegistry& ClassRegistry::instance() {
    static ClassRegistry registry;
    return registry;
}

ClassInfo* ClassRegistry::register_class(const std::string& name, const std::string& base_name) {
    // emplace would keep the old entry and drop the new record, leaving result dangling for a
    // repeated name.
    VERIFY(!classes_.contains(name), "class registered twice");
    auto info = std::make_unique<ClassInfo>();
    info->name = name;
    if (!base_name.empty()) {
        // Looked up before the new record is stored, so a class naming itself as base fails too.
        info->base = find(base_name);
        VERIFY(info->base != nullptr, "base class must be registered before derived class");
    }
    ClassInfo* result = info.get();
    classes_.emplace(name, std::move(info));
    return result;
}

const ClassInfo* ClassRegistry::find(std::string_view name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ClassRegistry::class_names() const {
    std::vector<std::string> names;
    names.reserve(classes_.size());
    for (const auto& entry : classes_) names.push_back(entry.first);
    return names;
}

const PropertyInfo* ClassInfo::find_property(std::string_view prop) const {
    // The nearest class wins, so a redeclared name hides the base's property here, though
    // all_properties lists both.
    for (const ClassInfo* c = this; c; c = c->base)
        for (const PropertyInfo& p : c->properties)
            if (p.name == prop) return &p;
    return nullptr;
}

std::vector<const PropertyInfo*> ClassInfo::all_properties() const {
    std::vector<const PropertyInfo*> list =
        base ? base->all_properties() : std::vector<const PropertyInfo*>{};
    for (const PropertyInfo& p : properties) list.push_back(&p);
    return list;
}

bool ClassInfo::is_a(std::string_view class_name) const {
    for (const ClassInfo* c = this; c; c = c->base)
        if (c->name == class_name) return true;
    return false;
}

const char* type_name(std::int32_t tag) {
    switch (static_cast<PropertyType>(tag)) {
    case kTypeNil:
        return "nil";
    case kTypeBool:
        return "bool";
    case kTypeInt:
        return "int";
    case kTypeFloat:
        return "float";
    case kTypeString:
        return "string";
    case kTypeVec3:
        return "Vec3";
    case kTypeCFrame:
        return "CFrame";
    }
    return "?";
}

} // namespace tessaline

#include "tessaline/datamodel/instance.h"

#include "tessaline/core/verify.h"
#include "tessaline/datamodel/classes.h"

#include <algorithm>

namespace tessaline {

const ClassInfo* Instance::class_info() const {
    ensure_classes_registered();
    const ClassInfo* info = ClassRegistry::instance().find(class_name());
    // Every concrete class registers itself; a miss is a programming error.
    VERIFY(info != nullptr, "class not registered");
    return info;
}

Instance::~Instance() {
    // Children that outlive us must not point at freed memory, and a deep
    // chain must not recurse once per level: the last owner of a child takes
    // over its children before letting it go.
    std::vector<std::shared_ptr<Instance>> pending = std::move(children_);
    while (!pending.empty()) {
        std::shared_ptr<Instance> child = std::move(pending.back());
        pending.pop_back();
        child->parent_ = nullptr;
        if (child.use_count() == 1) {
            for (auto& grandchild : child->children_) pending.push_back(std::move(grandchild));
            child->children_.clear();
        }
    }
}

bool Instance::is_a(std::string_view name) const {
    return class_info()->is_a(name);
}

void Instance::set_name(const std::string& name) {
    name_ = name;
    notify_changed("Name");
}

bool Instance::set_parent(Instance* new_parent) {
    if (destroyed_) return false;
    if (new_parent == parent_) return true;
    if (new_parent) {
        if (new_parent->destroyed_) return false;
        for (const Instance* p = new_parent; p; p = p->parent_)
            if (p == this) return false;
    }
    std::shared_ptr<Instance> self = shared_from_this();
    Instance* old_parent = parent_;
    if (old_parent) {
        auto& siblings = old_parent->children_;
        siblings.erase(std::find(siblings.begin(), siblings.end(), self));
    }
    parent_ = new_parent;
    if (new_parent) new_parent->children_.push_back(self);
    if (old_parent) old_parent->bump_tree_version();
    bump_tree_version();
    // The tree is complete before any handler runs. The old parent is kept
    // alive by its own owner, but a handler may release it: hold it.
    std::shared_ptr<Instance> old_ref = old_parent ? old_parent->shared_from_this() : nullptr;
    std::shared_ptr<Instance> new_ref = new_parent ? new_parent->shared_from_this() : nullptr;
    if (old_ref) old_ref->ChildRemoved.fire(self);
    if (new_ref) new_ref->ChildAdded.fire(self);
    notify_changed("Parent");
    return true;
}

std::shared_ptr<Instance> Instance::find_first_child(std::string_view name, bool recursive) const {
    for (const auto& child : children_)
        if (child->name_ == name) return child;
    if (recursive) {
        for (const auto& child : children_)
            if (auto found = child->find_first_child(name, true)) return found;
    }
    return nullptr;
}

std::shared_ptr<Instance> Instance::find_first_child_of_class(std::string_view name) const {
    for (const auto& child : children_)
        if (name == child->class_name()) return child;
    return nullptr;
}

std::shared_ptr<Instance> Instance::find_first_child_which_is_a(std::string_view name) const {
    for (const auto& child : children_)
        if (child->is_a(name)) return child;
    return nullptr;
}

std::vector<std::shared_ptr<Instance>> Instance::get_descendants() const {
    std::vector<std::shared_ptr<Instance>> out;
    collect_descendants(out);
    return out;
}

void Instance::collect_descendants(std::vector<std::shared_ptr<Instance>>& out) const {
    for (const auto& child : children_) {
        out.push_back(child);
        child->collect_descendants(out);
    }
}

bool Instance::is_descendant_of(const Instance* other) const {
    if (!other) return false;
    for (const Instance* p = parent_; p; p = p->parent_)
        if (p == other) return true;
    return false;
}

bool Instance::is_ancestor_of(const Instance* other) const {
    return other && other->is_descendant_of(this);
}

std::string Instance::get_full_name() const {
    std::vector<const std::string*> names;
    for (const Instance* p = this; p; p = p->parent_) {
        if (std::string_view(p->class_name()) == "DataModel") break;
        names.push_back(&p->name_);
    }
    std::string full;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!full.empty()) full += '.';
        full += **it;
    }
    return full;
}

std::shared_ptr<Instance> Instance::clone() const {
    std::shared_ptr<Instance> copy = create_instance(class_name());
    if (!copy) return nullptr;
    for (const PropertyInfo* p : class_info()->all_properties()) {
        if (p->read_only) continue;
        p->setter(copy.get(), p->getter(this));
    }
    for (const auto& child : children_)
        if (auto c = child->clone()) c->set_parent(copy.get());
    return copy;
}

void Instance::destroy() {
    if (destroyed_) return;
    std::shared_ptr<Instance> self = shared_from_this();
    Destroying.fire();
    std::vector<std::shared_ptr<Instance>> kids = children_;
    for (const auto& child : kids) child->destroy();
    set_parent(nullptr);
    destroyed_ = true;
}

std::optional<PropertyValue> Instance::get_property(std::string_view name) const {
    const PropertyInfo* p = class_info()->find_property(name);
    if (!p) return std::nullopt;
    return p->getter(this);
}

bool Instance::set_property(std::string_view name, const PropertyValue& value) {
    const PropertyInfo* p = class_info()->find_property(name);
    if (!p || p->read_only) return false;
    return p->setter(this, value);
}

void Instance::notify_changed(const char* property) {
    // Before the handlers run, which may read the tree through a cache.
    bump_tree_version();
    Changed.fire(std::string(property));
}

std::uint64_t Instance::tree_version() const {
    const Instance* root = this;
    while (root->parent_) root = root->parent_;
    return root->tree_version_;
}

void Instance::bump_tree_version() {
    Instance* root = this;
    while (root->parent_) root = root->parent_;
    ++root->tree_version_;
}

} // namespace tessaline

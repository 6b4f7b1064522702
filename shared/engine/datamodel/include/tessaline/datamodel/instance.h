// Instance: the base of every object in a place. Always owned through shared
// references; a parent owns its children, a child points back at its parent
// without owning it. Single-threaded.
#pragma once

#include "tessaline/datamodel/instance_signals.h"
#include "tessaline/reflection/reflection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// What only parents, roots and instances with handlers need, kept apart: most
// of a place is leaves below a parent, which carry one null pointer for all of it.
struct InstanceSignals::Block {
    Signals signals;
    std::vector<std::shared_ptr<Instance>> children;
    std::uint64_t tree_version = 0; // meaningful on roots only
    // On roots only: advanced by every re-parenting in the tree, and when the
    // root itself gains a parent, so that a walk can tell the tree's shape
    // has not changed since it last found the root.
    std::uint64_t structure_version = 0;
};

template <int K> InstanceSignals::SignalAt<K>& InstanceSignals::signal(Block& b) {
    return std::get<K>(b.signals);
}
template <int K> const InstanceSignals::SignalAt<K>& InstanceSignals::signal(const Block& b) {
    return std::get<K>(b.signals);
}

class Instance : public InstanceSignals, public std::enable_shared_from_this<Instance> {
public:
    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    virtual ~Instance();
    virtual const char* class_name() const { return "Instance"; }

    using InstanceSignals::Changed;
    using InstanceSignals::ChildAdded;
    using InstanceSignals::ChildRemoved;
    using InstanceSignals::Destroying;

    const std::string& name() const { return name_; }
    Instance* parent() const { return parent_; }
    const std::vector<std::shared_ptr<Instance>>& children() const {
        return block_ ? block_->children : no_children();
    }
    bool destroyed() const { return destroyed_; }

    const ClassInfo* class_info() const; // never null
    bool is_a(std::string_view class_name) const;

    void set_name(const std::string& name);
    // Refused for a destroyed instance, a destroyed parent, or a parent that
    // is this instance or one of its descendants.
    bool set_parent(Instance* parent);
    // Room for n more children, for a reader that knows how many follow.
    void reserve_children(std::size_t n);

    std::shared_ptr<Instance> find_first_child(std::string_view name, bool recursive = false) const;
    std::shared_ptr<Instance> find_first_child_of_class(std::string_view class_name) const;
    std::shared_ptr<Instance> find_first_child_which_is_a(std::string_view class_name) const;
    std::vector<std::shared_ptr<Instance>> get_descendants() const; // pre-order
    bool is_descendant_of(const Instance* other) const;
    bool is_ancestor_of(const Instance* other) const;
    std::string get_full_name() const; // dotted path below the DataModel

    std::shared_ptr<Instance> clone() const;
    void destroy();

    std::optional<PropertyValue> get_property(std::string_view name) const;
    bool set_property(std::string_view name, const PropertyValue& value);
    void notify_changed(const char* property);

    // A counter on the root of this instance's tree, advanced by every change
    // notification and every re-parenting anywhere in that tree, so that a cache
    // over the tree can tell that nothing it read has changed since.
    std::uint64_t tree_version() const;

protected:
    void collect_descendants(std::vector<std::shared_ptr<Instance>>& out) const;

private:
    std::string name_ = "Instance";
    Instance* parent_ = nullptr;
    // The side block (block_) is made by the first child, the first read of a
    // root's counters or the first connection. A root without it has had its
    // counters read by no one, so advancing them can be skipped: nobody holds
    // an old value to compare with.
    using Links = Block;
    bool destroyed_ = false; // last, so that a subclass's flags fill the padding

    static const std::vector<std::shared_ptr<Instance>>& no_children();
    Links& links() const;
    void bump_tree_version();
    Instance* root();
    // set_parent; old_root, when not null, is the root of the current
    // parent's tree, known to the caller.
    bool reparent(Instance* parent, Instance* old_root);
};

} // namespace tessaline

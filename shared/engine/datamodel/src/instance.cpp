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
    if (!block_) return;
    std::vector<std::shared_ptr<Instance>> pending = std::move(block_->children);
    while (!pending.empty()) {
        std::shared_ptr<Instance> child = std::move(pending.back());
        pending.pop_back();
        child->parent_ = nullptr;
        if (child.use_count() == 1 && child->block_) {
            for (auto& grandchild : child->block_->children)
                pending.push_back(std::move(grandchild));
            child->block_->children.clear();
        }
    }
}

const std::vector<std::shared_ptr<Instance>>& Instance::no_children() {
    static const std::vector<std::shared_ptr<Instance>> none;
    return none;
}

InstanceSignals::Block& InstanceSignals::block() const {
    if (!block_) block_ = new Block();
    return *block_;
}

InstanceSignals::~InstanceSignals() {
    delete block_;
}

Instance::Links& Instance::links() const {
    return block();
}

bool Instance::is_a(std::string_view name) const {
    return class_info()->is_a(name);
}

void Instance::set_name(const std::string& name) {
    name_ = name;
    notify_changed("Name");
}

void Instance::reserve_children(std::size_t n) {
    std::vector<std::shared_ptr<Instance>>& children = links().children;
    children.reserve(children.size() + n);
}

bool Instance::set_parent(Instance* new_parent) {
    return reparent(new_parent, nullptr);
}

bool Instance::reparent(Instance* new_parent, Instance* old_root) {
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
        auto& siblings = old_parent->block_->children;
        siblings.erase(std::find(siblings.begin(), siblings.end(), self));
    }
    parent_ = new_parent;
    if (new_parent) new_parent->links().children.push_back(self);
    if (old_parent) {
        Links& r = (old_root ? old_root : old_parent->root())->links();
        ++r.tree_version;
        ++r.structure_version;
    } else if (block_) {
        ++block_->structure_version;
    }
    bump_tree_version();
    // The tree is complete before any handler runs. The old parent is kept
    // alive by its own owner, but a handler may release it: hold it. With no
    // handler on either signal nothing can run here, and holding is skipped.
    if ((old_parent && old_parent->ChildRemoved.size() != 0) ||
        (new_parent && new_parent->ChildAdded.size() != 0)) {
        std::shared_ptr<Instance> old_ref = old_parent ? old_parent->shared_from_this() : nullptr;
        std::shared_ptr<Instance> new_ref = new_parent ? new_parent->shared_from_this() : nullptr;
        if (old_ref) old_ref->ChildRemoved.fire(self);
        if (new_ref) new_ref->ChildAdded.fire(self);
    }
    notify_changed("Parent");
    return true;
}

// The walks below keep their own stack, so a tree of any depth is walked
// without running the native stack out.

std::shared_ptr<Instance> Instance::find_first_child(std::string_view name, bool recursive) const {
    auto among_children = [&](const Instance& node) -> std::shared_ptr<Instance> {
        for (const auto& child : node.children())
            if (child->name_ == name) return child;
        return nullptr;
    };
    if (auto found = among_children(*this)) return found;
    if (!recursive) return nullptr;
    // A node's children are all looked at before the search goes into the
    // first of them; then each child's subtree in order.
    struct Frame {
        const Instance* node;
        std::size_t next;
    };
    std::vector<Frame> stack{{this, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& children = top.node->children();
        if (top.next == children.size()) {
            stack.pop_back();
            continue;
        }
        const Instance* child = children[top.next++].get();
        if (auto found = among_children(*child)) return found;
        stack.push_back({child, 0});
    }
    return nullptr;
}

std::shared_ptr<Instance> Instance::find_first_child_of_class(std::string_view name) const {
    for (const auto& child : children())
        if (name == child->class_name()) return child;
    return nullptr;
}

std::shared_ptr<Instance> Instance::find_first_child_which_is_a(std::string_view name) const {
    for (const auto& child : children())
        if (child->is_a(name)) return child;
    return nullptr;
}

std::vector<std::shared_ptr<Instance>> Instance::get_descendants() const {
    std::vector<std::shared_ptr<Instance>> out;
    collect_descendants(out);
    return out;
}

void Instance::collect_descendants(std::vector<std::shared_ptr<Instance>>& out) const {
    // Pre-order: each child, then its descendants.
    struct Frame {
        const Instance* node;
        std::size_t next;
    };
    std::vector<Frame> stack{{this, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& children = top.node->children();
        if (top.next == children.size()) {
            stack.pop_back();
            continue;
        }
        const std::shared_ptr<Instance>& child = children[top.next++];
        out.push_back(child);
        stack.push_back({child.get(), 0});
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

namespace {

// A new instance of the source's class with its writable properties, or empty.
std::shared_ptr<Instance> copy_of(const Instance& source) {
    std::shared_ptr<Instance> copy = create_instance(source.class_name());
    if (!copy) return nullptr;
    for (const PropertyInfo* p : source.class_info()->all_properties()) {
        if (p->read_only) continue;
        p->setter(copy.get(), p->getter(&source));
    }
    return copy;
}

} // namespace

std::shared_ptr<Instance> Instance::clone() const {
    // Each copy is made on the way down and attached to its parent's copy
    // once its own subtree is complete, as a recursive clone would: a copy is
    // always attached as a root, so no attach walks a long parent chain.
    struct Frame {
        const Instance* source;
        std::shared_ptr<Instance> copy;
        std::size_t next;
    };
    std::shared_ptr<Instance> root = copy_of(*this);
    if (!root) return nullptr;
    std::vector<Frame> stack{{this, root, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& children = top.source->children();
        if (top.next < children.size()) {
            const Instance* child = children[top.next++].get();
            if (std::shared_ptr<Instance> c = copy_of(*child)) stack.push_back({child, c, 0});
            continue;
        }
        std::shared_ptr<Instance> done = std::move(top.copy);
        stack.pop_back();
        if (!stack.empty()) done->set_parent(stack.back().copy.get());
    }
    return root;
}

void Instance::destroy() {
    if (destroyed_) return;
    // Depth first with the children copied when each instance starts, as a
    // recursive destroy would: Destroying on the way down, the detach and the
    // mark once an instance's children are done.
    struct Frame {
        std::shared_ptr<Instance> node;
        std::vector<std::shared_ptr<Instance>> kids;
        std::size_t next;
    };
    std::vector<Frame> stack;
    std::shared_ptr<Instance> root; // the tree's root as last found, and its shape then
    std::uint64_t root_shape = 0;
    auto start = [&stack](std::shared_ptr<Instance> node) {
        node->Destroying.fire();
        std::vector<std::shared_ptr<Instance>> kids = node->children();
        stack.push_back({std::move(node), std::move(kids), 0});
    };
    start(shared_from_this());
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.kids.size()) {
            std::shared_ptr<Instance> child = top.kids[top.next++];
            if (!child->destroyed_) start(std::move(child));
            continue;
        }
        std::shared_ptr<Instance> node = std::move(top.node);
        stack.pop_back();
        // The detaches go deepest first; each would walk up to the root
        // again. While nothing else re-parents in the tree, the root found
        // once stays the root of every parent still to be left.
        Instance* known = nullptr;
        if (node->parent_) {
            if (!(root && !root->parent_ && root->links().structure_version == root_shape)) {
                known = node->parent_->root();
                root = known->shared_from_this();
                root_shape = root->links().structure_version;
            }
            known = root.get();
        }
        std::uint64_t ours = root ? root->links().structure_version + 1 : 0;
        node->reparent(nullptr, known);
        // Handlers ran meanwhile; only our own change may have moved the count.
        if (root && root->links().structure_version != ours) root = nullptr;
        root_shape = ours;
        node->destroyed_ = true;
    }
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
    // The name is only made into a string for someone to receive it.
    if (Changed.size() != 0) Changed.fire(std::string(property));
}

std::uint64_t Instance::tree_version() const {
    const Instance* root = this;
    while (root->parent_) root = root->parent_;
    return root->links().tree_version;
}

void Instance::bump_tree_version() {
    if (Links* r = root()->block_) ++r->tree_version;
}

Instance* Instance::root() {
    Instance* r = this;
    while (r->parent_) r = r->parent_;
    return r;
}

} // namespace tessaline

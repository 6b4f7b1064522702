// Undo, redo and the structural edits. Every change the user makes to the edited place is
// recorded here as a pair of closures that capture what they need by value. Property entries
// hold their instance weakly; structural entries keep theirs alive. Nothing here acts during a
// test run.
#include "studio.h"

#include <cmath>

namespace tessaline::studio {
namespace {

constexpr std::size_t kUndoLimit = 200;           // entries kept, oldest dropped first
constexpr float kDuplicateGap = 0.5f;             // studs between a part and its copy
constexpr float kInsertDistance = 14.0f;          // studs in front of the camera
constexpr Vec3 kInsertSize{4, 1.2f, 2};           // studs
constexpr Vec3 kInsertColor{0.64f, 0.64f, 0.66f}; // display colour
constexpr const char* kInsertSource = "print(\"Hello from Tessaline\")\n";

// The property when it can be both read and written from outside.
const PropertyInfo* writable_property(const Instance& instance, const std::string& name) {
    const PropertyInfo* p = instance.class_info()->find_property(name);
    if (!p || p->read_only || !p->getter || !p->setter) return nullptr;
    return p;
}

// Sets the held value again when the instance still exists; the setter's answer is not used.
std::function<void()> setter_closure(std::weak_ptr<Instance> target, std::string name,
                                     PropertyValue value) {
    return [target = std::move(target), name = std::move(name), value = std::move(value)] {
        std::shared_ptr<Instance> instance = target.lock();
        if (!instance) return;
        const PropertyInfo* p = instance->class_info()->find_property(name);
        if (p && p->setter) p->setter(instance.get(), value);
    };
}

// Parents `instance` to `parent` when the parent still exists.
std::function<void()> attach_closure(std::shared_ptr<Instance> instance,
                                     std::weak_ptr<Instance> parent) {
    return [instance = std::move(instance), parent = std::move(parent)] {
        if (std::shared_ptr<Instance> p = parent.lock()) instance->set_parent(p.get());
    };
}

std::function<void()> detach_closure(std::shared_ptr<Instance> instance) {
    return [instance = std::move(instance)] { instance->set_parent(nullptr); };
}

// After an undo or redo took the selected instance out of the place, nothing is selected:
// no box, gizmo or Properties rows are left for an instance that is not there.
void drop_detached_selection(Studio& s) {
    if (s.selection_ && !s.selection_->is_descendant_of(s.place_.get())) s.selection_.reset();
}

} // namespace

std::shared_ptr<Instance> clone_instance(const std::shared_ptr<Instance>& instance) {
    if (!instance) return nullptr;
    std::shared_ptr<Instance> copy = create_instance(instance->class_name());
    if (!copy) return nullptr;
    for (const PropertyInfo* p : instance->class_info()->all_properties()) {
        if (p->read_only || p->transient || !p->getter || !p->setter) continue;
        p->setter(copy.get(), p->getter(instance.get()));
    }
    for (const std::shared_ptr<Instance>& child : instance->children()) {
        if (std::shared_ptr<Instance> c = clone_instance(child)) c->set_parent(copy.get());
    }
    return copy;
}

void Studio::push_undo(std::function<void()> undo, std::function<void()> redo) {
    undo_stack_.push_back({std::move(undo), std::move(redo)});
    if (undo_stack_.size() > kUndoLimit) undo_stack_.erase(undo_stack_.begin());
    redo_stack_.clear();
    dirty_ = true;
}

void Studio::undo() {
    if (run_place_ || undo_stack_.empty()) return;
    UndoEntry entry = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    entry.undo();
    drop_detached_selection(*this);
    redo_stack_.push_back(std::move(entry));
    dirty_ = true;
}

void Studio::redo() {
    if (run_place_ || redo_stack_.empty()) return;
    UndoEntry entry = std::move(redo_stack_.back());
    redo_stack_.pop_back();
    entry.redo();
    drop_detached_selection(*this);
    undo_stack_.push_back(std::move(entry)); // no cap and no clearing of the redo stack here
    dirty_ = true;
}

void Studio::set_property(const std::shared_ptr<Instance>& instance, const std::string& name,
                          const PropertyValue& value) {
    if (run_place_ || !instance) return;
    const PropertyInfo* p = writable_property(*instance, name);
    if (!p) return;
    PropertyValue old = p->getter(instance.get());
    if (old == value) return; // same alternative and contents: nothing to record
    if (!p->setter(instance.get(), value)) return;
    std::weak_ptr<Instance> target = instance;
    push_undo(setter_closure(target, name, std::move(old)), setter_closure(target, name, value));
}

void Studio::add_instance(const std::shared_ptr<Instance>& instance, Instance* parent) {
    if (!instance || !parent || run_place_) return;
    // A refused parent (a destroyed one, or the instance's own subtree) changes nothing.
    if (!instance->set_parent(parent)) return;
    selection_ = instance;
    expanded_.insert(parent);
    push_undo(detach_closure(instance), attach_closure(instance, parent->weak_from_this()));
}

// The selection when it may be deleted or duplicated: a descendant of a service, never a
// service or the DataModel itself.
static std::shared_ptr<Instance> editable_selection(const Studio& s) {
    if (s.run_place_ || !s.selection_) return nullptr;
    Instance* parent = s.selection_->parent();
    if (!parent || parent == s.place_.get()) return nullptr;
    return s.selection_;
}

void Studio::delete_selected() {
    std::shared_ptr<Instance> instance = editable_selection(*this);
    if (!instance) return;
    std::weak_ptr<Instance> old_parent = instance->parent()->weak_from_this();
    instance->set_parent(nullptr); // detached only: undo attaches the intact subtree again
    selection_.reset();
    push_undo(attach_closure(instance, old_parent), detach_closure(instance));
}

void Studio::duplicate_selected() {
    std::shared_ptr<Instance> source = editable_selection(*this);
    if (!source) return;
    std::shared_ptr<Instance> copy = clone_instance(source);
    if (!copy) return;
    if (copy->is_a("BasePart")) {
        auto* part = static_cast<BasePart*>(copy.get());
        part->set_position(part->position() + Vec3(part->size().x + kDuplicateGap, 0, 0));
    }
    add_instance(copy, source->parent());
}

void Studio::insert_object(Instance* parent, const std::string& class_name) {
    std::shared_ptr<Instance> instance = create_instance(class_name);
    if (!instance || !parent) return;
    if (instance->is_a("BasePart")) {
        auto* part = static_cast<BasePart*>(instance.get());
        Vec3 forward = camera_rotation().rotate(Vec3(0, 0, -1));
        Vec3 at = camera_pos_ + forward * kInsertDistance;
        at = Vec3(std::round(at.x), std::round(at.y), std::round(at.z)); // halves away from 0
        part->set_cframe(CFrame(at, Quat()));
        part->set_size(kInsertSize);
        part->set_color(kInsertColor);
        part->set_anchored(true);
    } else if (instance->is_a("LuaSourceContainer")) {
        static_cast<LuaSourceContainer*>(instance.get())->set_source(kInsertSource);
    }
    add_instance(instance, parent);
}

void Studio::insert_part() {
    insert_object(place_->get_service<Workspace>().get(), "Part");
}

void Studio::insert_script() {
    insert_object(place_->get_service<Workspace>().get(), "Script");
}

} // namespace tessaline::studio

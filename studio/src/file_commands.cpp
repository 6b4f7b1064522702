// The document commands: New, Open, Save and Save as, and the template of a new place.
// Failures go to the status line, never to a dialog. Unsaved changes are never dropped
// without asking: New, Open and closing the window ask Save / Don't save / Cancel first.
#include "studio.h"

#include "tessaline/serialization/place_file.h"

namespace tessaline::studio {

std::shared_ptr<DataModel> make_new_place() {
    auto place = create_instance<DataModel>();
    std::shared_ptr<Workspace> workspace = place->get_service<Workspace>();
    auto baseplate = create_instance<Part>();
    baseplate->set_name("Baseplate");
    baseplate->set_cframe(CFrame(Vec3(0, -0.5f, 0), Quat()));
    baseplate->set_size(Vec3(512, 1, 512));
    baseplate->set_color(Vec3(0.35f, 0.62f, 0.3f));
    baseplate->set_anchored(true);
    baseplate->set_locked(true);
    baseplate->set_parent(workspace.get());
    return place;
}

void* Studio::dialog_owner() const {
    return window_ ? window_->native_handle() : nullptr;
}

// Empties the document state around a freshly installed place_.
static void reset_document(Studio& s) {
    s.expanded_.clear();
    s.expanded_.insert(s.place_.get());
    s.expanded_.insert(s.place_->get_service<Workspace>().get());
    s.selection_.reset();
    s.undo_stack_.clear();
    s.redo_stack_.clear();
    s.dirty_ = false;
}

bool Studio::settle_unsaved_changes() {
    if (!dirty_) return true;
    std::string error;
    SaveChoice choice =
        dialogs_->ask_unsaved_changes(path_.empty() ? "Untitled" : path_, dialog_owner(), error);
    if (!error.empty()) status_ = error;
    if (choice == SaveChoice::DontSave) return true;
    if (choice == SaveChoice::Save) return write_document(false);
    return false;
}

bool Studio::confirm_close() {
    if (!dirty_) return true;
    std::string error;
    SaveChoice choice =
        dialogs_->ask_unsaved_changes(path_.empty() ? "Untitled" : path_, dialog_owner(), error);
    if (choice == SaveChoice::DontSave) return true;
    if (choice == SaveChoice::Save) return write_document(false);
    if (error.empty()) return false; // the user cancelled
    // No dialog can ask: warn once, and let a second close discard the changes, so the
    // editor can always be closed.
    if (close_warned_) return true;
    close_warned_ = true;
    status_ = error + "; close again to discard the unsaved changes";
    return false;
}

void Studio::new_place() {
    // Asked before the run stops, so that Cancel leaves the run going too.
    if (!settle_unsaved_changes()) return;
    if (run_place_) stop_run();
    place_ = make_new_place();
    reset_document(*this);
    path_.clear();
    status_ = "New place";
}

bool Studio::write_document(bool save_as) {
    std::string path = path_;
    if (save_as || path.empty()) {
        std::string error;
        path = dialogs_->choose_place_file(true, dialog_owner(), error);
        if (!error.empty()) status_ = error;
        if (path.empty()) return false;
    }
    if (std::optional<std::string> error = tessaline::save_place(path, *place_)) {
        status_ = "Could not save: " + *error;
        return false;
    }
    path_ = path;
    dirty_ = false;
    status_ = "Saved";
    return true;
}

void Studio::save_place(bool save_as) {
    if (run_place_) return;
    write_document(save_as);
}

void Studio::open_place() {
    if (run_place_) return;
    if (!settle_unsaved_changes()) return;
    std::string error;
    std::string path = dialogs_->choose_place_file(false, dialog_owner(), error);
    if (!error.empty()) status_ = error;
    if (path.empty()) return;
    Result<std::shared_ptr<Instance>> loaded = load_place(path);
    if (!loaded) {
        status_ = "Could not open: " + loaded.error();
        return;
    }
    auto place = std::dynamic_pointer_cast<DataModel>(loaded.value());
    if (!place) {
        status_ = "That file is not a place.";
        return;
    }
    place_ = std::move(place);
    reset_document(*this); // attaches a Workspace to a place that has none
    path_ = path;
    status_ = "Opened";
}

} // namespace tessaline::studio

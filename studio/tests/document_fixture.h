// A Studio without a window holding the new-place template, whose dialogs answer from a queue,
// and a scratch folder removed afterwards.
#pragma once

#include "file_dialog.h"
#include "scratch_folder.h"
#include "studio.h"

#include "tessaline/serialization/place_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace tessaline::studio {

class DocumentTest : public ::testing::Test {
protected:
    DocumentTest() {
        studio.place_ = make_new_place();
        studio.expanded_.insert(studio.place_.get());
        studio.expanded_.insert(workspace());
        auto queue = std::make_unique<QueuedFileDialog>();
        dialog = queue.get();
        studio.dialogs_ = std::move(queue);
        folder = make_scratch_folder("tessaline-doc-");
    }
    ~DocumentTest() override {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }

    Workspace* workspace() { return studio.place_->get_service<Workspace>().get(); }

    // An unrecorded part under `parent` (the Workspace when null).
    std::shared_ptr<Part> add_part(const std::string& name, Vec3 position, Vec3 size = {4, 1, 2},
                                   bool anchored = true, Instance* parent = nullptr) {
        auto part = create_instance<Part>();
        part->set_name(name);
        part->set_cframe(CFrame(position, Quat()));
        part->set_size(size);
        part->set_anchored(anchored);
        part->set_parent(parent ? parent : workspace());
        return part;
    }

    // One recorded rename of the baseplate.
    void make_dirty() {
        studio.set_property(workspace()->children()[0], "Name",
                            PropertyValue(std::string("Edited")));
        ASSERT_TRUE(studio.dirty_);
    }

    std::string place_bytes() const { return serialize_place(*studio.place_, false); }
    std::string file(const std::string& name) const { return folder + "/" + name; }

    Studio studio;
    QueuedFileDialog* dialog = nullptr;
    std::string folder;
};

} // namespace tessaline::studio

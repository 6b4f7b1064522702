// The portable pieces of the dialogs: the queue that tests answer from and the shared texts.
#include "file_dialog.h"

namespace tessaline::studio {

std::string QueuedFileDialog::choose_place_file(bool save, void*, std::string& error) {
    requests.push_back(save ? "save" : "open");
    if (paths.empty()) {
        error = error_text;
        return {};
    }
    std::string path = std::move(paths.front());
    paths.pop_front();
    return path;
}

SaveChoice QueuedFileDialog::ask_unsaved_changes(const std::string& document, void*,
                                                 std::string& error) {
    requests.push_back("ask: " + document);
    if (choices.empty()) {
        error = error_text;
        return SaveChoice::Cancel;
    }
    SaveChoice choice = choices.front();
    choices.pop_front();
    return choice;
}

std::string unsaved_changes_text(const std::string& document) {
    return "Save changes to " + document + "?";
}

std::string with_default_extension(const std::string& path, const std::string& extension) {
    std::size_t slash = path.find_last_of("/\\");
    std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (name == path.size()) return path;
    std::size_t dot = path.find_last_of('.');
    // A leading dot names a hidden file, not an extension; a trailing one is dropped.
    if (dot == path.size() - 1) return path.substr(0, dot) + "." + extension;
    if (dot != std::string::npos && dot > name) return path;
    return path + "." + extension;
}

} // namespace tessaline::studio

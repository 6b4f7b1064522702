// The dialogs the document commands ask through: choosing a place file and asking what to do
// with unsaved changes. One back end per platform (file_dialog_win32.cpp with the common dialogs,
// file_dialog_zenity.cpp with zenity); tests answer from a queue instead.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::studio {

enum class SaveChoice : std::int32_t { Save = 0, DontSave = 1, Cancel = 2 };

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // The chosen path, or empty when the user cancelled or no dialog could be shown; `error`
    // then says why no dialog came up (it stays empty for a cancel). The save dialog has
    // already confirmed overwriting and appended ".tsl" to a name without an extension.
    virtual std::string choose_place_file(bool save, void* owner, std::string& error) = 0;
    // Save / Don't save / Cancel for the unsaved changes of `document` (a path or
    // "Untitled"); Cancel, with `error` set, when no dialog could be shown.
    virtual SaveChoice ask_unsaved_changes(const std::string& document, void* owner,
                                           std::string& error) = 0;
};

// The platform's own dialogs.
std::unique_ptr<FileDialog> make_system_file_dialog();

// Answers from queues, for tests, and notes every request ("open", "save", "ask: <document>").
// An empty queue answers as a cancel (or with `error_text` when that is set).
class QueuedFileDialog : public FileDialog {
public:
    std::deque<std::string> paths;
    std::deque<SaveChoice> choices;
    std::string error_text;
    std::vector<std::string> requests;

    std::string choose_place_file(bool save, void* owner, std::string& error) override;
    SaveChoice ask_unsaved_changes(const std::string& document, void* owner,
                                   std::string& error) override;
};

// Shared by the back ends: the dialog's text for the unsaved-changes question.
std::string unsaved_changes_text(const std::string& document);

// `path` with "." and `extension` appended when its file name has none, as the save dialog
// applies its default extension ("scene" -> "scene.tsl"; "a.b/scene" too; "scene.tslj" stays).
std::string with_default_extension(const std::string& path, const std::string& extension);

} // namespace tessaline::studio

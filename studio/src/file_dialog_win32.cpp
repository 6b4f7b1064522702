// The dialogs on Windows: the common Open and Save As dialogs (narrow-character forms) and a
// message box for unsaved changes. The working folder never changes.
#include "file_dialog.h"

#include <windows.h>

#include <commdlg.h>

namespace tessaline::studio {
namespace {

constexpr DWORD kPathChars = 260;
// Pairs of description and pattern, ending with an empty pair.
constexpr char kFilters[] = "Tessaline place (*.tsl)\0*.tsl\0"
                            "Tessaline place, text (*.tslj)\0*.tslj\0";
constexpr DWORD kSaveFlags = OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR; // 0x000A
constexpr DWORD kOpenFlags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;   // 0x1008

// The chosen path, or empty when the user cancelled.
std::string choose_place_file(bool save, HWND owner) {
    char path[kPathChars] = {};
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = kFilters;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = path;
    ofn.nMaxFile = kPathChars;
    ofn.lpstrDefExt = "tsl";
    ofn.Flags = save ? kSaveFlags : kOpenFlags;
    BOOL ok = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    return ok ? std::string(path) : std::string();
}

class Win32FileDialog : public FileDialog {
public:
    std::string choose_place_file(bool save, void* owner, std::string&) override {
        return tessaline::studio::choose_place_file(save, static_cast<HWND>(owner));
    }

    SaveChoice ask_unsaved_changes(const std::string& document, void* owner,
                                   std::string&) override {
        std::string text = unsaved_changes_text(document);
        int answer = MessageBoxA(static_cast<HWND>(owner), text.c_str(), "Tessaline Studio",
                                 MB_YESNOCANCEL | MB_ICONWARNING);
        if (answer == IDYES) return SaveChoice::Save;
        if (answer == IDNO) return SaveChoice::DontSave;
        return SaveChoice::Cancel;
    }
};

} // namespace

std::unique_ptr<FileDialog> make_system_file_dialog() {
    return std::make_unique<Win32FileDialog>();
}

} // namespace tessaline::studio

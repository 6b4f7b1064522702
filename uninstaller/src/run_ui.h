// The card window's whole life: window, renderer and fonts, the frame loop, the wait for the
// worker, and the self-deletion of a temporary copy.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tessaline::platform {
class Window;
}
namespace tessaline::render {
class D3D11Renderer;
}

namespace tessaline::uninstaller {

inline constexpr const char* window_failure_text = "The uninstaller could not open its window.";
inline constexpr const char* fonts_failure_text = "The uninstaller's fonts are missing.";

// The borderless, centred, rounded 904 x 515 window and its renderer (no vertical sync);
// false when either cannot be made.
bool open_window(std::unique_ptr<platform::Window>& window,
                 std::unique_ptr<render::D3D11Renderer>& renderer, std::string* error);

// 0 after the loop ends, 1 when the window or the fonts cannot be opened.
int run_ui(const std::filesystem::path& install_folder, const std::filesystem::path& own_path);

} // namespace tessaline::uninstaller

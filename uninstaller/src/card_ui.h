// The card's state machine: Confirm, then Removing while the worker runs, then Done. One
// frame reads this frame's input, acts on it and draws the card into the canvas.
#pragma once

#include "card.h"
#include "removal.h"

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tessaline::uninstaller {

enum class UiState { Confirm = 0, Removing = 1, Done = 2 };

struct FrameInput {
    float mouse_x = 0, mouse_y = 0;
    bool pressed = false; // the left button went down this frame
    bool escape = false;  // Escape was pressed this frame
    float elapsed = 0;    // seconds since the last frame
    float time = 0;       // seconds since the card opened
};

inline constexpr float max_frame_seconds = 0.1f; // longer frames ease as if this long
inline constexpr float close_hover_rate = 14;    // per second
inline constexpr float progress_rate = 9;        // per second
inline constexpr float progress_snap = 0.0005f;  // closer than this jumps to the target

class CardUi {
public:
    using StudioRunning = std::function<bool()>;

    explicit CardUi(std::filesystem::path install_folder,
                    StudioRunning studio_running = is_studio_running_default());
    // Waits for the worker: the removal always runs to its end.
    ~CardUi();
    CardUi(const CardUi&) = delete;
    CardUi& operator=(const CardUi&) = delete;

    void frame(const FrameInput& in, render::UiCanvas& canvas, const render::Font& bold,
               const render::Font& regular);
    void join_worker();

    UiState state() const { return state_; }
    bool quit() const { return quit_; }
    float progress() const { return progress_; }
    float close_hover() const { return close_hover_; }
    const std::string& message() const { return message_; }
    const Ripples& ripples() const { return ripples_; }

private:
    static StudioRunning is_studio_running_default();
    void start_removal();
    void draw_texts(render::UiCanvas& canvas, const render::Font& bold, const render::Font& regular,
                    const std::vector<std::string>& failures);

    std::filesystem::path install_folder_;
    StudioRunning studio_running_;
    UiState state_ = UiState::Confirm;
    std::string message_;
    Ripples ripples_;
    float progress_ = 0;
    float close_hover_ = 0;
    bool quit_ = false;
    RemovalShared shared_;
    std::thread worker_;
};

} // namespace tessaline::uninstaller

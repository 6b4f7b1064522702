/*
 * Eases the hover and the bar, picks up the worker's progress, draws, then turns a press into a
 * state change, once per frame. The state belongs to the card's thread; the worker reaches only
 * the shared record, whose atomics are polled here and whose strings are copied out under its
 * mutex. A removal starts from Confirm, and the worker's finished flag moves the card to Done.
 * Ripples are added here but drawn by the caller after the frame.
 */
#include "card_ui.h"

#include "install_layout.h"
#include "system.h"

#include "tessaline/render/font.h"
#include "tessaline/render/ui_canvas.h"

#include <algorithm>
#include <cmath>

namespace tessaline::uninstaller {

namespace {

const std::string product(product_name);

std::string heading_text(UiState state) {
    switch (state) {
    case UiState::Confirm:
        return "Uninstall " + product + "?";
    case UiState::Removing:
        return "Uninstalling " + product + "...";
    case UiState::Done:
        break;
    }
    return product + " was uninstalled.";
}

std::string body_text(UiState state, bool failed) {
    switch (state) {
    case UiState::Confirm:
        return "This removes Tessaline Studio from this computer. Your saved places are not "
               "deleted.";
    case UiState::Removing:
        return "Please wait a moment.";
    case UiState::Done:
        break;
    }
    return failed ? "Some files could not be removed and may need deleting by hand."
                  : "Thanks for playing.";
}

} // namespace

CardUi::StudioRunning CardUi::is_studio_running_default() {
    return [] { return is_studio_running(); };
}

CardUi::CardUi(std::filesystem::path install_folder, StudioRunning studio_running)
    : install_folder_(std::move(install_folder)), studio_running_(std::move(studio_running)) {}

// A joinable std::thread ends the program when destroyed, and the worker still writes to shared_,
// so it must be joined before the members go.
CardUi::~CardUi() {
    join_worker();
}

void CardUi::join_worker() {
    if (worker_.joinable()) worker_.join();
}

// The counters are reset before the thread exists; a later reset could wipe out its finished flag
// and leave the card in Removing for good. std::ref is needed because std::thread otherwise copies
// its arguments, as it does the folder.
void CardUi::start_removal() {
    std::vector<RemovalItem> items = build_removal_list(install_folder_);
    shared_.total.store(static_cast<std::int32_t>(items.size()));
    shared_.done.store(0);
    shared_.finished.store(false);
    state_ = UiState::Removing;
    worker_ = std::thread(removal_worker, std::move(items), std::ref(shared_), install_folder_);
}

void CardUi::draw_texts(render::UiCanvas& canvas, const render::Font& bold,
                        const render::Font& regular, const std::vector<std::string>& failures) {
    const std::string heading = heading_text(state_);
    canvas.draw_text(bold, heading, centred_x(bold, heading, heading_size), heading_y, heading_size,
                     white);
    // Failures can arrive after this frame tested finished, so the state test keeps the warning
    // colour off until Done.
    const bool failed = state_ == UiState::Done && !failures.empty();
    const std::string body = body_text(state_, failed);
    canvas.draw_text(regular, body, centred_x(regular, body, body_size), body_y, body_size,
                     failed ? warning_colour : body_colour);
}

void CardUi::frame(const FrameInput& in, render::UiCanvas& canvas, const render::Font& bold,
                   const render::Font& regular) {
    const float dt = std::min(max_frame_seconds, in.elapsed);
    const float t = in.time;
    const bool over = over_close_button(in.mouse_x, in.mouse_y);
    // At 0.016 s the factor is 14 * 0.016 = 0.224, so the hover goes 0, 0.224, 0.398; at the 0.1 s
    // cap 1.4 is limited to 1 and cannot overshoot.
    close_hover_ += ((over ? 1.0f : 0.0f) - close_hover_) * std::min(1.0f, close_hover_rate * dt);

    // The worker stores its failures before setting finished, so the copy taken below is complete
    // once Done is entered.
    if (state_ == UiState::Removing && shared_.finished.load()) {
        state_ = UiState::Done;
        ripples_.add(static_cast<float>(card_width) / 2, static_cast<float>(bar_y), t);
    }
    if (state_ != UiState::Removing && (in.escape || (in.pressed && over))) quit_ = true;

    float target = 0;
    if (state_ == UiState::Done) {
        target = 1;
    } else if (state_ == UiState::Removing) {
        // Two of four entries done give 0.5; the 1 guards against dividing by a zero total.
        target = static_cast<float>(shared_.done.load()) /
                 static_cast<float>(std::max<std::int32_t>(1, shared_.total.load()));
    }
    progress_ += (target - progress_) * std::min(1.0f, progress_rate * dt);
    if (std::fabs(target - progress_) < progress_snap) progress_ = target;

    card::draw_frame(canvas, &bold, state_ != UiState::Removing ? close_hover_ : 0.0f);

    std::vector<std::string> failures;
    {
        // Copied so that the worker, which needs this mutex for each label, is not held up while
        // text is drawn.
        std::lock_guard<std::mutex> lock(shared_.mutex);
        failures = shared_.failures;
    }
    draw_texts(canvas, bold, regular, failures);

    // Once the user asked to leave, a press in the same frame no longer acts.
    const bool act = in.pressed && !quit_;
    if (state_ == UiState::Confirm) {
        const bool on_uninstall =
            card::button(canvas, bold, "Uninstall", uninstall_box, true, in.mouse_x, in.mouse_y);
        const bool on_cancel =
            card::button(canvas, bold, "Cancel", cancel_box, false, in.mouse_x, in.mouse_y);
        if (act && on_cancel) {
            quit_ = true;
        } else if (act && on_uninstall) {
            // Asked anew at each press; while the editor runs, the state stays Confirm and the
            // message remains until a press succeeds.
            if (studio_running_()) {
                message_ = product + " is still running. Close it, then press Uninstall again.";
            } else {
                message_.clear();
                start_removal();
            }
        }
        if (!message_.empty())
            canvas.draw_text(bold, message_, centred_x(bold, message_, message_size), message_y,
                             message_size, warning_colour);
    } else if (state_ == UiState::Done) {
        if (card::button(canvas, bold, "Close", close_box, true, in.mouse_x, in.mouse_y) && act)
            quit_ = true;
    }

    if (state_ != UiState::Confirm) {
        std::string label;
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            label = shared_.current_label;
        }
        std::string status, count;
        std::uint32_t status_colour = white;
        if (state_ == UiState::Removing) {
            const std::int32_t done = shared_.done.load(), total = shared_.total.load();
            status = "Removing " + label + "...";
            // Counts the entry in progress: 0 done of 4 reads "1 of 4", and the cap keeps "4 of 4"
            // while the shortcuts and the folder are dealt with.
            count = std::to_string(std::min(done + 1, total)) + " of " + std::to_string(total);
        } else if (failures.empty()) {
            status = "Done.";
        } else {
            status = "Could not remove: " + failures.front();
            status_colour = warning_colour;
        }
        card::progress_bar(canvas, bold, progress_, status, status_colour, count);
    }

    if (in.pressed && !over && in.mouse_y > static_cast<float>(drag_strip_height))
        ripples_.add(in.mouse_x, in.mouse_y, t);
    ripples_.follow_progress(progress_, t, state_ == UiState::Removing);
}

} // namespace tessaline::uninstaller

// The uninstaller's card: its fixed layout in window pixels, the drawing of its frame,
// buttons and progress bar into the canvas, and the ripples fed to the renderer's backdrop.
// Colours are 0xAABBGGRR, as everywhere on the canvas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::render {
class D3D11Renderer;
class Font;
class UiCanvas;
} // namespace tessaline::render

namespace tessaline::uninstaller {

// Starts as "Tessaline"; the card's start sets the product's full name. The window title and
// the card's corner title show it.
extern std::string product_title;

inline constexpr int card_width = 904; // the window's client area and the canvas, pixels
inline constexpr int card_height = 515;
inline constexpr int card_corner_radius = 36;

inline constexpr int drag_strip_width = 794; // at (0, 0): moves the window
inline constexpr int drag_strip_height = 100;
inline constexpr float close_x = 850.5f, close_y = 51; // close button centre
inline constexpr float close_hit_radius = 26;

inline constexpr float heading_y = 140, heading_size = 36;
inline constexpr float body_y = 200, body_size = 16;
inline constexpr float message_y = 404, message_size = 13;
inline constexpr float button_label_size = 16;

struct ButtonBox {
    std::int32_t x, y, w, h;
};
inline constexpr ButtonBox uninstall_box{273, 330, 190, 52};
inline constexpr ButtonBox cancel_box{481, 330, 150, 52};
inline constexpr ButtonBox close_box{357, 330, 190, 52};

inline constexpr int bar_x = 128, bar_y = 467, bar_w = 745, bar_h = 10;
inline constexpr float bar_radius = 5;
inline constexpr int bar_min_fill = 10; // a started bar shows at least its rounded ends

inline constexpr std::uint32_t white = 0xFFFFFFFF;
inline constexpr std::uint32_t body_colour = 0xFFDCD2CD;
inline constexpr std::uint32_t warning_colour = 0xFF7878FF;
inline constexpr std::uint32_t primary_hover_colour = 0xFFE2E2E2;
inline constexpr std::uint32_t primary_label_colour = 0xFF1A1614;
inline constexpr std::uint32_t secondary_hover_fill = 0x1CFFFFFF;
inline constexpr std::uint32_t secondary_stroke = 0xBEFFFFFF;
inline constexpr std::uint32_t track_colour = 0xFF26211E;

// x at which the text, measured at `size`, is centred on the card.
float centred_x(const render::Font& font, std::string_view text, float size);
// The text, or as much of it as fits `room` with "..." added, shortened by whole characters.
std::string ellipsize(const render::Font& font, std::string_view text, float size, float room);
bool over_close_button(float x, float y);
// Distance from the point to the segment.
float segment_distance(float px, float py, float ax, float ay, float bx, float by);

// Up to six (x, y, start time) triples for the backdrop, oldest first.
class Ripples {
public:
    static constexpr std::size_t max_ripples = 6;
    static constexpr float emit_interval = 1;        // seconds between progress ripples
    static constexpr float emit_min_growth = 0.004f; // fraction the bar must have grown

    void add(float x, float y, float start_time);
    // While busy, a ripple at the bar's head at most once a second as the bar grows.
    void follow_progress(float fraction, float time, bool busy);
    // The backdrop with these ripples, the canvas over it, presented.
    void draw(render::D3D11Renderer& renderer, float time, const render::UiCanvas& canvas) const;

    const std::vector<float>& triples() const { return triples_; }
    std::int32_t count() const { return static_cast<std::int32_t>(triples_.size() / 3); }

private:
    std::vector<float> triples_;
    float last_emit_time_ = -9;
    float last_emit_progress_ = 0;
};

namespace card {

// Clears the canvas, draws the blue gradient, the corner title (when a font is given) and
// the close button with its eased highlight (0 to 1).
void draw_frame(render::UiCanvas& canvas, const render::Font* font, float close_hover);
// A pill button; true when the mouse is over it.
bool button(render::UiCanvas& canvas, const render::Font& font, std::string_view label,
            std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, bool primary,
            float mouse_x, float mouse_y);
inline bool button(render::UiCanvas& canvas, const render::Font& font, std::string_view label,
                   const ButtonBox& box, bool primary, float mouse_x, float mouse_y) {
    return button(canvas, font, label, box.x, box.y, box.w, box.h, primary, mouse_x, mouse_y);
}
// Track, fill, percentage, status line (shortened to its room) and the count at the right.
void progress_bar(render::UiCanvas& canvas, const render::Font& font, float fraction,
                  std::string_view status, std::uint32_t status_colour, std::string_view count);

} // namespace card

} // namespace tessaline::uninstaller

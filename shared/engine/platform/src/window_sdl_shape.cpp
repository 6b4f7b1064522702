#include "window_sdl_shape.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <vector>

namespace tessaline::platform {

namespace {

// The pixel rows of the Win32 round-rectangle region (0, 0, w + 1, h + 1) with corner
// ellipses of 2r x 2r, as X rectangles clipped to the w x h window: a pixel belongs when its
// centre lies in the rounded rectangle.
std::vector<XRectangle> rounded_region(std::int32_t w, std::int32_t h, std::int32_t r) {
    const std::int64_t rw = w + 1, rh = h + 1;
    const std::int64_t rx = std::min<std::int64_t>(r, rw / 2),
                       ry = std::min<std::int64_t>(r, rh / 2);
    std::vector<XRectangle> rects;
    for (std::int64_t y = 0; y < h; ++y) {
        // Doubled coordinates keep the centre test in integers: centre = (2x + 1) / 2.
        const std::int64_t cy2 = 2 * y + 1;
        std::int64_t dy2 = 0; // doubled distance into the corner band, 0 outside it
        if (cy2 < 2 * ry)
            dy2 = 2 * ry - cy2;
        else if (cy2 > 2 * (rh - ry))
            dy2 = cy2 - 2 * (rh - ry);
        // Leftmost pixel inside the corner ellipse; past the corner band every pixel is in.
        std::int64_t left = 0;
        if (dy2 > 0) {
            while (left < rx) {
                const std::int64_t dx2 = 2 * rx - (2 * left + 1);
                if (dx2 * dx2 * ry * ry + dy2 * dy2 * rx * rx <= 4 * rx * rx * ry * ry) break;
                ++left;
            }
        }
        const std::int64_t right = std::min<std::int64_t>(rw - left, w); // exclusive, mirrored
        if (right <= left) continue;
        rects.push_back(XRectangle{static_cast<short>(left), static_cast<short>(y),
                                   static_cast<unsigned short>(right - left), 1});
    }
    return rects;
}

} // namespace

bool set_rounded_shape(SDL_Window* window, std::int32_t w, std::int32_t h, std::int32_t r) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* display = info.info.x11.display;
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) return false;
    std::vector<XRectangle> rects = rounded_region(w, h, r);
    XShapeCombineRectangles(display, info.info.x11.window, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, YXBanded);
    XFlush(display);
    return true;
}

} // namespace tessaline::platform

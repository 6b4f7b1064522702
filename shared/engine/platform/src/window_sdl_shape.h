// The rounded region of a borderless SDL window, through the X Shape extension. Apart from
// window_sdl.cpp because Xlib's macros (None, Bool, Status) clash with the window's names.
#pragma once

#include <cstdint>

struct SDL_Window;

namespace tessaline::platform {

// Gives the window the region of a w x h client with corners of radius r; false when the
// window is not an X11 window or the server lacks the Shape extension.
bool set_rounded_shape(SDL_Window* window, std::int32_t w, std::int32_t h, std::int32_t r);

} // namespace tessaline::platform

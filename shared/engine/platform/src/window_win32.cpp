// platform::Window on Win32: one top-level window of the class "TessalineWindow"; its window
// procedure records keys, buttons, motion, wheel and typed text into the Impl, and poll_events
// pumps the thread's queue once a frame.
#include "tessaline/platform/window.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE // the resource-name macros (IDC_ARROW) in their wide form
#endif
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tessaline::platform {

namespace {

// Turns Win32 messages into per-frame input and window state that callers read through plain
// getters. create hands the Impl to CreateWindowExW, window_proc stores it in the window's user
// data, and later messages reach handle_message through that pointer. Messages only write to the
// Impl; poll_events saves the old key and button states, clears the per-frame values, pumps the
// queue and then derives motion and resize. The getters therefore describe the last poll, and
// poll_events must run once a frame on the thread that created the window, since a thread's queue
// holds only its own windows' messages.
constexpr wchar_t class_name[] = L"TessalineWindow";
constexpr std::int32_t max_window_side = 16384;    // pixels
// Tested before the append, so a text of 256 bytes still takes one more character and can end at
// 260.
constexpr std::size_t text_append_limit = 256;     // bytes held before a character is dropped
constexpr std::size_t clipboard_unit_limit = 4096; // UTF-16 units read from the clipboard
// Devices with fine wheels send fractions of a notch: a delta of 60 becomes 0.5, and -120 becomes
// -1.
constexpr float wheel_units_per_notch = 120.0f;    // WHEEL_DELTA
constexpr DWORD fixed_frame_style = 0x00CA0000;    // caption, system menu, minimise box

// The virtual-key code behind each Key; every other code is Key::None.
struct KeyVk {
    Key key;
    std::uint8_t vk;
};
// Shift and Ctrl use the generic codes, which is what WM_KEYDOWN carries for the left and the
// right key alike.
constexpr KeyVk key_vks[] = {
    {Key::W, 0x57},      {Key::A, 0x41},         {Key::S, 0x53},      {Key::D, 0x44},
    {Key::Q, 0x51},      {Key::E, 0x45},         {Key::F, 0x46},      {Key::R, 0x52},
    {Key::Space, 0x20},  {Key::Shift, 0x10},     {Key::Ctrl, 0x11},   {Key::Escape, 0x1B},
    {Key::Up, 0x26},     {Key::Down, 0x28},      {Key::Left, 0x25},   {Key::Right, 0x27},
    {Key::Enter, 0x0D},  {Key::Backspace, 0x08}, {Key::C, 0x43},      {Key::V, 0x56},
    {Key::X, 0x58},      {Key::Delete, 0x2E},    {Key::L, 0x4C},      {Key::Z, 0x5A},
    {Key::Y, 0x59},      {Key::O, 0x4F},         {Key::N, 0x4E},      {Key::Digit1, 0x31},
    {Key::Digit2, 0x32}, {Key::Digit3, 0x33},    {Key::Digit4, 0x34},
};

// The button messages; no capture, so a release outside the client area is not seen.
struct ButtonMsg {
    UINT down, up;
    MouseButton button;
};
constexpr ButtonMsg button_msgs[] = {
    {WM_LBUTTONDOWN, WM_LBUTTONUP, MouseButton::Left},
    {WM_RBUTTONDOWN, WM_RBUTTONUP, MouseButton::Right},
    {WM_MBUTTONDOWN, WM_MBUTTONUP, MouseButton::Middle},
};

// Inverts key_vks into an array indexed by virtual-key code, so a key message costs one lookup.
// Codes not listed keep the zero value of Key, so Key::None has to be the enumerator with value 0.
constexpr std::array<Key, 256> make_vk_table() {
    std::array<Key, 256> table{};
    for (const KeyVk& k : key_vks) table[k.vk] = k.key;
    return table;
}
constexpr std::array<Key, 256> vk_table = make_vk_table();

Key key_from_vk(WPARAM vk) {
    // WPARAM is wider than a byte, so the bound check must come before the index.
    return vk < vk_table.size() ? vk_table[vk] : Key::None;
}

// Converts in two calls, the first to measure and the second to fill. The length is passed
// explicitly, so the count includes no terminator and wide.size() is the number of real units.
// Empty input returns early because the API treats a length of 0 as an error.
std::wstring utf8_to_wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The reverse of utf8_to_wide with the same two calls; units need not be terminated, since count
// alone bounds the read.
std::string wide_to_utf8(const wchar_t* units, int count) {
    if (count <= 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, units, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, units, count, text.data(), n, nullptr, nullptr);
    return text;
}

// Appends one code point (never a surrogate) as 1 to 4 bytes of UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Declared ahead of its body because the class registration needs its address, while the body
// needs the complete Impl.
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Registers the class once per process; the outcome of the first try is kept.
bool register_window_class() {
    static const ATOM atom = [] {
        HINSTANCE module = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = module;
        // Both icons come from resource 1 of the executable, each at the size the system asks for.
        // A failed load leaves a null handle, which Windows replaces with its default icon, so it
        // does not stop the registration.
        wc.hIcon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXICON),
                                                 GetSystemMetrics(SM_CYICON), 0));
        wc.hIconSm = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON),
                                                   GetSystemMetrics(SM_CYSMICON), 0));
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // With no background brush the system does not erase the client area before a repaint,
        // which would flicker under rendered frames.
        wc.hbrBackground = nullptr;
        wc.lpszMenuName = nullptr;
        wc.lpszClassName = class_name;
        return RegisterClassExW(&wc);
    }();
    return atom != 0;
}

void set_error(std::string* error, const char* text) {
    if (error) *error = text;
}

} // namespace

struct Window::Impl {
    // Set by window_proc during WM_NCCREATE, before CreateWindowExW returns, so that messages sent
    // during creation already find it.
    HWND hwnd = nullptr;
    bool close_requested = false;
    // Client size in pixels; while the window is minimised it keeps the last real size.
    std::int32_t width = 0, height = 0;
    bool resized = false;
    bool minimized = false;
    std::array<bool, key_count> keys_down{};
    // State at the start of the last poll; a pressed query is "down now and not down then".
    std::array<bool, key_count> keys_previous{};
    // Keys that got at least one key-down message in this poll, the system's auto-repeat included.
    std::array<bool, key_count> keys_repeated{};
    std::array<bool, mouse_button_count> mouse_down{};
    std::array<bool, mouse_button_count> mouse_previous{};
    float mouse_x = 0, mouse_y = 0;
    float mouse_dx = 0, mouse_dy = 0;
    float wheel = 0;
    std::string text;
    // High half of a surrogate pair waiting for its low half. Polls clear text but not this, so a
    // pair split between two polls still joins.
    std::uint16_t pending_surrogate = 0;
    bool mouse_locked = false;
    bool has_previous_position = false;
    float previous_x = 0, previous_y = 0;
    // ShowCursor counts up and down rather than setting a state, so this flag pairs each hide with
    // exactly one show.
    bool cursor_hidden = false;
    // Client coordinates of the area that drags the window; a width or height of 0 turns it off.
    std::int32_t drag_x = 0, drag_y = 0, drag_width = 0, drag_height = 0;
    // A size change not yet reported by a poll; it may arrive outside the pump (modal loops,
    // ShowWindow in create), so the poll that follows reports it instead of clearing it.
    bool resize_pending = false;

    LRESULT handle_message(UINT msg, WPARAM wparam, LPARAM lparam);
    void type_unit(std::uint16_t unit);
    void release_mouse();
    POINT client_centre() const;
};

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries the pointer passed to CreateWindowExW. Messages that arrive before it,
    // such as WM_GETMINMAXINFO, find no user data and take the default path below.
    if (msg == WM_NCCREATE) {
        auto* impl =
            static_cast<Window::Impl*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
        impl->hwnd = hwnd;
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
    auto* impl = reinterpret_cast<Window::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (impl) return impl->handle_message(msg, wparam, lparam);
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

} // namespace

// Collects UTF-16 units into code points. For D83D then DE00 the first is held and the second
// gives 0x10000 + 0x3D * 1024 + 0x200 = U+1F600. A low half without a high half is dropped, and a
// high half followed by an ordinary unit is forgotten.
void Window::Impl::type_unit(std::uint16_t unit) {
    std::uint32_t cp;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        pending_surrogate = unit;
        return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (!pending_surrogate) return;
        cp = 0x10000 + (pending_surrogate - 0xD800u) * 1024 + (unit - 0xDC00u);
    } else {
        cp = unit;
    }
    pending_surrogate = 0;
    // Control characters also arrive as WM_CHAR, Backspace as 8 and Enter as 13; they are read as
    // keys, not as text.
    if (cp < 32 || cp == 127) return;
    if (text.size() <= text_append_limit) append_utf8(text, cp);
}

LRESULT Window::Impl::handle_message(UINT msg, WPARAM wparam, LPARAM lparam) {
    for (const ButtonMsg& b : button_msgs) {
        if (msg == b.down || msg == b.up) {
            mouse_down[static_cast<int>(b.button)] = msg == b.down;
            return 0;
        }
    }
    switch (msg) {
    case WM_SIZE:
        // Minimising sends a size of 0 x 0, which is not stored, so callers never get an empty
        // size from it. Restoring to the same size then reports no resize.
        minimized = wparam == SIZE_MINIMIZED;
        if (!minimized) {
            std::int32_t w = LOWORD(lparam), h = HIWORD(lparam);
            if (w != width || h != height) resize_pending = true;
            width = w;
            height = h;
        }
        return 0;
    case WM_KILLFOCUS:
        // The releases of keys held now will go to another window, so without this clearing they
        // would stay down. The mouse lock ends too and does not come back with the focus; the
        // caller has to set it again.
        keys_down.fill(false);
        mouse_down.fill(false);
        release_mouse();
        return 0;
    case WM_SETCURSOR:
        // Returning TRUE stops further handling; the default procedure would put the class's arrow
        // back on the next mouse move.
        if (LOWORD(lparam) == HTCLIENT && mouse_locked) {
            SetCursor(nullptr);
            return TRUE;
        }
        break;
    case WM_NCHITTEST:
        // Answering HTCAPTION makes the system move the window as if by its title bar. Clicks and
        // motion there then arrive as non-client messages, so they do not reach mouse_down,
        // mouse_x or mouse_y.
        if (drag_width > 0 && drag_height > 0) {
            // The message carries screen coordinates, which are negative on a monitor left of or
            // above the primary one, hence the signed macros.
            POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
            ScreenToClient(hwnd, &p);
            if (p.x >= drag_x && p.x < drag_x + drag_width && p.y >= drag_y &&
                p.y < drag_y + drag_height)
                return HTCAPTION;
        }
        break;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        if (Key k = key_from_vk(wparam); k != Key::None) {
            keys_down[static_cast<int>(k)] = true;
            keys_repeated[static_cast<int>(k)] = true;
        }
        // The default procedure is what normally turns Alt+F4 into a close, and this case returns
        // without calling it.
        if (msg == WM_SYSKEYDOWN && wparam == VK_F4) close_requested = true; // Alt+F4 closes
        return 0;
    case WM_CLOSE:
        // Returning 0 keeps the default procedure from destroying the window; it lives until
        // ~Window, so the program can still refuse the close.
        close_requested = true;
        return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
        if (Key k = key_from_vk(wparam); k != Key::None) keys_down[static_cast<int>(k)] = false;
        return 0;
    case WM_CHAR:
        type_unit(static_cast<std::uint16_t>(wparam));
        return 0;
    case WM_MOUSEMOVE:
        mouse_x = static_cast<float>(GET_X_LPARAM(lparam));
        mouse_y = static_cast<float>(GET_Y_LPARAM(lparam));
        return 0;
    case WM_MOUSEWHEEL:
        // Added up, since several wheel messages can arrive in one poll.
        wheel += static_cast<float>(GET_WHEEL_DELTA_WPARAM(wparam)) / wheel_units_per_notch;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Screen coordinates, because SetCursorPos and GetCursorPos use them. Computed afresh on each
// call, as the window may have moved or changed size.
POINT Window::Impl::client_centre() const {
    RECT rc{};
    GetClientRect(hwnd, &rc);
    POINT c{(rc.right - rc.left) / 2, (rc.bottom - rc.top) / 2};
    ClientToScreen(hwnd, &c);
    return c;
}

// Ends the lock. The position before the lock says nothing about where the cursor is now, so
// it is forgotten: the next poll reports no motion instead of a jump.
void Window::Impl::release_mouse() {
    // Calls without a lock do nothing, so the focus loss, the unlock and the destructor can each
    // call this without checking.
    if (!mouse_locked) return;
    mouse_locked = false;
    ClipCursor(nullptr);
    if (cursor_hidden) {
        ShowCursor(TRUE);
        cursor_hidden = false;
    }
    has_previous_position = false;
}

// Checks the size, registers the class, creates the window with the client area of the
// requested size, rounds a borderless window's corners and shows it.
std::unique_ptr<Window> Window::create(const WindowDesc& desc, std::string* error) {
    if (desc.width < 1 || desc.width > max_window_side || desc.height < 1 ||
        desc.height > max_window_side) {
        set_error(error, "invalid window size");
        return nullptr;
    }
    if (!register_window_class()) {
        set_error(error, "RegisterClassEx failed");
        return nullptr;
    }

    auto impl_owner = std::make_unique<Impl>();
    Impl* impl = impl_owner.get();
    // Stored before the window exists, so a first WM_SIZE with the requested size does not count
    // as a resize.
    impl->width = desc.width;
    impl->height = desc.height;
    auto window = std::make_unique<Window>(std::move(impl_owner));

    DWORD style = desc.borderless  ? WS_POPUP | WS_MINIMIZEBOX
                  : desc.resizable ? WS_OVERLAPPEDWINDOW
                                   : fixed_frame_style;
    RECT outer{0, 0, desc.width, desc.height};
    // Grows the rectangle by the frame so that the client area gets the requested size. A
    // borderless popup has no frame, so its outer and client sizes are equal.
    if (!desc.borderless) AdjustWindowRect(&outer, style, FALSE);
    int outer_w = outer.right - outer.left, outer_h = outer.bottom - outer.top;

    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (desc.centered) {
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        // The work area leaves out the taskbar and may not start at 0, hence the added left and
        // top. With a work area 1920 wide from 0 and an outer width of 816, x is 552.
        x = work.left + ((work.right - work.left) - outer_w) / 2;
        y = work.top + ((work.bottom - work.top) - outer_h) / 2;
    }

    HINSTANCE module = GetModuleHandleW(nullptr);
    std::wstring title = utf8_to_wide(desc.title);
    HWND hwnd = CreateWindowExW(0, class_name, title.c_str(), style, x, y, outer_w, outer_h,
                                nullptr, nullptr, module, impl);
    if (!hwnd) {
        set_error(error, "CreateWindow failed");
        return nullptr;
    }

    if (desc.borderless && desc.corner_radius > 0) {
        // The API takes the full width and height of the corner ellipse, so the radius is doubled.
        int d = 2 * desc.corner_radius;
        HRGN region = CreateRoundRectRgn(0, 0, desc.width + 1, desc.height + 1, d, d);
        // The system owns the region once it is set; otherwise it is ours to delete.
        if (region && !SetWindowRgn(hwnd, region, FALSE)) DeleteObject(region);
    }
    if (desc.visible)
        ShowWindow(hwnd, desc.maximized && desc.resizable ? SW_SHOWMAXIMIZED : SW_SHOW);
    return window;
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
    // Gives the cursor back first, since the hide count would otherwise outlive the lock.
    impl_->release_mouse();
    if (impl_->hwnd) {
        // DestroyWindow sends more messages; with the pointer cleared they go to the default
        // procedure and not to an Impl being torn down.
        SetWindowLongPtrW(impl_->hwnd, GWLP_USERDATA, 0);
        DestroyWindow(impl_->hwnd);
    }
}

// Pumps the thread's queue, then measures this frame's motion: against the client centre
// while locked (and foreground), else against the previous poll's cursor position.
bool Window::poll_events() {
    Impl& s = *impl_;
    // Must precede the pump: a key that goes down in it then differs from the saved state and
    // reads as pressed for this one poll.
    s.keys_previous = s.keys_down;
    s.mouse_previous = s.mouse_down;
    s.resized = false;
    s.mouse_dx = s.mouse_dy = 0;
    s.wheel = 0;
    s.text.clear();
    s.keys_repeated.fill(false);

    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Posts the WM_CHAR for a key-down message; the same loop picks it up, so the text arrives
        // in the same poll as its key.
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    s.resized = s.resize_pending;
    s.resize_pending = false;

    if (s.mouse_locked && GetForegroundWindow() == s.hwnd) {
        POINT c = s.client_centre();
        POINT p{};
        GetCursorPos(&p);
        s.mouse_dx = static_cast<float>(p.x - c.x);
        s.mouse_dy = static_cast<float>(p.y - c.y);
        // Putting the cursor back each poll keeps it from reaching the screen edge, so motion has
        // no limit. A cursor 12 pixels right of the centre gives mouse_dx = 12, and the next poll
        // starts from 0 again.
        SetCursorPos(c.x, c.y);
    } else {
        if (s.has_previous_position) {
            s.mouse_dx = s.mouse_x - s.previous_x;
            s.mouse_dy = s.mouse_y - s.previous_y;
        }
        s.previous_x = s.mouse_x;
        s.previous_y = s.mouse_y;
        s.has_previous_position = true;
    }
    return !s.close_requested;
}

bool Window::close_requested() const {
    return impl_->close_requested;
}

void Window::cancel_close() {
    // Until this is called, each later poll_events also returns false.
    impl_->close_requested = false;
}
void Window::show() {
    ShowWindow(impl_->hwnd, SW_SHOW);
}

void Window::set_title(const std::string& utf8) {
    SetWindowTextW(impl_->hwnd, utf8_to_wide(utf8).c_str());
}

void Window::set_drag_region(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    impl_->drag_x = x;
    impl_->drag_y = y;
    impl_->drag_width = w;
    impl_->drag_height = h;
}

std::int32_t Window::width() const {
    return impl_->width;
}
std::int32_t Window::height() const {
    return impl_->height;
}
bool Window::was_resized() const {
    return impl_->resized;
}
bool Window::minimized() const {
    return impl_->minimized;
}
void* Window::native_handle() const {
    return impl_->hwnd;
}

bool Window::key_down(Key key) const {
    return impl_->keys_down[static_cast<int>(key)];
}
bool Window::key_pressed(Key key) const {
    int k = static_cast<int>(key);
    return impl_->keys_down[k] && !impl_->keys_previous[k];
}
bool Window::key_repeated(Key key) const {
    // Suits text editing: true on the first press and again on each poll that receives an
    // auto-repeat.
    return impl_->keys_repeated[static_cast<int>(key)] || key_pressed(key);
}
bool Window::mouse_down(MouseButton button) const {
    return impl_->mouse_down[static_cast<int>(button)];
}
bool Window::mouse_pressed(MouseButton button) const {
    int b = static_cast<int>(button);
    return impl_->mouse_down[b] && !impl_->mouse_previous[b];
}
float Window::mouse_x() const {
    return impl_->mouse_x;
}
float Window::mouse_y() const {
    return impl_->mouse_y;
}
float Window::mouse_dx() const {
    return impl_->mouse_dx;
}
float Window::mouse_dy() const {
    return impl_->mouse_dy;
}
float Window::wheel() const {
    return impl_->wheel;
}
const std::string& Window::text_input() const {
    // The reference stays bound to the Impl's string, which the next poll clears; copy it to keep
    // the text.
    return impl_->text;
}

// Reads at most 4096 units up to the first 0 unit, and never past the end of the global block:
// another program's clipboard data need not be terminated.
std::string Window::clipboard_text() const {
    // Fails while another program holds the clipboard open, which reads the same as an empty
    // clipboard.
    if (!OpenClipboard(impl_->hwnd)) return {};
    std::string text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* units = static_cast<const wchar_t*>(GlobalLock(data))) {
            // GlobalSize is in bytes, so a block of 10 bytes allows at most 5 units.
            std::size_t limit = std::min(clipboard_unit_limit, GlobalSize(data) / sizeof(wchar_t));
            std::size_t n = 0;
            while (n < limit && units[n] != 0) ++n;
            text = wide_to_utf8(units, static_cast<int>(n));
            // The block belongs to the clipboard, so it is unlocked but not freed.
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

void Window::set_clipboard_text(const std::string& utf8) {
    std::wstring wide = utf8_to_wide(utf8);
    if (!OpenClipboard(impl_->hwnd)) return;
    // Makes this window the clipboard's owner, which has to happen before SetClipboardData.
    EmptyClipboard();
    // One unit more for the terminator: "abc" needs (3 + 1) * 2 = 8 bytes.
    std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (auto* dst = static_cast<wchar_t*>(GlobalLock(block))) {
            std::memcpy(dst, wide.data(), wide.size() * sizeof(wchar_t));
            dst[wide.size()] = 0;
            GlobalUnlock(block);
            // On success the system owns the block and it must not be freed here; only a refused
            // block is still ours.
            if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
        } else {
            GlobalFree(block);
        }
    }
    CloseClipboard();
}

void Window::set_mouse_locked(bool locked) {
    Impl& s = *impl_;
    // A repeated request changes nothing, so it does not move the cursor to the centre again.
    if (locked == s.mouse_locked) return;
    if (!locked) {
        s.release_mouse();
        return;
    }
    s.mouse_locked = true;
    if (!s.cursor_hidden) {
        ShowCursor(FALSE);
        s.cursor_hidden = true;
    }
    POINT c = s.client_centre();
    // Starts from the centre, so the first locked poll does not report the distance from the
    // cursor's old place as motion.
    SetCursorPos(c.x, c.y);
    // Motion while locked is measured from the centre; the old position must not come back.
    s.has_previous_position = false;
}

bool Window::mouse_locked() const {
    return impl_->mouse_locked;
}

} // namespace tessaline::platform

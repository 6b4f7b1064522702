// Smoke run of the Win32 window (under Wine in CI): opens windows, pumps them, feeds messages
// through the real queue and checks what the window reports. Exit 0 only when every check held.
#include "tessaline/platform/window.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tessaline::platform;

namespace {

// Only check() changes these, and main() turns failures into the exit code, so one failed check is
// counted and the run goes on to the next.
int checks = 0, failures = 0;

// `detail` is printed after a colon only when it is not empty. Callers build it even for a check
// that holds, so it must be valid to compute either way.
void check(bool ok, const char* what, const std::string& detail = {}) {
    ++checks;
    if (ok) return;
    ++failures;
    std::printf("FAIL: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

// The result is a plain copy of the handle and does not keep the window alive.
HWND hwnd_of(const Window& w) {
    return static_cast<HWND>(w.native_handle());
}

// A few frames' worth of pumping, so the window has been shown and sized.
void pump(Window& w, int frames) {
    // Five frames take at least 50 ms. The polls use up anything reported for one poll only, so
    // such a state has to be checked before pumping.
    for (int i = 0; i < frames; ++i) {
        w.poll_events();
        Sleep(10);
    }
}

// The fields follow the order of PostMessageW's last three parameters, which lets the tests write
// messages as short brace lists.
struct Msg {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
};

// Posts the messages and runs one poll, which dispatches them.
bool post_and_poll(Window& w, const std::vector<Msg>& msgs) {
    // Posting only queues; nothing is handled until the poll below. The whole list therefore falls
    // into one poll, and an empty list makes a plain poll that shows which states expire. The
    // result is poll_events()'s own, false once a close is requested.
    for (const Msg& m : msgs) PostMessageW(hwnd_of(w), m.msg, m.wparam, m.lparam);
    return w.poll_events();
}

// ShowCursor changes the display count and returns the new one, and there is no call that only
// reads it. With a count of 0 the first call returns 1, `now` becomes 0, and the second call puts
// the count back to 0.
int cursor_count() {
    int now = ShowCursor(TRUE) - 1;
    ShowCursor(FALSE);
    return now;
}

// A failed creation is counted here as a failure with its reason, so callers only test for null
// and return.
std::unique_ptr<Window> open(WindowDesc desc) {
    std::string error;
    auto w = Window::create(desc, &error);
    check(w != nullptr, "create", error);
    return w;
}

void check_size_limits() {
    struct Case {
        int width, height;
        bool rejected;
    } cases[] = {
        {0, 720, true}, {16385, 720, true}, {720, 0, true}, {720, -1, true}, {16384, 16384, false}};
    // The limits are tried from both sides: 16385 is one too wide, while 16384 by 16384 is still a
    // valid size.
    for (const Case& c : cases) {
        WindowDesc d;
        d.width = c.width;
        d.height = c.height;
        d.visible = false;
        std::string error;
        auto w = Window::create(d, &error);
        std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        // A rejected size needs both a null window and the exact text. For the accepted size only
        // the text is tested, because creating so large a window may still fail for another
        // reason.
        if (c.rejected)
            check(!w && error == "invalid window size", "size rejected", what + " -> " + error);
        else
            check(error != "invalid window size", "size accepted", what);
    }
    WindowDesc d;
    d.width = 0;
    // No error string is passed, so the failure path must cope with having nowhere to write its
    // reason.
    check(Window::create(d) == nullptr, "invalid size without an error place");
}

void check_framed_window() {
    WindowDesc d;
    d.title = "Tessaline smoke \xE2\x9C\x93"; // check mark, 3 bytes of UTF-8
    d.width = 640;
    d.height = 360;
    d.resizable = false;
    d.maximized = true; // ignored without resizable
    auto w = open(d);
    if (!w) return;
    pump(*w, 5);
    RECT rc{};
    // A client rectangle starts at 0,0, so right and bottom are its width and height.
    GetClientRect(hwnd_of(*w), &rc);
    std::printf("client size %dx%d (window reports %dx%d)\n", int(rc.right), int(rc.bottom),
                w->width(), w->height());
    check(rc.right == 640 && rc.bottom == 360, "client area has the asked size");
    check(w->width() == 640 && w->height() == 360, "window reports the client size");
    check(!IsZoomed(hwnd_of(*w)), "maximized without resizable shows normally");
    check(IsWindowVisible(hwnd_of(*w)), "visible");
    wchar_t title[64] = {};
    // The check mark is three bytes in UTF-8 but one UTF-16 unit, so the title is 17 units long;
    // widening it byte by byte would give 19.
    GetWindowTextW(hwnd_of(*w), title, 64);
    check(std::wstring(title) == L"Tessaline smoke \u2713", "title converted to UTF-16");
    wchar_t cls[64] = {};
    GetClassNameW(hwnd_of(*w), cls, 64);
    check(std::wstring(cls) == L"TessalineWindow", "window class");
    LONG style = GetWindowLongW(hwnd_of(*w), GWL_STYLE);
    // WS_CAPTION is made of two bits, one of them shared with WS_BORDER, so the whole mask is
    // compared instead of testing for non-zero.
    check((style & WS_THICKFRAME) == 0 && (style & WS_MAXIMIZEBOX) == 0 &&
              (style & WS_CAPTION) == WS_CAPTION,
          "fixed frame style");

    // Alt+F4 requests the close; the window stays until the object goes.
    bool running = post_and_poll(*w, {{WM_SYSKEYDOWN, VK_F4, 1 << 29}});
    // Bit 29 of the lParam posted above tells Windows that Alt was held. The poll that handles the
    // key already returns false.
    check(!running && w->close_requested(), "Alt+F4 requests a close");
    check(IsWindow(hwnd_of(*w)) && IsWindowVisible(hwnd_of(*w)), "window stays after Alt+F4");
    check(!w->poll_events(), "close flag stays set");
    // The handle is copied first because `w` is null after the reset and could no longer supply
    // it.
    HWND h = hwnd_of(*w);
    w.reset();
    check(!IsWindow(h), "destroyed with the object");
}

// The steps share one window and build on each other: held keys, buttons and the cursor position
// carry over from poll to poll. The caller must have polled exactly once, with no input posted,
// for the first check to mean what it says.
void check_input(Window& w) {
    // First poll after creation: no motion.
    check(w.mouse_dx() == 0 && w.mouse_dy() == 0, "first poll reports no motion");

    // Keys: first press, auto-repeat, held, unmapped key, focus loss.
    struct KeyStep {
        const char* name;
        std::vector<Msg> msgs;
        // The state expected of W after the step's poll. `pressed` holds for a first press only,
        // `repeated` for a first press and for auto-repeat, which Windows marks with bit 30 of the
        // lParam; both are gone at the next poll.
        bool down, pressed, repeated;
    } steps[] = {
        {"press", {{WM_KEYDOWN, 'W', 0}}, true, true, true},
        {"auto-repeat", {{WM_KEYDOWN, 'W', 1 << 30}}, true, false, true},
        {"held", {}, true, false, false},
        {"unmapped key", {{WM_KEYDOWN, VK_F1, 0}}, true, false, false},
        {"focus lost", {{WM_KILLFOCUS, 0, 0}}, false, false, false},
        {"press again", {{WM_KEYDOWN, 'W', 0}}, true, true, true},
        {"release", {{WM_KEYUP, 'W', 0}}, false, false, false},
    };
    // The row order matters: W stays down from "press" until "focus lost" releases it without a
    // WM_KEYUP, and only then can "press again" count as a first press.
    for (const KeyStep& s : steps) {
        post_and_poll(w, s.msgs);
        check(w.key_down(Key::W) == s.down && w.key_pressed(Key::W) == s.pressed &&
                  w.key_repeated(Key::W) == s.repeated,
              "key W", s.name);
    }
    // Every key through its virtual-key name.
    const struct {
        Key key;
        WPARAM vk;
    } keys[] = {
        {Key::W, 'W'},           {Key::A, 'A'},
        {Key::S, 'S'},           {Key::D, 'D'},
        {Key::Q, 'Q'},           {Key::E, 'E'},
        {Key::F, 'F'},           {Key::R, 'R'},
        {Key::Space, VK_SPACE},  {Key::Shift, VK_SHIFT},
        {Key::Ctrl, VK_CONTROL}, {Key::Escape, VK_ESCAPE},
        {Key::Up, VK_UP},        {Key::Down, VK_DOWN},
        {Key::Left, VK_LEFT},    {Key::Right, VK_RIGHT},
        {Key::Enter, VK_RETURN}, {Key::Backspace, VK_BACK},
        {Key::C, 'C'},           {Key::V, 'V'},
        {Key::X, 'X'},           {Key::Delete, VK_DELETE},
        {Key::L, 'L'},           {Key::Z, 'Z'},
        {Key::Y, 'Y'},           {Key::O, 'O'},
        {Key::N, 'N'},           {Key::Digit1, '1'},
        {Key::Digit2, '2'},      {Key::Digit3, '3'},
        {Key::Digit4, '4'},
    };
    for (const auto& k : keys) {
        post_and_poll(w, {{WM_KEYDOWN, k.vk, 0}});
        bool only_this = true;
        // Every key from 1 up is compared, not just the expected one, so a virtual key that sets a
        // wrong or a second key is caught. The key with value 0 is left out.
        for (int i = 1; i < key_count; ++i)
            if (w.key_down(static_cast<Key>(i)) != (i == static_cast<int>(k.key)))
                only_this = false;
        check(only_this, "virtual key maps to its key", std::to_string(k.vk));
        // Without this release the key would still be down in the next row and fail its
        // comparison.
        post_and_poll(w, {{WM_KEYUP, k.vk, 0}});
    }

    // Shift goes in as a plain key message and Ctrl as a system key message, the kind sent while
    // Alt is held, so both routes are covered for press and release.
    post_and_poll(w, {{WM_KEYDOWN, VK_SHIFT, 0}, {WM_SYSKEYDOWN, VK_CONTROL, 0}});
    check(w.key_down(Key::Shift) && w.key_down(Key::Ctrl), "generic Shift and Ctrl");
    post_and_poll(w, {{WM_KEYUP, VK_SHIFT, 0}, {WM_SYSKEYUP, VK_CONTROL, 0}});
    check(!w.key_down(Key::Shift) && !w.key_down(Key::Ctrl), "Shift and Ctrl released");

    // Typed text, one poll per row.
    struct TextCase {
        const char* name;
        // UTF-16 units, each posted as its own WM_CHAR; `text` is the UTF-8 expected from them.
        // 0xD83D and 0xDE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which takes four
        // bytes.
        std::vector<WPARAM> units;
        std::string text;
    } texts[] = {
        {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"lone low surrogate", {0xDC00}, ""},
        {"high surrogate then plain", {0xD83D, 'a'}, "a"},
        {"control characters", {0x08, 0x0D, 0x09, 0x1B, 0x7F, 'b'}, "b"},
        {"two-byte and three-byte", {0xE9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
    };
    for (const TextCase& c : texts) {
        std::vector<Msg> msgs;
        for (WPARAM u : c.units) msgs.push_back({WM_CHAR, u, 0});
        post_and_poll(w, msgs);
        // The whole text is compared, so a lone surrogate or a control character must add nothing
        // at all, not even a replacement character.
        check(w.text_input() == c.text, "typed text", c.name);
    }
    std::vector<Msg> many(300, Msg{WM_CHAR, 'x', 0});
    post_and_poll(w, many);
    check(w.text_input() == std::string(257, 'x'), "300 typed characters stop at the limit",
          std::to_string(w.text_input().size()));
    std::vector<Msg> emoji;
    for (int i = 0; i < 100; ++i) {
        emoji.push_back({WM_CHAR, 0xD83D, 0});
        emoji.push_back({WM_CHAR, 0xDE00, 0});
    }
    post_and_poll(w, emoji);
    // The 100 pairs would make 400 bytes; 260 is 65 whole characters. With the 257 above, this
    // fits a limit tested before each character is added: at 256 bytes one more is still taken,
    // and none is split.
    check(w.text_input().size() == 260, "4-byte characters stop at 260 bytes",
          std::to_string(w.text_input().size()));
    post_and_poll(w, {});
    check(w.text_input().empty(), "text lasts one poll");

    // Buttons, wheel and position.
    post_and_poll(w, {{WM_MOUSEMOVE, 0, MAKELPARAM(-5, 40)}, {WM_RBUTTONDOWN, 0, 0}});
    // MAKELPARAM packs -5 as 0xFFFB; read as unsigned it would come out as 65531. Positions left
    // of or above the client area occur while a button is dragged.
    check(w.mouse_x() == -5.0f && w.mouse_y() == 40.0f, "signed cursor position");
    check(w.mouse_down(MouseButton::Right) && w.mouse_pressed(MouseButton::Right), "right press");
    post_and_poll(w, {{WM_MOUSEMOVE, 0, MAKELPARAM(15, 10)}});
    // From -5,40 to 15,10 the motion is 15 - (-5) = 20 and 10 - 40 = -30.
    check(w.mouse_dx() == 20.0f && w.mouse_dy() == -30.0f, "motion from the previous poll");
    check(w.mouse_down(MouseButton::Right) && !w.mouse_pressed(MouseButton::Right), "right held");
    post_and_poll(w, {{WM_RBUTTONUP, 0, 0}, {WM_MBUTTONDOWN, 0, 0}, {WM_LBUTTONDOWN, 0, 0}});
    check(!w.mouse_down(MouseButton::Right) && w.mouse_pressed(MouseButton::Middle) &&
              w.mouse_pressed(MouseButton::Left),
          "right up, middle and left down");
    post_and_poll(w, {{WM_MBUTTONUP, 0, 0},
                      {WM_LBUTTONUP, 0, 0},
                      {WM_MOUSEWHEEL, MAKEWPARAM(0, 240), 0},
                      {WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0}});
    // One notch is 120, so 240 and -120 in the same poll give 2 - 1 = 1. The cast to WORD above
    // keeps the sign bit in the high half of the wParam.
    check(w.wheel() == 1.0f, "wheel notches add up", std::to_string(w.wheel()));
    check(!w.mouse_down(MouseButton::Left) && !w.mouse_down(MouseButton::Middle), "buttons up");
    post_and_poll(w, {});
    check(w.wheel() == 0.0f, "wheel lasts one poll");
}

void check_lock(Window& w) {
    // Later counts are compared with this one, since the starting count depends on the machine.
    int before = cursor_count();
    post_and_poll(w, {{WM_MOUSEMOVE, 0, MAKELPARAM(10, 10)}});
    w.set_mouse_locked(true);
    // ShowCursor counts its calls, so a repeated lock that hid the cursor again would leave it
    // hidden after a single unlock.
    w.set_mouse_locked(true);
    check(w.mouse_locked(), "locked");
    check(cursor_count() == before - 1, "locking twice hides the cursor once");
    // Sent, not posted, because the return value is what is tested: TRUE says the message was
    // handled and no other cursor should be set.
    check(SendMessageW(hwnd_of(w), WM_SETCURSOR, WPARAM(hwnd_of(w)), MAKELPARAM(HTCLIENT, 0)) ==
              TRUE,
          "cursor image hidden over the client while locked");
    w.poll_events();
    // The cursor moves while locked; after the unlock that must not show up as a jump.
    PostMessageW(hwnd_of(w), WM_MOUSEMOVE, 0, MAKELPARAM(300, 200));
    // The move to 300,200 is still in the queue at this point, so the poll after the unlock is the
    // one that meets it.
    w.set_mouse_locked(false);
    w.set_mouse_locked(false);
    check(!w.mouse_locked(), "unlocked");
    check(cursor_count() == before, "unlocking shows the cursor once");
    w.poll_events();
    check(w.mouse_dx() == 0 && w.mouse_dy() == 0, "no jump after unlock",
          std::to_string(w.mouse_dx()) + "," + std::to_string(w.mouse_dy()));
    // Wine moves the cursor for the lock's warp after our posted moves; start from wherever
    // the last poll left it.
    w.poll_events();
    int x0 = static_cast<int>(w.mouse_x()), y0 = static_cast<int>(w.mouse_y());
    post_and_poll(w, {{WM_MOUSEMOVE, 0, MAKELPARAM(x0 + 10, y0 - 5)}});
    check(w.mouse_dx() == 10 && w.mouse_dy() == -5, "motion resumes after unlock",
          std::to_string(w.mouse_dx()) + "," + std::to_string(w.mouse_dy()));

    w.set_mouse_locked(true);
    // Here the lock has to end inside the poll, without a call to set_mouse_locked(false), and the
    // display count must return to its starting value.
    post_and_poll(w, {{WM_KILLFOCUS, 0, 0}});
    check(!w.mouse_locked() && cursor_count() == before, "focus loss releases the lock");
}

void check_resize(Window& w) {
    // A size change outside the pump (as in a modal loop) is reported by the next poll.
    RECT outer{0, 0, 500, 300};
    // Turns the wanted client size into the outer size SetWindowPos takes. Left and top become
    // negative, hence the differences below. The style must match the window's real frame, or the
    // client area would not come out as 500 by 300.
    AdjustWindowRect(&outer, WS_OVERLAPPEDWINDOW, FALSE);
    SetWindowPos(hwnd_of(w), nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    // SetWindowPos delivers WM_SIZE before it returns, so the new size is visible without a poll,
    // while was_resized() is only checked after one.
    check(w.width() == 500 && w.height() == 300, "size follows WM_SIZE",
          std::to_string(w.width()) + "x" + std::to_string(w.height()));
    w.poll_events();
    check(w.was_resized(), "resize outside the pump reported by the next poll");
    w.poll_events();
    check(!w.was_resized(), "resize reported once");
}

void check_clipboard(Window& w) {
    // Holds characters of one, two, three and four UTF-8 bytes; the last one needs a surrogate
    // pair on the clipboard.
    const std::string text = "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80";
    w.set_clipboard_text(text);
    check(w.clipboard_text() == text, "clipboard round trip", w.clipboard_text());
    w.set_clipboard_text(std::string(5000, 'a'));
    check(w.clipboard_text() == std::string(4096, 'a'), "clipboard read stops at 4096 units",
          std::to_string(w.clipboard_text().size()));

    // Another program's block without a terminating 0: read no further than the block. (Wine
    // terminates text blocks itself and so gives 5 units; Windows hands over all 6.)
    if (OpenClipboard(hwnd_of(w))) {
        // Emptying also makes this window the clipboard's owner, which has to happen before data
        // is set.
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 6 * sizeof(wchar_t));
        auto* units = static_cast<wchar_t*>(GlobalLock(block));
        for (int i = 0; i < 6; ++i) units[i] = L'q';
        GlobalUnlock(block);
        // Once this succeeds the system owns the block, so it is freed here only on failure.
        if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
        CloseClipboard();
    }
    std::string got = w.clipboard_text();
    check((got == "qqqqq" || got == "qqqqqq"), "unterminated clipboard block", got);
}

void check_drag_region(Window& w) {
    POINT origin{0, 0};
    ClientToScreen(hwnd_of(w), &origin);
    auto hit = [&](int x, int y) {
        // WM_NCHITTEST carries screen coordinates, so the client origin is added to the client
        // position asked for.
        return SendMessageW(hwnd_of(w), WM_NCHITTEST, 0, MAKELPARAM(origin.x + x, origin.y + y));
    };
    w.set_drag_region(0, 0, 100, 20);
    check(hit(10, 5) == HTCAPTION, "press in the drag strip drags");
    // The strip covers x from 0 to 99 and y from 0 to 19; 100 and 20 are the first positions
    // outside.
    check(hit(100, 5) != HTCAPTION && hit(10, 20) != HTCAPTION, "drag strip is half-open");
    w.set_drag_region(0, 0, 100, 0);
    check(hit(10, 5) != HTCAPTION, "empty drag region is inactive");
}

void check_borderless() {
    WindowDesc d;
    d.width = 904;
    d.height = 515;
    d.borderless = true;
    d.centered = true;
    d.resizable = false;
    d.corner_radius = 36;
    auto w = open(d);
    if (!w) return;
    pump(*w, 3);
    HWND h = hwnd_of(*w);
    RECT rc{}, work{};
    GetWindowRect(h, &rc);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    check(rc.right - rc.left == 904 && rc.bottom - rc.top == 515, "borderless outer size");
    // The expected position uses the same whole-number halving: in a work area of 1920 by 1040 at
    // 0,0 it is 508,262, the half pixel of 525 / 2 being dropped.
    check(rc.left == work.left + ((work.right - work.left) - 904) / 2 &&
              rc.top == work.top + ((work.bottom - work.top) - 515) / 2,
          "centred in the work area");
    // GetWindowRgn copies into a region that must already exist, so an empty one is made first and
    // deleted below.
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    int kind = GetWindowRgn(h, rgn);
    RECT box{};
    GetRgnBox(rgn, &box);
    std::printf("rounded region %ld,%ld..%ld,%ld\n", box.left, box.top, box.right, box.bottom);
    // A plain rectangle would be reported as SIMPLEREGION.
    check(kind == COMPLEXREGION, "rounded region set");
    // The point 6,6 tells a radius from a diameter: it lies about 42 from the arc's centre at
    // 36,36 and so outside a radius of 36, but a radius of 18 would keep it.
    check(!PtInRegion(rgn, 0, 0) && !PtInRegion(rgn, 903, 514) && !PtInRegion(rgn, 6, 6),
          "corners cut");
    check(PtInRegion(rgn, 36, 0) && PtInRegion(rgn, 0, 257) && PtInRegion(rgn, 452, 257),
          "edges and inside kept");
    DeleteObject(rgn);
    LONG style = GetWindowLongW(h, GWL_STYLE);
    check((style & WS_POPUP) && !(style & WS_CAPTION), "borderless style");
}

void check_maximized() {
    WindowDesc d;
    d.width = 400;
    d.height = 300;
    d.maximized = true;
    auto w = open(d);
    if (!w) return;
    HWND h = hwnd_of(*w);
    check(IsZoomed(h) != FALSE, "maximised when resizable");
    // The maximising show resizes the window inside create, before any poll: the first poll
    // still reports it.
    check(w->width() > 400 && w->height() > 300, "maximised size stored by create",
          std::to_string(w->width()) + "x" + std::to_string(w->height()));
    w->poll_events();
    // This has to come before the pump, whose first poll would clear the report.
    check(w->was_resized(), "size change during create reported by the first poll");
    pump(*w, 5);
    RECT rc{};
    GetClientRect(h, &rc);
    // The maximised size depends on the screen, so it is compared with the real client area
    // instead of fixed numbers.
    check(w->width() == rc.right && w->height() == rc.bottom, "stored size follows the client");
}

} // namespace

int main() {
    check_size_limits();
    check_framed_window();
    {
        WindowDesc d;
        d.title = "Tessaline input";
        d.width = 640;
        d.height = 360;
        auto w = open(d);
        if (w) {
            // The single poll that check_input's first check refers to.
            w->poll_events();
            check_input(*w);
            check_lock(*w);
            check_drag_region(*w);
            check_clipboard(*w);
            check_resize(*w);
        }
    }
    check_borderless();
    check_maximized();
    std::printf("win32 smoke: %d checks, %d failed\n", checks, failures);
    // A window that could not be opened was counted by open(), so checks skipped for that reason
    // still lead to exit code 1.
    return failures == 0 ? 0 : 1;
}

// Smoke run of the Direct3D 11 renderer (under Wine in CI): compiles each entry point, makes
// the device and swap chain on a real window, presents frames, resizes and releases; then,
// when every entry point compiled, creates the whole renderer and draws real frames and an
// image. Prints one line per stage. Exit 0 when everything ran and every check held, 77 when
// a stage could not run for a reason outside this program (the compiler or the device
// rejected it; the reason is printed), 1 on a failed check.
#include "renderer_d3d11_internal.h"

#include "tessaline/platform/window.h"
#include "tessaline/render/render_image.h"
#include "tessaline/render/renderer.h"
#include "tessaline/render/scene.h"
#include "tessaline/render/ui_canvas.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3dcommon.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tessaline;
using namespace tessaline::render;

namespace {

constexpr int kSkip = 77;
int failures = 0;

void check(bool ok, const char* what, const std::string& detail = {}) {
    if (ok) return;
    ++failures;
    std::printf("FAIL: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

struct Entry {
    const char* name;
    const char* target;
};
constexpr Entry kEntries[] = {
    {"vs_box", "vs_4_0"},      {"ps_box", "ps_4_0"},  {"vs_sky", "vs_4_0"},  {"ps_sky", "ps_4_0"},
    {"vs_ui", "vs_4_0"},       {"ps_ui", "ps_4_0"},   {"vs_mesh", "vs_4_0"}, {"ps_mesh", "ps_4_0"},
    {"ps_backdrop", "ps_4_0"}, {"vs_skin", "vs_4_0"},
};

// Each entry point alone, so the log says exactly which ones the compiler takes.
std::vector<std::string> compile_all() {
    std::vector<std::string> rejected;
    for (const Entry& e : kEntries) {
        ID3D10Blob* code = nullptr;
        std::string error;
        if (compile_shader(e.name, e.target, &code, &error)) {
            code->Release();
            std::printf("compile %s: ok\n", e.name);
        } else {
            // The compiler's text may span lines; its first line names the fault.
            std::printf("compile %s: rejected: %s\n", e.name,
                        error.substr(0, error.find('\n')).c_str());
            rejected.push_back(e.name);
        }
    }
    return rejected;
}

void pump(platform::Window& w, int frames) {
    for (int i = 0; i < frames; ++i) {
        w.poll_events();
        Sleep(5);
    }
}

// Our device, swap chain and back-buffer view on the window; cleared frames presented.
bool device_stage(platform::Window& window) {
    D3D11Renderer::Options o;
    o.window = window.native_handle();
    o.width = window.width();
    o.height = window.height();
    D3D11Renderer::Impl* impl = nullptr;
    D3D11CreateHooks hooks;
    hooks.device_only = true;
    hooks.impl = &impl;
    std::string error;
    auto r = create_d3d11_renderer(o, hooks, &error);
    if (!r) {
        std::printf("device: skipped: %s\n", error.c_str());
        return false;
    }
    std::printf("device: ok, adapter \"%s\"\n", r->adapter_name().c_str());
    const D3D11Facts f = d3d11_facts(*impl);
    check(f.swap_chain && f.back_buffer_view, "swap chain and back-buffer view");
    check(f.width == o.width && f.height == o.height, "swap-chain size",
          std::to_string(f.width) + "x" + std::to_string(f.height));
    const float blue[4] = {0.1f, 0.2f, 0.6f, 1};
    for (int i = 0; i < 3; ++i) {
        const std::int32_t hr = d3d11_clear_and_present(*impl, blue);
        check(hr >= 0, "Present", std::to_string(hr));
        pump(window, 2);
    }
    r->resize(200, 150);
    const D3D11Facts g = d3d11_facts(*impl);
    check(g.back_buffer_view && g.width == 200 && g.height == 150, "resize to 200x150");
    r->resize(0, 300); // ignored
    check(d3d11_facts(*impl).width == 200, "resize to 0x300 ignored");
    check(d3d11_clear_and_present(*impl, blue) >= 0, "Present after resize");
    r.reset();
    std::printf("device: frames presented, resized, released\n");
    return true;
}

Scene test_scene() {
    Scene s;
    PartDraw p;
    p.cframe.position = {0, 0, 0};
    p.size = {4, 4, 4};
    p.color = {0.9f, 0.1f, 0.1f};
    s.parts.push_back(p);
    p.cframe.position = {3, 0, 2};
    p.transparency = 0.5f;
    p.color = {0.1f, 0.9f, 0.1f};
    s.parts.push_back(p);
    return s;
}

std::unique_ptr<D3D11Renderer> make(const D3D11Renderer::Options& o, const char* source,
                                    std::string* error) {
    D3D11CreateHooks hooks;
    hooks.source = source;
    return create_d3d11_renderer(o, hooks, error);
}

// The whole renderer: frames into the window, then an image checked against the sky.
// `source` null: the embedded one.
void renderer_stage(platform::Window& window, const char* source, const char* label) {
    D3D11Renderer::Options o;
    o.window = window.native_handle();
    o.width = window.width();
    o.height = window.height();
    std::string error;
    auto r = make(o, source, &error);
    if (!r) {
        std::printf("%s: FAILED: %s\n", label, error.c_str());
        ++failures;
        return;
    }
    const Camera cam = look_at({0, 4, 14}, {0, 0, 0}, {0, 1, 0});
    UiCanvas canvas(o.width, o.height);
    const Scene scene = test_scene();
    for (int i = 0; i < 3; ++i) {
        r->render(scene, cam, &canvas);
        pump(window, 2);
    }
    const float ripple[3] = {100, 80, 0};
    r->set_backdrop(true, 0.5f, ripple, 1, nullptr, 0, 0);
    r->render(scene, cam, nullptr);
    r->set_backdrop(false, 0, nullptr, 0, nullptr, 0, 0);
    r->resize(300, 200);
    r->render(scene, cam, nullptr);
    check(!r->device_lost(), "device not lost");
    std::printf("%s: frames presented\n", label);

    // Simple shading: the sky is a vertical gradient from sky_top to sky_hor.
    D3D11Renderer::Options io;
    io.enhanced = false;
    auto img_r = make(io, source, &error);
    check(img_r != nullptr, "renderer without a window", error);
    if (!img_r) return;
    RenderImage img;
    img.width = img.height = 64;
    img_r->render_to_image(Scene{}, cam, img);
    const Lighting li;
    int worst = 0;
    for (int y = 0; y < 64; ++y) {
        const float t = (y + 0.5f) / 64;
        const Vec3 want = li.sky_top + (li.sky_hor - li.sky_top) * t;
        const float wc[3] = {want.x, want.y, want.z};
        for (int x = 0; x < 64; ++x) {
            const auto px = img.pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(px[c]) - int(std::lround(wc[c] * 255)));
                if (d > worst) worst = d;
            }
            if (px[3] != 255) worst = 255;
        }
    }
    check(worst <= 2, "empty scene image is the sky gradient", "off by " + std::to_string(worst));
    img_r->render_to_image(test_scene(), cam, img);
    const auto centre = img.pixel(32, 34);
    check(centre[0] > 120 && centre[1] < 90, "the red part covers the image centre",
          std::to_string(centre[0]) + "," + std::to_string(centre[1]));
    RenderImage zero;
    img_r->render_to_image(scene, cam, zero);
    check(zero.rgba.empty(), "a 0x0 image is left alone");
    std::printf("%s: image checked\n", label);
}

} // namespace

int main() {
    const std::vector<std::string> rejected = compile_all();
    std::string error;
    platform::WindowDesc desc;
    desc.title = "Tessaline renderer smoke";
    desc.width = 320;
    desc.height = 240;
    auto window = platform::Window::create(desc, &error);
    if (!window) {
        std::printf("FAIL: window: %s\n", error.c_str());
        return 1;
    }
    pump(*window, 3);
    if (!device_stage(*window)) return kSkip;
    if (!rejected.empty()) {
        std::string names;
        for (const std::string& n : rejected) names += (names.empty() ? "" : ", ") + n;
        std::printf("renderer: skipped: the shader compiler rejected %s\n", names.c_str());
        return failures ? 1 : kSkip;
    }
    renderer_stage(*window, nullptr, "renderer");
    std::printf("%s\n", failures ? "smoke: FAILED" : "smoke: passed");
    return failures ? 1 : 0;
}

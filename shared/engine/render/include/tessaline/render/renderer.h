// render::Renderer and render::D3D11Renderer: draws a Scene through a Camera, composites the
// UI canvas over it and presents it in a window, or renders into an image. The interface has
// no graphics-API type; the back end (Direct3D 11 on Windows, OpenGL 3.3 on Linux) lives in
// a source file named for what it uses.
#pragma once

#include "tessaline/render/render_image.h"
#include "tessaline/render/scene.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessaline::render {

class UiCanvas;

class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void render_to_image(const Scene& scene, const Camera& camera, RenderImage& image) = 0;
};

class D3D11Renderer final : public Renderer {
public:
    struct Options {
        void* window = nullptr; // platform::Window::native_handle; null: images only
        std::int32_t width = 1280; // below 1 counts as 1
        std::int32_t height = 720;
        bool software = false;
        bool vsync = false;
        bool enhanced = true; // per-pixel shading; shadows and multisampling need it
        bool shadows = true;
        bool msaa = true;
    };
    struct Impl;

    // Empty on failure; `error`, when given, receives the reason.
    static std::unique_ptr<D3D11Renderer> create(const Options& options,
                                                 std::string* error = nullptr);
    ~D3D11Renderer() override;
    D3D11Renderer(const D3D11Renderer&) = delete;
    D3D11Renderer& operator=(const D3D11Renderer&) = delete;

    // One frame into the window, canvas on top, presented.
    void render(const Scene& scene, const Camera& camera, const UiCanvas* canvas);
    void resize(std::int32_t width, std::int32_t height);
    // ripples: `count` triples (x, y, start time); panel: x, y, w, h or null.
    void set_backdrop(bool enabled, float time, const float* ripples, std::int32_t count,
                      const float* panel, std::int32_t effect_kind, float effect_start);
    const std::string& adapter_name() const;
    // True once presenting found the device (or context) lost; frames are skipped from then
    // on and the caller should make a new renderer.
    bool device_lost() const;
    void render_to_image(const Scene& scene, const Camera& camera, RenderImage& image) override;

    explicit D3D11Renderer(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tessaline::render

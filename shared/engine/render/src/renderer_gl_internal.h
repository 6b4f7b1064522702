// Private entry to the OpenGL back end for tests and benchmarks: creation from another
// shader source, a record of the entry points compiled, the depth remap used where clip
// control is missing, frames without box culling, and one frame into an offscreen target as a
// window would get it.
#pragma once

#include "tessaline/render/renderer.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaline::render {

struct GlCreateHooks {
    const char* source = nullptr;                 // null: the renderer's own
    std::vector<std::string>* compiled = nullptr; // receives each entry compiled, in order
    bool force_clip_remap = false;                // as if clip control were unavailable
    bool submit_all_boxes = false;                // no culling: the reference for culled frames
    D3D11Renderer::Impl** impl = nullptr;         // receives the state (owned by the renderer)
};

std::unique_ptr<D3D11Renderer> create_gl_renderer(const D3D11Renderer::Options& options,
                                                  const GlCreateHooks& hooks, std::string* error);

class UiCanvas;

// One frame as render() draws it, into the render-to-image target, waited for when finish
// is set. False when the frame failed.
bool gl_offscreen_frame(D3D11Renderer::Impl& impl, const Scene& scene, const Camera& camera,
                        const UiCanvas* canvas, std::int32_t width, std::int32_t height,
                        bool finish);

} // namespace tessaline::render

// Private entry to the Direct3D 11 back end for tests and the smoke program: the embedded
// shader source, one entry point compiled, and creation from another source.
#pragma once

#include "tessaline/render/renderer.h"

#include <memory>
#include <string>
#include <vector>

struct ID3D10Blob;

namespace tessaline::render {

// The HLSL text of the ten entry points (shaders_d3d11.hlsl, embedded at build time).
extern const char* const shader_source;

// Compiles one entry point of shader_source with D3DCompile; the caller releases *code.
bool compile_shader(const char* entry, const char* target, ID3D10Blob** code, std::string* error);
bool compile_shader(const char* source, const char* entry, const char* target, ID3D10Blob** code,
                    std::string* error);

struct D3D11CreateHooks {
    const char* source = nullptr;                 // null: shader_source
    std::vector<std::string>* compiled = nullptr; // receives each entry compiled, in order
    D3D11Renderer::Impl** impl = nullptr;         // receives the state (owned by the renderer)
    bool device_only = false; // stop after the device and swap chain: no pipelines, no frames
};

std::unique_ptr<D3D11Renderer> create_d3d11_renderer(const D3D11Renderer::Options& options,
                                                     const D3D11CreateHooks& hooks,
                                                     std::string* error);

// What a renderer ended up with, for checks that can't see the state object.
struct D3D11Facts {
    bool swap_chain = false;
    bool back_buffer_view = false;
    std::int32_t width = 0, height = 0;
    bool shadows = false;
    std::int32_t msaa_samples = 0;
    bool shadow_constants = false, frame_constants = false;
    std::uint32_t instance_capacity = 0;
};
D3D11Facts d3d11_facts(const D3D11Renderer::Impl& impl);

// Clears the back buffer to one colour and presents it; for a renderer made device_only.
// The present call's result.
std::int32_t d3d11_clear_and_present(D3D11Renderer::Impl& impl, const float rgba[4]);

} // namespace tessaline::render

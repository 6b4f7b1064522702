// The renderer on Direct3D 11 and DXGI: a hardware device, else WARP; a swap chain when a
// window is given; the pipelines made from the embedded HLSL source; one frame of shadow,
// sky or backdrop, boxes, meshes, characters, resolve and canvas. Only Direct3D calls live
// here; what a frame draws and in what order is decided in renderer_frame.
#include "renderer_d3d11_internal.h"
#include "renderer_frame.h"

#include "tessaline/assets/image.h"
#include "tessaline/assets/skinned_model.h"
#include "tessaline/core/log.h"
#include "tessaline/render/renderer.h"
#include "tessaline/render/ui_canvas.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <d3d11.h>
#include <d3dcompiler.h>
#include <dxgi.h>
#include <wrl/client.h>
#undef ERROR // wingdi's macro hides LogLevel::ERROR

#include <cfloat>
#include <cstring>
#include <map>

namespace tessaline::render {

namespace {

// Taking the address of a ComPtr with & first releases what it holds, so creating into a filled
// member drops the old object. GetAddressOf doesn't release, which is why the arrays and
// out-parameters that use it start empty.
template <class T> using Com = Microsoft::WRL::ComPtr<T>;

constexpr UINT kBoxVertices = 36; // six faces of two triangles, no vertex buffer
constexpr UINT kBoxStride = sizeof(BoxInstance);
constexpr UINT kBackdropBytes = sizeof(BackdropConstants);
constexpr UINT kSkinBytes = sizeof(SkinParams);
constexpr UINT kMeshParamsBytes = sizeof(Float4);
constexpr UINT kFrameBytes = sizeof(FrameConstants);
// Pixel shader texture slots. The mesh texture and the shadow map are bound at the same time in
// the main pass and so need different slots; the canvas is drawn after both have been unbound.
constexpr UINT kUiSlot = 0, kMeshTexSlot = 1, kShadowSlot = 2;
constexpr float kNoBlendFactor[4] = {0, 0, 0, 0};
constexpr UINT kAllSamples = 0xFFFFFFFF;

// The ten entry points in compile order.
struct EntryPoint {
    const char* name;
    const char* target;
};
// The 4_0 targets match the lowest feature level create_device accepts, 10_0. A higher shader
// model here would fail on such a device.
constexpr EntryPoint kEntries[] = {
    {"vs_box", "vs_4_0"},      {"ps_box", "ps_4_0"},  {"vs_sky", "vs_4_0"},  {"ps_sky", "ps_4_0"},
    {"vs_ui", "vs_4_0"},       {"ps_ui", "ps_4_0"},   {"vs_mesh", "vs_4_0"}, {"ps_mesh", "ps_4_0"},
    {"ps_backdrop", "ps_4_0"}, {"vs_skin", "vs_4_0"},
};
// Positions in kEntries, so the two lists must change together: create_pipelines compiles
// kEntries[i] into code[i] and then picks the bytecode by these names. Two swapped entries would
// hand pixel shader bytecode to CreateVertexShader.
enum EntryIndex {
    VS_BOX,
    PS_BOX,
    VS_SKY,
    PS_SKY,
    VS_UI,
    PS_UI,
    VS_MESH,
    PS_MESH,
    PS_BACKDROP,
    VS_SKIN,
    ENTRY_COUNT
};

// Five four-float rows, 16 bytes apart, read from input slot 1 and advanced once per instance. All
// 36 vertices of a box see the same 80 bytes, so the shader must tell its corners apart by the
// vertex number. The offsets must follow BoxInstance.
constexpr D3D11_INPUT_ELEMENT_DESC kBoxLayout[] = {
    {"A", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"A", 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 16, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"A", 2, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 32, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"P", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 48, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    {"C", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 64, D3D11_INPUT_PER_INSTANCE_DATA, 1},
};
// Offsets add up the fields before them: 12 bytes of position, 12 of normal and 8 of texture
// coordinates put the colour at 32. MeshVertex must keep this order, since the draw passes its
// size as the stride.
constexpr D3D11_INPUT_ELEMENT_DESC kMeshLayout[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"COLOR", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 32, D3D11_INPUT_PER_VERTEX_DATA, 0},
};
// Four 16-bit bone indices at 32 take 8 bytes and four float weights at 40 take 16, which puts the
// last value at 56. That one is an unsigned integer, so the shader must not declare it as a float.
constexpr D3D11_INPUT_ELEMENT_DESC kSkinLayout[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"BLENDINDICES", 0, DXGI_FORMAT_R16G16B16A16_UINT, 0, 32, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"BLENDWEIGHT", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 40, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"TEXCOORD", 1, DXGI_FORMAT_R32_UINT, 0, 56, D3D11_INPUT_PER_VERTEX_DATA, 0},
};

// A cached texture's view (a plain struct, so the cache can take its address).
struct TextureView {
    Com<ID3D11ShaderResourceView> srv;
};

// One mesh of a model. Both buffers stay null for a mesh that can't be drawn, and draw_characters
// skips it.
struct SkinnedPrimitive {
    Com<ID3D11Buffer> vertex_buffer;
    Com<ID3D11Buffer> index_buffer;
    std::uint32_t index_count = 0;
};

// What the GPU needs for one model, with one primitive per mesh in the model's order, so that
// index j means the same mesh in both.
struct SkinnedEntry {
    std::shared_ptr<assets::SkinnedModel> model;
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> roles;
    std::vector<SkinnedPrimitive> primitives;
    // One failed buffer clears this for the whole model, and its characters are then left out of
    // each pass rather than drawn in part.
    bool valid = true;
};

// A buffer the CPU rewrites through write_buffer. Direct3D wants constant buffer sizes in
// multiples of 16 bytes, so the structs behind them must be padded to that.
D3D11_BUFFER_DESC dynamic_buffer(UINT bytes, UINT bind) {
    D3D11_BUFFER_DESC d{};
    d.ByteWidth = bytes;
    d.Usage = D3D11_USAGE_DYNAMIC;
    d.BindFlags = bind;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    return d;
}

// A single-level, single-slice texture in default memory. Callers that need an immutable or a
// staging texture change the usage afterwards.
D3D11_TEXTURE2D_DESC texture_desc(UINT w, UINT h, DXGI_FORMAT format, UINT samples, UINT bind) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc.Count = samples;
    d.SampleDesc.Quality = 0;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = bind;
    return d;
}

// Smaller depth wins against a buffer cleared to 1.0. With a strict LESS, the first of two
// surfaces at equal depth stays.
D3D11_DEPTH_STENCIL_DESC depth_desc(BOOL test, D3D11_DEPTH_WRITE_MASK write) {
    D3D11_DEPTH_STENCIL_DESC d{};
    d.DepthEnable = test;
    d.DepthWriteMask = write;
    d.DepthFunc = D3D11_COMPARISON_LESS;
    d.StencilEnable = FALSE;
    // Unused without stencil, but the runtime checks them.
    d.StencilReadMask = D3D11_DEFAULT_STENCIL_READ_MASK;
    d.StencilWriteMask = D3D11_DEFAULT_STENCIL_WRITE_MASK;
    const D3D11_DEPTH_STENCILOP_DESC keep = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                             D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS};
    d.FrontFace = keep;
    d.BackFace = keep;
    return d;
}

D3D11_RASTERIZER_DESC raster_desc(D3D11_CULL_MODE cull, BOOL front_ccw) {
    D3D11_RASTERIZER_DESC d{};
    d.FillMode = D3D11_FILL_SOLID;
    d.CullMode = cull;
    d.FrontCounterClockwise = front_ccw;
    // The struct starts zeroed, which would turn depth clipping off, so it is set by hand. Depth
    // bias and scissoring stay at their zero values.
    d.DepthClipEnable = TRUE;
    d.MultisampleEnable = TRUE;
    return d;
}

// Map with discard, copy, unmap.
bool write_buffer(ID3D11DeviceContext* context, ID3D11Buffer* buffer, const void* data,
                  std::size_t bytes) {
    D3D11_MAPPED_SUBRESOURCE m{};
    // Discard hands back fresh memory while draws already queued keep reading the old contents.
    // That lets one buffer serve many draws in a frame, but its previous bytes are gone, so the
    // data must cover all that the next draw reads. A failed map leaves the old contents in place.
    if (FAILED(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &m))) return false;
    std::memcpy(m.pData, data, bytes);
    context->Unmap(buffer, 0);
    return true;
}

// Direct3D won't let a texture be read by a shader while it is bound as a target, so a slot is
// emptied once its texture is done with.
void unbind_ps_texture(ID3D11DeviceContext* context, UINT slot) {
    ID3D11ShaderResourceView* none = nullptr;
    context->PSSetShaderResources(slot, 1, &none);
}

void unbind_targets(ID3D11DeviceContext* context) {
    context->OMSetRenderTargets(0, nullptr, nullptr);
}

// Other failures of Present are not counted as a loss, and drawing goes on after them.
bool device_lost_result(HRESULT hr) {
    return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET;
}

} // namespace

// The device, the pipeline objects and the buffers and targets made on demand. create_device must
// run first, then create_pipelines; the ensure functions build size-dependent resources when a
// frame or image needs them. Everything goes through the one immediate context, so calls must not
// overlap.
struct D3D11Renderer::Impl {
    Com<ID3D11Device> device_;
    Com<ID3D11DeviceContext> context_;
    Com<IDXGISwapChain> swap_chain_;
    Com<ID3D11RenderTargetView> back_buffer_rtv_;
    // The back buffer's size in pixels. resize changes it only after the new buffer has a view, so
    // it describes what can really be drawn to.
    std::int32_t width_ = 0, height_ = 0;
    bool vsync_ = true;
    std::string adapter_name_;

    Com<ID3D11VertexShader> vs_box_, vs_sky_, vs_ui_, vs_mesh_, vs_skin_;
    Com<ID3D11InputLayout> skin_layout_;
    Com<ID3D11Buffer> skin_cb_;
    Com<ID3D11PixelShader> ps_box_, ps_sky_, ps_ui_, ps_mesh_, ps_backdrop_;
    Com<ID3D11Buffer> backdrop_cb_;
    BackdropState backdrop_; // on, time, ripples, panel, effect

    Com<ID3D11InputLayout> mesh_layout_;
    Com<ID3D11Buffer> mesh_vb_, mesh_ib_, mesh_cb_;
    std::uint32_t mesh_vb_capacity_ = 0, mesh_ib_capacity_ = 0;
    Com<ID3D11RasterizerState> mesh_raster_;
    TextureCache<TextureView> texture_cache_;

    Com<ID3D11Texture2D> ui_texture_;
    Com<ID3D11ShaderResourceView> ui_srv_;
    std::int32_t ui_width_ = 0, ui_height_ = 0;
    // All ones means that nothing has been uploaded to the current texture.
    std::uint64_t ui_version_ = ~std::uint64_t{0};

    Com<ID3D11InputLayout> box_layout_;
    Com<ID3D11Buffer> frame_cb_;
    Com<ID3D11Buffer> instance_vb_;
    // Counted in instances, not bytes, like the mesh capacities above in vertices and indices. It
    // may outlive the buffer after a failed growth, so the buffer pointer is tested along with it.
    std::uint32_t instance_capacity_ = 0;
    Com<ID3D11RasterizerState> raster_;
    Com<ID3D11DepthStencilState> depth_write_, depth_test_, depth_off_;
    Com<ID3D11BlendState> blend_opaque_, blend_alpha_;

    Com<ID3D11Texture2D> depth_texture_;
    Com<ID3D11DepthStencilView> depth_dsv_;
    std::int32_t depth_width_ = 0, depth_height_ = 0;
    bool enhanced_ = true;
    bool shadows_ = true;
    // At 1 the two multisample members below stay null and frames are drawn straight into the
    // target; render_frame decides by msaa_rtv_, not by this number.
    std::int32_t msaa_samples_ = 1;
    Com<ID3D11Texture2D> msaa_texture_;
    Com<ID3D11RenderTargetView> msaa_rtv_;

    Com<ID3D11Texture2D> shadow_map_;
    Com<ID3D11DepthStencilView> shadow_dsv_;
    Com<ID3D11ShaderResourceView> shadow_srv_;
    Com<ID3D11SamplerState> shadow_sampler_;
    Com<ID3D11Buffer> shadow_cb_;

    Com<ID3D11Texture2D> offscreen_texture_, offscreen_staging_;
    Com<ID3D11RenderTargetView> offscreen_rtv_;
    std::int32_t offscreen_width_ = 0, offscreen_height_ = 0;

    // Keyed by address. The entry holds a shared pointer to its model, so the address can't pass
    // to another model while the entry exists. Nothing here removes entries, so models stay in
    // memory as long as the renderer.
    std::map<const assets::SkinnedModel*, SkinnedEntry> skinned_cache_;
    DeviceLossLatch loss_;

    // Per-frame scratch, kept for its storage.
    BoxLists lists_;
    std::vector<BoxInstance> instances_;
    std::vector<std::uint32_t> instance_ids_;
    std::vector<MeshVertex> mesh_vertices_;
    std::vector<SkinVertex> skin_vertices_;
    SkinParams skin_params_;

    bool create_device(const Options& o, std::string* error);
    bool create_back_buffer_view(std::string* error);
    bool create_pipelines(const D3D11CreateHooks& hooks, std::string* error);
    bool create_shadow_map();
    bool ensure_depth_targets(std::int32_t w, std::int32_t h);
    void release_depth_targets();
    bool ensure_instance_buffer(std::uint32_t count);
    bool ensure_offscreen(std::int32_t w, std::int32_t h);
    void release_offscreen();
    bool render_frame(const Scene& scene, const Camera& camera, ID3D11RenderTargetView* target,
                      std::int32_t w, std::int32_t h, const UiCanvas* canvas);
    void draw_ui(const UiCanvas& canvas);
    void begin_item_pass(ID3D11InputLayout* layout, ID3D11VertexShader* vs, bool transparent_pass,
                         bool shadow_pass);
    void end_item_pass();
    bool ensure_mesh_buffers(std::uint32_t vertices, std::uint32_t indices);
    void draw_meshes(const Scene& scene, bool transparent_pass, bool shadow_pass);
    void draw_characters(const Scene& scene, bool transparent_pass, bool shadow_pass);
    ID3D11ShaderResourceView* texture_for(const std::shared_ptr<assets::Image>& image);
    const SkinnedEntry& skinned_buffers(const CharacterDraw& character);
    std::int32_t max_target_side() const;
};

// On success the caller owns the blob in code and any warnings are dropped. On failure code is
// null and error, which may be null, gets the entry name and the compiler's text. The file name
// passed to D3DCompile just labels those messages; no file is opened.
bool compile_shader(const char* source, const char* entry, const char* target, ID3D10Blob** code,
                    std::string* error) {
    ID3DBlob* messages = nullptr;
    const HRESULT hr =
        D3DCompile(source, std::strlen(source), "tessaline.hlsl", nullptr, nullptr, entry, target,
                   D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, code, &messages);
    if (SUCCEEDED(hr)) {
        if (messages) messages->Release();
        return true;
    }
    if (error) {
        *error = std::string("shader compile failed (") + entry + "): ";
        if (messages) {
            error->append(static_cast<const char*>(messages->GetBufferPointer()),
                          messages->GetBufferSize());
        }
    }
    if (messages) messages->Release();
    if (*code) {
        (*code)->Release();
        *code = nullptr;
    }
    return false;
}

bool compile_shader(const char* entry, const char* target, ID3D10Blob** code, std::string* error) {
    return compile_shader(shader_source, entry, target, code, error);
}

// Hardware then WARP, the adapter's name and, with a window, the swap chain and its view.
bool D3D11Renderer::Impl::create_device(const Options& o, std::string* error) {
    // In order of preference; the runtime takes the first one the adapter supports.
    static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                               D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL obtained{};
    HRESULT hr = E_FAIL;
    if (!o.software) {
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 3,
                               D3D11_SDK_VERSION, &device_, &obtained, &context_);
    }
    // The software rasterizer serves both an explicit request and a machine whose hardware device
    // failed. If it fails too, its result is the one reported.
    if (o.software || FAILED(hr)) {
        device_.Reset();
        context_.Reset();
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 3,
                               D3D11_SDK_VERSION, &device_, &obtained, &context_);
    }
    if (!check_hr(hr, "D3D11CreateDevice", error)) return false;

    Com<IDXGIDevice> dxgi_device;
    Com<IDXGIAdapter> adapter;
    const char* adapter_call = "QueryInterface(IDXGIDevice)";
    // The walk from device to adapter is remembered rather than checked at once: without a window
    // it is needed for the name alone, and a failure just leaves the name empty.
    HRESULT adapter_hr = device_.As(&dxgi_device);
    if (SUCCEEDED(adapter_hr)) {
        adapter_call = "IDXGIDevice::GetAdapter";
        adapter_hr = dxgi_device->GetAdapter(&adapter);
    }
    if (SUCCEEDED(adapter_hr)) {
        DXGI_ADAPTER_DESC desc{};
        char name[255];
        if (SUCCEEDED(adapter->GetDesc(&desc))) {
            const int n = WideCharToMultiByte(CP_UTF8, 0, desc.Description, -1, name, sizeof name,
                                              nullptr, nullptr);
            // Passing -1 makes the count include the terminator. A three-letter name returns 4 and
            // keeps 3 bytes; a result of 1 is an empty name and 0 a failed conversion.
            if (n > 1) adapter_name_.assign(name, static_cast<std::size_t>(n - 1));
        }
    }

    if (o.window) {
        // Without an adapter there is no factory to make the swap chain; say which query
        // failed rather than leave the caller an empty text.
        if (FAILED(adapter_hr)) return check_hr(adapter_hr, adapter_call, error);
        // The swap chain must come from the factory that made this device's adapter; DXGI refuses
        // a device belonging to another factory.
        Com<IDXGIFactory> factory;
        if (!check_hr(adapter->GetParent(__uuidof(IDXGIFactory),
                                         reinterpret_cast<void**>(factory.GetAddressOf())),
                      "IDXGIAdapter::GetParent", error))
            return false;
        DXGI_SWAP_CHAIN_DESC sd{};
        // At least one pixel each way. DXGI reads a zero as the window's own size, and width_ and
        // height_ would then not match the real buffer.
        sd.BufferDesc.Width = static_cast<UINT>(o.width < 1 ? 1 : o.width);
        sd.BufferDesc.Height = static_cast<UINT>(o.height < 1 ? 1 : o.height);
        sd.BufferDesc.RefreshRate = {0, 0};
        sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        sd.BufferDesc.ScanlineOrdering = DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED;
        sd.BufferDesc.Scaling = DXGI_MODE_SCALING_UNSPECIFIED;
        sd.SampleDesc = {1, 0};
        sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        sd.BufferCount = 1;
        sd.OutputWindow = static_cast<HWND>(o.window);
        sd.Windowed = TRUE;
        sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        sd.Flags = 0;
        if (!check_hr(factory->CreateSwapChain(device_.Get(), &sd, &swap_chain_), "CreateSwapChain",
                      error))
            return false;
        // Stops DXGI from switching to full screen on Alt+Enter, which would happen without the
        // renderer being told.
        factory->MakeWindowAssociation(sd.OutputWindow, DXGI_MWA_NO_ALT_ENTER);
        width_ = static_cast<std::int32_t>(sd.BufferDesc.Width);
        height_ = static_cast<std::int32_t>(sd.BufferDesc.Height);
        if (!create_back_buffer_view(error)) return false;
    }

    vsync_ = o.vsync;
    enhanced_ = o.enhanced;
    // Shadows depend on the enhanced look: with enhanced off they stay off whatever the option
    // says. create_pipelines may still turn them off later.
    shadows_ = o.enhanced && o.shadows;
    if (o.enhanced && o.msaa) {
        // Colour and depth are drawn together and must have the same sample count, so both formats
        // have to support it. Zero quality levels means the count isn't supported, and the
        // renderer stays at one sample.
        UINT colour_levels = 0, depth_levels = 0;
        const HRESULT c = device_->CheckMultisampleQualityLevels(DXGI_FORMAT_R8G8B8A8_UNORM,
                                                                 kMsaaSamples, &colour_levels);
        const HRESULT d = device_->CheckMultisampleQualityLevels(DXGI_FORMAT_D32_FLOAT,
                                                                 kMsaaSamples, &depth_levels);
        if (SUCCEEDED(c) && SUCCEEDED(d) && colour_levels > 0 && depth_levels > 0)
            msaa_samples_ = kMsaaSamples;
    }
    return true;
}

// Also used by resize after the buffers have changed. Needs a swap chain, and on failure leaves
// the view null, which render takes as a reason to draw nothing.
bool D3D11Renderer::Impl::create_back_buffer_view(std::string* error) {
    back_buffer_rtv_.Reset();
    Com<ID3D11Texture2D> buffer;
    if (!check_hr(swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                         reinterpret_cast<void**>(buffer.GetAddressOf())),
                  "GetBuffer", error))
        return false;
    return check_hr(device_->CreateRenderTargetView(buffer.Get(), nullptr, &back_buffer_rtv_),
                    "CreateRenderTargetView", error);
}

// Every shader, layout, constant buffer and state, in a fixed order; false with the first
// failure's text.
bool D3D11Renderer::Impl::create_pipelines(const D3D11CreateHooks& hooks, std::string* error) {
    const char* source = hooks.source ? hooks.source : shader_source;
    // The blobs release themselves on each early return. They must last until the input layouts
    // are made, because those need the bytecode too.
    Com<ID3DBlob> code[ENTRY_COUNT];
    // All shaders are compiled before the first device object is made, so a source error is
    // reported by entry name ahead of any creation error.
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        if (hooks.compiled) hooks.compiled->push_back(kEntries[i].name);
        if (!compile_shader(source, kEntries[i].name, kEntries[i].target, code[i].GetAddressOf(),
                            error))
            return false;
    }
    ID3D11Device* d = device_.Get();
    auto vs = [&](int i, Com<ID3D11VertexShader>& out) {
        return d->CreateVertexShader(code[i]->GetBufferPointer(), code[i]->GetBufferSize(), nullptr,
                                     &out);
    };
    auto ps = [&](int i, Com<ID3D11PixelShader>& out) {
        return d->CreatePixelShader(code[i]->GetBufferPointer(), code[i]->GetBufferSize(), nullptr,
                                    &out);
    };
    // Direct3D checks the layout against the vertex shader's inputs, so i must name the shader the
    // layout will be used with. A semantic missing from the list fails here instead of at the
    // draw.
    auto layout = [&](const D3D11_INPUT_ELEMENT_DESC* desc, UINT n, int i,
                      Com<ID3D11InputLayout>& out) {
        return d->CreateInputLayout(desc, n, code[i]->GetBufferPointer(), code[i]->GetBufferSize(),
                                    &out);
    };
    auto constants = [&](UINT bytes, Com<ID3D11Buffer>& out) {
        const D3D11_BUFFER_DESC desc = dynamic_buffer(bytes, D3D11_BIND_CONSTANT_BUFFER);
        return d->CreateBuffer(&desc, nullptr, &out);
    };

    if (!check_hr(ps(PS_BACKDROP, ps_backdrop_), "CreatePixelShader(backdrop)", error))
        return false;
    if (!check_hr(constants(kBackdropBytes, backdrop_cb_), "CreateBuffer(backdrop)", error))
        return false;
    // Exactly one of the two pointers is set in each step, and it decides which kind of shader is
    // created.
    struct ShaderStep {
        int entry;
        Com<ID3D11VertexShader>* vs;
        Com<ID3D11PixelShader>* ps;
    };
    const ShaderStep shaders[] = {
        {VS_BOX, &vs_box_, nullptr},   {PS_BOX, nullptr, &ps_box_},   {VS_SKY, &vs_sky_, nullptr},
        {PS_SKY, nullptr, &ps_sky_},   {VS_UI, &vs_ui_, nullptr},     {PS_UI, nullptr, &ps_ui_},
        {VS_MESH, &vs_mesh_, nullptr}, {PS_MESH, nullptr, &ps_mesh_},
    };
    for (const ShaderStep& s : shaders) {
        const bool ok = s.vs ? check_hr(vs(s.entry, *s.vs), "CreateVertexShader", error)
                             : check_hr(ps(s.entry, *s.ps), "CreatePixelShader", error);
        if (!ok) return false;
    }
    if (!check_hr(layout(kBoxLayout, 5, VS_BOX, box_layout_), "CreateInputLayout", error))
        return false;
    if (!check_hr(vs(VS_SKIN, vs_skin_), "CreateVertexShader(skin)", error)) return false;
    if (!check_hr(layout(kSkinLayout, 6, VS_SKIN, skin_layout_), "CreateInputLayout(skin)", error))
        return false;
    if (!check_hr(constants(kSkinBytes, skin_cb_), "CreateBuffer(skin constants)", error))
        return false;
    if (!check_hr(layout(kMeshLayout, 4, VS_MESH, mesh_layout_), "CreateInputLayout(mesh)", error))
        return false;
    if (!check_hr(constants(kMeshParamsBytes, mesh_cb_), "CreateBuffer(mesh constants)", error))
        return false;
    // Meshes and characters count counter-clockwise triangles as front faces and drop the back
    // ones. Boxes use the other state, made below, which culls nothing.
    const D3D11_RASTERIZER_DESC mesh_rd = raster_desc(D3D11_CULL_BACK, TRUE);
    if (!check_hr(d->CreateRasterizerState(&mesh_rd, &mesh_raster_), "CreateRasterizerState(mesh)",
                  error))
        return false;
    // A missing shadow map isn't an error. Shadows are switched off and the renderer still works,
    // and since main_constants is given the flag, the shaders' constants are built for that case.
    if (shadows_ && !create_shadow_map()) shadows_ = false;
    if (!check_hr(constants(kFrameBytes, shadow_cb_), "CreateBuffer(shadow constants)", error))
        return false;
    if (!check_hr(constants(kFrameBytes, frame_cb_), "CreateBuffer(constants)", error))
        return false;
    const D3D11_RASTERIZER_DESC rd = raster_desc(D3D11_CULL_NONE, FALSE);
    if (!check_hr(d->CreateRasterizerState(&rd, &raster_), "CreateRasterizerState", error))
        return false;
    // In the order of depth_states: test and write for opaque items, test without write for
    // transparent ones, and neither for the background and the canvas.
    const D3D11_DEPTH_STENCIL_DESC depths[] = {
        depth_desc(TRUE, D3D11_DEPTH_WRITE_MASK_ALL),
        depth_desc(TRUE, D3D11_DEPTH_WRITE_MASK_ZERO),
        depth_desc(FALSE, D3D11_DEPTH_WRITE_MASK_ZERO),
    };
    Com<ID3D11DepthStencilState>* depth_states[] = {&depth_write_, &depth_test_, &depth_off_};
    for (int i = 0; i < 3; ++i) {
        if (!check_hr(d->CreateDepthStencilState(&depths[i], depth_states[i]->GetAddressOf()),
                      "CreateDepthStencilState", error))
            return false;
    }
    D3D11_BLEND_DESC opaque{};
    opaque.RenderTarget[0].BlendEnable = FALSE;
    opaque.RenderTarget[0].SrcBlend = D3D11_BLEND_ONE;
    opaque.RenderTarget[0].DestBlend = D3D11_BLEND_ZERO;
    opaque.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
    opaque.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
    opaque.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
    opaque.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
    opaque.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    // Straight alpha for colour, while the target's own alpha is kept. White at alpha 0.5 over
    // black gives 0.5 grey, and a target alpha of 1 stays 1 rather than being blended down.
    D3D11_BLEND_DESC alpha = opaque;
    alpha.RenderTarget[0].BlendEnable = TRUE;
    alpha.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
    alpha.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    alpha.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ZERO;
    alpha.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ONE;
    if (!check_hr(d->CreateBlendState(&opaque, &blend_opaque_), "CreateBlendState", error))
        return false;
    // Created last on purpose of order: render and render_to_image take a non-null blend_alpha_ as
    // proof that the whole pipeline exists. A new object that can fail belongs above this line.
    return check_hr(d->CreateBlendState(&alpha, &blend_alpha_), "CreateBlendState", error);
}

// The 2048 x 2048 depth map, its two views and the comparison sampler; all or none.
bool D3D11Renderer::Impl::create_shadow_map() {
    // Typeless storage lets the same texels be written as depth through one view and read as plain
    // floats through the other; a texture typed as depth could not have the second view.
    const D3D11_TEXTURE2D_DESC td =
        texture_desc(kShadowMapSize, kShadowMapSize, DXGI_FORMAT_R32_TYPELESS, 1,
                     D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE);
    D3D11_DEPTH_STENCIL_VIEW_DESC dv{};
    dv.Format = DXGI_FORMAT_D32_FLOAT;
    dv.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    dv.Texture2D.MipSlice = 0;
    D3D11_SHADER_RESOURCE_VIEW_DESC sv{};
    sv.Format = DXGI_FORMAT_R32_FLOAT;
    sv.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    sv.Texture2D.MostDetailedMip = 0;
    sv.Texture2D.MipLevels = 1;
    D3D11_SAMPLER_DESC smp{};
    // The sampler compares the reference depth with the stored ones and filters the pass or fail
    // results, so a shadow edge comes out as a fraction between 0 and 1 instead of a hard step.
    smp.Filter = D3D11_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT;
    smp.AddressU = smp.AddressV = smp.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    smp.MipLODBias = 0;
    smp.MaxAnisotropy = 1; // not anisotropic; 1 is the neutral value the runtime accepts
    smp.ComparisonFunc = D3D11_COMPARISON_LESS_EQUAL;
    smp.MinLOD = 0;
    smp.MaxLOD = FLT_MAX;
    const bool ok =
        SUCCEEDED(device_->CreateTexture2D(&td, nullptr, &shadow_map_)) &&
        SUCCEEDED(device_->CreateDepthStencilView(shadow_map_.Get(), &dv, &shadow_dsv_)) &&
        SUCCEEDED(device_->CreateShaderResourceView(shadow_map_.Get(), &sv, &shadow_srv_)) &&
        SUCCEEDED(device_->CreateSamplerState(&smp, &shadow_sampler_));
    if (!ok) {
        shadow_map_.Reset();
        shadow_dsv_.Reset();
        shadow_srv_.Reset();
        shadow_sampler_.Reset();
    }
    return ok;
}

// Zeroing the size along with the pointers keeps ensure_depth_targets from matching a set that is
// gone.
void D3D11Renderer::Impl::release_depth_targets() {
    depth_texture_.Reset();
    depth_dsv_.Reset();
    msaa_texture_.Reset();
    msaa_rtv_.Reset();
    depth_width_ = depth_height_ = 0;
}

// Depth (and multisample colour) targets of the frame size. A set is kept only whole: any
// failure releases it and forgets the size, so the next frame builds it again.
bool D3D11Renderer::Impl::ensure_depth_targets(std::int32_t w, std::int32_t h) {
    if (depth_texture_ && w == depth_width_ && h == depth_height_) return true;
    // Runs at most twice. If the multisample colour target fails, the sample count drops to 1 and
    // the second round rebuilds the depth texture as well, because its sample count has to match
    // the target it is used with.
    for (;;) {
        release_depth_targets();
        const auto samples = static_cast<UINT>(msaa_samples_);
        const D3D11_TEXTURE2D_DESC dd = texture_desc(UINT(w), UINT(h), DXGI_FORMAT_D32_FLOAT,
                                                     samples, D3D11_BIND_DEPTH_STENCIL);
        if (FAILED(device_->CreateTexture2D(&dd, nullptr, &depth_texture_)) ||
            FAILED(device_->CreateDepthStencilView(depth_texture_.Get(), nullptr, &depth_dsv_))) {
            release_depth_targets();
            return false;
        }
        // With one sample there is no colour texture to make; the frame is drawn into the caller's
        // target.
        if (samples == 1) break;
        const D3D11_TEXTURE2D_DESC cd = texture_desc(UINT(w), UINT(h), DXGI_FORMAT_R8G8B8A8_UNORM,
                                                     samples, D3D11_BIND_RENDER_TARGET);
        if (SUCCEEDED(device_->CreateTexture2D(&cd, nullptr, &msaa_texture_)) &&
            SUCCEEDED(device_->CreateRenderTargetView(msaa_texture_.Get(), nullptr, &msaa_rtv_)))
            break;
        msaa_samples_ = 1; // for good
    }
    depth_width_ = w;
    depth_height_ = h;
    return true;
}

// Grows but never shrinks. The old contents are not carried over, so render_frame calls this
// before it writes the instances.
bool D3D11Renderer::Impl::ensure_instance_buffer(std::uint32_t count) {
    if (instance_vb_ && instance_capacity_ >= count) return true;
    const std::uint32_t capacity = grow_capacity(instance_capacity_, count, kInstanceMinCapacity);
    instance_vb_.Reset();
    // The byte size must fit in 32 bits, so the division tests it before the multiplication below
    // can wrap. Zero is refused too, since a buffer can't be empty.
    if (capacity == 0 || capacity > UINT32_MAX / kBoxStride) return false;
    const D3D11_BUFFER_DESC desc = dynamic_buffer(capacity * kBoxStride, D3D11_BIND_VERTEX_BUFFER);
    if (FAILED(device_->CreateBuffer(&desc, nullptr, &instance_vb_))) return false;
    instance_capacity_ = capacity;
    return true;
}

// Forgetting the size too makes the next ensure_offscreen build the set afresh.
void D3D11Renderer::Impl::release_offscreen() {
    offscreen_texture_.Reset();
    offscreen_rtv_.Reset();
    offscreen_staging_.Reset();
    offscreen_width_ = offscreen_height_ = 0;
}

// Render-to-image targets, kept only when all three exist.
bool D3D11Renderer::Impl::ensure_offscreen(std::int32_t w, std::int32_t h) {
    if (offscreen_texture_ && w == offscreen_width_ && h == offscreen_height_) return true;
    release_offscreen();
    const D3D11_TEXTURE2D_DESC td =
        texture_desc(UINT(w), UINT(h), DXGI_FORMAT_R8G8B8A8_UNORM, 1, D3D11_BIND_RENDER_TARGET);
    // The CPU can't map a render target in default memory. This staging twin has no bind flags and
    // receives a copy that can be read, so its size and format must equal the target's.
    D3D11_TEXTURE2D_DESC sd = texture_desc(UINT(w), UINT(h), DXGI_FORMAT_R8G8B8A8_UNORM, 1, 0);
    sd.Usage = D3D11_USAGE_STAGING;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(device_->CreateTexture2D(&td, nullptr, &offscreen_texture_)) ||
        FAILED(
            device_->CreateRenderTargetView(offscreen_texture_.Get(), nullptr, &offscreen_rtv_)) ||
        FAILED(device_->CreateTexture2D(&sd, nullptr, &offscreen_staging_))) {
        release_offscreen();
        return false;
    }
    offscreen_width_ = w;
    offscreen_height_ = h;
    return true;
}

// One frame into `target` at w x h: shadow map, background, opaque items, transparent
// items, resolve, canvas. False when it could not be drawn completely.
bool D3D11Renderer::Impl::render_frame(const Scene& scene, const Camera& camera,
                                       ID3D11RenderTargetView* target, std::int32_t w,
                                       std::int32_t h, const UiCanvas* canvas) {
    if (w <= 0 || h <= 0) return false;
    // Targets and buffers are secured before anything is drawn, so these early returns leave the
    // target untouched.
    if (!ensure_depth_targets(w, h)) return false;
    ID3D11DeviceContext* c = context_.Get();

    split_parts(scene, camera.cframe.position, lists_);
    // One buffer holds both kinds of box, opaque ones first. With 5 opaque and 2 transparent boxes
    // count is 7, and the transparent draw starts at instance 5.
    build_instances(scene, lists_, instances_, instance_ids_);
    const auto count = static_cast<UINT>(instances_.size());
    const auto opaque = static_cast<UINT>(lists_.opaque.size());
    const UINT transparent = count - opaque;
    if (count > 0 && !ensure_instance_buffer(count)) return false;

    const FrameConstants main = main_constants(scene, camera, w, h, enhanced_, shadows_);
    if (!write_buffer(c, frame_cb_.Get(), &main, sizeof main)) return false;
    if (count > 0 && !write_buffer(c, instance_vb_.Get(), instances_.data(),
                                   instances_.size() * sizeof(BoxInstance)))
        return false;

    // Fetched after ensure_instance_buffer, which may have replaced the buffer. It is null when
    // the scene has no boxes, and the draws that use it are then skipped.
    ID3D11Buffer* instance_vb = instance_vb_.Get();
    const UINT stride = kBoxStride, offset = 0;
    if (shadows_) {
        const FrameConstants shadow = shadow_constants(main, scene.lighting, camera);
        write_buffer(c, shadow_cb_.Get(), &shadow, sizeof shadow); // else the old contents
        // The map is about to be written, so it must not still be bound for reading.
        unbind_ps_texture(c, kShadowSlot);
        const D3D11_VIEWPORT vp = {0, 0, float(kShadowMapSize), float(kShadowMapSize), 0, 1};
        c->RSSetViewports(1, &vp);
        c->RSSetState(raster_.Get());
        // No colour target: together with the null pixel shader this pass writes nothing but
        // depth.
        c->OMSetRenderTargets(0, nullptr, shadow_dsv_.Get());
        c->ClearDepthStencilView(shadow_dsv_.Get(), D3D11_CLEAR_DEPTH, 1.0f, 0);
        ID3D11Buffer* cb = shadow_cb_.Get();
        c->VSSetConstantBuffers(0, 1, &cb);
        c->PSSetConstantBuffers(0, 1, &cb);
        c->OMSetDepthStencilState(depth_write_.Get(), 0);
        c->OMSetBlendState(blend_opaque_.Get(), kNoBlendFactor, kAllSamples);
        // Just the opaque instances are drawn here, and the two calls below ask for opaque items
        // as well, so transparent things cast no shadow.
        if (opaque > 0) {
            c->IASetInputLayout(box_layout_.Get());
            c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            c->IASetVertexBuffers(1, 1, &instance_vb, &stride, &offset);
            c->VSSetShader(vs_box_.Get(), nullptr, 0);
            c->PSSetShader(nullptr, nullptr, 0);
            c->DrawInstanced(kBoxVertices, opaque, 0, 0);
        }
        draw_meshes(scene, false, true);
        draw_characters(scene, false, true);
    }

    write_buffer(c, frame_cb_.Get(), &main, sizeof main); // a failure keeps the same contents
    const D3D11_VIEWPORT vp = {0, 0, float(w), float(h), 0, 1};
    c->RSSetViewports(1, &vp);
    c->RSSetState(raster_.Get());
    // With multisampling the scene goes to the intermediate texture and reaches the target at the
    // resolve near the end.
    ID3D11RenderTargetView* colour = msaa_rtv_ ? msaa_rtv_.Get() : target;
    // This also takes the shadow map off the output, which has to happen before it is bound as a
    // texture below; in the other order Direct3D would bind nothing to the slot.
    c->OMSetRenderTargets(1, &colour, depth_dsv_.Get());
    c->ClearDepthStencilView(depth_dsv_.Get(), D3D11_CLEAR_DEPTH, 1.0f, 0);
    ID3D11Buffer* frame_cb = frame_cb_.Get();
    c->VSSetConstantBuffers(0, 1, &frame_cb);
    c->PSSetConstantBuffers(0, 1, &frame_cb);
    if (shadows_) {
        ID3D11ShaderResourceView* srv = shadow_srv_.Get();
        ID3D11SamplerState* smp = shadow_sampler_.Get();
        c->PSSetShaderResources(kShadowSlot, 1, &srv);
        c->PSSetSamplers(0, 1, &smp);
    }

    // The background covers every pixel, so the colour target is never cleared.
    c->IASetInputLayout(nullptr);
    c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Sky and backdrop share this vertex shader. With no input layout bound, its three vertices
    // can come from nothing but the vertex number.
    c->VSSetShader(vs_sky_.Get(), nullptr, 0);
    if (backdrop_.on) {
        c->PSSetShader(ps_backdrop_.Get(), nullptr, 0);
        const BackdropConstants bd = backdrop_constants(backdrop_, w, h);
        write_buffer(c, backdrop_cb_.Get(), &bd, sizeof bd); // else the old contents
        ID3D11Buffer* cb = backdrop_cb_.Get();
        // Slot 1 is shared with the mesh parameters. The background is drawn first, so the mesh
        // passes may take the slot over afterwards.
        c->PSSetConstantBuffers(1, 1, &cb);
    } else {
        c->PSSetShader(ps_sky_.Get(), nullptr, 0);
    }
    // The background leaves the cleared depth of 1.0 alone, so anything nearer than the far plane
    // is drawn over it.
    c->OMSetDepthStencilState(depth_off_.Get(), 0);
    c->OMSetBlendState(blend_opaque_.Get(), kNoBlendFactor, kAllSamples);
    c->Draw(3, 0);

    draw_meshes(scene, false, false);
    draw_characters(scene, false, false);

    // The mesh and character passes have changed the layout, shaders and blending, so the boxes
    // set theirs again. They don't set the rasterizer state, relying on end_item_pass having
    // restored it.
    if (count > 0) {
        c->IASetInputLayout(box_layout_.Get());
        c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        c->IASetVertexBuffers(1, 1, &instance_vb, &stride, &offset);
        c->VSSetShader(vs_box_.Get(), nullptr, 0);
        c->PSSetShader(ps_box_.Get(), nullptr, 0);
        if (opaque > 0) {
            c->OMSetDepthStencilState(depth_write_.Get(), 0);
            c->OMSetBlendState(blend_opaque_.Get(), kNoBlendFactor, kAllSamples);
            c->DrawInstanced(kBoxVertices, opaque, 0, 0);
        }
        if (transparent > 0) {
            // Transparent boxes are hidden by opaque surfaces in front but write no depth, so one
            // can't hide another. How they mix depends on their order in the list, which
            // split_parts makes from the camera position.
            c->OMSetDepthStencilState(depth_test_.Get(), 0);
            c->OMSetBlendState(blend_alpha_.Get(), kNoBlendFactor, kAllSamples);
            c->DrawInstanced(kBoxVertices, transparent, 0, opaque);
        }
    }

    // Drawn after the opaque items so that there is something behind them to blend with, and after
    // the transparent boxes, whatever their distance.
    draw_meshes(scene, true, false);
    draw_characters(scene, true, false);

    // Averages the samples into the target. The target is then bound without depth, because the
    // depth texture is multisampled and can't be paired with it; the canvas needs no depth anyway.
    if (msaa_rtv_) {
        Com<ID3D11Resource> resolved;
        target->GetResource(&resolved);
        c->ResolveSubresource(resolved.Get(), 0, msaa_texture_.Get(), 0,
                              DXGI_FORMAT_R8G8B8A8_UNORM);
        c->OMSetRenderTargets(1, &target, nullptr);
    }
    if (shadows_) unbind_ps_texture(c, kShadowSlot);
    // A canvas of another size is skipped for this frame rather than stretched. It is drawn after
    // the resolve, so its pixels are not multisampled.
    if (canvas && canvas->width() == w && canvas->height() == h) draw_ui(*canvas);
    // Leaves the target free for what follows, such as the copy in render_to_image or a resize of
    // the swap chain.
    unbind_targets(c);
    return true;
}

// Uploads the canvas when its size or version changed and composites it with straight alpha.
void D3D11Renderer::Impl::draw_ui(const UiCanvas& canvas) {
    const int w = canvas.width(), h = canvas.height();
    // The upload reads w * h * 4 bytes straight from the array, so a shorter one must be stopped
    // here.
    if (canvas.pixels().size() < std::size_t(w) * std::size_t(h) * 4) return;
    if (!ui_texture_ || ui_width_ != w || ui_height_ != h) {
        ui_texture_.Reset();
        ui_srv_.Reset();
        const D3D11_TEXTURE2D_DESC td = texture_desc(UINT(w), UINT(h), DXGI_FORMAT_R8G8B8A8_UNORM,
                                                     1, D3D11_BIND_SHADER_RESOURCE);
        if (FAILED(device_->CreateTexture2D(&td, nullptr, &ui_texture_)) ||
            FAILED(device_->CreateShaderResourceView(ui_texture_.Get(), nullptr, &ui_srv_))) {
            ui_texture_.Reset();
            ui_srv_.Reset();
            ui_width_ = ui_height_ = 0;
            return;
        }
        ui_width_ = w;
        ui_height_ = h;
        // A new texture has no contents yet, so the upload below must run even when the canvas
        // itself hasn't changed.
        ui_version_ = ~std::uint64_t{0};
    }
    ID3D11DeviceContext* c = context_.Get();
    if (canvas.version() != ui_version_) {
        // Rows are tightly packed, four bytes a pixel: a canvas 800 wide has a pitch of 3200. The
        // version is stored afterwards, and an unchanged canvas costs just the draw.
        c->UpdateSubresource(ui_texture_.Get(), 0, nullptr, canvas.pixels().data(), UINT(w) * 4, 0);
        ui_version_ = canvas.version();
    }
    c->IASetInputLayout(nullptr);
    c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    c->VSSetShader(vs_ui_.Get(), nullptr, 0);
    c->PSSetShader(ps_ui_.Get(), nullptr, 0);
    c->OMSetDepthStencilState(depth_off_.Get(), 0);
    c->OMSetBlendState(blend_alpha_.Get(), kNoBlendFactor, kAllSamples);
    ID3D11ShaderResourceView* srv = ui_srv_.Get();
    c->PSSetShaderResources(kUiSlot, 1, &srv);
    c->Draw(3, 0);
    unbind_ps_texture(c, kUiSlot);
}

// Pipeline state of a mesh or character pass, set once before its first item.
void D3D11Renderer::Impl::begin_item_pass(ID3D11InputLayout* layout, ID3D11VertexShader* vs,
                                          bool transparent_pass, bool shadow_pass) {
    ID3D11DeviceContext* c = context_.Get();
    c->RSSetState(mesh_raster_.Get());
    c->IASetInputLayout(layout);
    c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    c->VSSetShader(vs, nullptr, 0);
    // With no pixel shader the shadow pass writes depth alone. The vertex shader is the same in
    // both passes; the constants bound at slot 0 decide whether it projects for the light or for
    // the camera.
    c->PSSetShader(shadow_pass ? nullptr : ps_mesh_.Get(), nullptr, 0);
    c->OMSetDepthStencilState(transparent_pass ? depth_test_.Get() : depth_write_.Get(), 0);
    c->OMSetBlendState(transparent_pass ? blend_alpha_.Get() : blend_opaque_.Get(), kNoBlendFactor,
                       kAllSamples);
}

// Puts back the state that culls nothing, because the boxes and the canvas draw without setting
// their own, and releases the last item's texture from the slot.
void D3D11Renderer::Impl::end_item_pass() {
    unbind_ps_texture(context_.Get(), kMeshTexSlot);
    context_->RSSetState(raster_.Get());
}

// Grows the vertex and index buffers by the same rule. When the second one fails, the first keeps
// its new size, which does no harm since each is checked on its own.
bool D3D11Renderer::Impl::ensure_mesh_buffers(std::uint32_t vertices, std::uint32_t indices) {
    struct Growth {
        Com<ID3D11Buffer>* buffer;
        std::uint32_t* capacity;
        std::uint32_t needed, minimum, stride;
        UINT bind;
    };
    const Growth growths[] = {
        {&mesh_vb_, &mesh_vb_capacity_, vertices, kMeshVertexMinCapacity, sizeof(MeshVertex),
         D3D11_BIND_VERTEX_BUFFER},
        {&mesh_ib_, &mesh_ib_capacity_, indices, kMeshIndexMinCapacity, 4, D3D11_BIND_INDEX_BUFFER},
    };
    for (const Growth& g : growths) {
        if (*g.buffer && *g.capacity >= g.needed) continue;
        const std::uint32_t capacity = grow_capacity(*g.capacity, g.needed, g.minimum);
        // The old buffer is let go before the new one is made. The context still holds it if an
        // earlier draw bound it, so queued draws are not affected.
        g.buffer->Reset();
        if (capacity == 0 || capacity > UINT32_MAX / g.stride) return false;
        const D3D11_BUFFER_DESC desc = dynamic_buffer(capacity * g.stride, g.bind);
        if (FAILED(device_->CreateBuffer(&desc, nullptr, g.buffer->GetAddressOf()))) return false;
        *g.capacity = capacity;
    }
    return true;
}

// The scene's meshes of this pass, uploaded into the shared growing buffers one by one.
void D3D11Renderer::Impl::draw_meshes(const Scene& scene, bool transparent_pass, bool shadow_pass) {
    ID3D11DeviceContext* c = context_.Get();
    bool started = false;
    for (const MeshDraw& m : scene.meshes) {
        if (!in_pass(m.transparency, transparent_pass) || !mesh_usable(m)) continue;
        // A texture that can't be made leaves view null, and the mesh is still drawn. The vertices
        // and parameters are built for the untextured case so that they agree with the empty slot.
        ID3D11ShaderResourceView* view = mesh_textured(m) ? texture_for(m.texture) : nullptr;
        build_mesh_vertices(m, view != nullptr, mesh_vertices_);
        const auto n = static_cast<std::uint32_t>(mesh_vertices_.size());
        const auto ni = static_cast<std::uint32_t>(m.indices.size());
        const Float4 params = mesh_params(m.transparency, view ? m.texture.get() : nullptr);
        // A failure ends the pass for the remaining meshes as well, while those already drawn stay
        // and the state is still restored below. render_frame isn't told and goes on.
        if (!ensure_mesh_buffers(n, ni) ||
            !write_buffer(c, mesh_vb_.Get(), mesh_vertices_.data(), n * sizeof(MeshVertex)) ||
            !write_buffer(c, mesh_ib_.Get(), m.indices.data(), std::size_t(ni) * 4) ||
            !write_buffer(c, mesh_cb_.Get(), &params, sizeof params))
            break;
        // Set at the first mesh that really draws, so a pass without any leaves the pipeline as it
        // found it.
        if (!started) {
            begin_item_pass(mesh_layout_.Get(), vs_mesh_.Get(), transparent_pass, shadow_pass);
            started = true;
        }
        ID3D11Buffer* cb = mesh_cb_.Get();
        ID3D11Buffer* vb = mesh_vb_.Get();
        const UINT stride = sizeof(MeshVertex), offset = 0;
        c->PSSetConstantBuffers(1, 1, &cb);
        // Bound even when null; otherwise an untextured mesh would keep the texture of the one
        // before it.
        c->PSSetShaderResources(kMeshTexSlot, 1, &view);
        // Bound again for each mesh, since ensure_mesh_buffers may have replaced either buffer in
        // the meantime.
        c->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        c->IASetIndexBuffer(mesh_ib_.Get(), DXGI_FORMAT_R32_UINT, 0);
        c->DrawIndexed(ni, 0, 0);
    }
    if (started) end_item_pass();
}

// The scene's characters of this pass, skinned by vs_skin from buffers made once per model.
void D3D11Renderer::Impl::draw_characters(const Scene& scene, bool transparent_pass,
                                          bool shadow_pass) {
    ID3D11DeviceContext* c = context_.Get();
    bool started = false;
    for (const CharacterDraw& ch : scene.characters) {
        if (!character_drawable(ch, transparent_pass)) continue;
        // The reference stays good through the loop, because a std::map doesn't move its entries
        // when others are inserted.
        const SkinnedEntry& entry = skinned_buffers(ch);
        if (!entry.valid) continue;
        make_skin_params(ch, skin_params_);
        // Written once per character and shared by all its meshes. The pose changes with each
        // character, the vertex buffers don't.
        if (!write_buffer(c, skin_cb_.Get(), &skin_params_, sizeof skin_params_)) break;
        if (!started) {
            begin_item_pass(skin_layout_.Get(), vs_skin_.Get(), transparent_pass, shadow_pass);
            started = true;
        }
        ID3D11Buffer* skin_cb = skin_cb_.Get();
        c->VSSetConstantBuffers(2, 1, &skin_cb);
        bool failed = false;
        for (std::size_t j = 0; j < entry.primitives.size(); ++j) {
            const SkinnedPrimitive& prim = entry.primitives[j];
            // The slot of an unusable mesh. Skipping it here, not when the list is built, keeps j
            // in step with the model's meshes.
            if (!prim.vertex_buffer || !prim.index_buffer) continue;
            const assets::SkinnedMesh& mesh = ch.model->meshes[j];
            ID3D11ShaderResourceView* view =
                skinned_textured(mesh) ? texture_for(mesh.texture) : nullptr;
            const Float4 params = mesh_params(ch.transparency, view ? mesh.texture.get() : nullptr);
            // The break leaves just the mesh loop, so the flag carries the failure out to stop the
            // remaining characters too.
            if (!write_buffer(c, mesh_cb_.Get(), &params, sizeof params)) {
                failed = true;
                break;
            }
            ID3D11Buffer* cb = mesh_cb_.Get();
            ID3D11Buffer* vb = prim.vertex_buffer.Get();
            const UINT stride = sizeof(SkinVertex), offset = 0;
            c->PSSetConstantBuffers(1, 1, &cb);
            c->PSSetShaderResources(kMeshTexSlot, 1, &view);
            c->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
            c->IASetIndexBuffer(prim.index_buffer.Get(), DXGI_FORMAT_R32_UINT, 0);
            c->DrawIndexed(prim.index_count, 0, 0);
        }
        if (failed) break;
    }
    if (started) end_item_pass();
}

// An immutable texture per image, at most 64 kept; none when the image can't be uploaded.
ID3D11ShaderResourceView*
D3D11Renderer::Impl::texture_for(const std::shared_ptr<assets::Image>& image) {
    if (!image_usable(image.get())) return nullptr;
    // The cache keeps ownership. The bare pointer is good until a later call makes room, so
    // callers bind it at once; the context then holds its own reference.
    if (const TextureView* found = texture_cache_.find(image.get())) return found->srv.Get();
    texture_cache_.make_room(); // the views it hands back are released with the vector
    D3D11_TEXTURE2D_DESC td =
        texture_desc(UINT(image->width), UINT(image->height), DXGI_FORMAT_R8G8B8A8_UNORM, 1,
                     D3D11_BIND_SHADER_RESOURCE);
    td.Usage = D3D11_USAGE_IMMUTABLE;
    const D3D11_SUBRESOURCE_DATA data = {image->pixels.data(), UINT(image->width) * 4, 0};
    Com<ID3D11Texture2D> texture;
    Com<ID3D11ShaderResourceView> view;
    // A failed upload isn't remembered, so the next draw with this image tries again.
    if (FAILED(device_->CreateTexture2D(&td, &data, &texture)) ||
        FAILED(device_->CreateShaderResourceView(texture.Get(), nullptr, &view)))
        return nullptr;
    // Read before the move on the next line empties view.
    ID3D11ShaderResourceView* raw = view.Get();
    texture_cache_.insert(image, TextureView{std::move(view)});
    return raw;
}

// The model's GPU buffers, made the first time a character brings it; never rebuilt.
const SkinnedEntry& D3D11Renderer::Impl::skinned_buffers(const CharacterDraw& ch) {
    const auto found = skinned_cache_.find(ch.model.get());
    if (found != skinned_cache_.end()) return found->second;
    SkinnedEntry entry;
    // Owning the model here is what keeps its address, the key of the map, from being reused.
    entry.model = ch.model;
    entry.roles = ch.roles;
    for (std::size_t i = 0; i < ch.model->meshes.size(); ++i) {
        const assets::SkinnedMesh& mesh = ch.model->meshes[i];
        // Roles are optional and the list may be shorter than the model's meshes; a mesh without
        // any gets null. They become part of the vertices, so characters sharing a model share the
        // roles of the one that came first.
        const std::vector<std::uint8_t>* roles =
            ch.roles && ch.roles->size() > i ? &(*ch.roles)[i] : nullptr;
        SkinnedPrimitive prim;
        // Four bytes per index, and the buffer size is a 32-bit number.
        if (mesh.indices.size() > UINT32_MAX / 4) {
            entry.valid = false; // more indices than one buffer can hold
        } else if (skinned_mesh_usable(mesh)) {
            build_skin_vertices(mesh, roles, skin_vertices_);
            D3D11_BUFFER_DESC vd{};
            vd.ByteWidth = UINT(skin_vertices_.size() * sizeof(SkinVertex));
            vd.Usage = D3D11_USAGE_IMMUTABLE;
            vd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
            D3D11_BUFFER_DESC id = vd;
            id.ByteWidth = UINT(mesh.indices.size() * 4);
            id.BindFlags = D3D11_BIND_INDEX_BUFFER;
            const D3D11_SUBRESOURCE_DATA vdata = {skin_vertices_.data(), 0, 0};
            const D3D11_SUBRESOURCE_DATA idata = {mesh.indices.data(), 0, 0};
            if (FAILED(device_->CreateBuffer(&vd, &vdata, &prim.vertex_buffer)) ||
                FAILED(device_->CreateBuffer(&id, &idata, &prim.index_buffer)))
                entry.valid = false;
            prim.index_count = static_cast<std::uint32_t>(mesh.indices.size());
        }
        // Added even when empty, so that positions keep matching the model's meshes.
        entry.primitives.push_back(std::move(prim));
    }
    // An invalid entry is stored as well, which keeps a failing model from being built again on
    // each frame.
    return skinned_cache_.emplace(ch.model.get(), std::move(entry)).first->second;
}

// The widest or tallest texture the device can make: 16384 pixels at feature level 11_0 and 8192
// at the two below it.
std::int32_t D3D11Renderer::Impl::max_target_side() const {
    return device_->GetFeatureLevel() >= D3D_FEATURE_LEVEL_11_0
               ? D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION
               : D3D10_REQ_TEXTURE2D_U_OR_V_DIMENSION;
}

// Creation in its required order; null on the first failure, with the partly built state released.
// With device_only the pipelines are missing, and render and render_to_image then return without
// drawing. The pointer given to hooks.impl is good just as long as the returned renderer lives.
std::unique_ptr<D3D11Renderer> create_d3d11_renderer(const D3D11Renderer::Options& o,
                                                     const D3D11CreateHooks& hooks,
                                                     std::string* error) {
    auto impl = std::make_unique<D3D11Renderer::Impl>();
    if (!impl->create_device(o, error)) return nullptr;
    if (!hooks.device_only && !impl->create_pipelines(hooks, error)) return nullptr;
    if (hooks.impl) *hooks.impl = impl.get();
    return std::make_unique<D3D11Renderer>(std::move(impl));
}

D3D11Facts d3d11_facts(const D3D11Renderer::Impl& r) {
    D3D11Facts f;
    f.swap_chain = r.swap_chain_ != nullptr;
    f.back_buffer_view = r.back_buffer_rtv_ != nullptr;
    f.width = r.width_;
    f.height = r.height_;
    f.shadows = r.shadows_;
    f.msaa_samples = r.msaa_samples_;
    f.shadow_constants = r.shadow_cb_ != nullptr;
    f.frame_constants = r.frame_cb_ != nullptr;
    f.instance_capacity = r.instance_capacity_;
    return f;
}

// Clears and presents without any pipeline object, so it also works on a device_only renderer. The
// result is the raw HRESULT, with E_FAIL when there is no swap chain or view, and a lost device
// isn't recorded here.
std::int32_t d3d11_clear_and_present(D3D11Renderer::Impl& r, const float rgba[4]) {
    if (!r.swap_chain_ || !r.back_buffer_rtv_) return E_FAIL;
    r.context_->ClearRenderTargetView(r.back_buffer_rtv_.Get(), rgba);
    return r.swap_chain_->Present(r.vsync_ ? 1 : 0, 0);
}

std::unique_ptr<D3D11Renderer> D3D11Renderer::create(const Options& options, std::string* error) {
    return create_d3d11_renderer(options, D3D11CreateHooks{}, error);
}

D3D11Renderer::D3D11Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The context holds references to whatever is still bound, and Direct3D puts off destroying
// objects until a flush. Doing both now frees the swap chain with the renderer, so that another
// can be made for the same window.
D3D11Renderer::~D3D11Renderer() {
    if (impl_ && impl_->context_) {
        impl_->context_->ClearState();
        impl_->context_->Flush();
    }
}

void D3D11Renderer::render(const Scene& scene, const Camera& camera, const UiCanvas* canvas) {
    Impl& r = *impl_;
    if (!r.swap_chain_ || !r.back_buffer_rtv_ || r.loss_.lost() || !r.blend_alpha_) return;
    // An incomplete frame is not presented, so the window keeps showing the last good one.
    if (!r.render_frame(scene, camera, r.back_buffer_rtv_.Get(), r.width_, r.height_, canvas))
        return;
    const HRESULT hr = r.swap_chain_->Present(r.vsync_ ? 1 : 0, 0);
    // Once the loss is recorded, the test at the top makes later calls return at once; nothing
    // here rebuilds the device.
    if (r.loss_.note(device_lost_result(hr))) {
        log_message(LogLevel::ERROR, "render",
                    call_failed_text("Present", static_cast<std::uint32_t>(hr)) +
                        ": the device was lost; frames are not presented");
    }
}

// A failed resize keeps the old size drawing: the buffers are rebuilt at it, and the next
// resize is never skipped while the back-buffer view is missing.
void D3D11Renderer::resize(std::int32_t width, std::int32_t height) {
    Impl& r = *impl_;
    if (!resize_needed(r.swap_chain_ != nullptr, r.back_buffer_rtv_ != nullptr, r.width_, r.height_,
                       width, height))
        return;
    // ResizeBuffers fails while anything still refers to the back buffer, so both the view and its
    // binding in the context must go first.
    r.back_buffer_rtv_.Reset();
    unbind_targets(r.context_.Get());
    // Zero and UNKNOWN keep the buffer count and format chosen at creation.
    const HRESULT hr =
        r.swap_chain_->ResizeBuffers(0, UINT(width), UINT(height), DXGI_FORMAT_UNKNOWN, 0);
    if (SUCCEEDED(hr) && r.create_back_buffer_view(nullptr)) {
        r.width_ = width;
        r.height_ = height;
        return;
    }
    // The buffers took the new size but got no view, so they are put back to the old one. When
    // ResizeBuffers itself failed they never changed, and the call below just restores the view.
    if (SUCCEEDED(hr)) {
        r.back_buffer_rtv_.Reset();
        r.swap_chain_->ResizeBuffers(0, UINT(r.width_), UINT(r.height_), DXGI_FORMAT_UNKNOWN, 0);
    }
    r.create_back_buffer_view(nullptr);
}

void D3D11Renderer::set_backdrop(bool enabled, float time, const float* ripples, std::int32_t count,
                                 const float* panel, std::int32_t effect_kind, float effect_start) {
    impl_->backdrop_.set(enabled, time, ripples, count, panel, effect_kind, effect_start);
}

const std::string& D3D11Renderer::adapter_name() const {
    return impl_->adapter_name_;
}

bool D3D11Renderer::device_lost() const {
    return impl_->loss_.lost();
}

// Colour only: depth keeps 1.0 and ids 0, as resize leaves them. A size the device can't
// target changes nothing, checked before anything is allocated.
void D3D11Renderer::render_to_image(const Scene& scene, const Camera& camera, RenderImage& image) {
    Impl& r = *impl_;
    const std::int32_t w = image.width, h = image.height;
    if (!r.blend_alpha_ || !target_size_ok(w, h, r.max_target_side())) return;
    // Clears the image first, so a failure from here on leaves it at the right size with all-zero
    // colour.
    image.resize(w, h);
    if (!r.ensure_offscreen(w, h)) return;
    // No canvas is passed, so the image shows the scene alone. The backdrop, if switched on, is
    // still drawn.
    if (!r.render_frame(scene, camera, r.offscreen_rtv_.Get(), w, h, nullptr)) return;
    ID3D11DeviceContext* c = r.context_.Get();
    c->CopyResource(r.offscreen_staging_.Get(), r.offscreen_texture_.Get());
    D3D11_MAPPED_SUBRESOURCE m{};
    // Mapping for reading waits until the GPU has finished the frame and the copy.
    if (FAILED(c->Map(r.offscreen_staging_.Get(), 0, D3D11_MAP_READ, 0, &m))) return;
    const std::size_t row = std::size_t(w) * 4;
    for (std::int32_t y = 0; y < h; ++y) {
        // Copied row by row because the driver may pad its rows: 100 pixels need 400 bytes, while
        // RowPitch might be 512. One large copy would then skew the picture.
        std::memcpy(image.rgba.data() + std::size_t(y) * row,
                    static_cast<const std::uint8_t*>(m.pData) + std::size_t(y) * m.RowPitch, row);
    }
    c->Unmap(r.offscreen_staging_.Get(), 0);
}

} // namespace tessaline::render

// The renderer on OpenGL 3.3 core: an SDL window's context, or EGL's surfaceless platform
// when there is no window. Frames are drawn into framebuffer objects with rows from the top
// and depth 0..1 (clip control), so images read back top row first; presenting flips once.
// Everything here is a GL, EGL or SDL call; the frame's decisions are in renderer_frame.
#include "renderer_frame.h"
#include "renderer_gl_internal.h"
#include "shaders_gl.h"

#include "tessaline/core/log.h"
#include "tessaline/render/renderer.h"
#include "tessaline/render/ui_canvas.h"

#include <SDL.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace tessaline::render {

namespace {

// Texture units and uniform-block slots the shader source is bound to.
constexpr GLuint kUnitUi = 0, kUnitMesh = 1, kUnitShadow = 2;
// MeshParams and Backdrop share binding slot 1, so whichever buffer was bound there last is the
// one a draw reads. The background step binds backdrop_cb_ before its triangle, and the mesh and
// character passes bind mesh_cb_ before their draws; a new user of slot 1 must rebind it in the
// same way.
constexpr GLuint kSlotFrame = 0, kSlotMesh = 1, kSlotBackdrop = 1, kSlotSkin = 2;
// Locations 0 to 4 carry the five Float4 values of a BoxInstance, so the id takes the next free
// one. It comes from its own buffer and is switched on only while draw_ids draws boxes.
constexpr GLuint kBoxIdAttribute = 5;
// Six faces of two triangles of three corners: 6 * 2 * 3 = 36.
constexpr GLsizei kBoxIndexCount = 36;

// GL may hold several error flags at once and glGetError hands back one per call, so a single call
// is not enough. Running this before a group of calls makes a later check report on that group and
// not on something older.
void clear_gl_errors() {
    while (glGetError() != GL_NO_ERROR) {}
}

// False, with the call's failure text, when GL reported an error since the last clear.
bool gl_ok(const char* call, std::string* error) {
    // The first flag goes into the message and the rest are drained, so one failure is not
    // reported again by the next check. A null error pointer is accepted; resize passes one.
    const GLenum e = glGetError();
    if (e == GL_NO_ERROR) return true;
    clear_gl_errors();
    if (error) *error = call_failed_text(call, e);
    return false;
}

// eglGetError reports on the most recent EGL call in this thread and resets it, so this has to run
// directly after the call that failed.
std::string egl_failed(const char* call) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed (EGL error 0x%04X)", call,
                  static_cast<unsigned>(eglGetError()));
    return text;
}

// Selects which items are drawn, with which program variant and with which depth and blend state.
// The shadow and opaque passes take the same items; ids takes both the opaque and the transparent
// ones.
enum class Pass { shadow, opaque, transparent, ids };
// write tests and stores depth, test compares without storing (blended items must not hide what
// lies behind them), and off ignores depth, for the full-screen background and canvas.
enum class Depth { write, test, off };

// One mesh of a model on the GPU. Names left at 0 mark a mesh that was not usable; the entry is
// still stored so that primitives[j] keeps lining up with model->meshes[j], and draw_characters
// steps over it.
struct SkinnedPrimitive {
    GLuint vao = 0;
    GLuint vertex_buffer = 0;
    GLuint index_buffer = 0;
    std::uint32_t index_count = 0;
};

// The cache is keyed by the model's address, so this shared pointer has to stay: it keeps the
// model alive, and with it the guarantee that the address can't be reused by a different model.
// Drawing also reads the meshes' textures through it. valid turns false when a buffer upload
// failed, and the character is then skipped.
struct SkinnedEntry {
    std::shared_ptr<assets::SkinnedModel> model;
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> roles;
    std::vector<SkinnedPrimitive> primitives;
    bool valid = true;
};

// The ten entry points in compile order, then the id pass's own.
struct Entry {
    const char* name;
    GLenum stage;
};
// The name serves twice: compile_shader turns it into the ENTRY_ define that selects the code in
// the shared source, and error texts quote it. Renaming one therefore means changing the shader
// source too.
constexpr Entry kEntries[] = {
    {"vs_box", GL_VERTEX_SHADER},        {"ps_box", GL_FRAGMENT_SHADER},
    {"vs_sky", GL_VERTEX_SHADER},        {"ps_sky", GL_FRAGMENT_SHADER},
    {"vs_ui", GL_VERTEX_SHADER},         {"ps_ui", GL_FRAGMENT_SHADER},
    {"vs_mesh", GL_VERTEX_SHADER},       {"ps_mesh", GL_FRAGMENT_SHADER},
    {"ps_backdrop", GL_FRAGMENT_SHADER}, {"vs_skin", GL_VERTEX_SHADER},
    {"ps_id", GL_FRAGMENT_SHADER},
};
// Indexes kEntries and shaders_, so the order here must match the rows of kEntries exactly;
// ENTRY_COUNT sizes the array and ends the compile loop.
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
    PS_ID,
    ENTRY_COUNT
};

} // namespace

// Holds the context and the GL names made in it. The ensure_ functions create or regrow resources
// when a frame asks for them, the release_ functions put names back to 0, and a name of 0 means
// the resource doesn't exist. The context must be current before a method that makes GL calls
// runs; the public entry points see to that through make_current.
struct D3D11Renderer::Impl {
    // Context.
    SDL_Window* window_ = nullptr;
    // At most one of the two context kinds is set: the SDL one when a window was given, otherwise
    // the EGL pair. make_current and the destructor tell them apart by these fields.
    SDL_GLContext sdl_context_ = nullptr;
    EGLDisplay egl_display_ = EGL_NO_DISPLAY;
    EGLContext egl_context_ = EGL_NO_CONTEXT;
    // True when glClipControl can't be used (or a hook forces it). The shaders are then compiled
    // with CLIP_REMAP and the meshes' front-face winding is swapped, so it must be settled before
    // create_pipelines runs.
    bool clip_remap_ = false;
    // Whether glGetGraphicsResetStatus may be called; it exists from GL 4.5 or with the
    // KHR_robustness extension.
    bool reset_status_ = false;
    GLenum mesh_front_ = GL_CCW;
    // The smaller of the texture and renderbuffer limits, because an offscreen image needs both
    // kinds of target at the same size.
    GLint max_target_side_ = 0;

    // Back buffer of the window: the frame is drawn here and blitted to the window.
    GLuint back_buffer_tex_ = 0, back_buffer_fbo_ = 0;
    // Size of the back buffer, which can differ from the window's drawable size; render scales
    // between the two when presenting.
    std::int32_t width_ = 0, height_ = 0;
    bool vsync_ = true;
    std::string adapter_name_;

    // Compiled stages, needed only until the programs are linked; create_pipelines then deletes
    // them and sets the names back to 0.
    GLuint shaders_[ENTRY_COUNT] = {};
    GLuint prog_box_ = 0, prog_box_shadow_ = 0, prog_box_id_ = 0, prog_sky_ = 0, prog_backdrop_ = 0,
           prog_ui_ = 0, prog_mesh_ = 0, prog_mesh_shadow_ = 0, prog_mesh_id_ = 0, prog_skin_ = 0,
           prog_skin_shadow_ = 0, prog_skin_id_ = 0;
    // shadow_cb_ and frame_cb_ have the same layout and take turns in slot 0: the light's view
    // during the shadow pass, the camera's view afterwards and for the ids.
    GLuint backdrop_cb_ = 0, skin_cb_ = 0, mesh_cb_ = 0, shadow_cb_ = 0, frame_cb_ = 0;
    BackdropState backdrop_;

    GLuint mesh_vao_ = 0, mesh_vb_ = 0, mesh_ib_ = 0;
    // Capacities count vertices and indices, not bytes. 0 means no usable storage, which makes the
    // next mesh allocate again.
    std::uint32_t mesh_vb_capacity_ = 0, mesh_ib_capacity_ = 0;
    TextureCache<GLuint> texture_cache_;

    GLuint ui_texture_ = 0;
    std::int32_t ui_width_ = 0, ui_height_ = 0;
    // The all-ones start value stands for "nothing uploaded yet", so the first canvas differs from
    // it and is uploaded.
    std::uint64_t ui_version_ = ~std::uint64_t{0};

    // empty_vao_ has no attributes. A core profile refuses to draw without a vertex array bound,
    // even when the shader needs no vertex input, as with the background and canvas triangles.
    GLuint box_vao_ = 0, box_ib_ = 0, empty_vao_ = 0, instance_vb_ = 0, instance_id_vb_ = 0;
    std::uint32_t instance_capacity_ = 0, instance_id_capacity_ = 0;

    // frame_fbo_ is one framebuffer whose attachments are set again in each frame: depth_rb_ for
    // depth, and msaa_rb_ or the target's texture for colour. msaa_rb_ is 0 when multisampling is
    // off, and render_frame uses that to decide whether a resolve is needed.
    GLuint frame_fbo_ = 0, depth_rb_ = 0, msaa_rb_ = 0;
    std::int32_t depth_width_ = 0, depth_height_ = 0;
    bool enhanced_ = true;
    bool shadows_ = true;
    bool cull_boxes_ = true;
    // 1 means no multisampling. It may fall from kMsaaSamples to 1 while running, when the
    // multisampled colour target can't be allocated, and isn't raised again.
    std::int32_t msaa_samples_ = 1;

    GLuint shadow_map_ = 0, shadow_fbo_ = 0, shadow_sampler_ = 0;

    // Render-to-image set: colour texture and its framebuffer, id and depth renderbuffers
    // and theirs. Kept only when all of them exist.
    GLuint offscreen_texture_ = 0, offscreen_fbo_ = 0, id_rb_ = 0, id_depth_rb_ = 0, id_fbo_ = 0;
    std::int32_t offscreen_width_ = 0, offscreen_height_ = 0;

    // A std::map keeps references to its values valid while others are inserted, which lets
    // skinned_buffers return a reference into it.
    std::map<const assets::SkinnedModel*, SkinnedEntry> skinned_cache_;
    DeviceLossLatch device_;

    // Per-frame scratch, kept for its storage.
    BoxLists lists_;
    std::vector<BoxInstance> instances_;
    // Ids of the boxes that build_instances put in instances_, in the same order. The shadow
    // casters appended after them have no ids, so this can be shorter than instances_.
    std::vector<std::uint32_t> instance_ids_;
    std::vector<MeshVertex> mesh_vertices_;
    std::vector<SkinVertex> skin_vertices_;

    ~Impl();
    void make_current() const;
    bool create_context(const Options& o, std::string* error);
    bool create_back_buffer(std::int32_t w, std::int32_t h, std::string* error);
    void release_back_buffer();
    bool compile_shader(const char* source, int entry, std::string* error);
    GLuint link(int vs, int ps, std::string* error);
    bool create_pipelines(const GlCreateHooks& hooks, std::string* error);
    bool create_shadow_map();
    void release_shadow_map();
    bool ensure_depth_targets(std::int32_t w, std::int32_t h);
    void release_depth_targets();
    bool ensure_instance_buffer(GLuint buffer, std::uint32_t& capacity, std::uint32_t count,
                                std::size_t stride);
    void point_box_attributes(std::uint32_t first_instance);
    bool ensure_offscreen(std::int32_t w, std::int32_t h);
    void release_offscreen();
    bool render_frame(const Scene& scene, const Camera& camera, GLuint target_fbo,
                      GLuint target_tex, std::int32_t w, std::int32_t h, const UiCanvas* canvas);
    void draw_ids(const Scene& scene, std::int32_t w, std::int32_t h);
    void draw_ui(const UiCanvas& canvas);
    void draw_meshes(const Scene& scene, Pass pass);
    void draw_characters(const Scene& scene, Pass pass);
    GLuint texture_for(const std::shared_ptr<assets::Image>& image);
    const SkinnedEntry& skinned_buffers(const CharacterDraw& character);
    void check_device_lost();
};

namespace {

// Replaces a buffer's contents from offset 0. The storage must already hold at least `bytes`,
// otherwise the mapping fails and false comes back. Invalidating drops the old contents, so
// callers write everything they are going to draw; in return the driver needn't wait for earlier
// draws that still read the old data. The buffer stays bound to target, and for the element target
// that changes the bound vertex array.
bool write_buffer(GLenum target, GLuint buffer, const void* data, std::size_t bytes) {
    glBindBuffer(target, buffer);
    void* p = glMapBufferRange(target, 0, static_cast<GLsizeiptr>(bytes),
                               GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
    if (!p) {
        clear_gl_errors();
        return false;
    }
    std::memcpy(p, data, bytes);
    // Unmapping returns GL_FALSE when the data was lost while mapped, so that counts as a failed
    // write too.
    return glUnmapBuffer(target) == GL_TRUE;
}

// The mask matters beyond drawing: glClear also leaves depth untouched while writes are off. That
// is why the passes choose Depth::write before they clear.
void set_depth(Depth d) {
    if (d == Depth::off) {
        glDisable(GL_DEPTH_TEST);
        glDepthMask(GL_FALSE);
        return;
    }
    glEnable(GL_DEPTH_TEST);
    // With GL_LESS an item at exactly the stored depth loses, so of two coinciding surfaces the
    // one drawn first stays visible.
    glDepthFunc(GL_LESS);
    glDepthMask(d == Depth::write ? GL_TRUE : GL_FALSE);
}

void set_blend(bool alpha) {
    if (!alpha) {
        glDisable(GL_BLEND);
        return;
    }
    // For example, a source value of 1.0 with alpha 0.25 over a target value of 0.4 gives 0.25 *
    // 1.0 + 0.75 * 0.4 = 0.55.
    glEnable(GL_BLEND);
    // Colour by source alpha; the target keeps its own alpha.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
}

// Goes back to unit 0 at the end. The upload code binds textures without choosing a unit, so it
// works on unit 0 and doesn't disturb what is bound for meshes or shadows.
void bind_texture(GLuint unit, GLuint texture) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glActiveTexture(GL_TEXTURE0);
}

void bind_block(GLuint program, const char* name, GLuint slot) {
    // A program that doesn't use a block reports GL_INVALID_INDEX for it. Skipping that case lets
    // link try the same list of names on programs that differ in what they use.
    const GLuint index = glGetUniformBlockIndex(program, name);
    if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, slot);
}

void bind_sampler(GLuint program, const char* name, GLint unit) {
    // A sampler the program doesn't use has location -1 and is skipped. glUniform1i acts on the
    // current program, so the caller must have called glUseProgram first.
    const GLint at = glGetUniformLocation(program, name);
    if (at >= 0) glUniform1i(at, unit);
}

// Reserves storage without contents and leaves the buffer bound. Errors are not looked at here;
// create_pipelines checks after each call so that it can name the buffer that failed.
GLuint make_buffer(GLenum target, std::size_t bytes) {
    GLuint b = 0;
    glGenBuffers(1, &b);
    glBindBuffer(target, b);
    glBufferData(target, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
    return b;
}

// Takes the name by reference and sets it to 0, so releasing twice does nothing and the "does it
// exist" tests elsewhere stay right. The two helpers below follow the same rule.
void delete_texture(GLuint& t) {
    if (t) glDeleteTextures(1, &t);
    t = 0;
}

void delete_renderbuffer(GLuint& r) {
    if (r) glDeleteRenderbuffers(1, &r);
    r = 0;
}

void delete_framebuffer(GLuint& f) {
    if (f) glDeleteFramebuffers(1, &f);
    f = 0;
}

// 36 corners of a box's six faces from 24 distinct vertices (the box vertex array holds
// the index buffer).
void draw_boxes(GLsizei instances) {
    glDrawElementsInstanced(GL_TRIANGLES, kBoxIndexCount, GL_UNSIGNED_BYTE, nullptr, instances);
}

// Leaves no framebuffer bound, so a caller that wants to draw or attach afterwards has to bind its
// own again.
bool framebuffer_complete(GLuint fbo) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return ok;
}

} // namespace

// Also runs when creation failed halfway, so each part is tested before it is taken down. The
// context is made non-current before it is deleted. The window belongs to the caller and is left
// alone.
D3D11Renderer::Impl::~Impl() {
    if (sdl_context_) {
        SDL_GL_MakeCurrent(window_, nullptr);
        SDL_GL_DeleteContext(sdl_context_);
    }
    if (egl_display_ != EGL_NO_DISPLAY) {
        eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl_context_ != EGL_NO_CONTEXT) eglDestroyContext(egl_display_, egl_context_);
    }
    // The context took every GL object with it; the caches only hold names now.
}

// A context is current per thread, and several renderers may take turns on one thread, so the
// public calls that draw or allocate start here. Asking first avoids a needless switch, which can
// be expensive.
void D3D11Renderer::Impl::make_current() const {
    if (sdl_context_) {
        if (SDL_GL_GetCurrentContext() != sdl_context_) SDL_GL_MakeCurrent(window_, sdl_context_);
    } else if (egl_context_ != EGL_NO_CONTEXT && eglGetCurrentContext() != egl_context_) {
        eglMakeCurrent(egl_display_, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_context_);
    }
}

// A 3.3 core context: on the SDL window when one is given, else on EGL without a surface.
bool D3D11Renderer::Impl::create_context(const Options& o, std::string* error) {
    // Mesa's software rasteriser stands for the software device.
    if (o.software) setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    // With a window, SDL attributes are set before the context is created, because SDL reads them
    // only at that moment.
    if (o.window) {
        window_ = static_cast<SDL_Window*>(o.window);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        // A robust context reports a reset (device loss); drivers without one get a plain one.
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_ROBUST_ACCESS_FLAG);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_RESET_NOTIFICATION, SDL_GL_CONTEXT_RESET_LOSE_CONTEXT);
        sdl_context_ = SDL_GL_CreateContext(window_);
        if (!sdl_context_) {
            // SDL keeps attributes between calls, so the robust flags must be taken back before
            // the second attempt, or it would ask for the same thing again.
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_RESET_NOTIFICATION,
                                SDL_GL_CONTEXT_RESET_NO_NOTIFICATION);
            sdl_context_ = SDL_GL_CreateContext(window_);
        }
        if (!sdl_context_) {
            *error = std::string("OpenGL 3.3 core context not available (SDL_GL_CreateContext: ") +
                     SDL_GetError() + ")";
            return false;
        }
        SDL_GL_MakeCurrent(window_, sdl_context_);
    } else {
        // Asking with EGL_NO_DISPLAY queries the client extensions, which are known before a
        // display exists. The check has to come before eglGetPlatformDisplayEXT is called with the
        // surfaceless platform.
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
            *error = "OpenGL 3.3 core context not available (EGL has no surfaceless platform)";
            return false;
        }
        EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, nullptr, nullptr);
        if (d == EGL_NO_DISPLAY) {
            *error = egl_failed("eglGetPlatformDisplayEXT");
            return false;
        }
        EGLint major = 0, minor = 0;
        if (!eglInitialize(d, &major, &minor)) {
            *error = egl_failed("eglInitialize");
            return false;
        }
        // The default display is shared by every renderer and never terminated: terminating
        // it would end the other renderers' contexts, and the driver stays loaded.
        egl_display_ = d;
        // EGL starts out with OpenGL ES as the bound API; without this the context requests below
        // would not be for desktop GL.
        if (!eglBindAPI(EGL_OPENGL_API)) {
            *error = egl_failed("eglBindAPI");
            return false;
        }
        // With EGL_KHR_no_config_context the context needs no config and this value is passed on
        // as it is. Otherwise a config that can render desktop OpenGL is picked, and finding none
        // counts as failure.
        EGLConfig config = EGL_NO_CONFIG_KHR;
        if (!epoxy_has_egl_extension(d, "EGL_KHR_no_config_context")) {
            const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
            EGLint found = 0;
            if (!eglChooseConfig(d, want, &config, 1, &found) || found < 1) {
                *error = egl_failed("eglChooseConfig");
                return false;
            }
        }
        // Robust first, so a reset (device loss) is reported; then a plain context.
        const EGLint robust[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 3,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_CONTEXT_OPENGL_ROBUST_ACCESS,
                                 EGL_TRUE,
                                 EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY,
                                 EGL_LOSE_CONTEXT_ON_RESET,
                                 EGL_NONE};
        const EGLint plain[] = {EGL_CONTEXT_MAJOR_VERSION,
                                3,
                                EGL_CONTEXT_MINOR_VERSION,
                                3,
                                EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                EGL_NONE};
        // A driver that doesn't know the robustness attributes fails the request with
        // EGL_NO_CONTEXT, and the plain list is tried next. Only the second failure is reported.
        egl_context_ = eglCreateContext(d, config, EGL_NO_CONTEXT, robust);
        if (egl_context_ == EGL_NO_CONTEXT)
            egl_context_ = eglCreateContext(d, config, EGL_NO_CONTEXT, plain);
        if (egl_context_ == EGL_NO_CONTEXT) {
            *error =
                "OpenGL 3.3 core context not available (" + egl_failed("eglCreateContext") + ")";
            return false;
        }
        // No surface is bound, which is enough because frames without a window go to framebuffer
        // objects.
        if (!eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_context_)) {
            *error = egl_failed("eglMakeCurrent");
            return false;
        }
    }
    // epoxy_gl_version gives ten times the major version plus the minor one, so 3.3 is 33 and 4.5
    // is 45. The second test turns away an OpenGL ES context, whose version number alone could
    // look high enough.
    if (epoxy_gl_version() < 33 || !epoxy_is_desktop_gl()) {
        const auto* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        *error =
            std::string("OpenGL 3.3 core context not available (got ") + (v ? v : "none") + ")";
        return false;
    }
    // glGetString may return null, which becomes an empty name. That is an error for a window,
    // while a renderer without one carries on.
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    adapter_name_ = renderer ? renderer : "";
    if (window_ && adapter_name_.empty()) {
        *error = "no graphics adapter behind the OpenGL context";
        return false;
    }
    // Clip control is core from GL 4.5 and an extension before that. Without it the shaders have
    // to do the conversion to rows from the top and depth 0..1.
    clip_remap_ = !(epoxy_gl_version() >= 45 || epoxy_has_gl_extension("GL_ARB_clip_control"));
    reset_status_ = epoxy_gl_version() >= 45 || epoxy_has_gl_extension("GL_KHR_robustness");
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_target_side_);
    GLint rb_side = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb_side);
    // For example, a texture limit of 16384 with a renderbuffer limit of 8192 gives 8192, since
    // ids and depth live in renderbuffers.
    if (rb_side < max_target_side_) max_target_side_ = rb_side;
    return true;
}

// Lets go of the old back buffer first, so on failure there is none at all; resize relies on
// knowing this and makes one at the old size again. width_ and height_ are left for the caller to
// update.
bool D3D11Renderer::Impl::create_back_buffer(std::int32_t w, std::int32_t h, std::string* error) {
    release_back_buffer();
    clear_gl_errors();
    glGenTextures(1, &back_buffer_tex_);
    glBindTexture(GL_TEXTURE_2D, back_buffer_tex_);
    // GL's default minification filter expects a full mipmap chain. Limiting the texture to level
    // 0 makes it complete with its one image; the other textures here do the same.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!gl_ok("GetBuffer", error)) {
        release_back_buffer();
        return false;
    }
    glGenFramebuffers(1, &back_buffer_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, back_buffer_fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, back_buffer_tex_,
                           0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // An incomplete framebuffer sets no GL error, so gl_ok may pass with the text still empty. The
    // generic message is filled in for that case.
    if (!gl_ok("CreateRenderTargetView", error) || !framebuffer_complete(back_buffer_fbo_)) {
        if (error && error->empty()) *error = call_failed_text("CreateRenderTargetView", 0);
        release_back_buffer();
        return false;
    }
    return true;
}

void D3D11Renderer::Impl::release_back_buffer() {
    delete_framebuffer(back_buffer_fbo_);
    delete_texture(back_buffer_tex_);
}

// Compiles the one shared source for a single entry point. The defines are put in front of it, and
// the result is kept in shaders_[entry] for link. On failure the shader object is deleted and the
// driver's log goes into the error text.
bool D3D11Renderer::Impl::compile_shader(const char* source, int entry, std::string* error) {
    const Entry& e = kEntries[entry];
    // #version has to come before everything else in a shader, so the head is passed as the first
    // of two strings and the source itself must not contain a #version line.
    std::string head = "#version 330 core\n#define ENTRY_";
    head += e.name;
    head += e.stage == GL_VERTEX_SHADER ? "\n#define STAGE_VS\n" : "\n#define STAGE_PS\n";
    if (clip_remap_) head += "#define CLIP_REMAP\n";
    // Restarts the line count, so line numbers in the driver's log match the shader source and not
    // the source plus this head.
    head += "#line 1\n";
    const char* parts[] = {head.c_str(), source};
    GLuint s = glCreateShader(e.stage);
    glShaderSource(s, 2, parts, nullptr);
    glCompileShader(s);
    GLint ok = GL_FALSE;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint length = 0;
        glGetShaderiv(s, GL_INFO_LOG_LENGTH, &length);
        // GL counts the terminating zero in the length, so the string has room for it and the
        // zeros at the end are trimmed afterwards. A length of 0 leaves the log empty.
        std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
        if (length > 0) glGetShaderInfoLog(s, length, nullptr, log.data());
        while (!log.empty() && log.back() == '\0') log.pop_back();
        glDeleteShader(s);
        if (error) *error = std::string("shader compile failed (") + e.name + "): " + log;
        return false;
    }
    shaders_[entry] = s;
    return true;
}

// A program of two entry points (ps < 0: depth only), its blocks and samplers bound.
GLuint D3D11Renderer::Impl::link(int vs, int ps, std::string* error) {
    // Expects both stages to be compiled already. Returns 0 on failure, which create_pipelines
    // takes as the end of creation.
    GLuint p = glCreateProgram();
    glAttachShader(p, shaders_[vs]);
    if (ps >= 0) glAttachShader(p, shaders_[ps]);
    glLinkProgram(p);
    GLint ok = GL_FALSE;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        GLint length = 0;
        glGetProgramiv(p, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
        if (length > 0) glGetProgramInfoLog(p, length, nullptr, log.data());
        while (!log.empty() && log.back() == '\0') log.pop_back();
        glDeleteProgram(p);
        if (error) {
            *error = std::string("shader link failed (") + kEntries[vs].name;
            if (ps >= 0) *error += std::string(", ") + kEntries[ps].name;
            *error += "): " + log;
        }
        return 0;
    }
    bind_block(p, "Frame", kSlotFrame);
    bind_block(p, "MeshParams", kSlotMesh);
    bind_block(p, "Backdrop", kSlotBackdrop);
    bind_block(p, "SkinParams", kSlotSkin);
    // Sampler units are stored in the program itself, so setting them once here lasts as long as
    // the program; frames only bind textures to the units.
    glUseProgram(p);
    bind_sampler(p, "ui_tex", kUnitUi);
    bind_sampler(p, "mesh_tex", kUnitMesh);
    bind_sampler(p, "shadow_map", kUnitShadow);
    glUseProgram(0);
    return p;
}

// Every shader, program, buffer and vertex array, then the shadow map; the first failure
// ends creation with its text, except the shadow map's, which only turns shadows off.
bool D3D11Renderer::Impl::create_pipelines(const GlCreateHooks& hooks, std::string* error) {
    // A hook may supply other shader source; otherwise the built-in text is used for each entry.
    const char* source = hooks.source ? hooks.source : gl_shader_source;
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        // The name is recorded before compiling, so the list also shows the entry that failed.
        if (hooks.compiled) hooks.compiled->push_back(kEntries[i].name);
        if (!compile_shader(source, i, error)) return false;
    }
    struct Link {
        GLuint* program;
        int vs, ps;
    };
    // Stages are reused across programs: the backdrop runs on the sky's vertex stage, skinned
    // characters on the meshes' pixel stage, and the three id programs on ps_id. The shadow
    // programs have no pixel stage, as only depth is written there.
    const Link links[] = {
        {&prog_backdrop_, VS_SKY, PS_BACKDROP}, {&prog_box_, VS_BOX, PS_BOX},
        {&prog_box_shadow_, VS_BOX, -1},        {&prog_box_id_, VS_BOX, PS_ID},
        {&prog_sky_, VS_SKY, PS_SKY},           {&prog_ui_, VS_UI, PS_UI},
        {&prog_mesh_, VS_MESH, PS_MESH},        {&prog_mesh_shadow_, VS_MESH, -1},
        {&prog_mesh_id_, VS_MESH, PS_ID},       {&prog_skin_, VS_SKIN, PS_MESH},
        {&prog_skin_shadow_, VS_SKIN, -1},      {&prog_skin_id_, VS_SKIN, PS_ID},
    };
    for (const Link& l : links) {
        *l.program = link(l.vs, l.ps, error);
        if (!*l.program) return false;
    }
    // A shader attached to a program lives on until the program is gone, so deleting it here only
    // gives up our own name for it.
    for (GLuint& s : shaders_) {
        glDeleteShader(s);
        s = 0;
    }

    struct Block {
        GLuint* buffer;
        std::size_t bytes;
        const char* call;
    };
    const Block blocks[] = {
        {&backdrop_cb_, sizeof(BackdropConstants), "CreateBuffer(backdrop)"},
        {&skin_cb_, sizeof(SkinParams), "CreateBuffer(skin constants)"},
        {&mesh_cb_, sizeof(Float4), "CreateBuffer(mesh constants)"},
        {&shadow_cb_, sizeof(FrameConstants), "CreateBuffer(shadow constants)"},
        {&frame_cb_, sizeof(FrameConstants), "CreateBuffer(constants)"},
    };
    clear_gl_errors();
    // The buffers get their full size once; later writes go through write_buffer and must not
    // exceed it.
    for (const Block& b : blocks) {
        *b.buffer = make_buffer(GL_UNIFORM_BUFFER, b.bytes);
        if (!gl_ok(b.call, error)) return false;
    }

    // Boxes: no vertex buffer; per-instance axes, centre and colour, and the id pass's ids.
    glGenVertexArrays(1, &empty_vao_);
    glGenVertexArrays(1, &box_vao_);
    glGenBuffers(1, &instance_vb_);
    glGenBuffers(1, &instance_id_vb_);
    glBindVertexArray(box_vao_);
    std::uint8_t corners[kBoxIndexCount];
    for (int f = 0; f < 6; ++f) {
        // Each face owns four corner numbers and uses them as two triangles, 0 1 2 and 0 2 3. Face
        // 1 therefore gets 4 5 6 4 6 7, and the last face ends at 23, which fits the one-byte
        // index type used by draw_boxes.
        const int c[6] = {0, 1, 2, 0, 2, 3};
        for (int k = 0; k < 6; ++k) corners[6 * f + k] = static_cast<std::uint8_t>(4 * f + c[k]);
    }
    glGenBuffers(1, &box_ib_);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, box_ib_);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
    // Divisor 1 makes an attribute advance once per box and not once per corner. No pointers are
    // set here, since point_box_attributes sets them before each box draw.
    for (GLuint a = 0; a < 5; ++a) {
        glEnableVertexAttribArray(a);
        glVertexAttribDivisor(a, 1);
    }
    glVertexAttribDivisor(kBoxIdAttribute, 1);
    glBindVertexArray(0);
    if (!gl_ok("CreateInputLayout", error)) return false;

    // Meshes: one growing vertex and index buffer pair.
    glGenVertexArrays(1, &mesh_vao_);
    glGenBuffers(1, &mesh_vb_);
    glGenBuffers(1, &mesh_ib_);
    glBindVertexArray(mesh_vao_);
    glBindBuffer(GL_ARRAY_BUFFER, mesh_vb_);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh_ib_);
    // The offsets spell out MeshVertex: three floats at 0, three at 12, two at 24 and three at 32.
    // Changing that struct means changing these lines. The vertex array remembers the buffer's
    // name, so draw_meshes can give the buffer bigger storage later without setting this up again.
    const GLsizei ms = sizeof(MeshVertex);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, ms, reinterpret_cast<void*>(0));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, ms, reinterpret_cast<void*>(12));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, ms, reinterpret_cast<void*>(24));
    glEnableVertexAttribArray(3);
    glVertexAttribPointer(3, 3, GL_FLOAT, GL_FALSE, ms, reinterpret_cast<void*>(32));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (!gl_ok("CreateInputLayout(mesh)", error)) return false;

    glGenFramebuffers(1, &frame_fbo_);
    if (!gl_ok("CreateRenderTargetView", error)) return false;

    // Runs after the rest so that a failure here costs just the shadows: the flag goes off and
    // frames skip the shadow pass.
    if (shadows_ && !create_shadow_map()) shadows_ = false;

    if (!clip_remap_) glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    // Rows from the top mirror GL's window, so the front-face sense is mirrored too.
    mesh_front_ = clip_remap_ ? GL_CW : GL_CCW;
    glDisable(GL_CULL_FACE);
    // Rows are packed without padding in both directions, which matches the tightly packed pixel
    // arrays that are uploaded and read back.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    return gl_ok("CreateRasterizerState", error);
}

bool D3D11Renderer::Impl::create_shadow_map() {
    clear_gl_errors();
    glGenTextures(1, &shadow_map_);
    glBindTexture(GL_TEXTURE_2D, shadow_map_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, kShadowMapSize, kShadowMapSize, 0,
                 GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &shadow_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, shadow_fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, shadow_map_, 0);
    // The framebuffer has no colour attachment, so drawing to and reading from colour are switched
    // off. This is part of the framebuffer's own state and is set just once.
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glGenSamplers(1, &shadow_sampler_);
    glSamplerParameteri(shadow_sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(shadow_sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glSamplerParameteri(shadow_sampler_, wrap, GL_CLAMP_TO_EDGE);
    // Makes a lookup return the result of a comparison: lit when the reference depth is less than
    // or equal to the stored one. With linear filtering the neighbouring results are blended,
    // which softens the shadow's edge.
    glSamplerParameteri(shadow_sampler_, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glSamplerParameteri(shadow_sampler_, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    if (glGetError() != GL_NO_ERROR || !complete) {
        clear_gl_errors();
        release_shadow_map();
        return false;
    }
    return true;
}

void D3D11Renderer::Impl::release_shadow_map() {
    delete_framebuffer(shadow_fbo_);
    delete_texture(shadow_map_);
    if (shadow_sampler_) glDeleteSamplers(1, &shadow_sampler_);
    shadow_sampler_ = 0;
}

void D3D11Renderer::Impl::release_depth_targets() {
    delete_renderbuffer(depth_rb_);
    delete_renderbuffer(msaa_rb_);
    // Zero sizes match no frame, so the next ensure_depth_targets allocates anew.
    depth_width_ = depth_height_ = 0;
}

// Depth (and, with multisampling, colour) targets of the frame's size. A multisampled
// target that fails drops the renderer to one sample for good.
bool D3D11Renderer::Impl::ensure_depth_targets(std::int32_t w, std::int32_t h) {
    // The usual case: the size is the same as in the last frame. Window and offscreen frames share
    // these targets, so alternating between two sizes allocates again at each switch.
    if (depth_rb_ && w == depth_width_ && h == depth_height_) return true;
    // Runs at most twice. If the multisampled colour target fails, the sample count becomes 1 and
    // the loop starts over, because the depth target was made with the old count and attachments
    // of one framebuffer must agree on it. A failing depth target ends the attempt straight away.
    for (;;) {
        release_depth_targets();
        clear_gl_errors();
        // GL counts 0 samples as an ordinary, single-sampled renderbuffer, so a setting of 1 is
        // passed as 0.
        const GLsizei samples = msaa_samples_ > 1 ? msaa_samples_ : 0;
        glGenRenderbuffers(1, &depth_rb_);
        glBindRenderbuffer(GL_RENDERBUFFER, depth_rb_);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT32F, w, h);
        if (glGetError() != GL_NO_ERROR) {
            release_depth_targets();
            return false;
        }
        if (msaa_samples_ == 1) break;
        glGenRenderbuffers(1, &msaa_rb_);
        glBindRenderbuffer(GL_RENDERBUFFER, msaa_rb_);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, w, h);
        if (glGetError() == GL_NO_ERROR) break;
        msaa_samples_ = 1;
    }
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    depth_width_ = w;
    depth_height_ = h;
    return true;
}

// Storage for `count` records of `stride` bytes; grows by doubling from 1024, never shrinks.
bool D3D11Renderer::Impl::ensure_instance_buffer(GLuint buffer, std::uint32_t& capacity,
                                                 std::uint32_t count, std::size_t stride) {
    // The second test keeps a count of 0 from passing as ready when no storage has been made yet.
    if (capacity >= count && capacity > 0) return true;
    const std::uint32_t grown = grow_capacity(capacity, count, kInstanceMinCapacity);
    // Cleared before the attempt, so that after a failure the buffer counts as having no storage
    // and the next frame tries again. Growing discards the old contents; callers write their
    // records afterwards.
    capacity = 0;
    if (grown == 0) return false;
    clear_gl_errors();
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(grown * stride), nullptr,
                 GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (glGetError() != GL_NO_ERROR) return false;
    capacity = grown;
    return true;
}

// GL 3.3 has no base instance: the transparent draw points the attributes past the opaque
// instances instead.
void D3D11Renderer::Impl::point_box_attributes(std::uint32_t first) {
    glBindVertexArray(box_vao_);
    glBindBuffer(GL_ARRAY_BUFFER, instance_vb_);
    // With first = 10, attribute 2 starts at 10 * sizeof(BoxInstance) + 2 * sizeof(Float4).
    // Callers bind instance data before this by filling instance_vb_; the pointers stay in
    // box_vao_ until the next call.
    const std::size_t base = std::size_t{first} * sizeof(BoxInstance);
    for (GLuint a = 0; a < 5; ++a)
        glVertexAttribPointer(a, 4, GL_FLOAT, GL_FALSE, sizeof(BoxInstance),
                              reinterpret_cast<void*>(base + a * sizeof(Float4)));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void D3D11Renderer::Impl::release_offscreen() {
    delete_framebuffer(offscreen_fbo_);
    delete_texture(offscreen_texture_);
    delete_framebuffer(id_fbo_);
    delete_renderbuffer(id_rb_);
    delete_renderbuffer(id_depth_rb_);
    offscreen_width_ = offscreen_height_ = 0;
}

bool D3D11Renderer::Impl::ensure_offscreen(std::int32_t w, std::int32_t h) {
    // Reuses the set when the size matches. The size is stored only at the very end, once both
    // framebuffers have proved complete, so a match means a usable set.
    if (offscreen_fbo_ && w == offscreen_width_ && h == offscreen_height_) return true;
    release_offscreen();
    clear_gl_errors();
    glGenTextures(1, &offscreen_texture_);
    glBindTexture(GL_TEXTURE_2D, offscreen_texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &offscreen_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, offscreen_fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, offscreen_texture_,
                           0);
    glGenRenderbuffers(1, &id_rb_);
    glBindRenderbuffer(GL_RENDERBUFFER, id_rb_);
    // Ids are stored as unsigned 32-bit integers, which are neither blended nor filtered, so a
    // pixel reads back exactly the id that was drawn.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_R32UI, w, h);
    glGenRenderbuffers(1, &id_depth_rb_);
    glBindRenderbuffer(GL_RENDERBUFFER, id_depth_rb_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &id_fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, id_fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, id_rb_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, id_depth_rb_);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (glGetError() != GL_NO_ERROR || !framebuffer_complete(offscreen_fbo_) ||
        !framebuffer_complete(id_fbo_)) {
        clear_gl_errors();
        release_offscreen();
        return false;
    }
    offscreen_width_ = w;
    offscreen_height_ = h;
    return true;
}

// One frame into target (a framebuffer with one colour texture) at w x h: shadow map, sky or
// backdrop, opaque items, transparent items back to front, resolve, canvas. False when the
// frame could not be drawn completely.
bool D3D11Renderer::Impl::render_frame(const Scene& scene, const Camera& camera, GLuint target_fbo,
                                       GLuint target_tex, std::int32_t w, std::int32_t h,
                                       const UiCanvas* canvas) {
    // An empty target is a failed frame, so nothing is allocated or drawn for it.
    if (w <= 0 || h <= 0) return false;
    if (!ensure_depth_targets(w, h)) return false;

    const FrameConstants main = main_constants(scene, camera, w, h, enhanced_, shadows_);
    // Boxes that can't reach a pixel (or, for the shadow map, a texel) are not submitted: the
    // software rasteriser's vertex work runs on this thread before any pixel is drawn.
    split_parts(scene, camera.cframe.position, lists_);
    // The same test is made against two volumes, the camera's and the light's, because a box
    // outside the picture can still throw a shadow into it.
    const ViewVolume view = view_volume(main.vp);
    const ViewVolume light = view_volume(main.light_vp);
    if (cull_boxes_) {
        cull_parts(scene, view, shadows_ ? &light : nullptr, lists_);
    } else if (shadows_) {
        lists_.shadow = lists_.opaque;
    }
    // Fills one array in a fixed order: opaque boxes, transparent boxes, then shadow casters. The
    // draws below find their part by offset alone, so a box that is both visible and a caster is
    // in there twice.
    build_instances(scene, lists_, instances_, instance_ids_);
    append_instances(scene, lists_.shadow, instances_);
    const auto count = static_cast<std::uint32_t>(instances_.size());
    const auto opaque = static_cast<GLsizei>(lists_.opaque.size());
    const auto transparent = static_cast<GLsizei>(lists_.transparent.size());
    const auto casters = static_cast<GLsizei>(lists_.shadow.size());
    // With no boxes the buffer is left alone; an empty range can't be mapped and would make the
    // frame fail.
    if (count > 0 &&
        !ensure_instance_buffer(instance_vb_, instance_capacity_, count, sizeof(BoxInstance)))
        return false;

    if (!write_buffer(GL_UNIFORM_BUFFER, frame_cb_, &main, sizeof main)) return false;
    if (count > 0 && !write_buffer(GL_ARRAY_BUFFER, instance_vb_, instances_.data(),
                                   count * sizeof(BoxInstance)))
        return false;
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDisable(GL_CULL_FACE);

    if (shadows_) {
        const FrameConstants shadow = shadow_constants(main, scene.lighting, camera);
        write_buffer(GL_UNIFORM_BUFFER, shadow_cb_, &shadow, sizeof shadow);
        // The shadow map must not be bound for reading while it is being drawn into; GL leaves the
        // result of that undefined.
        bind_texture(kUnitShadow, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, shadow_fbo_);
        glViewport(0, 0, kShadowMapSize, kShadowMapSize);
        set_depth(Depth::write);
        glClearDepth(1.0);
        glClear(GL_DEPTH_BUFFER_BIT);
        glBindBufferBase(GL_UNIFORM_BUFFER, kSlotFrame, shadow_cb_);
        set_blend(false);
        if (casters > 0) {
            // With 10 opaque and 4 transparent boxes the casters begin at instance 14.
            point_box_attributes(static_cast<std::uint32_t>(opaque + transparent));
            glBindVertexArray(box_vao_);
            glUseProgram(prog_box_shadow_);
            draw_boxes(casters);
        }
        draw_meshes(scene, Pass::shadow);
        draw_characters(scene, Pass::shadow);
    }

    write_buffer(GL_UNIFORM_BUFFER, frame_cb_, &main, sizeof main);
    glBindFramebuffer(GL_FRAMEBUFFER, frame_fbo_);
    // Multisampled frames are drawn into msaa_rb_ and resolved into the target later; otherwise
    // the target's texture is attached and drawn into directly.
    if (msaa_rb_) {
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msaa_rb_);
    } else {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_tex, 0);
    }
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_rb_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return false;
    }
    glViewport(0, 0, w, h);
    // The depth mask has to be on before glClear, or the depth buffer keeps the last frame's
    // values.
    set_depth(Depth::write);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glBindBufferBase(GL_UNIFORM_BUFFER, kSlotFrame, frame_cb_);
    if (shadows_) {
        bind_texture(kUnitShadow, shadow_map_);
        glBindSampler(kUnitShadow, shadow_sampler_);
    }

    // Background: the sky, or the backdrop in its place. The colour target is not cleared.
    glBindVertexArray(empty_vao_);
    if (backdrop_.on) {
        const BackdropConstants bd = backdrop_constants(backdrop_, w, h);
        write_buffer(GL_UNIFORM_BUFFER, backdrop_cb_, &bd, sizeof bd);
        glBindBufferBase(GL_UNIFORM_BUFFER, kSlotBackdrop, backdrop_cb_);
        glUseProgram(prog_backdrop_);
    } else {
        glUseProgram(prog_sky_);
    }
    // Drawn without depth, so it fills the whole target and leaves depth at 1.0 for what follows.
    // This also takes the place of clearing the colour, so it must come first.
    set_depth(Depth::off);
    set_blend(false);
    glDrawArrays(GL_TRIANGLES, 0, 3);

    draw_meshes(scene, Pass::opaque);
    draw_characters(scene, Pass::opaque);

    if (opaque + transparent > 0) {
        glUseProgram(prog_box_);
        if (opaque > 0) {
            point_box_attributes(0);
            glBindVertexArray(box_vao_);
            set_depth(Depth::write);
            set_blend(false);
            draw_boxes(opaque);
        }
        if (transparent > 0) {
            // Transparent boxes start right after the opaque ones in the instance buffer. They are
            // tested against what is already drawn but don't store depth, so that boxes further
            // forward still blend over them.
            point_box_attributes(static_cast<std::uint32_t>(opaque));
            glBindVertexArray(box_vao_);
            set_depth(Depth::test);
            set_blend(true);
            draw_boxes(transparent);
        }
    }

    draw_meshes(scene, Pass::transparent);
    draw_characters(scene, Pass::transparent);

    if (msaa_rb_) {
        // Blitting from a multisampled framebuffer averages the samples. GL requires both
        // rectangles to have the same size for this.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, frame_fbo_);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target_fbo);
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, target_fbo);
    if (shadows_) {
        bind_texture(kUnitShadow, 0);
        glBindSampler(kUnitShadow, 0);
    }
    // Drawn after the resolve, straight into the target, so the canvas isn't multisampled. A
    // canvas of a different size than the frame is left out instead of being scaled.
    if (canvas && canvas->width() == w && canvas->height() == h) draw_ui(*canvas);
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

// Ids and nearest depth of every drawn box, mesh and character, for render_to_image. Uses
// the instances and constants of the frame just drawn.
void D3D11Renderer::Impl::draw_ids(const Scene& scene, std::int32_t w, std::int32_t h) {
    // Must directly follow render_frame for the same scene and size: it reuses instance_vb_,
    // instance_ids_ and frame_cb_ as that call left them.
    glBindFramebuffer(GL_FRAMEBUFFER, id_fbo_);
    glViewport(0, 0, w, h);
    set_depth(Depth::write);
    set_blend(false);
    // An integer target has to be cleared with the unsigned variant. Pixels that nothing covers
    // keep id 0 and depth 1.0.
    const GLuint zero[4] = {0, 0, 0, 0};
    glClearBufferuiv(GL_COLOR, 0, zero);
    const GLfloat far_depth = 1.0f;
    glClearBufferfv(GL_DEPTH, 0, &far_depth);
    glBindBufferBase(GL_UNIFORM_BUFFER, kSlotFrame, frame_cb_);
    const auto count = static_cast<std::uint32_t>(instance_ids_.size());
    if (count > 0 &&
        ensure_instance_buffer(instance_id_vb_, instance_id_capacity_, count,
                               sizeof(std::uint32_t)) &&
        write_buffer(GL_ARRAY_BUFFER, instance_id_vb_, instance_ids_.data(),
                     count * sizeof(std::uint32_t))) {
        point_box_attributes(0);
        glBindVertexArray(box_vao_);
        glBindBuffer(GL_ARRAY_BUFFER, instance_id_vb_);
        glEnableVertexAttribArray(kBoxIdAttribute);
        // The integer form hands the id to the shader unchanged; the ordinary pointer call would
        // convert it to float, which can't hold every 32-bit value exactly.
        glVertexAttribIPointer(kBoxIdAttribute, 1, GL_UNSIGNED_INT, sizeof(std::uint32_t), nullptr);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glUseProgram(prog_box_id_);
        // Opaque and transparent boxes go in one draw that writes depth, so the nearest box gives
        // the id even where it is see-through.
        draw_boxes(static_cast<GLsizei>(count));
        // Switched off again because the array belongs to box_vao_, and the ordinary box draws
        // must not read from the id buffer, which may be shorter than their instances.
        glDisableVertexAttribArray(kBoxIdAttribute);
    }
    draw_meshes(scene, Pass::ids);
    draw_characters(scene, Pass::ids);
    glBindVertexArray(0);
    glUseProgram(0);
}

void D3D11Renderer::Impl::draw_ui(const UiCanvas& canvas) {
    const std::int32_t w = canvas.width(), h = canvas.height();
    // Four bytes per pixel are about to be read by the upload; a canvas holding less is skipped so
    // that the upload doesn't run past its end.
    if (canvas.pixels().size() < std::size_t(w) * std::size_t(h) * 4) return;
    if (!ui_texture_ || ui_width_ != w || ui_height_ != h) {
        delete_texture(ui_texture_);
        ui_width_ = ui_height_ = 0;
        clear_gl_errors();
        glGenTextures(1, &ui_texture_);
        glBindTexture(GL_TEXTURE_2D, ui_texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        if (glGetError() != GL_NO_ERROR) {
            clear_gl_errors();
            delete_texture(ui_texture_);
            return;
        }
        ui_width_ = w;
        ui_height_ = h;
        // The new texture has no contents, so the remembered version is reset to force an upload
        // even if the canvas itself hasn't changed.
        ui_version_ = ~std::uint64_t{0};
    }
    // Unchanged canvases are drawn from the texture of an earlier frame; the upload depends on the
    // canvas giving a new version when its pixels change.
    if (canvas.version() != ui_version_) {
        glBindTexture(GL_TEXTURE_2D, ui_texture_);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE,
                        canvas.pixels().data());
        glBindTexture(GL_TEXTURE_2D, 0);
        ui_version_ = canvas.version();
    }
    glBindVertexArray(empty_vao_);
    glUseProgram(prog_ui_);
    set_depth(Depth::off);
    set_blend(true);
    bind_texture(kUnitUi, ui_texture_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    bind_texture(kUnitUi, 0);
}

namespace {

// The default branch serves both the shadow and the opaque pass, which means transparent items
// throw no shadow.
bool item_in_pass(float transparency, Pass pass) {
    switch (pass) {
    case Pass::transparent:
        return in_pass(transparency, true);
    case Pass::ids:
        return in_pass(transparency, true) || in_pass(transparency, false);
    default:
        return in_pass(transparency, false);
    }
}

// State set before the first item of a meshes or characters pass.
void begin_item_pass(Pass pass, GLenum front) {
    // Back faces are dropped for meshes and characters only; boxes and full-screen triangles are
    // drawn with culling off, and end_item_pass restores that.
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(front);
    set_depth(pass == Pass::transparent ? Depth::test : Depth::write);
    set_blend(pass == Pass::transparent);
}

void end_item_pass() {
    bind_texture(kUnitMesh, 0);
    glDisable(GL_CULL_FACE);
}

} // namespace

// Each usable mesh of the pass, uploaded into the shared growing buffers and drawn.
void D3D11Renderer::Impl::draw_meshes(const Scene& scene, Pass pass) {
    const GLuint program = pass == Pass::shadow ? prog_mesh_shadow_
                           : pass == Pass::ids  ? prog_mesh_id_
                                                : prog_mesh_;
    // State is set at the first mesh that really draws, so a pass without any leaves the GL state
    // nearly untouched.
    bool started = false;
    for (const MeshDraw& m : scene.meshes) {
        if (!item_in_pass(m.transparency, pass) || !mesh_usable(m)) continue;
        GLuint texture = 0;
        if (mesh_textured(m)) texture = texture_for(m.texture);
        // Colouring depends on whether the texture exists on the GPU, not just on whether the mesh
        // names one, so a failed upload falls back to the untextured form. The result must have
        // one vertex per position, as n is used for the copy below.
        build_mesh_vertices(m, texture != 0, mesh_vertices_);
        const auto n = static_cast<std::uint32_t>(m.positions.size());
        const auto ni = static_cast<std::uint32_t>(m.indices.size());
        bool ok = true;
        clear_gl_errors();
        if (mesh_vb_capacity_ < n) {
            const std::uint32_t c = grow_capacity(mesh_vb_capacity_, n, kMeshVertexMinCapacity);
            glBindBuffer(GL_ARRAY_BUFFER, mesh_vb_);
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(c) * GLsizeiptr(sizeof(MeshVertex)), nullptr,
                         GL_DYNAMIC_DRAW);
            // A failed allocation sets the capacity to 0, so the next mesh or frame tries again
            // and doesn't write into storage that isn't there.
            mesh_vb_capacity_ = glGetError() == GL_NO_ERROR ? c : 0;
            ok = mesh_vb_capacity_ != 0;
        }
        if (ok && mesh_ib_capacity_ < ni) {
            const std::uint32_t c = grow_capacity(mesh_ib_capacity_, ni, kMeshIndexMinCapacity);
            glBindVertexArray(mesh_vao_); // the index binding belongs to the vertex array
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh_ib_);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(c) * 4, nullptr, GL_DYNAMIC_DRAW);
            mesh_ib_capacity_ = glGetError() == GL_NO_ERROR ? c : 0;
            ok = mesh_ib_capacity_ != 0;
        }
        // Bound before the writes, because write_buffer binds the index buffer and that binding
        // goes into whichever vertex array is current.
        glBindVertexArray(mesh_vao_);
        const Float4 params = mesh_params(m.transparency, texture ? m.texture.get() : nullptr);
        ok = ok &&
             write_buffer(GL_ARRAY_BUFFER, mesh_vb_, mesh_vertices_.data(),
                          n * sizeof(MeshVertex)) &&
             write_buffer(GL_ELEMENT_ARRAY_BUFFER, mesh_ib_, m.indices.data(), ni * 4u) &&
             write_buffer(GL_UNIFORM_BUFFER, mesh_cb_, &params, sizeof params);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        // A failed write ends the pass, and the state is still restored below. Earlier meshes are
        // unaffected: GL keeps the data a draw used even though the next mesh overwrites the same
        // buffers.
        if (!ok) break;
        if (!started) {
            begin_item_pass(pass, mesh_front_);
            glBindVertexArray(mesh_vao_);
            glUseProgram(program);
            started = true;
        }
        glBindBufferBase(GL_UNIFORM_BUFFER, kSlotMesh, mesh_cb_);
        bind_texture(kUnitMesh, texture);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(ni), GL_UNSIGNED_INT, nullptr);
    }
    if (started) end_item_pass();
    glBindVertexArray(0);
}

// Each drawable character of the pass, skinned by vs_skin from its model's cached buffers.
void D3D11Renderer::Impl::draw_characters(const Scene& scene, Pass pass) {
    const GLuint program = pass == Pass::shadow ? prog_skin_shadow_
                           : pass == Pass::ids  ? prog_skin_id_
                                                : prog_skin_;
    bool started = false;
    SkinParams skin;
    for (const CharacterDraw& ch : scene.characters) {
        // Characters without a model or joints are left out, as are those with more joints than
        // the fixed-size skin block can hold.
        if (!ch.model || ch.joints.empty() || ch.joints.size() > kMaxJoints ||
            !item_in_pass(ch.transparency, pass))
            continue;
        const SkinnedEntry& entry = skinned_buffers(ch);
        if (!entry.valid) continue;
        make_skin_params(ch, skin);
        // Joint data is written once per character, while the mesh block is written again for each
        // primitive, since its texture can differ.
        if (!write_buffer(GL_UNIFORM_BUFFER, skin_cb_, &skin, sizeof skin)) break;
        if (!started) {
            begin_item_pass(pass, mesh_front_);
            glUseProgram(program);
            started = true;
        }
        glBindBufferBase(GL_UNIFORM_BUFFER, kSlotSkin, skin_cb_);
        bool ok = true;
        for (std::size_t j = 0; j < entry.primitives.size(); ++j) {
            const SkinnedPrimitive& prim = entry.primitives[j];
            if (!prim.vertex_buffer || !prim.index_buffer) continue;
            const assets::SkinnedMesh& mesh = entry.model->meshes[j];
            GLuint texture = 0;
            if (skinned_textured(mesh)) texture = texture_for(mesh.texture);
            const Float4 params =
                mesh_params(ch.transparency, texture ? mesh.texture.get() : nullptr);
            if (!write_buffer(GL_UNIFORM_BUFFER, mesh_cb_, &params, sizeof params)) {
                ok = false;
                break;
            }
            glBindBufferBase(GL_UNIFORM_BUFFER, kSlotMesh, mesh_cb_);
            bind_texture(kUnitMesh, texture);
            glBindVertexArray(prim.vao);
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(prim.index_count), GL_UNSIGNED_INT,
                           nullptr);
        }
        if (!ok) break;
    }
    if (started) end_item_pass();
    glBindVertexArray(0);
}

GLuint D3D11Renderer::Impl::texture_for(const std::shared_ptr<assets::Image>& image) {
    // A result of 0 means "draw without a texture". It covers an unusable image as well as a
    // failed upload, and neither is put in the cache.
    if (!image_usable(image.get())) return 0;
    if (const GLuint* found = texture_cache_.find(image.get())) return *found;
    // Room is made before the new texture is created; the cache only decides which names go, and
    // deleting them in GL is done here.
    for (GLuint t : texture_cache_.make_room()) glDeleteTextures(1, &t);
    clear_gl_errors();
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image->width, image->height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image->pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        clear_gl_errors();
        glDeleteTextures(1, &t);
        return 0;
    }
    texture_cache_.insert(image, t);
    return t;
}

// The model's immutable buffers, made the first time the model is seen and kept for good.
const SkinnedEntry& D3D11Renderer::Impl::skinned_buffers(const CharacterDraw& ch) {
    // The model is the whole key, so later calls for the same model get the buffers made with the
    // roles of the first call.
    auto found = skinned_cache_.find(ch.model.get());
    if (found != skinned_cache_.end()) return found->second;
    SkinnedEntry entry;
    entry.model = ch.model;
    entry.roles = ch.roles;
    for (std::size_t i = 0; i < ch.model->meshes.size(); ++i) {
        const assets::SkinnedMesh& mesh = ch.model->meshes[i];
        // Roles are optional for each mesh: a missing list, or one with fewer entries than there
        // are meshes, gives a null pointer for the rest.
        const std::vector<std::uint8_t>* roles =
            ch.roles && ch.roles->size() > i ? &(*ch.roles)[i] : nullptr;
        SkinnedPrimitive prim;
        if (skinned_mesh_usable(mesh)) {
            build_skin_vertices(mesh, roles, skin_vertices_);
            clear_gl_errors();
            glGenVertexArrays(1, &prim.vao);
            glBindVertexArray(prim.vao);
            glGenBuffers(1, &prim.vertex_buffer);
            glBindBuffer(GL_ARRAY_BUFFER, prim.vertex_buffer);
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(skin_vertices_.size() * sizeof(SkinVertex)),
                         skin_vertices_.data(), GL_STATIC_DRAW);
            glGenBuffers(1, &prim.index_buffer);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, prim.index_buffer);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.indices.size() * 4),
                         mesh.indices.data(), GL_STATIC_DRAW);
            const GLsizei s = sizeof(SkinVertex);
            // The offsets follow SkinVertex: three floats at 0, three at 12, two at 24, four
            // 16-bit integers at 32, four floats at 40 and one 32-bit integer at 56. Locations 0
            // to 2 have the same shape as in the mesh layout, and 3 is not used.
            glEnableVertexAttribArray(0);
            glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, s, reinterpret_cast<void*>(0));
            glEnableVertexAttribArray(1);
            glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, s, reinterpret_cast<void*>(12));
            glEnableVertexAttribArray(2);
            glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, s, reinterpret_cast<void*>(24));
            glEnableVertexAttribArray(4);
            glVertexAttribIPointer(4, 4, GL_UNSIGNED_SHORT, s, reinterpret_cast<void*>(32));
            glEnableVertexAttribArray(5);
            glVertexAttribPointer(5, 4, GL_FLOAT, GL_FALSE, s, reinterpret_cast<void*>(40));
            glEnableVertexAttribArray(6);
            glVertexAttribIPointer(6, 1, GL_UNSIGNED_INT, s, reinterpret_cast<void*>(56));
            glBindVertexArray(0);
            glBindBuffer(GL_ARRAY_BUFFER, 0);
            // One failed mesh makes the whole model invalid. The entry is cached all the same, so
            // the upload isn't attempted again in each frame.
            if (glGetError() != GL_NO_ERROR) {
                clear_gl_errors();
                entry.valid = false;
            }
            prim.index_count = static_cast<std::uint32_t>(mesh.indices.size());
        }
        entry.primitives.push_back(prim);
    }
    return skinned_cache_.emplace(ch.model.get(), std::move(entry)).first->second;
}

void D3D11Renderer::Impl::check_device_lost() {
    // A loss can show in two ways, through the reset status where that exists or as
    // GL_CONTEXT_LOST among the errors, so both are looked at. The latch keeps the result, and
    // render stops presenting once it reports the loss.
    bool lost = reset_status_ && glGetGraphicsResetStatus() != GL_NO_ERROR;
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
        if (e == GL_CONTEXT_LOST) lost = true;
    }
    if (device_.note(lost))
        log_message(LogLevel::ERROR, "render", "graphics context lost; frames are not presented");
}

std::unique_ptr<D3D11Renderer> create_gl_renderer(const D3D11Renderer::Options& o,
                                                  const GlCreateHooks& hooks, std::string* error) {
    // Steps depend on one another: the context first, then the options and hooks, then pipelines,
    // which read clip_remap_ and shadows_. On a failure the unique_ptr destroys the half-built
    // renderer together with its context.
    auto impl = std::make_unique<D3D11Renderer::Impl>();
    std::string text;
    bool ok = impl->create_context(o, &text);
    if (ok) {
        impl->vsync_ = o.vsync;
        impl->enhanced_ = o.enhanced;
        // Shadows belong to the enhanced look, so asking for them without it has no effect.
        impl->shadows_ = o.enhanced && o.shadows;
        if (hooks.force_clip_remap) impl->clip_remap_ = true;
        impl->cull_boxes_ = !hooks.submit_all_boxes;
        if (impl->window_) {
            // A window may report a size of 0, for instance while minimised, and a texture of that
            // size would give an incomplete framebuffer, so at least 1 x 1 is used.
            impl->width_ = o.width < 1 ? 1 : o.width;
            impl->height_ = o.height < 1 ? 1 : o.height;
            SDL_GL_SetSwapInterval(o.vsync ? 1 : 0);
            ok = impl->create_back_buffer(impl->width_, impl->height_, &text);
        }
    }
    if (ok && o.enhanced && o.msaa) {
        GLint samples = 0;
        glGetIntegerv(GL_MAX_SAMPLES, &samples);
        // It is the full sample count or none: a driver whose maximum is lower stays at one
        // sample.
        if (samples >= kMsaaSamples) impl->msaa_samples_ = kMsaaSamples;
    }
    ok = ok && impl->create_pipelines(hooks, &text);
    if (!ok) {
        if (text.empty()) text = "renderer creation failed";
        if (error) *error = text;
        return nullptr;
    }
    // The hook gets a borrowed pointer, valid only as long as the returned renderer lives.
    if (hooks.impl) *hooks.impl = impl.get();
    return std::make_unique<D3D11Renderer>(std::move(impl));
}

bool gl_offscreen_frame(D3D11Renderer::Impl& r, const Scene& scene, const Camera& camera,
                        const UiCanvas* canvas, std::int32_t w, std::int32_t h, bool finish) {
    // Draws like render_to_image but without ids or read-back. With finish set it waits until the
    // GPU is done, even if the frame failed.
    r.make_current();
    if (!r.ensure_offscreen(w, h)) return false;
    const bool ok =
        r.render_frame(scene, camera, r.offscreen_fbo_, r.offscreen_texture_, w, h, canvas);
    if (finish) glFinish();
    return ok;
}

std::unique_ptr<D3D11Renderer> D3D11Renderer::create(const Options& options, std::string* error) {
    return create_gl_renderer(options, GlCreateHooks{}, error);
}

D3D11Renderer::D3D11Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

D3D11Renderer::~D3D11Renderer() = default;

void D3D11Renderer::render(const Scene& scene, const Camera& camera, const UiCanvas* canvas) {
    Impl& r = *impl_;
    // Does nothing without a window, without a back buffer (after a failed resize) or once the
    // device is lost.
    if (!r.window_ || !r.back_buffer_fbo_ || r.device_.lost()) return;
    r.make_current();
    if (!r.render_frame(scene, camera, r.back_buffer_fbo_, r.back_buffer_tex_, r.width_, r.height_,
                        canvas))
        return;
    int dw = 0, dh = 0;
    // The drawable size is in pixels and may differ from the back buffer, as on high-density
    // displays; if SDL gives no usable size, the back buffer's is used.
    SDL_GL_GetDrawableSize(r.window_, &dw, &dh);
    if (dw <= 0 || dh <= 0) dw = r.width_, dh = r.height_;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, r.back_buffer_fbo_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // Rows from the top onto GL's window, whose rows run from the bottom: one flip.
    const GLenum filter = dw == r.width_ && dh == r.height_ ? GL_NEAREST : GL_LINEAR;
    // The target's y range is given from dh down to 0, which does the flip. With a 1280 x 720
    // frame and a 2560 x 1440 window, source row 0 lands at y = 1440, the window's top, and linear
    // filtering scales by two.
    glBlitFramebuffer(0, 0, r.width_, r.height_, 0, dh, dw, 0, GL_COLOR_BUFFER_BIT, filter);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    SDL_GL_SwapWindow(r.window_);
    r.check_device_lost();
}

void D3D11Renderer::resize(std::int32_t width, std::int32_t height) {
    Impl& r = *impl_;
    if (!resize_needed(r.window_ != nullptr, r.back_buffer_fbo_ != 0, r.width_, r.height_, width,
                       height))
        return;
    r.make_current();
    // The old buffer is already gone when this fails, hence the second call at the old size. If
    // that fails too, back_buffer_fbo_ stays 0 and render draws nothing. Depth targets are not
    // touched here; the next frame fits them to the new size.
    if (r.create_back_buffer(width, height, nullptr)) {
        r.width_ = width;
        r.height_ = height;
        return;
    }
    // Keep drawing at the old size; a later resize (to any size) tries again.
    r.create_back_buffer(r.width_, r.height_, nullptr);
}

void D3D11Renderer::set_backdrop(bool enabled, float time, const float* ripples, std::int32_t count,
                                 const float* panel, std::int32_t effect_kind, float effect_start) {
    // Makes no GL call, so the context needn't be current. The state holds until the next call and
    // applies to offscreen images as well as to the window.
    impl_->backdrop_.set(enabled, time, ripples, count, panel, effect_kind, effect_start);
}

const std::string& D3D11Renderer::adapter_name() const {
    return impl_->adapter_name_;
}

bool D3D11Renderer::device_lost() const {
    return impl_->device_.lost();
}

void D3D11Renderer::render_to_image(const Scene& scene, const Camera& camera, RenderImage& image) {
    Impl& r = *impl_;
    const std::int32_t w = image.width, h = image.height;
    // Checked before anything is allocated: a size the GPU can't target changes nothing.
    if (!target_size_ok(w, h, r.max_target_side_)) return;
    r.make_current();
    // Sizes the arrays before anything can fail, so from here on a failure leaves an image of the
    // right size that holds no rendered pixels.
    image.resize(w, h);
    if (!r.ensure_offscreen(w, h)) return;
    if (!r.render_frame(scene, camera, r.offscreen_fbo_, r.offscreen_texture_, w, h, nullptr))
        return;
    // Comes right after the frame whose instances it reuses. Ids and depth are drawn separately
    // because the frame's own depth may be multisampled.
    r.draw_ids(scene, w, h);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, r.offscreen_fbo_);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, r.id_fbo_);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Integer pixels must be read with an integer format; GL_RED would be an error for this
    // attachment. Depth then comes from the same framebuffer, so it belongs to the surface whose
    // id was stored.
    glReadPixels(0, 0, w, h, GL_RED_INTEGER, GL_UNSIGNED_INT, image.id.data());
    glReadPixels(0, 0, w, h, GL_DEPTH_COMPONENT, GL_FLOAT, image.depth.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

} // namespace tessaline::render

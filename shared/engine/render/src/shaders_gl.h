// The renderer's GLSL source (OpenGL 3.3 core): one text holding the ten entry points.
// Each entry is compiled alone with "#define ENTRY_<name>" (and STAGE_VS or STAGE_PS) put
// in front, so shared functions are written once.
#pragma once

namespace tessaline::render {

extern const char* const gl_shader_source;

} // namespace tessaline::render

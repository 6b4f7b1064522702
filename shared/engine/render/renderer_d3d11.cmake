# The renderer's Direct3D 11 back end (Windows only): DXGI, Direct3D 11 and D3DCompile. The
# HLSL source lives in src/shaders_d3d11.hlsl, where tools/check-hlsl.sh checks it, and is
# embedded into the library as one text when the build is configured.
if(WIN32)
    set(hlsl ${CMAKE_CURRENT_SOURCE_DIR}/src/shaders_d3d11.hlsl)
    set(embedded ${CMAKE_CURRENT_BINARY_DIR}/shader_source_d3d11.cpp)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hlsl})
    file(READ ${hlsl} TESSALINE_HLSL)
    file(CONFIGURE OUTPUT ${embedded} @ONLY CONTENT
"// Generated from shaders_d3d11.hlsl by renderer_d3d11.cmake; edit that file instead.
#include \"renderer_d3d11_internal.h\"

namespace tessaline::render {

const char* const shader_source = R\"HLSL(@TESSALINE_HLSL@)HLSL\";

} // namespace tessaline::render
")
    target_sources(tessaline_render PRIVATE ${embedded})
    target_include_directories(tessaline_render PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(tessaline_render PRIVATE d3d11 dxgi d3dcompiler)

    # Smoke program (plain, not GoogleTest): tools/windows-build.sh runs it under Wine.
    add_executable(render_d3d11_smoke ${CMAKE_CURRENT_SOURCE_DIR}/tests/d3d11_smoke.cpp)
    target_include_directories(render_d3d11_smoke PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(render_d3d11_smoke PRIVATE tessaline_render tessaline_platform d3d11
                                                     dxgi d3dcompiler)

    # Back-end tests on a real device; the program exits 77 when it skipped any (the device or
    # the compiler can't), which ctest shows as skipped.
    if(TARGET render_renderer_d3d11)
        target_include_directories(render_renderer_d3d11 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
        target_link_libraries(render_renderer_d3d11 PRIVATE tessaline_platform d3d11 dxgi
                                                            d3dcompiler)
        set_tests_properties(render_renderer_d3d11 PROPERTIES SKIP_RETURN_CODE 77)
    endif()
endif()

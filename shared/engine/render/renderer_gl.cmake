# The renderer's back end: OpenGL 3.3 through libepoxy on Linux (SDL2 windows, EGL without
# one); Direct3D 11 on Windows. Each back end's sources end in _gl or _d3d11.
get_target_property(render_sources tessaline_render SOURCES)
if(WIN32)
    list(FILTER render_sources EXCLUDE REGEX "_gl\\.cpp$")
else()
    list(FILTER render_sources EXCLUDE REGEX "_d3d11\\.cpp$")
endif()
set_property(TARGET tessaline_render PROPERTY SOURCES ${render_sources})

if(NOT WIN32)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
    pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
    pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
    target_link_libraries(tessaline_render PRIVATE PkgConfig::EPOXY PkgConfig::EGL
                                                   PkgConfig::SDL2)
endif()

# The frame logic and back-end tests reach the private headers.
foreach(t render_renderer_frame render_renderer_gl render_renderer_window)
    if(TARGET ${t})
        target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
        if(NOT WIN32)
            target_link_libraries(${t} PRIVATE PkgConfig::SDL2 PkgConfig::EPOXY)
        endif()
        target_compile_definitions(${t} PRIVATE
            TESSALINE_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    endif()
endforeach()

if(TESSALINE_BENCH AND NOT WIN32)
    find_package(benchmark REQUIRED)
    tessaline_benchmark(renderer_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/renderer_bench.cpp
        LIBS tessaline_render PkgConfig::EPOXY benchmark::benchmark)
    target_include_directories(renderer_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# Font and canvas: stb_truetype from the system, the Inter fonts placed by tools/setup.sh.
target_link_libraries(tessaline_render PRIVATE stb)

set(TESSALINE_INTER_DIR ${PROJECT_SOURCE_DIR}/shared/third_party/inter)
foreach(t render_font render_ui_canvas render_ui_canvas_image)
    if(TARGET ${t})
        target_compile_definitions(${t} PRIVATE TESSALINE_INTER_DIR="${TESSALINE_INTER_DIR}")
        target_link_libraries(${t} PRIVATE stb)
    endif()
endforeach()

if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
    tessaline_benchmark(canvas_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/canvas_bench.cpp
        LIBS tessaline_render PkgConfig::CAIRO benchmark::benchmark)
    target_compile_definitions(canvas_bench PRIVATE TESSALINE_INTER_DIR="${TESSALINE_INTER_DIR}")
endif()

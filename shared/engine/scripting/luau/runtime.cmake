# The runtime half of the Luau layer: Luau's C API over Debian's Lua 5.2 (C++ build).
file(GLOB luau_runtime_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/src/lib/*.cpp)
add_library(tessaline_luau STATIC ${luau_runtime_sources})
target_include_directories(tessaline_luau PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_include_directories(tessaline_luau PRIVATE /usr/include/lua5.2)
target_link_libraries(tessaline_luau PRIVATE lua5.2-c++)
if(TARGET tessaline_luau_frontend)
    target_link_libraries(tessaline_luau PRIVATE tessaline_luau_frontend)
    target_compile_definitions(tessaline_luau PRIVATE TESSALINE_LUAU_HAS_FRONTEND=1)
endif()

file(GLOB luau_runtime_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime/*_test.cpp)
foreach(test ${luau_runtime_tests})
    get_filename_component(stem ${test} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tessaline_test(luau_runtime_${stem} SOURCES ${test} LIBS tessaline_luau LABEL luau)
endforeach()

if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
    tessaline_benchmark(luau_runtime_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/runtime_bench.cpp
                ${CMAKE_CURRENT_SOURCE_DIR}/bench/runtime_bench_plain.cpp
        LIBS tessaline_luau lua5.2-c++ benchmark::benchmark)
    # Only the plain Lua 5.2 half sees the VM's own headers.
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/bench/runtime_bench_plain.cpp
        PROPERTIES INCLUDE_DIRECTORIES /usr/include/lua5.2)
endif()

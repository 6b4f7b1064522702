# Image decoding: reference libraries for tests, fuzzers and the benchmark only; the
# library itself links none of them. The cross build has none, nor those tests.
if(WIN32)
    return()
endif()
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)

foreach(t assets_inflate assets_png)
    if(TARGET ${t})
        target_link_libraries(${t} PRIVATE PNG::PNG ZLIB::ZLIB)
        target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
endforeach()
if(TARGET assets_png)
    find_library(STB_LIBRARY stb REQUIRED)
    target_link_libraries(assets_png PRIVATE ${STB_LIBRARY})
endif()

tessaline_fuzzer(assets_png_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/png_fuzzer.cpp
                 LIBS tessaline_assets SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/png)
tessaline_fuzzer(assets_inflate_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/inflate_fuzzer.cpp
                 LIBS tessaline_assets ZLIB::ZLIB SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/zlib)

if(TESSALINE_BENCH)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
    find_library(STB_LIBRARY stb REQUIRED)
    tessaline_benchmark(image_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/image_bench.cpp
                        LIBS tessaline_assets PNG::PNG ZLIB::ZLIB PkgConfig::LIBDEFLATE ${STB_LIBRARY})
    target_include_directories(image_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

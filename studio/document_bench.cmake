# The document's own benchmark: test-run start and stop, Save and Open through the editor.
if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
    tessaline_benchmark(studio_document_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/document_bench.cpp
        LIBS tessaline_studio_core benchmark::benchmark)
endif()

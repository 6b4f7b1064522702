# Place file fuzzers (binary and text readers) and the place file benchmark.
tessaline_fuzzer(place_binary_fuzz
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/place_binary_fuzz.cpp
    LIBS tessaline_serialization
    SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/place_binary_seeds)
tessaline_fuzzer(place_text_fuzz
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/place_text_fuzz.cpp
    LIBS tessaline_serialization
    SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/place_text_seeds)

tessaline_benchmark(place_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/place_bench.cpp
    LIBS tessaline_serialization)

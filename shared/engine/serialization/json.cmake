# The JSON parser's fuzzer and the parse/dump benchmark against two reference libraries.
tessaline_fuzzer(json_fuzz
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_fuzz.cpp
    LIBS tessaline_serialization
    SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/json_seeds)

if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
    find_package(RapidJSON REQUIRED)
    find_package(nlohmann_json REQUIRED)
    tessaline_benchmark(json_bench
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/json_bench.cpp
        LIBS tessaline_serialization benchmark::benchmark nlohmann_json::nlohmann_json)
    target_include_directories(json_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
endif()

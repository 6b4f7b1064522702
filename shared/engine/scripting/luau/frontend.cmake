# Luau syntax front end: the lexer and parser our compiler builds on (pure C++). Its tests,
# fuzzer and benchmark go through the public compiler and VM.
file(GLOB luau_frontend_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/frontend/*.cpp)
add_library(tessaline_luau_frontend STATIC ${luau_frontend_sources})

file(GLOB luau_frontend_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/frontend/*_test.cpp)
foreach(test ${luau_frontend_tests})
    get_filename_component(stem ${test} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tessaline_test(luau_frontend_${stem} SOURCES ${test} LIBS tessaline_luau_vm LABEL luau_frontend)
    if(TARGET luau_frontend_${stem})
        target_compile_definitions(luau_frontend_${stem} PRIVATE
            LUAU_FRONTEND_CORPUS="${CMAKE_CURRENT_LIST_DIR}/tests/frontend/corpus")
    endif()
endforeach()

tessaline_fuzzer(luau_compile_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/compile_fuzz.cpp
    LIBS tessaline_luau_vm
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/frontend/corpus)

if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
    tessaline_benchmark(luau_compile_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/compile_bench.cpp
        LIBS tessaline_luau_vm benchmark::benchmark)
endif()

# Project-wide flags and the helpers every module uses to declare its targets.

# Exact 32-bit float arithmetic: no fused multiply-add, never fast-math.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
# __FILE__ (verify messages) names sources relative to the project, as the build knows them.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(TESSALINE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Fuzzers need coverage instrumentation in the code under test, not only in the target.
if(TESSALINE_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(TESSALINE_FUZZERS "" CACHE INTERNAL "")

# tessaline_test(<name> SOURCES <files...> LIBS <targets...> [LABEL <label>])
# One GoogleTest executable, run by ctest from its own source folder.
function(tessaline_test name)
    cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(T_LABEL)
        set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL})
    endif()
endfunction()

# tessaline_fuzzer(<name> SOURCES <files...> LIBS <targets...> [SEEDS <dir>])
# A libFuzzer target, built only with TESSALINE_FUZZ; .ci/run runs every one listed.
function(tessaline_fuzzer name)
    if(NOT TESSALINE_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    set(seeds "")
    if(F_SEEDS)
        get_filename_component(seeds ${F_SEEDS} ABSOLUTE)
    endif()
    set(TESSALINE_FUZZERS "${TESSALINE_FUZZERS}${name} ${seeds}\n" CACHE INTERNAL "")
endfunction()

# tessaline_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# A benchmark program, built only with TESSALINE_BENCH; tools/bench.sh runs every one.
function(tessaline_benchmark name)
    if(NOT TESSALINE_BENCH)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

function(tessaline_write_fuzzer_list)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${TESSALINE_FUZZERS}")
    set(TESSALINE_FUZZERS "" CACHE INTERNAL "")
endfunction()

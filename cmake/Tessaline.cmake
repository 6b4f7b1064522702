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
# In the WIN32 cross build only with GoogleTest from source (cmake/windows-deps.cmake) and
# when the name is not matched by TESSALINE_WIN32_SKIP_TESTS (tests of Linux-only code or
# of Linux reference libraries); ctest runs those through the cross-compiling emulator.
function(tessaline_test name)
    if(WIN32 AND (NOT TESSALINE_HAVE_GTEST OR name MATCHES "${TESSALINE_WIN32_SKIP_TESTS}"))
        return()
    endif()
    # Tests of a Windows back end (*_d3d11) are built only for Windows.
    if(NOT WIN32 AND name MATCHES "_d3d11$")
        return()
    endif()
    cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    if(WIN32)
        # GoogleTest pulls in <windows.h>; without GDI it defines no ERROR macro to clash
        # with LogLevel::ERROR.
        target_compile_definitions(${name} PRIVATE NOGDI NOMINMAX)
    endif()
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

# tessaline_module(<name> [DEPS <targets...>] [TEST_LIBS <targets...>])
# The library tessaline_<name> from src/*.cpp with public headers in include/, and one
# test program per tests/*_test.cpp, named <name>_<file>.
function(tessaline_module name)
    cmake_parse_arguments(M "" "" "DEPS;TEST_LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    if(sources)
        add_library(tessaline_${name} STATIC ${sources})
        target_include_directories(tessaline_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(tessaline_${name} PUBLIC ${M_DEPS})
    else()
        add_library(tessaline_${name} INTERFACE)
        target_include_directories(tessaline_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(tessaline_${name} INTERFACE ${M_DEPS})
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(test ${tests})
        get_filename_component(stem ${test} NAME_WE)
        string(REGEX REPLACE "_test$" "" stem ${stem})
        tessaline_test(${name}_${stem} SOURCES ${test} LIBS tessaline_${name} ${M_TEST_LIBS} LABEL ${name})
    endforeach()
endfunction()

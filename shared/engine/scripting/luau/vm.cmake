# Our own Luau compiler and VM behind the layer's headers.
file(GLOB luau_vm_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/vm/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/src/lib/*.cpp)
add_library(tessaline_luau_vm STATIC ${luau_vm_sources})
target_include_directories(tessaline_luau_vm PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tessaline_luau_vm PRIVATE tessaline_luau_frontend)
# GCC otherwise merges the dispatch loop's indirect jumps into one, which costs every
# instruction a second jump and a shared, badly predicted branch.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/vm/vm.cpp
        PROPERTIES COMPILE_OPTIONS "-fno-gcse;-fno-crossjumping")
endif()

file(GLOB luau_vm_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/vm/*_test.cpp)
foreach(test ${luau_vm_tests})
    get_filename_component(stem ${test} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tessaline_test(luau_vm_${stem} SOURCES ${test} LIBS tessaline_luau_vm LABEL luau_vm)
    target_include_directories(luau_vm_${stem} PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/src/vm ${CMAKE_CURRENT_LIST_DIR}/tests/runtime)
endforeach()

tessaline_fuzzer(luau_vm_run_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/vm_run_fuzz.cpp
    LIBS tessaline_luau_vm
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/frontend/corpus)
tessaline_fuzzer(luau_vm_load_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/vm_load_fuzz.cpp
    LIBS tessaline_luau_vm)

# Our VM beside plain Lua 5.2 in one process; plain Lua is opened at run time (dlopen, so
# not on Windows) so that the two sets of lua_* symbols never meet.
if(NOT WIN32)
    tessaline_benchmark(luau_vm_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/vm_bench.cpp
                ${CMAKE_CURRENT_LIST_DIR}/bench/vm_bench_plain.cpp
        LIBS tessaline_luau_vm ${CMAKE_DL_LIBS})
endif()

# Collector pause times on a heap of about 100 MB (a timing program).
tessaline_benchmark(luau_vm_gc_pause
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/gc_pause.cpp
    LIBS tessaline_luau_vm)

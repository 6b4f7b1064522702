# The script host's benchmark: event handlers under a moving physics world and
# many waiting threads (benchmark builds only).
if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
    tessaline_benchmark(scripting_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/script_vm_bench.cpp
        LIBS tessaline_scripting tessaline_physics benchmark::benchmark)
endif()

# Any source run for a few frames under the default limits (fuzz builds only).
tessaline_fuzzer(scripting_host_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/script_vm_fuzz.cpp
                 LIBS tessaline_scripting SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds)

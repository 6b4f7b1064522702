# Box-box contacts under arbitrary boxes.
tessaline_fuzzer(physics_collide_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/collide_fuzz.cpp
    LIBS tessaline_physics
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/seeds)

# The benchmark scenes, each run side by side with Bullet (benchmark only).
if(TESSALINE_BENCH)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(BULLET REQUIRED IMPORTED_TARGET bullet)
    tessaline_benchmark(physics_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/physics_bench.cpp
        LIBS tessaline_physics PkgConfig::BULLET)
endif()

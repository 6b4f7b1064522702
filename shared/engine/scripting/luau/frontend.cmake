# Luau syntax front end: Luau source to Lua 5.2 source (pure C++, no Lua).
file(GLOB luau_frontend_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/frontend/*.cpp)
add_library(tessaline_luau_frontend STATIC ${luau_frontend_sources})
target_include_directories(tessaline_luau_frontend PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)

# The tests and the benchmark run the output on Debian's Lua 5.2 (C++ build);
# only they link it.
find_library(LUAU_FRONTEND_LUA52 NAMES lua5.2-c++)
set(luau_frontend_lua_include /usr/include/lua5.2)

file(GLOB luau_frontend_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/frontend/*_test.cpp)
foreach(test ${luau_frontend_tests})
    get_filename_component(stem ${test} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    tessaline_test(luau_frontend_${stem} SOURCES ${test}
        LIBS tessaline_luau_frontend ${LUAU_FRONTEND_LUA52} LABEL luau_frontend)
    if(NOT TARGET luau_frontend_${stem})
        continue() # not built here (no Lua 5.2 for the target)
    endif()
    target_include_directories(luau_frontend_${stem} PRIVATE ${luau_frontend_lua_include})
    target_compile_definitions(luau_frontend_${stem} PRIVATE
        LUAU_FRONTEND_CORPUS="${CMAKE_CURRENT_LIST_DIR}/tests/frontend/corpus")
endforeach()

tessaline_fuzzer(luau_frontend_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/frontend_fuzz.cpp
    LIBS tessaline_luau_frontend ${LUAU_FRONTEND_LUA52}
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/frontend/corpus)
if(TARGET luau_frontend_fuzz)
    target_include_directories(luau_frontend_fuzz PRIVATE ${luau_frontend_lua_include})
endif()

if(TESSALINE_BENCH)
    find_package(benchmark REQUIRED)
    tessaline_benchmark(luau_frontend_bench
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/frontend_bench.cpp
        LIBS tessaline_luau_frontend ${LUAU_FRONTEND_LUA52} benchmark::benchmark)
    target_include_directories(luau_frontend_bench PRIVATE ${luau_frontend_lua_include})
endif()

# Our own Luau compiler and VM behind the layer's headers, built and tested in every
# configuration; TESSALINE_LUAU_VM=own makes it the layer the engine links.
file(GLOB luau_vm_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/vm/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/src/lib/*.cpp)
add_library(tessaline_luau_vm STATIC ${luau_vm_sources})
target_include_directories(tessaline_luau_vm PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tessaline_luau_vm PRIVATE tessaline_luau_frontend)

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

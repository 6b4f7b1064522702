# The glb loader looks for the built-in rig under the build tree's shared/assets,
# where the generator below writes it.
set(TESSALINE_DEV_ASSETS ${CMAKE_BINARY_DIR}/shared/assets)
target_compile_definitions(tessaline_assets PRIVATE TESSALINE_DEV_ASSETS="${TESSALINE_DEV_ASSETS}")

add_library(tessaline_glb_builder STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/glb_builder.cpp)
target_include_directories(tessaline_glb_builder PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools)
target_link_libraries(tessaline_glb_builder PUBLIC tessaline_serialization PRIVATE tessaline_render)

# The cross build can't run its generator, nor the tests that read the rig.
if(CMAKE_CROSSCOMPILING)
    return()
endif()
add_executable(make_r6_rig ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_r6_rig.cpp)
target_link_libraries(make_r6_rig PRIVATE tessaline_glb_builder tessaline_core)
set(rig ${TESSALINE_DEV_ASSETS}/builtin/avatars/r6/r6_rig.glb)
add_custom_command(OUTPUT ${rig}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSALINE_DEV_ASSETS}/builtin/avatars/r6
    COMMAND make_r6_rig ${rig}
    DEPENDS make_r6_rig
    COMMENT "Generating the built-in avatar rig")
add_custom_target(r6_rig ALL DEPENDS ${rig})

tessaline_fuzzer(glb_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/glb_fuzz.cpp LIBS tessaline_assets
                 SEEDS ${TESSALINE_DEV_ASSETS}/builtin/avatars/r6)

foreach(t assets_glb assets_gltf)
    if(TARGET ${t})
        target_link_libraries(${t} PRIVATE tessaline_glb_builder tessaline_render)
        add_dependencies(${t} r6_rig)
        target_compile_definitions(${t} PRIVATE TESSALINE_TEST_RIG="${rig}")
    endif()
endforeach()

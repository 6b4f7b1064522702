# The editor's icons: make_icons draws them at build time into the build tree's asset root,
# the development-tree root the editor searches after the folder beside the program.
set(TESSALINE_STUDIO_ASSETS ${CMAKE_BINARY_DIR}/shared/assets/studio)
add_executable(make_icons ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_icons.cpp)
target_link_libraries(make_icons PRIVATE tessaline_render)

# A cross build cannot run the tool it builds unless an emulator is configured; it then
# takes the icons from a native build.
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
    set(icon_list ${TESSALINE_STUDIO_ASSETS}/icons.txt)
    add_custom_command(OUTPUT ${icon_list}
        COMMAND make_icons ${TESSALINE_STUDIO_ASSETS}
        DEPENDS make_icons
        COMMENT "Drawing the editor's icons")
    add_custom_target(studio_icon_files ALL DEPENDS ${icon_list})
    add_dependencies(tessaline_studio studio_icon_files)
    if(TARGET studio_icons)
        add_dependencies(studio_icons studio_icon_files)
        target_compile_definitions(studio_icons PRIVATE
            TESSALINE_STUDIO_ASSETS="${TESSALINE_STUDIO_ASSETS}")
    endif()
endif()

# Packaging: the installation folder laid out by `cmake --install`, the Windows programs'
# resources (icon group 1 and the manifest) and pe_check, the program-file checker.
# Included once, by the top CMakeLists.txt after every module.
include_guard(GLOBAL)
set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_bin ${PROJECT_BINARY_DIR}/packaging)
set(inter_dir ${PROJECT_SOURCE_DIR}/shared/third_party/inter)

# A cross build cannot run the tools it builds: it takes make_ico, pe_check and the drawn
# icons from a native build of the same tree.
set(TESSALINE_NATIVE_BUILD "" CACHE PATH "Native build of this tree (cross builds only)")
if(CMAKE_CROSSCOMPILING)
    set(assets_dir ${TESSALINE_NATIVE_BUILD}/shared/assets/studio)
    set(make_ico ${TESSALINE_NATIVE_BUILD}/packaging/make_ico)
    set(pe_check ${TESSALINE_NATIVE_BUILD}/packaging/pe_check)
else()
    set(assets_dir ${CMAKE_BINARY_DIR}/shared/assets/studio)
endif()

# ---- The installation folder: both programs, assets/studio and fonts, nothing else. ----
set(installed_programs "")
foreach(program tessaline_studio tessaline_studio_uninstaller)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION .)
        list(APPEND installed_programs ${program})
    endif()
endforeach()
if(installed_programs AND CMAKE_CROSSCOMPILING AND NOT TESSALINE_NATIVE_BUILD)
    message(STATUS "packaging: no TESSALINE_NATIVE_BUILD, so no icons to install")
    install(CODE "message(FATAL_ERROR \"no icons: configure with TESSALINE_NATIVE_BUILD\")")
elseif(installed_programs)
    install(DIRECTORY ${assets_dir}/ DESTINATION assets/studio)
    install(FILES ${inter_dir}/Inter-Regular.ttf ${inter_dir}/Inter-Bold.ttf DESTINATION fonts)
endif()

# ---- Native tools and their tests. ----
if(NOT CMAKE_CROSSCOMPILING)
    add_library(tessaline_pe_image STATIC ${pkg}/src/pe_image.cpp)
    target_include_directories(tessaline_pe_image PUBLIC ${pkg}/src)
    add_executable(pe_check ${pkg}/tools/pe_check.cpp)
    target_link_libraries(pe_check PRIVATE tessaline_pe_image)
    add_executable(make_ico ${pkg}/tools/make_ico.cpp)
    set_target_properties(pe_check make_ico PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${pkg_bin})

    tessaline_test(packaging_pe_image SOURCES ${pkg}/tests/pe_image_test.cpp
                   LIBS tessaline_pe_image LABEL packaging)
    if(TARGET packaging_pe_image)
        target_compile_definitions(packaging_pe_image PRIVATE
            TESSALINE_MAKE_ICO_EXE="$<TARGET_FILE:make_ico>")
        add_dependencies(packaging_pe_image make_ico)
    endif()
    tessaline_fuzzer(pe_image_fuzz SOURCES ${pkg}/fuzz/pe_image_fuzz.cpp LIBS tessaline_pe_image)

    # The installed layout, run for real: tools/install.sh into a private prefix, the
    # installed editor on a private X server, then the installed uninstaller.
    if(TARGET tessaline_studio AND TARGET tessaline_studio_uninstaller AND
       EXISTS ${pkg}/tests/install_test.cpp)
        find_package(X11 REQUIRED)
        tessaline_test(packaging_install SOURCES ${pkg}/tests/install_test.cpp
                       LIBS tessaline_render X11::X11 LABEL packaging)
        if(TARGET packaging_install)
            target_include_directories(packaging_install PRIVATE ${PROJECT_SOURCE_DIR}/uninstaller/tests
                ${PROJECT_SOURCE_DIR}/shared/engine/platform/tests/support)
            target_compile_definitions(packaging_install PRIVATE
                TESSALINE_INSTALL_SCRIPT="${PROJECT_SOURCE_DIR}/tools/install.sh"
                TESSALINE_BUILD_DIR="${CMAKE_BINARY_DIR}"
                TESSALINE_INTER_DIR="${inter_dir}")
            add_dependencies(packaging_install tessaline_studio tessaline_studio_uninstaller)
            # No other editor may run meanwhile: the uninstaller refuses while one does.
            set_tests_properties(packaging_install PROPERTIES RESOURCE_LOCK tessaline_editor_process)
        endif()
    endif()
    return()
endif()

# ---- Windows resources (cross build). ----
if(NOT WIN32)
    return()
endif()
if(NOT EXISTS ${make_ico} OR NOT EXISTS ${assets_dir}/app/app_256.png)
    message(STATUS "packaging: no native build with make_ico and the icons "
                   "(TESSALINE_NATIVE_BUILD); the programs get no resources")
    return()
endif()
set(app_sizes 16 24 32 48 64 128 256)
set(app_pngs "")
foreach(px ${app_sizes})
    list(APPEND app_pngs ${assets_dir}/app/app_${px}.png)
endforeach()
set(res_dir ${pkg_bin}/resources)
set(app_ico ${res_dir}/app.ico)
set(app_res ${res_dir}/app_res.o)
# The resource compiler reads these paths inside quotes, where a quote cannot stand.
foreach(p ${res_dir} ${pkg})
    if(p MATCHES "\"")
        message(FATAL_ERROR "packaging: a path with a double quote cannot go into app.rc: ${p}")
    endif()
endforeach()
set(ICO ${app_ico})
set(MANIFEST ${pkg}/windows/app.manifest)
configure_file(${pkg}/windows/app.rc.in ${res_dir}/app.rc @ONLY)
add_custom_command(OUTPUT ${app_ico}
    COMMAND ${make_ico} ${app_ico} ${app_pngs}
    DEPENDS ${app_pngs}
    COMMENT "Packing the application icon")
add_custom_command(OUTPUT ${app_res}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${res_dir}/app.rc -o ${app_res}
    DEPENDS ${res_dir}/app.rc ${app_ico} ${pkg}/windows/app.manifest
    COMMENT "Compiling the program resources")
add_custom_target(tessaline_app_resources DEPENDS ${app_res})

# tessaline_windows_program(<target> CONSOLE|GUI): links icon group 1 and the manifest into
# the program and sets its subsystem.
function(tessaline_windows_program target subsystem)
    add_dependencies(${target} tessaline_app_resources)
    target_link_libraries(${target} PRIVATE ${app_res})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${app_res})
    if(subsystem STREQUAL "GUI")
        set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON) # -mwindows
    else()
        set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE OFF)
    endif()
endfunction()

set(checked "")
if(TARGET tessaline_studio)
    tessaline_windows_program(tessaline_studio CONSOLE)
    list(APPEND checked "tessaline_studio console")
endif()
if(TARGET tessaline_studio_uninstaller)
    tessaline_windows_program(tessaline_studio_uninstaller GUI)
    list(APPEND checked "tessaline_studio_uninstaller gui")
endif()

# Two tiny programs with the same resources, so the checker is tried on both subsystems
# even before the real programs build for Windows.
foreach(kind console gui)
    add_executable(resource_probe_${kind} ${pkg}/tests/resource_probe.cpp)
    set_target_properties(resource_probe_${kind} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${pkg_bin})
    string(TOUPPER ${kind} upper)
    tessaline_windows_program(resource_probe_${kind} ${upper})
    list(APPEND checked "resource_probe_${kind} ${kind}")
endforeach()

if(EXISTS ${pe_check})
    foreach(entry ${checked})
        separate_arguments(entry)
        list(GET entry 0 target)
        list(GET entry 1 kind)
        add_test(NAME packaging_pe_${target}
                 COMMAND ${pe_check} --subsystem ${kind} $<TARGET_FILE:${target}>)
    endforeach()
    # The checker must notice the wrong subsystem and a missing size.
    add_test(NAME packaging_pe_wrong_subsystem
             COMMAND ${pe_check} --subsystem console $<TARGET_FILE:resource_probe_gui>)
    set_tests_properties(packaging_pe_wrong_subsystem PROPERTIES
        PASS_REGULAR_EXPRESSION "FAIL: subsystem is not console")
    add_test(NAME packaging_pe_missing_size
             COMMAND ${pe_check} --subsystem gui --sizes 16,24,32,48,64,96,128,256
                     $<TARGET_FILE:resource_probe_gui>)
    set_tests_properties(packaging_pe_missing_size PROPERTIES
        PASS_REGULAR_EXPRESSION "FAIL: icon group 1 sizes differ")
endif()

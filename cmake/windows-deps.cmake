# What the mingw-w64 cross build needs beyond the toolchain: GoogleTest built from Debian's
# source package (googletest), and stb_truetype compiled from Debian's header (libstb-dev),
# whose prebuilt library is for Linux only.
set(TESSALINE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest)")
if(EXISTS ${TESSALINE_GOOGLETEST_SOURCE}/CMakeLists.txt)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${TESSALINE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Its sources are not ours: no project warnings there.
    foreach(t gtest gtest_main)
        target_compile_options(${t} PRIVATE -w)
    endforeach()
    set(TESSALINE_HAVE_GTEST ON)
else()
    message(WARNING "GoogleTest sources not found at ${TESSALINE_GOOGLETEST_SOURCE}: no Windows tests")
    set(TESSALINE_HAVE_GTEST OFF)
endif()

# The stb headers sit in /usr/include/stb, outside the cross compiler's root; a directory
# holding only a link to them keeps the rest of /usr/include out of the build.
set(stb_root ${CMAKE_BINARY_DIR}/stb-include)
file(MAKE_DIRECTORY ${stb_root})
if(NOT EXISTS ${stb_root}/stb)
    file(CREATE_LINK /usr/include/stb ${stb_root}/stb SYMBOLIC)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/stb_truetype_impl.c
    "#define STB_TRUETYPE_IMPLEMENTATION\n#include <stb/stb_truetype.h>\n")
add_library(stb STATIC ${CMAKE_BINARY_DIR}/stb_truetype_impl.c)
target_include_directories(stb SYSTEM PUBLIC ${stb_root})
target_compile_options(stb PRIVATE -w)

# Tests that stay on Linux: the OpenGL, SDL and X11 back ends, tests that compare with
# Linux reference libraries (libpng, zlib) or use POSIX calls.
set(TESSALINE_WIN32_SKIP_TESTS
    "^(render_renderer_gl|render_renderer_window|render_png_writer|render_font|assets_inflate|assets_png|assets_glb|assets_gltf|serialization_place_file)$")

# M_PI and friends, which strict C++ hides in mingw-w64's <math.h>.
add_compile_definitions(_USE_MATH_DEFINES)

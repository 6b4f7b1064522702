# The PNG writer's tests read its files back with libpng and zlib (tests only).
if(TARGET render_png_writer)
    find_package(ZLIB REQUIRED)
    find_package(PNG REQUIRED)
    target_link_libraries(render_png_writer PRIVATE PNG::PNG ZLIB::ZLIB)
    # The libpng test support shared with the image decoder's tests.
    target_include_directories(render_png_writer
                               PRIVATE ${PROJECT_SOURCE_DIR}/shared/engine/assets/tests)
endif()

// tessaline_studio_uninstaller: removes a per-user installation of the editor.
#include "run_ui.h"
#include "startup.h"
#include "system.h"

int main(int argc, char** argv) {
    using namespace tessaline::uninstaller;
    return run_main(command_line_arguments(argc, argv), own_program_path(), run_ui);
}

// Writes the built-in avatar rig: make_r6_rig <output path>.
#include "glb_builder.h"

#include "tessaline/core/file.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_r6_rig <output.glb>\n");
        return 2;
    }
    std::vector<std::uint8_t> glb = tessaline::assets::tools::make_humanoid().build();
    if (!tessaline::write_file(argv[1], std::string(glb.begin(), glb.end()))) {
        std::fprintf(stderr, "make_r6_rig: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

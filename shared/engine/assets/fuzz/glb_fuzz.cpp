// Any bytes: load_glb must give a model or an error text, never crash, and a
// model it gives must keep the loader's invariants.
#include "../src/glb.h"

#include <cstdlib>
#include <cstring>

// libFuzzer caps inputs at the largest seed unless told otherwise; the files
// that amplify (shared index accessors, large textures) are bigger than the
// rig. Unless the command line sets -max_len, allow 2 MiB.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
    static char max_len[] = "-max_len=2097152";
    static char** args = nullptr;
    args = static_cast<char**>(std::malloc(sizeof(char*) * (*argc + 2)));
    if (!args) return 0;
    std::memcpy(args, *argv, sizeof(char*) * *argc);
    args[*argc] = max_len;
    args[*argc + 1] = nullptr;
    *argv = args;
    *argc += 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tessaline::assets::load_glb(data, size, 5.0f);
    if (!r) {
        if (r.error().empty()) std::abort();
        return 0;
    }
    const auto& model = r.value();
    const std::size_t joints = model.skeleton->joints.size();
    for (const auto& mesh : model.meshes) {
        const std::size_t n = mesh.positions.size();
        if (mesh.normals.size() != n || mesh.uvs.size() != n || mesh.joints.size() != n ||
            mesh.weights.size() != n || mesh.indices.size() % 3 != 0)
            std::abort();
        for (auto i : mesh.indices)
            if (i >= n) std::abort();
        for (const auto& j : mesh.joints)
            for (auto k : j)
                if (k >= joints) std::abort();
    }
    return 0;
}

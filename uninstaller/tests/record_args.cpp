// Stands in for a relaunched copy: writes its arguments (one a line) and then its working
// folder into the file named by its own program file plus ".args", and exits 0.
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    std::FILE* out = std::fopen((std::string(self) + ".args").c_str(), "w");
    if (!out) return 3;
    for (int i = 0; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    char cwd[PATH_MAX];
    std::fprintf(out, "%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    std::fclose(out);
    return 0;
}

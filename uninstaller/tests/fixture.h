// Test support: private folders for everything the uninstaller reaches outside an
// installation (HOME, XDG folders, TMPDIR), real installations laid out in them, and a lock
// that makes an entry unremovable for a while.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessaline::uninstaller::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tessaline_uninst_XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets and unsets environment variables, restoring the previous values at the end.
class EnvScope {
public:
    EnvScope() = default;
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.push_back({name, v ? v : "", v != nullptr});
    }
    std::vector<Saved> saved_;
};

// Points every folder the uninstaller may touch outside the installation into `root`, so
// no test reaches the real user's files.
class SandboxEnv : public EnvScope {
public:
    explicit SandboxEnv(const fs::path& root) : root_(root) {
        fs::create_directories(home());
        fs::create_directories(tmp());
        set("HOME", home().string());
        set("XDG_DATA_HOME", (home() / ".local" / "share").string());
        set("XDG_CONFIG_HOME", (home() / ".config").string());
        set("TMPDIR", tmp().string());
        unset("DISPLAY"); // message boxes go to stderr only
        unset("WAYLAND_DISPLAY");
    }

    fs::path home() const { return root_ / "home"; }
    fs::path tmp() const { return root_ / "tmp"; }
    fs::path applications() const { return home() / ".local" / "share" / "applications"; }
    fs::path desktop() const { return home() / "Desktop"; }
    fs::path key_file() const {
        return home() / ".local" / "share" / "tessaline" / "uninstall" / "TessalineStudio";
    }

private:
    fs::path root_;
};

struct InstallOptions {
    bool fonts = true;
    bool real_fonts = false;           // copies of the Inter files instead of stand-ins
    fs::path uninstaller_program = {}; // copied in as the uninstaller; else a stand-in file
};

// An installation as laid out by the install step: both programs, assets and fonts.
inline void make_installation(const fs::path& dir, const InstallOptions& o = {}) {
    fs::create_directories(dir);
    write_text(dir / "tessaline_studio", "editor");
    if (o.uninstaller_program.empty()) {
        write_text(dir / "tessaline_studio_uninstaller", "uninstaller");
    } else {
        fs::copy_file(o.uninstaller_program, dir / "tessaline_studio_uninstaller");
        fs::permissions(dir / "tessaline_studio_uninstaller", fs::perms::owner_all);
    }
    write_text(dir / "assets" / "studio" / "part.png", "png");
    write_text(dir / "assets" / "studio" / "deep" / "nested.txt", "x");
    if (o.fonts) {
        if (o.real_fonts) {
            fs::create_directories(dir / "fonts");
            for (const char* f : {"Inter-Bold.ttf", "Inter-Regular.ttf"})
                fs::copy_file(fs::path(TESSALINE_INTER_DIR) / f, dir / "fonts" / f);
        } else {
            write_text(dir / "fonts" / "Inter-Bold.ttf", "bold");
            write_text(dir / "fonts" / "Inter-Regular.ttf", "regular");
        }
    }
}

// The two shortcuts and the uninstall entry, as the install step leaves them.
inline void make_registration(const SandboxEnv& env) {
    write_text(env.applications() / "Tessaline Studio.desktop", "[Desktop Entry]\n");
    write_text(env.desktop() / "Tessaline Studio.desktop", "[Desktop Entry]\n");
    write_text(env.key_file(), "InstallLocation=x\n");
}

// Makes a folder unremovable until unlock() or destruction: the immutable flag where this
// process may set it (root), else a read-only folder (which stops everyone but root).
class Unremovable {
public:
    explicit Unremovable(const fs::path& folder) : folder_(folder) {
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags |= FS_IMMUTABLE_FL;
                immutable_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            close(fd);
        }
        if (!immutable_ && geteuid() != 0) read_only_ = chmod(folder.c_str(), 0555) == 0;
    }
    ~Unremovable() { unlock(); }
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;

    bool locked() const { return immutable_ || read_only_; }
    void unlock() {
        if (immutable_) {
            int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) close(fd);
            immutable_ = false;
        }
        if (read_only_) {
            chmod(folder_.c_str(), 0755);
            read_only_ = false;
        }
    }

private:
    fs::path folder_;
    bool immutable_ = false;
    bool read_only_ = false;
};

} // namespace tessaline::uninstaller::testing

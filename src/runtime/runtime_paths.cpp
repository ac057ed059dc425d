/*
 * Finds where the program's read-only resources are and where the operator's writable data goes,
 * then creates and seeds that data directory. app_locations decides once per process, from the
 * executable's place relative to the build tree, whether to read the repository or an installed
 * share directory. resolve_user_data_dir applies the environment and platform rules through an
 * injectable lookup, and ensure_runtime_data combines both, creating directories before copying in
 * any default file the data directory lacks. Each copy is written under a temporary name and
 * renamed into place.
 */
#include "runtime/runtime_paths.h"

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
    std::error_code ec;
    // On Linux this link names the running binary; when it cannot be read, the working directory
    // stands in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

bool is_within(const fs::path& path, const fs::path& root) {
    // An empty result means no relative path exists, and a leading ".." means outside; the root
    // itself gives "." and counts as within.
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// Copies one file, keeping mode and times; the copy appears under its final
// name only once complete.
void copy_with_stat(const fs::path& src, const fs::path& dst) {
    fs::path tmp = dst;
    tmp += ".seeding";
    // A leftover ".seeding" file from an interrupted run is overwritten.
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
    // The source's stat supplies both the mode, masked with 07777 to the permission, setuid,
    // setgid and sticky bits, and the access and modification times.
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
        std::error_code ec(errno, std::generic_category());
        fs::remove(tmp);
        throw fs::filesystem_error("cannot stat", src, ec);
    }
    ::chmod(tmp.c_str(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) {
        std::error_code ec(errno, std::generic_category());
        fs::remove(tmp);
        throw fs::filesystem_error("cannot set times", tmp, ec);
    }
    // Renaming last means the final name shows either nothing or a complete copy with its mode and
    // times.
    fs::rename(tmp, dst);
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as present and is
    // never replaced; a status error counts as absent.
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

const AppLocations& app_locations() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const AppLocations locations = [] {
        AppLocations a;
        // Canonical forms let the containment test see through symlinks and ".." in either path.
        const fs::path exe_dir = fs::weakly_canonical(executable_dir());
        const fs::path build_dir = fs::weakly_canonical(NIMBREL_BUILD_DIR);
        a.packaged = !is_within(exe_dir, build_dir);
        if (a.packaged) {
            const fs::path share = fs::weakly_canonical(exe_dir / ".." / "share" / "nimbrel");
            a.resources_dir = share / "resources";
            a.frontend_dist_dir = share / "dist";
        } else {
            const fs::path source = fs::weakly_canonical(NIMBREL_SOURCE_DIR);
            a.resources_dir = source / "resources";
            a.frontend_dist_dir = source / "dist";
        }
        return a;
    }();
    return locations;
}

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // Unset and empty both give nothing, so callers never receive an empty value.
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
}

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string expand_user(const std::string& path, const fs::path& home_path) {
    if (path.empty() || path[0] != '~') return path;
    const size_t slash = path.find('/');
    // For "~name/x" user is "name"; for "~" or "~/x" it is empty and the given home is used.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_path.string();
    } else {
        const passwd* pw = ::getpwnam(user.c_str());
        if (!pw || !pw->pw_dir) return path;  // unknown user: left as written
        home = pw->pw_dir;
    }
    if (slash == std::string::npos) return home;
    // Drops a trailing slash so "~/a" with home "/h/" becomes "/h/a", not "/h//a".
    if (!home.empty() && home.back() == '/') home.pop_back();
    return home + path.substr(slash);
}

fs::path resolve_user_data_dir(const EnvLookup& env, bool windows, const fs::path& home) {
    // The override names the data directory itself, without APP_NAME appended, and a relative
    // value is resolved against the working directory.
    if (auto dir = env("NIMBREL_DATA_DIR"))
        return fs::weakly_canonical(fs::absolute(expand_user(*dir, home)));
    fs::path root;
    if (windows) {
        auto appdata = env("APPDATA");
        root = appdata ? fs::path(*appdata) : home / "AppData" / "Roaming";
    } else {
        auto xdg = env("XDG_CONFIG_HOME");
        // Only the XDG value is tilde-expanded; APPDATA is used as written.
        root = xdg ? fs::path(expand_user(*xdg, home)) : home / ".config";
    }
    return root / APP_NAME;
}

fs::path _default_user_data_dir() {
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    return resolve_user_data_dir(process_env(), windows, home_dir());
}

void _copy_missing_tree(const fs::path& source, const fs::path& destination) {
    // A missing source tree copies nothing, and with the default iterator options directory
    // symlinks are not descended into.
    if (!fs::is_directory(source)) return;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const fs::path target = destination / fs::relative(entry.path(), source);
        // Directories are created even when empty, so the destination mirrors the whole source
        // layout.
        if (entry.is_directory()) {
            fs::create_directories(target);
        } else if (!exists_no_follow(target)) {
            fs::create_directories(target.parent_path());
            copy_with_stat(entry.path(), target);
        }
    }
}

RuntimePaths ensure_runtime_data(const AppLocations& app, const fs::path& data_dir) {
    RuntimePaths p;
    p.data_dir = data_dir;
    p.frontend_dist_dir = app.frontend_dist_dir;
    p.fleet_file = data_dir / "fleet.json";
    p.settings_file = data_dir / "settings.json";
    p.uploads_dir = data_dir / "uploads";
    p.logs_dir = data_dir / "logs";
    p.calibration_dir = data_dir / "current_calibration";

    fs::create_directories(p.data_dir);
    // Every subdirectory exists before seeding, so the calibration copy and the returned paths
    // point at real directories.
    for (const auto& dir : {p.uploads_dir, p.logs_dir, p.calibration_dir}) fs::create_directories(dir);

    for (const char* name : {"fleet.json", "settings.json"}) {
        const fs::path src = app.resources_dir / name;
        const fs::path dst = data_dir / name;
        // An operator's existing file is kept; only a missing one is seeded, and only from a
        // regular source file.
        if (fs::is_regular_file(src) && !exists_no_follow(dst)) copy_with_stat(src, dst);
    }
    _copy_missing_tree(app.resources_dir / "current_calibration", p.calibration_dir);
    return p;
}

RuntimePaths ensure_runtime_data() {
    return ensure_runtime_data(app_locations(), _default_user_data_dir());
}

}  // namespace nimbrel

#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace nimbrel {

inline constexpr const char* APP_NAME = "Nimbrel";

// Where the operator's writable data lives; fixed for the life of the process.
struct RuntimePaths {
    std::filesystem::path data_dir;
    std::filesystem::path frontend_dist_dir;
    std::filesystem::path fleet_file;
    std::filesystem::path settings_file;
    std::filesystem::path uploads_dir;
    std::filesystem::path logs_dir;
    std::filesystem::path calibration_dir;

    bool operator==(const RuntimePaths&) const = default;
};

// Where the read-only resources and the built web interface lie. A binary
// running from the build tree uses the repository's resources/ and dist/; an
// installed one uses <prefix>/share/nimbrel/{resources,dist}.
struct AppLocations {
    bool packaged = false;
    std::filesystem::path resources_dir;
    std::filesystem::path frontend_dist_dir;
};
const AppLocations& app_locations();

// Reads one environment variable; empty text counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// The data directory rules, without touching the file system.
std::filesystem::path resolve_user_data_dir(const EnvLookup& env, bool windows,
                                            const std::filesystem::path& home);
std::filesystem::path _default_user_data_dir();

// Copies every file of `source` that is missing under `destination`, keeping
// permission bits and access/modification times. Never replaces or deletes.
void _copy_missing_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Resolves, creates and seeds the data directory. File-system errors throw.
RuntimePaths ensure_runtime_data();
RuntimePaths ensure_runtime_data(const AppLocations& app, const std::filesystem::path& data_dir);

// "~" and "~user" at the front of a path become that user's home directory.
std::string expand_user(const std::string& path, const std::filesystem::path& home);
std::filesystem::path home_dir();

}  // namespace nimbrel

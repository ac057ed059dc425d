#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace nimbrel {

// Thrown when a file cannot be written. what() reads like
// "[Errno 13] Permission denied: '/path/settings.json'".
class FileWriteError : public std::runtime_error {
public:
    FileWriteError(int err, const std::filesystem::path& path);
    int error_number() const { return err_; }

private:
    int err_;
};

// Replaces `path` with `data` so that readers see the old file or the new one,
// never a torn one: a temporary file in the same folder is written, synced and
// renamed over the target. An existing target keeps its permission bits. On
// failure the target is untouched and the temporary file removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);

}  // namespace nimbrel

/*
 * Replaces a file's contents so the target path names either the complete old data or the complete
 * new data. The data is written to a hidden temporary file in the same directory, given the
 * target's permissions, and synced to disk. The temporary file is then renamed over the target,
 * and the directory is synced so the rename itself persists. Errors before the rename completes
 * throw FileWriteError with errno and the path, after the temporary file is removed.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel {

// The message has the form [Errno N] strerror text: 'path'.
FileWriteError::FileWriteError(int err, const std::filesystem::path& path)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                         path.string() + "'"),
      err_(err) {}

void write_file_atomic(const std::filesystem::path& path, std::string_view data) {
    // The temporary file lives beside the target so that rename stays within one filesystem.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw FileWriteError(errno, path);

    // Closes and removes the temporary file before throwing, so failures after mkstemp leave
    // nothing behind.
    const auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw FileWriteError(err, path);
    };

    struct stat st {};
    mode_t mode = 0644;
    // An existing target keeps its permission bits; a new one gets 0666 minus the umask, for
    // example 0644 under umask 022.
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so the old value is restored at once.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) fail(errno);

    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // An interrupted write is retried, and short writes loop until every byte is written.
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Contents reach the disk before the name points at them.
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw FileWriteError(err, path);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        throw FileWriteError(err, path);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // The file is already in place, so a failure to open or sync the directory is not thrown.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace nimbrel

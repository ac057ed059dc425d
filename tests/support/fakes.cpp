/*
 * Test helpers backed by the real filesystem. TempDir makes a unique folder and removes it on
 * destruction. ReadOnlyDir makes a folder unwritable for its lifetime, also when running as root.
 * slurp and spit read and replace whole files in binary mode.
 */
#include "fakes.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace nimbrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the path is kept in a mutable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Canonicalised so that paths built from it match fully resolved paths.
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
}

namespace {
// Reads the folder's inode flags, then sets or clears only the immutable bit. Returns false if the
// folder cannot be opened or either ioctl fails, which is common where the filesystem lacks the
// flag or the caller lacks the capability.
bool set_immutable(const fs::path& dir, bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}
}  // namespace

ReadOnlyDir::ReadOnlyDir(const fs::path& dir) : dir_(dir) {
    // Root ignores mode bits, so only the immutable attribute stops its writes, and ok() then
    // reports whether it could be set.
    if (::geteuid() == 0) {
        immutable_ = set_immutable(dir, true);
        ok_ = immutable_;
    } else {
        // Removes write permission for owner, group and others alike.
        fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        ok_ = true;
    }
}

ReadOnlyDir::~ReadOnlyDir() {
    if (immutable_)
        set_immutable(dir_, false);
    else
        fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened contributes no characters, so the result is an empty string.
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& file, const std::string& text) {
    // Truncates any existing content; the file is created if missing.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace nimbrel::testing

/*
 * Checks write_file_atomic in a temporary folder made for each test. Replacing a file keeps its
 * permission bits and leaves no stray files. Failures throw FileWriteError carrying the errno and
 * the target path, while the old content stays in place.
 */
#include "platform/atomic_file.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fakes.h"
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and test name make the folder unique per process and test; remove_all first
        // clears anything left from an earlier run.
        dir_ = fs::temp_directory_path() / ("nimbrel-atomic-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Counts direct entries only; used to spot leftover temporaries.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesContentAndKeepsMode) {
    const fs::path f = dir_ / "settings.json";
    write_file_atomic(f, "first");
    ::chmod(f.c_str(), 0600);
    // Six bytes with a NUL inside; the whole content must be written, not cut off at the NUL.
    write_file_atomic(f, std::string("sec\0nd", 6));
    EXPECT_EQ(slurp(f), std::string("sec\0nd", 6));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The 0600 set on the old file carries over to its replacement.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), 1u);  // no temporary left behind
}

TEST_F(AtomicFile, FailureKeepsOldFileAndNamesTheTarget) {
    const fs::path f = dir_ / "fleet.json";
    write_file_atomic(f, "old");
    // ReadOnlyDir makes dir_ unwritable for its lifetime, and ok() reports whether that worked.
    testing::ReadOnlyDir read_only(dir_);
    ASSERT_TRUE(read_only.ok());
    try {
        write_file_atomic(f, "new");
        FAIL() << "write into a read-only folder succeeded";
    } catch (const FileWriteError& e) {
        // Mode bits give EACCES; the immutable flag (used as root) gives EPERM.
        const std::string text = e.what();
        EXPECT_TRUE(e.error_number() == EACCES || e.error_number() == EPERM) << text;
        // The message format is [Errno n], then the strerror text, then the quoted path.
        EXPECT_EQ(text, "[Errno " + std::to_string(e.error_number()) + "] " + std::strerror(e.error_number()) +
                            ": '" + f.string() + "'");
    }
    EXPECT_EQ(slurp(f), "old");
}

TEST_F(AtomicFile, FailedRenameLeavesNoTemporary) {
    const fs::path target = dir_ / "taken";
    // A non-empty directory at the target makes the final rename fail; the directory must survive
    // and no temporary may remain.
    fs::create_directories(target / "child");
    EXPECT_THROW(write_file_atomic(target, "x"), FileWriteError);
    EXPECT_TRUE(fs::is_directory(target / "child"));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, MissingFolderIsAnError) {
    const fs::path f = dir_ / "nope" / "x.json";
    try {
        write_file_atomic(f, "x");
        FAIL();
    } catch (const FileWriteError& e) {
        // A missing parent folder is reported as ENOENT.
        EXPECT_EQ(e.error_number(), ENOENT);
    }
}

}  // namespace
}  // namespace nimbrel

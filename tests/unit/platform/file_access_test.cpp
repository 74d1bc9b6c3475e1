// Who may read a new file, links at a file's name, and the exclusive lock: what a writer of files other
// programs serve or trust needs from the platform layer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/file_access.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::Readers;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Restores the process's umask on every way out.
class Umask {
  public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t m_old;
};

TEST(FileAccess, ANewFileGetsItsReadersWhateverTheUmaskAndNeverReplacesAnything) {
    test::TempDir dir;
    struct Case {
        Readers readers;
        mode_t umask;
        unsigned mode;
        bool shared;
    };
    const Case cases[] = {
        {Readers::everyone, 077, 0644, true},     // a served file stays readable by the web server's user
        {Readers::owner_only, 000, 0600, false},  // a private key is private even under a lax umask
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path path = dir.path() / ("file" + std::to_string(n++));
        {
            Umask mask(c.umask);
            auto file = File::create_new(path, c.readers);
            ASSERT_TRUE(file) << file.error().message();
            ASSERT_TRUE(file->write(std::as_bytes(std::span(std::string_view("bytes")))));
            ASSERT_TRUE(file->flush());
            ASSERT_TRUE(file->close());
        }
        EXPECT_EQ(mode_of(path), c.mode);
        EXPECT_EQ(platform::readable_by_others(path), c.shared);
        EXPECT_FALSE(File::create_new(path, c.readers)) << "an existing file is never reopened";
        EXPECT_EQ(test::read_file(path), "bytes");
    }
    EXPECT_FALSE(platform::readable_by_others(dir.path() / "missing"));

    // A link at the name is neither written through nor read as the file it names.
    const fs::path target = dir.write("target", "kept");
    fs::create_symlink(target, dir.path() / "link");
    EXPECT_FALSE(File::create_new(dir.path() / "link", Readers::everyone));
    EXPECT_EQ(test::read_file(target), "kept");
    EXPECT_FALSE(File::open_regular_for_reading(dir.path() / "link"));
    EXPECT_TRUE(File::open_regular_for_reading(target));
    EXPECT_TRUE(File::open_for_reading(dir.path() / "link")) << "the other way of opening follows links";
}

TEST(FileAccess, ASecondLockOnTheSameFileFailsAtOnceUntilTheFirstIsReleased) {
    test::TempDir dir;
    const fs::path path = dir.path() / ".lock";
    {
        auto first = platform::FileLock::try_acquire(path);
        ASSERT_TRUE(first && *first) << (first ? "held elsewhere" : first.error().message());
        auto second = platform::FileLock::try_acquire(path);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_FALSE(*second);
    }
    auto again = platform::FileLock::try_acquire(path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again);
    EXPECT_FALSE(platform::FileLock::try_acquire(dir.path() / "missing" / ".lock"));
}

}  // namespace
}  // namespace vaelora

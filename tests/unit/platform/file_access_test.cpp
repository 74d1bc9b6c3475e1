// Who may read a new file, links at a file's name, and the exclusive lock: what a writer of files other
// programs serve or trust needs from the platform layer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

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

TEST(FileAccess, WritesPastTheCacheMixWithOrdinaryOnesAndFallBackWhereRefused) {
    test::TempDir dir;
    auto folder = platform::Folder::open(dir.path());
    ASSERT_TRUE(folder) << folder.error().message();
    auto file = folder->create_file("mixed.bin");
    ASSERT_TRUE(file) << file.error().message();
    // Aligned for any disk; a file system without such writes takes them as ordinary ones.
    constexpr std::size_t BLOCK = 64 * 1024;
    std::vector<std::byte> storage(3 * BLOCK);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    const std::span<std::byte> aligned(storage.data() + (BLOCK - address % BLOCK) % BLOCK, 2 * BLOCK);
    for (std::size_t i = 0; i < aligned.size(); ++i) {
        aligned[i] = static_cast<std::byte>(i * 7 + i / 251);
    }
    std::string expected;
    auto append = [&](std::span<const std::byte> bytes, bool direct) {
        auto written = direct ? file->write_direct(bytes) : file->write(bytes);
        ASSERT_TRUE(written) << written.error().message();
        expected.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    append(aligned, true);                           // at an aligned length
    append(aligned.first(100), false);               // an ordinary tail after it
    append(aligned.first(BLOCK), true);              // refused at an unaligned length: written as usual
    append(aligned.subspan(3, BLOCK), true);         // unaligned memory too
    append(aligned.subspan(BLOCK - 100, 5), false);  // and ordinary writes still follow
    ASSERT_TRUE(file->close());
    EXPECT_EQ(test::read_file(dir.path() / "mixed.bin"), expected);
}

}  // namespace
}  // namespace vaelora

/*
 * Checks that write_file_atomically() either replaces a file completely or leaves things as they
 * were. The tests work in temporary folders and read back both the target's content and the
 * folder's listing, since a leftover temporary file would show only in the listing. Failures are
 * provoked by a lowered file size limit, by a folder in the target's place and by a missing parent
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "storage/atomic_file.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

// Lists just the folder's direct entries; a set makes the comparison independent of the order in
// which the directory returns them.
std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(AtomicFile, ReplacesTheWholeFileAndKeepsItsPermissions) {
    test::TempDir dir;
    // Much longer than the new text, so old bytes left behind would show.
    const auto file = dir.write("settings.json", std::string(4096, 'x'));
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(write_file_atomically(file, "{}").has_value());
    EXPECT_EQ(test::read_file(file), "{}");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves out the file type bits, which st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // The target need not exist, and empty content is valid.
    ASSERT_TRUE(write_file_atomically(dir.path() / "fresh.json", "").has_value());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings.json", "fresh.json"}));
}

// Lets a write fail half-way, as a full disk would: the file size limit of this process is lowered for
// the scope (the signal it raises is ignored so the write call itself reports EFBIG).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Ignored before the limit is lowered, because the signal's default action ends the
        // process.
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_old;
        // Lowers only the soft limit; the unchanged hard limit lets the destructor raise it again.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        // Restored after the limit, so the default action is not back while the low limit is in
        // force.
        std::signal(SIGXFSZ, m_old_handler);
    }
    // A copy would restore the old settings a second time, at the end of its own scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit m_old{};
    void (*m_old_handler)(int) = nullptr;
};

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    test::TempDir dir;
    const std::string old_text = R"({"locale": "fr"})";
    const auto file = dir.write("settings.json", old_text);
    {
        // The 100000 bytes cannot fit into 64, so the write fails after it has begun. The limit
        // holds for the whole process and ends with this block, before the checks that follow.
        FileSizeLimit limit(64);
        auto result = write_file_atomically(file, std::string(100000, ' '));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::io);
        EXPECT_NE(result.error().message().find("cannot write"), std::string::npos)
            << result.error().message();
    }
    EXPECT_EQ(test::read_file(file), old_text);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});

    // The name is taken by a folder: the rename fails and the folder keeps what it holds.
    dir.write("state.json/keep.txt", "kept");
    auto over_folder = write_file_atomically(dir.path() / "state.json", "{}");
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_EQ(over_folder.error().kind(), ErrorKind::io);
    EXPECT_EQ(test::read_file(dir.path() / "state.json" / "keep.txt"), "kept");
    // Here the content was written and the last step failed, so the temporary file has to be
    // removed again.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings.json", "state.json"}));

    // A missing parent folder is an error and is not created on the way.
    auto no_folder = write_file_atomically(dir.path() / "missing" / "state.json", "{}");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().kind(), ErrorKind::io);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace vaelora

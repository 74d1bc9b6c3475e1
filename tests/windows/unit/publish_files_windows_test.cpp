// The publisher's file operations on the Windows platform layer: copies with digests, replacement by rename,
// the tree lock and the signing key that only its owner may read.

#include <gtest/gtest.h>

#include "platform/file_access.hpp"
#include "support/content.hpp"
#include "support/paths.hpp"
#include "tree_files.hpp"
#include "windows_paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using test::utf8_path;

TEST(PublishFilesWindows, CopiesWithTheDigestAndReplacesWholeFiles) {
    test::TempDir dir;
    // 3 << 20 is 3,145,728 bytes, or 3 MiB.
    const std::string bytes = test::pattern(3 << 20, 7);
    const fs::path source = dir.write("in.bin", bytes);
    const fs::path target = dir.path() / utf8_path("\xE5\x9C\xB0\xE5\x9B\xB3.pak");  // 地図.pak
    auto copied = publish::copy_and_hash(source, target);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->size, bytes.size());
    EXPECT_EQ(copied->sha256, test::sha256_of(bytes));
    // Reading the copy back must give the same size and digest as were computed while copying.
    EXPECT_EQ(publish::hash_file(target), *copied);
    EXPECT_FALSE(publish::copy_and_hash(source, target)) << "the target must not exist yet";
    // A folder is no regular file and has no digest.
    EXPECT_FALSE(publish::hash_file(dir.path()));

    ASSERT_TRUE(publish::write_file_replacing(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    // Only in.bin and the target may remain: a temporary file left by the replacement would make
    // it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(PublishFilesWindows, ASecondLockOnTheTreeFailsAtOnce) {
    test::TempDir dir;
    auto first = publish::lock_tree(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    // The first lock is still held by its variable, so this attempt must be refused even within
    // the same process.
    auto second = publish::lock_tree(dir.path());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("another vaelora-publish"), std::string::npos);
}

TEST(PublishFilesWindows, AKeyWrittenForItsOwnerIsNotReadableByOthers) {
    test::TempDir dir;
    const fs::path key = dir.path() / "release.key";
    ASSERT_TRUE(publish::write_new_file(key, "private", platform::Readers::owner_only));
    EXPECT_EQ(test::read_file(key), "private");
    // Compared with false, not negated: a failed query has no value and would not equal false.
    EXPECT_EQ(platform::readable_by_others(key), false);
    EXPECT_FALSE(publish::write_new_file(key, "again", platform::Readers::owner_only));
    // The refused second write must leave the first key as it was.
    EXPECT_EQ(test::read_file(key), "private");

    const fs::path open = dir.path() / "release.key.pub";
    ASSERT_TRUE(publish::write_new_file(open, "public", platform::Readers::everyone));
    // Here the missing result itself is tested: for a file that does not exist there is an error,
    // not an answer.
    EXPECT_FALSE(platform::readable_by_others(dir.path() / "missing"));
}

}  // namespace
}  // namespace vaelora

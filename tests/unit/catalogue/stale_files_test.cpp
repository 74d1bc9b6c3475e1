// Removal of files no manifest path names: the safety rule, links, read-only files, folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "catalogue/stale_files.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;

// Each test builds a real folder tree in a temporary folder, runs the cleanup against a list of
// relative manifest paths, and checks both the returned count and what is left on disk. All but
// one go through remove_stale_files; the other calls find_stale_files and delete_stale_files
// itself, so that the tree can change between the two steps. Listed paths need not exist: several
// tests add absent names, because the number of listed paths limits how many extras may be
// deleted. count_files gives a tally that does not depend on the count the cleanup reports.
std::size_t count_files(const fs::path& root) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so a link to a file would be counted without the second
        // condition.
        n += e.is_regular_file() && !e.is_symlink() ? 1 : 0;
    }
    return n;
}

TEST(StaleFiles, NothingIsDeletedWhenTheExtrasOutnumberTheManifest) {
    struct Case {
        std::size_t listed;
        std::size_t extra;
        std::size_t deleted;
    };
    // Extras are deleted up to and including the number of listed files: 3 listed and 3 extra
    // deletes 3, while 3 listed and 4 extra deletes none, not just the surplus. With an empty
    // manifest a single extra is already too many, so {0, 5} keeps all five.
    const std::vector<Case> cases = {
        {0, 0, 0}, {0, 5, 0},    {3, 0, 0},   {3, 2, 2},    {3, 3, 3},
        {3, 4, 0}, {50, 50, 50}, {50, 51, 0}, {60, 60, 60}, {60, 61, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.listed) + " listed, " + std::to_string(c.extra) + " extra");
        test::TempDir dir;
        std::vector<std::string> manifest;
        for (std::size_t i = 0; i < c.listed; ++i) {
            // The index in the file name keeps paths unique while the remainder spreads them over
            // at most seven folders; file 8 becomes "keep/1/f8.pak".
            manifest.push_back("keep/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".pak");
            dir.write(manifest.back(), "k");
        }
        for (std::size_t i = 0; i < c.extra; ++i) {
            dir.write("old/" + std::to_string(i % 5) + "/x" + std::to_string(i) + ".pak", "x");
        }
        auto deleted = remove_stale_files(dir.path(), manifest);
        ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
        EXPECT_EQ(*deleted, c.deleted);
        EXPECT_EQ(count_files(dir.path()), c.listed + c.extra - c.deleted);
        // The tally alone would still be right if a listed file had been deleted in place of an
        // extra one, so each listed path is looked up too.
        for (const auto& path : manifest) {
            EXPECT_TRUE(fs::exists(dir.path() / path)) << path;
        }
    }
}

TEST(StaleFiles, ANameDifferingOnlyInLetterCaseIsTheSameFileWhereTheSystemIgnoresCase) {
    test::TempDir dir;
    // Three listed names against at most one extra keep the case under the deletion limit, so a
    // result of 0 can only come from matching the names.
    const std::vector<std::string> manifest = {"Data/Map.PAK", "a.pak", "b.pak"};
    dir.write("a.pak", "a");
    dir.write("b.pak", "b");
    dir.write("data/map.pak", "m");
    auto deleted = remove_stale_files(dir.path(), manifest);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    // Windows finds "Data/Map.PAK" on disk as "data/map.pak": it is the listed file, not an extra one.
    const bool ignores_case = OS_NAME == "windows";
    EXPECT_EQ(*deleted, ignores_case ? 0u : 1u);
    EXPECT_EQ(fs::exists(dir.path() / "data" / "map.pak"), ignores_case);
}

TEST(StaleFiles, LinksAreNeitherFollowedNorDeletedAndFoldersStay) {
    test::TempDir outside;
    auto outside_file = outside.write("precious/save.dat", "mine");
    test::TempDir dir;
    dir.write("game.pak", "g");
    dir.write("Vaelora", "old executable, not listed");
    dir.write("textures/a.dl.tmp", "partial");
    auto read_only = dir.write("textures/ro.pak", "read-only");
    // On POSIX systems deleting a file depends on the permissions of its folder, not its own, so a
    // read-only stale file goes like the others.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(dir.path() / "empty");
    fs::create_symlink(outside_file, dir.path() / "link-to-file");
    fs::create_directory_symlink(outside.path() / "precious", dir.path() / "link-to-folder");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    // "./game.pak" spells the first entry again. The absent names keep the list longer than the
    // three extras: the old executable, the partial download and the read-only file.
    const std::vector<std::string> manifest = {"game.pak", "./game.pak", "textures/b.pak", "x", "y"};

    auto deleted = remove_stale_files(dir.path(), manifest);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    // The three links are not among the extras. Counting them would give six against five listed
    // paths, and nothing would be deleted.
    EXPECT_EQ(*deleted, 3u);
    EXPECT_TRUE(fs::exists(dir.path() / "game.pak"));
    EXPECT_FALSE(fs::exists(dir.path() / "Vaelora"));
    EXPECT_FALSE(fs::exists(dir.path() / "textures" / "a.dl.tmp"));
    EXPECT_FALSE(fs::exists(read_only));
    EXPECT_TRUE(fs::is_directory(dir.path() / "textures"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "empty"));
    // is_symlink looks at the link itself; exists would follow it and report false for the
    // dangling one even when it is still there.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link-to-file"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link-to-folder"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
    // Both the file link and the folder link lead to this file, so its content shows that neither
    // was followed.
    EXPECT_EQ(test::read_file(outside_file), "mine");
}

// Names that no manifest path can produce (the launcher drops components holding ":" or "\\") are ordinary
// folder names on the disk. The walk lists them by their real names: their files are extra, never
// attributed elsewhere, and a pipe among them blocks nothing.
TEST(StaleFiles, FoldersWithNamesNoManifestCanProduceAreWalkedByTheirRealNames) {
    test::TempDir dir;
    // The third and fourth entries spell the odd paths exactly as they are on disk, yet those
    // files still count as extra. The absent d1 to d4 keep the three extras under the limit.
    const std::vector<std::string> manifest = {
        "a.png", "b/c.pak", "shots 12:30/a.png", "a\\b/c.pak", "d1", "d2", "d3", "d4"};
    dir.write("a.png", "listed");
    dir.write("b/c.pak", "listed");
    dir.write("shots 12:30/a.png", "screenshot");
    dir.write("shots 12:30/deeper/b.png", "screenshot");
    dir.write("a\\b/c.pak", "odd folder");
    // mkfifo creates no folders, so the files above must be written first. Opening a pipe to read
    // normally waits for a writer, so a walk that opened it would hang here.
    ASSERT_EQ(::mkfifo((dir.path() / "shots 12:30" / "pipe").c_str(), 0600), 0);

    auto deleted = remove_stale_files(dir.path(), manifest);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_EQ(*deleted, 3U);
    EXPECT_EQ(test::read_file(dir.path() / "a.png"), "listed");
    EXPECT_EQ(test::read_file(dir.path() / "b" / "c.pak"), "listed");
    EXPECT_FALSE(fs::exists(dir.path() / "shots 12:30" / "a.png"));
    EXPECT_FALSE(fs::exists(dir.path() / "shots 12:30" / "deeper" / "b.png"));
    EXPECT_FALSE(fs::exists(dir.path() / "a\\b" / "c.pak"));
    EXPECT_TRUE(fs::is_fifo(dir.path() / "shots 12:30" / "pipe"));
}

// Between the listing and the deletion another program replaces a folder by a link to a folder holding
// files of the same names: the deletion does not reach through it.
TEST(StaleFiles, AFolderSwappedForALinkAfterTheListingIsNotEntered) {
    test::TempDir outside;
    outside.write("old/x.pak", "not ours");
    test::TempDir dir;
    dir.write("keep.pak", "k");
    dir.write("old/x.pak", "stale");
    auto stale = find_stale_files(dir.path(), {"keep.pak", "k2", "k3"});
    ASSERT_TRUE(stale.has_value()) << stale.error().message();
    // Without an entry in the listing, the count of 0 below would prove nothing.
    ASSERT_EQ(stale->extra.size(), 1U);

    fs::remove_all(dir.path() / "old");
    // The target also holds x.pak, so the listed path still resolves to a real file, and a
    // deletion by full path would remove it and return 1.
    fs::create_directory_symlink(outside.path() / "old", dir.path() / "old");
    EXPECT_EQ(delete_stale_files(*stale), 0U);
    EXPECT_EQ(test::read_file(outside.path() / "old" / "x.pak"), "not ours");
}

TEST(StaleFiles, AMissingDataFolderDeletesNothingAndIsNotCreated) {
    test::TempDir dir;
    // A missing folder is an empty result, not an error. Checking the parent "Game" below is
    // enough, since "data" could not exist without it.
    auto deleted = remove_stale_files(dir.path() / "Game" / "data", {"a"});
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "Game"));
}

TEST(StaleFiles, AFolderThatCannotBeListedFailsBeforeAnyDeletion) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root from listing";
    }
    test::TempDir dir;
    dir.write("a/stale.pak", "x");
    dir.write("b/locked/inner.pak", "y");
    fs::permissions(dir.path() / "b" / "locked", fs::perms::none);
    // Three absent names allow up to three deletions, so what saves a/stale.pak is the failed walk
    // and not the limit.
    auto deleted = remove_stale_files(dir.path(), {"1", "2", "3"});
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind(), ErrorKind::io);
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "stale.pak"));
}

// Walks stop at a fixed depth, with an error naming the folder where they stopped and before any deletion.
TEST(StaleFiles, FoldersDeeperThanTheBoundEndTheWalkWithAnErrorNamingTheFolder) {
    // The bound itself is still allowed: a file inside MAX_FOLDER_DEPTH nested folders is found
    // and deleted along with top.pak, and one folder more is an error.
    for (const std::size_t depth : {MAX_FOLDER_DEPTH, MAX_FOLDER_DEPTH + 1}) {
        SCOPED_TRACE(depth);
        test::TempDir dir;
        fs::path chain;
        for (std::size_t i = 0; i < depth; ++i) {
            chain /= "d";
        }
        dir.write(chain / "deep.pak", "x");
        dir.write("top.pak", "y");
        auto deleted = remove_stale_files(dir.path(), {"1", "2", "3"});
        if (depth == MAX_FOLDER_DEPTH) {
            ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
            EXPECT_EQ(*deleted, 2U);
            continue;
        }
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().kind(), ErrorKind::io);
        // The folder named is the last one within the bound, the parent of the one too deep. With
        // a bound of 2, the chain d/d/d would be reported as d/d.
        EXPECT_NE(
            deleted.error().message().find(path_text(dir.path() / chain.parent_path()) + " holds folders"),
            std::string::npos)
            << deleted.error().message();
        EXPECT_TRUE(fs::exists(dir.path() / chain / "deep.pak"));
        EXPECT_TRUE(fs::exists(dir.path() / "top.pak"));
    }
}

}  // namespace
}  // namespace vaelora

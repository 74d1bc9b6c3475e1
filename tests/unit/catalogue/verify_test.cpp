// The pieces of the verification on real files: a file's digest, the size comparison of the quick pass
// (also while the manifest is read), the full verification's reports and the progress payload.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/file_digest.hpp"
#include "catalogue/file_sizes.hpp"
#include "catalogue/sizes_while_reading.hpp"
#include "catalogue/verify.hpp"
#include "catalogue/verify_progress.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

std::string digest_of(const std::string& content) {
    Sha256 sha;
    sha.update(content);
    return sha.hex_final();
}

TEST(Sha256File, DigestsWholeFilesInChunks) {
    test::TempDir dir;
    std::string big(3 * VERIFY_BUFFER_SIZE + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7919 % 251);
    }
    struct Case {
        std::string content;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(VERIFY_BUFFER_SIZE, 'a'), digest_of(std::string(VERIFY_BUFFER_SIZE, 'a'))},
        {big, digest_of(big)},
    };
    for (const auto& c : cases) {
        auto path = dir.write("f.bin", c.content);
        auto digest = sha256_file(path);
        ASSERT_TRUE(digest.has_value()) << digest.error().message();
        EXPECT_EQ(*digest, c.digest);
    }
    for (const auto& unreadable : {dir.path() / "missing.bin", dir.path()}) {
        auto digest = sha256_file(unreadable);
        ASSERT_FALSE(digest.has_value()) << unreadable;
        EXPECT_EQ(digest.error().kind(), ErrorKind::io);
    }
}

// A manifest listing `files`, and a text handed out in pieces of 1000 bytes.
std::string manifest_text(const ManifestFiles& files) {
    Json list = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
        list.push_back({{"path", files.path(i)}, {"size", files.file_size(i)}, {"sha256", files.sha256(i)}});
    }
    return Json{{"version", "1"}, {"generated_at", "t"}, {"hash", "h"}, {"files", list}}.dump();
}

std::function<std::string_view()> pieces_of(std::string text) {
    return [text = std::move(text), at = std::size_t{0}]() mutable {
        std::string_view piece = std::string_view(text).substr(at, 1000);
        at += piece.size();
        return piece;
    };
}

// The quick pass reads sizes by name from the folder of the previous entry; the verdict must be the one a
// full-path read gives, through links, across folders in any order and at every kind of non-file.
TEST(SizesMatch, AgreesWithFullPathReadsOfEveryEntry) {
#ifdef _WIN32
    GTEST_SKIP() << "the case is made of symbolic links, which Windows grants only by privilege";
#endif
    namespace fs = std::filesystem;
    test::TempDir dir;
    test::TempDir outside;
    const fs::path& data = dir.path();
    auto write = [](const fs::path& file, std::size_t size) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    };
    write(data / "top.bin", 3);
    write(data / "a" / "one.bin", 1);
    write(data / "a" / "b" / "two.bin", 2);
    write(outside.path() / "real" / "file.bin", 5);
    fs::create_directory_symlink(outside.path() / "real", data / "linked-folder");
    fs::create_symlink(data / "a" / "one.bin", data / "a" / "link.bin");
    fs::create_symlink(data / "nowhere", data / "dangling");
    fs::create_directory(data / "a" / "folder.bin");

    struct Case {
        const char* name;
        ManifestFiles entries;
        bool match;
    };
    const std::vector<Case> cases = {
        {"files in several folders, folders revisited",
         {{"a/one.bin", 1, ""}, {"top.bin", 3, ""}, {"a/b/two.bin", 2, ""}, {"./a//one.bin", 1, ""}},
         true},
        {"links followed, to a file and through a folder",
         {{"a/link.bin", 1, ""}, {"linked-folder/file.bin", 5, ""}},
         true},
        {"wrong size after good entries", {{"a/one.bin", 1, ""}, {"a/b/two.bin", 3, ""}}, false},
        {"missing file", {{"a/missing.bin", 0, ""}}, false},
        {"missing folder", {{"gone/one.bin", 0, ""}}, false},
        {"a file used as a folder", {{"top.bin/one.bin", 0, ""}}, false},
        {"dangling link", {{"dangling", 0, ""}}, false},
        {"a folder in place of the file", {{"a/folder.bin", 0, ""}}, false},
        {"the data folder itself", {{"..", 0, ""}}, false},
    };
    // The same pass while a manifest of the entries is read, after readings of the `earlier` manifests.
    auto while_read = [&](const ManifestFiles& entries,
                          const std::vector<const ManifestFiles*>& earlier = {}) {
        SizesWhileReading sizes(data);
        std::expected<Manifest, LauncherError> read;
        for (const ManifestFiles* files : earlier) {
            read = read_manifest(pieces_of(manifest_text(*files)), &sizes);
        }
        const std::string text = manifest_text(entries);
        read = read_manifest(pieces_of(text), &sizes);
        EXPECT_TRUE(read.has_value());
        return sizes.result(read->files);
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sizes_match(data, c.entries), c.match) << c.name;
        EXPECT_EQ(while_read(c.entries), c.match) << c.name;
    }
    // Enough entries for the pass to be spread over threads, the failing one last.
    ManifestFiles many;
    for (int i = 0; i < 5000; ++i) {
        many.push_back(FileEntry{"a/b/two.bin", 2, ""});
    }
    ManifestFiles good = many;
    EXPECT_TRUE(sizes_match(data, many));
    EXPECT_TRUE(while_read(many));
    many.push_back(FileEntry{"a/b/missing.bin", 2, ""});
    EXPECT_FALSE(sizes_match(data, many));
    EXPECT_FALSE(while_read(many));
    // A reading started over (the text read again, or another text after a retry) counts alone.
    ManifestFiles bad_early = {{"a/missing.bin", 0, ""}};
    for (int i = 0; i < 3000; ++i) {
        bad_early.push_back(FileEntry{"a/one.bin", 1, ""});
    }
    EXPECT_TRUE(while_read(good, {&bad_early}));
    EXPECT_FALSE(while_read(bad_early, {&good}));
    EXPECT_FALSE(while_read(many, {&good, &good}));
}

TEST(VerifyFiles, EveryCheckIsReportedOnceInRisingCountsAlsoWhenChecksOutrunTheReports) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const std::string good = "good content";
    fs::create_directories(dir.path() / "a");
    std::ofstream(dir.path() / "a" / "good.bin", std::ios::binary) << good;
    // Mostly missing files, which are checked far faster than they are reported, and every 97th a good one.
    ManifestFiles entries;
    constexpr std::size_t COUNT = 20'000;
    for (std::size_t i = 0; i < COUNT; ++i) {
        if (i % 97 == 0) {
            entries.push_back(FileEntry{"a/good.bin", good.size(), digest_of(good)});
        } else {
            entries.push_back(FileEntry{"a/missing" + std::to_string(i) + ".bin", 1, digest_of("x")});
        }
    }
    std::vector<std::size_t> counts;
    std::atomic<int> inside{0};
    bool overlapped = false;
    const auto listed = verify_files(dir.path(), entries, [&](std::size_t done, std::size_t total) {
        overlapped = overlapped || inside.fetch_add(1) != 0;
        EXPECT_EQ(total, COUNT);
        counts.push_back(done);
        inside.fetch_sub(1);
    });
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(counts.size(), COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) {
        ASSERT_EQ(counts[i], i + 1);
    }
    std::vector<std::size_t> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < COUNT; ++i) {
        if (i % 97 != 0) {
            missing.push_back(i);
        }
    }
    EXPECT_EQ(sorted, missing);
}

TEST(VerifyProgress, PayloadIsTheTreesText) {
    for (const auto& [done, total] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {7, 1'000'000}, {SIZE_MAX, SIZE_MAX}}) {
        EXPECT_EQ(verify_progress_json(done, total), Json({{"done", done}, {"total", total}}).dump());
    }
}

}  // namespace
}  // namespace vaelora

/*
 * Runs download_file against a loopback server and checks what a call returns, what it leaves at
 * the target and at the temporary name beside it, and which range it asked for. A test plants
 * files under the data folder, sets the server's answers, calls fetch() and then reads back the
 * disk, the progress counters and the request log. Received bytes gather in the temporary file,
 * which takes the target's place only when the content matches the entry's digest, so a failed
 * call leaves the old target as it was. A temporary file that is a plausible beginning of the
 * content is the state handed from one call to the next. The cancel flag, the rate limit and the
 * progress are shared with the running call, and some tests change them from a second thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/build_config.hpp"
#include "download/download_file.hpp"
#include "download/download_job.hpp"
#include "download/folder_cache.hpp"
#include "download/transfer_paths.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "test_content.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using namespace download_test;
using test::LoopbackServer;
using test::Response;
using test::TempDir;

// The cast to unsigned char matters: toupper is undefined for a negative char value, which bytes
// above 0x7F have where char is signed.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// GoogleTest builds a new fixture for each test, so the server, the folder and the counters start
// fresh there. Rounds of a loop inside one test share them, which is why such loops use a new path
// per round or clear the data folder.
class DownloadFile : public ::testing::Test {
  protected:
    LoopbackServer server;
    TempDir dir;
    net::HttpClient client = *build_download_client(std::nullopt);
    // The byte count adds up over calls and is not set back by download_file, so a loop that
    // checks it resets it to 0 first.
    JobProgress progress;
    RateLimit rate_limit;
    std::atomic<bool> cancel{false};
    // The content that entry() describes by size and digest: 1000 bytes, so a planted prefix of
    // 400 leaves 600 to fetch.
    const std::string content = pattern(1000);

    std::filesystem::path data() const { return dir.path() / "data"; }
    std::filesystem::path local(const std::string& path) const { return data() / path; }
    // The extension is replaced, not appended: maps/hero.pak becomes maps/hero.dl.tmp. Files in
    // one folder that differ only in their extension would therefore share a temporary file, so
    // tests here give them different stems.
    std::filesystem::path temp(const std::string& path) const { return temporary_path(local(path)); }
    // The path as the request carries it. Nothing is encoded here: a caller whose path needs
    // percent-encoding passes the encoded form.
    static std::string served(const std::string& path) {
        return "/" + std::string(OS_NAME) + "/data/" + path;
    }
    // Size and digest are those of `content` whatever the path, so a fetch succeeds only if the
    // finished file holds exactly these bytes. Failures are provoked through the server's answer
    // or the disk, not through the entry.
    FileEntry entry(const std::string& path) const {
        return FileEntry{path, content.size(), sha256_of(content)};
    }

    std::expected<void, LauncherError> fetch(const FileEntry& e) {
        return download_file(client, e, TransferSite{server.base_url(), data()}, progress, rate_limit,
                             cancel);
    }
    // The Range header of request number `index` (from 0) for this path. An empty result means the
    // request asked for the whole file; a request that was not made is recorded as a test failure
    // too, so a comparison with nullopt cannot pass just because nothing was sent.
    std::optional<std::string> range_of(const std::string& path, std::size_t index) const {
        auto requests = server.requests(served(path));
        if (index >= requests.size()) {
            ADD_FAILURE() << "no request " << index << " for " << path;
            return std::nullopt;
        }
        return requests[index].header("range");
    }
};

TEST_F(DownloadFile, ResumesAPartialFileWithAnOpenEndedRange) {
    dir.write("data/maps/hero.dl.tmp", content.substr(0, 400));
    // An older installed copy stands at the target as well: it must be replaced, and must not be
    // taken for the partial content.
    dir.write("data/maps/hero.pak", "old version");
    server.serve(served("maps/hero.pak"), ranged(content));

    ASSERT_TRUE(fetch(entry("maps/hero.pak")));
    EXPECT_EQ(range_of("maps/hero.pak", 0), "bytes=400-");
    EXPECT_EQ(test::read_file(local("maps/hero.pak")), content);
    EXPECT_FALSE(std::filesystem::exists(temp("maps/hero.pak")));
    // The resumed 400 bytes are counted again, then the 600 received.
    EXPECT_EQ(progress.completed_bytes.load(), 1000U);
    EXPECT_EQ(progress.current_file(), "maps/hero.pak");
}

TEST_F(DownloadFile, StartsAfreshWhenThePartialFileCannotBeResumed) {
    // Three lengths that leave nothing to resume: 0 has no bytes to keep, 1000 is already the full
    // size so no byte is left to ask for, and 1500 is longer than the entry. The bytes come from
    // another seed, so keeping them would also fail the digest.
    for (std::size_t length : {std::size_t{0}, std::size_t{1000}, std::size_t{1500}}) {
        SCOPED_TRACE(length);
        const std::string path = "p" + std::to_string(length) + ".bin";
        dir.write("data/" + temp(path).filename().string(), pattern(length, 7));
        server.serve(served(path), ranged(content));
        progress.completed_bytes = 0;

        ASSERT_TRUE(fetch(entry(path)));
        EXPECT_EQ(range_of(path, 0), std::nullopt);
        EXPECT_EQ(test::read_file(local(path)), content);
        // Discarded bytes are not counted: a planted file of 1500 still gives 1000, not 2500.
        EXPECT_EQ(progress.completed_bytes.load(), 1000U);
    }
}

TEST_F(DownloadFile, AWholeBodyAnsweringARangeReplacesThePartialContent) {
    // The partial content is stale: a server that ignores the range still yields the right file.
    dir.write("data/a.dl.tmp", pattern(400, 9));
    server.serve(served("a.bin"), whole(content));

    ASSERT_TRUE(fetch(entry("a.bin")));
    EXPECT_EQ(range_of("a.bin", 0), "bytes=400-");
    EXPECT_EQ(test::read_file(local("a.bin")), content);
    // The 400 bytes are counted when the resume starts and are not taken back when the server
    // sends the file from its beginning: 400 + 1000 = 1400. The count can therefore exceed the
    // entry's size.
    EXPECT_EQ(progress.completed_bytes.load(), 1400U);
}

TEST_F(DownloadFile, AnUpperCaseDigestMatchesAndPathPiecesAreEncoded) {
    const std::string path = "dir one/a+b#c?d%e/caf\xC3\xA9.pak";
    // The server knows the file only under its encoded name, so the fetch succeeds only if that
    // form is requested: '/' stays a separator, '%' becomes %25 and the two UTF-8 bytes of the
    // accented letter become %C3%A9. On disk the name stays unencoded.
    server.serve(served("dir%20one/a%2Bb%23c%3Fd%25e/caf%C3%A9.pak"), whole(content));
    FileEntry e = entry(path);
    e.sha256 = upper(e.sha256);

    ASSERT_TRUE(fetch(e));
    EXPECT_EQ(test::read_file(local(path)), content);
}

struct FailureCase {
    const char* name;
    Response response;
    ErrorKind kind;
    // The length of the temporary file kept for a later resume; 0 when it is deleted.
    std::uintmax_t temp_kept;
};

TEST_F(DownloadFile, FailuresLeaveTheTargetAloneAndKeepOnlyResumableContent) {
    // Every case starts with 300 good bytes in the temporary file. The 404 brings no content, so
    // those 300 stay. Both wrong bodies end in a digest mismatch, and the file is deleted because
    // resuming it could not give the right content. The dropped answer ignores the range and
    // starts at byte 0, so its 700 bytes replace the 300 instead of following them.
    const std::vector<FailureCase> cases = {
        {"status-404", Response::text(404, "missing"), ErrorKind::network_status, 300},
        {"corrupted-body", whole(pattern(1000, 5)), ErrorKind::hash_mismatch, 0},
        {"body-longer-than-the-size", whole(content + pattern(4 << 20, 3)), ErrorKind::hash_mismatch, 0},
        {"connection-dropped", dropped(content, 700), ErrorKind::network_other, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(c.name) + ".bin";
        dir.write("data/" + path, "old file");
        dir.write("data/" + temp(path).filename().string(), content.substr(0, 300));
        server.serve(served(path), c.response);
        progress.completed_bytes = 0;

        auto result = fetch(entry(path));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
        EXPECT_EQ(test::read_file(local(path)), "old file");
        // With an error code, file_size reports a missing file instead of throwing; the next check
        // turns that into the 0 that stands for a deleted file.
        std::error_code ec;
        auto kept = std::filesystem::file_size(temp(path), ec);
        EXPECT_EQ(ec ? 0 : kept, c.temp_kept);
        // The resumed 300 bytes, then nothing beyond the entry's size is ever written or counted.
        EXPECT_LE(progress.completed_bytes.load(), 300U + 1000U);
        if (c.kind == ErrorKind::hash_mismatch) {
            const auto& details = std::get<HashMismatchDetails>(result.error().payload());
            EXPECT_EQ(details.path, path);
            EXPECT_EQ(details.expected, sha256_of(content));
            EXPECT_NE(details.got, details.expected);
        }
        if (c.kind == ErrorKind::network_status) {
            EXPECT_EQ(result.error().to_json()["data"],
                      Json({{"status", 404}, {"url", server.url(served(path))}}));
        }
    }
}

TEST_F(DownloadFile, ADroppedConnectionIsResumedWhereItStopped) {
    // The scripted answers are used one per request, in order. The first call fails although a
    // good answer is next in line: download_file does not try again by itself, and resuming is
    // left to the caller's next call.
    server.script(served("big.bin"), {dropped(content, 700), ranged(content)});
    auto first = fetch(entry("big.bin"));
    ASSERT_FALSE(first);
    EXPECT_EQ(std::filesystem::file_size(temp("big.bin")), 700U);

    ASSERT_TRUE(fetch(entry("big.bin")));
    EXPECT_EQ(range_of("big.bin", 1), "bytes=700-");
    EXPECT_EQ(test::read_file(local("big.bin")), content);
}

// Files of a megabyte and more go past the file cache in aligned writes: every length, resume point and
// interruption must still leave exactly the bytes received, wherever they fall against the alignment.
TEST_F(DownloadFile, LargeFilesKeepExactlyTheirBytesWhereverATransferStopsOrResumes) {
    struct Case {
        const char* why;
        std::size_t size;
        std::size_t partial;  // planted beforehand (0: none)
        std::size_t drop;     // the first answer stops after this many bytes of the body (0: it does not)
    };
    // The last case shows the arithmetic: with an alignment of 4096, the first boundary after
    // 700001 is 700416, and 300 more bytes end at 700301, short of it. The piece written after the
    // resume then neither starts nor ends on a boundary.
    const Case cases[] = {
        {"a length that is no multiple of any alignment", 3 * 1024 * 1024 + 12345, 0, 0},
        {"exactly one write's worth", 1024 * 1024, 0, 0},
        {"dropped at an unaligned point, then resumed", 2 * 1024 * 1024 + 999, 0, 1024 * 1024 + 4097},
        {"resumed from an unaligned partial file", 2 * 1024 * 1024 + 1, 1000003, 0},
        {"resumed, then dropped again before the next aligned point", 2 * 1024 * 1024, 700001, 300},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = "large/f" + std::to_string(n++) + ".pak";
        // `n` was already increased by the line above, so f0 is filled from seed 1. A different
        // seed per round keeps the contents of two rounds from matching.
        const std::string body = pattern(c.size, n);
        const FileEntry e{path, body.size(), sha256_of(body)};
        if (c.partial > 0) {
            // Cutting three characters removes "pak" but keeps the dot: large/f3.pak gives
            // large/f3.dl.tmp.
            dir.write("data/" + path.substr(0, path.size() - 3) + "dl.tmp", body.substr(0, c.partial));
        }
        std::vector<Response> answers;
        if (c.drop > 0) {
            answers.push_back(dropped(body, c.drop));
            // Makes the cut-off answer start at the requested offset, so that `drop` counts from
            // the end of the partial file. Without it the body would start at byte 0 and the sum
            // checked below would not hold.
            answers.back().honour_range = true;
        }
        answers.push_back(ranged(body));
        server.script(served(path), answers);
        if (c.drop > 0) {
            ASSERT_FALSE(fetch(e));
            // Compares the bytes and not just the length: an unaligned tail must be neither lost
            // nor padded. In the last case this is the first 700001 + 300 = 700301 bytes.
            EXPECT_EQ(test::read_file(temp(path)), body.substr(0, c.partial + c.drop));
        }
        ASSERT_TRUE(fetch(e));
        EXPECT_EQ(test::read_file(local(path)), body);
        EXPECT_FALSE(std::filesystem::exists(temp(path)));
    }
}

TEST_F(DownloadFile, CancellationBeforeTheCallTouchesNothing) {
    // The flag is looked at before anything else happens: no data folder is created, no current
    // file is reported and no request is sent.
    cancel = true;
    auto result = fetch(entry("deep/x.bin"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::cancelled);
    EXPECT_FALSE(std::filesystem::exists(data()));
    EXPECT_EQ(progress.current_file(), "");
    EXPECT_EQ(server.requests().size(), 0U);
}

TEST_F(DownloadFile, CancellationWhileStreamingKeepsWhatWasWrittenForTheNextJob) {
    // Ten pieces of 100 bytes, 100 ms apart, take about a second, which leaves time to cancel
    // between the second piece and the last.
    server.script(served("slow.bin"), {trickled(content, 100, 100ms), ranged(content)});
    std::jthread canceller([this] {
        while (progress.completed_bytes.load() < 200) {
            std::this_thread::sleep_for(5ms);
        }
        cancel = true;
    });
    auto result = fetch(entry("slow.bin"));
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::cancelled);
    auto kept = std::filesystem::file_size(temp("slow.bin"));
    // Bytes already counted as progress must be in the file after a cancellation, so at least the
    // 200 that the other thread waited for are there.
    EXPECT_GE(kept, 200U);
    EXPECT_LT(kept, 1000U);

    // The flag belongs to the fixture and stays set until cleared; the next call would otherwise
    // stop at once.
    cancel = false;
    ASSERT_TRUE(fetch(entry("slow.bin")));
    EXPECT_EQ(range_of("slow.bin", 1), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(test::read_file(local("slow.bin")), content);
}

TEST_F(DownloadFile, WaitingForTheSpeedLimitIsNeitherAStallNorInTheWayOfCancelling) {
    // A client that gives up after 500 ms of silence, and a limit that holds each 500-byte piece for about 1
    // s: the time a piece waits for the limit is ours, not the server's.
    net::ClientOptions options;
    // Half the time the limiter holds a piece: 500 bytes at 500 bytes per second wait 1 s, so the
    // call would time out if that wait counted as silence from the server.
    options.read_timeout = 500ms;
    auto impatient = net::HttpClient::build(options);
    ASSERT_TRUE(impatient);
    server.script(served("held.bin"), {trickled(content, 500, 10ms)});
    rate_limit.begin_job(500);
    ASSERT_TRUE(download_file(*impatient, entry("held.bin"), TransferSite{server.base_url(), data()},
                              progress, rate_limit, cancel));
    EXPECT_EQ(test::read_file(local("held.bin")), content);

    // At one byte per second a piece would wait for minutes: cancelling ends the wait.
    rate_limit.begin_job(1);
    server.script(served("paused.bin"), {whole(content)});
    std::jthread canceller([this] {
        while (server.requests(served("paused.bin")).empty()) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(100ms);  // the body has arrived and waits for the limit
        // The flag is set before the wait is interrupted, so that a transfer woken by the
        // interrupt already finds it true.
        cancel = true;
        rate_limit.interrupt();
    });
    auto result = fetch(entry("paused.bin"));
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::cancelled);
    // Only the file's existence is checked, not its length: at this limit it is open whether any
    // byte was let through.
    EXPECT_TRUE(std::filesystem::exists(temp("paused.bin")));
}

TEST_F(DownloadFile, AnEntryNamingTheDataFolderItselfFailsWithoutTouchingIt) {
    dir.write("data/keep.bin", "kept");
    // The first two hold a character that is refused in a name, a backslash or a colon. The others
    // lead to the data folder or its parent and leave no file name to install under.
    for (const std::string path : {"a\\b", "a:b", "..", "/", "./"}) {
        SCOPED_TRACE(path);
        // The server is ready to deliver the content, so the failure must come from the name
        // alone; the request count after the loop confirms that nothing was asked for.
        server.serve(served(path), whole(content));
        auto result = fetch(entry(path));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::io) << result.error().message();
        EXPECT_NE(result.error().message().find(path), std::string::npos) << result.error().message();
        EXPECT_TRUE(std::filesystem::is_directory(data()));
        EXPECT_EQ(test::read_file(data() / "keep.bin"), "kept");
    }
    EXPECT_EQ(server.requests().size(), 0U);
    for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(item.path().filename(), "data");  // no "data.dl.tmp" beside it
    }
}

// Links and special files that someone else left at the names a transfer writes: the transfer replaces
// them, and nothing they point to changes.
TEST_F(DownloadFile, PlantedLinksAndPipesAreReplacedNeverWrittenThrough) {
    TempDir outside;
    const auto victim = outside.write("victim.txt", "not the game's");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& local, const std::filesystem::path& temp)> plant;
    };
    // Each entry would do harm in its own way if it were opened as it stands: a link sends the
    // bytes to the victim, a dangling link creates new.txt outside, and opening a pipe for writing
    // blocks until somebody reads from it.
    const std::vector<Case> cases = {
        {"link-at-temp", [&](auto&, auto& t) { std::filesystem::create_symlink(victim, t); }},
        {"dangling-link-at-temp",
         [&](auto&, auto& t) { std::filesystem::create_symlink(outside.path() / "new.txt", t); }},
        {"pipe-at-temp", [&](auto&, auto& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
        {"link-at-target", [&](auto& l, auto&) { std::filesystem::create_symlink(victim, l); }},
        {"folder-at-temp", [&](auto&, auto& t) { std::filesystem::create_directory(t); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("planted/") + c.name + ".bin";
        std::filesystem::create_directories(local(path).parent_path());
        c.plant(local(path), temp(path));
        server.serve(served(path), whole(content));

        auto result = fetch(entry(path));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_FALSE(std::filesystem::is_symlink(local(path)));
        EXPECT_EQ(test::read_file(local(path)), content);
        // symlink_status looks at the name itself. Plain exists() follows links and would report a
        // dangling link left behind as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp(path))));
        EXPECT_EQ(test::read_file(victim), "not the game's");
        EXPECT_FALSE(std::filesystem::exists(outside.path() / "new.txt"));
    }
}

// A folder the player moved to another disk and linked back: files behind the link are updated in place,
// while links at the file names themselves are still replaced, never written through.
TEST_F(DownloadFile, AFolderMovedBehindALinkIsUpdatedThroughIt) {
    TempDir moved;
    TempDir outside;
    const auto victim = outside.write("victim.txt", "not the game's");
    moved.write("maps/hero.pak", "old version");
    moved.write("maps/hero.dl.tmp", content.substr(0, 400));
    std::filesystem::create_directories(data());
    std::filesystem::create_directory_symlink(moved.path(), data() / "paks");
    // Being behind a followed folder link does not change the rule for file names: this link must
    // be replaced by a real file, not written through to the victim.
    std::filesystem::create_symlink(victim, moved.path() / "maps" / "town.dl.tmp");
    server.serve(served("paks/maps/hero.pak"), ranged(content));
    server.serve(served("paks/maps/town.pak"), whole(content));
    // Folder `new` does not exist yet; it has to be created on the far side of the link.
    server.serve(served("paks/new/x.bin"), whole(content));

    for (const char* path : {"paks/maps/hero.pak", "paks/maps/town.pak", "paks/new/x.bin"}) {
        SCOPED_TRACE(path);
        auto result = fetch(entry(path));
        ASSERT_TRUE(result) << result.error().message();
    }
    // The 400 bytes lie in the moved folder, so this range shows that the partial file was found
    // through the link.
    EXPECT_EQ(range_of("paks/maps/hero.pak", 0), "bytes=400-");
    EXPECT_TRUE(std::filesystem::is_symlink(data() / "paks"));
    for (const char* path : {"maps/hero.pak", "maps/town.pak", "new/x.bin"}) {
        EXPECT_EQ(test::read_file(moved.path() / path), content) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(moved.path() / "maps/town.dl.tmp")));
    EXPECT_EQ(test::read_file(victim), "not the game's");

    // The retry pass reaches a temporary file behind the link too.
    moved.write("maps/again.dl.tmp", "partial");
    remove_temporary_file(TransferSite{server.base_url(), data()}, entry("paks/maps/again.pak"));
    EXPECT_FALSE(std::filesystem::exists(moved.path() / "maps/again.dl.tmp"));
}

// A job keeps each folder open for the files after the first; a folder moved out of the data folder
// meanwhile must not take the later files with it: they go where the path leads now, as a first walk
// would take them (a link there is followed like any link the player left; a file there is no folder).
TEST_F(DownloadFile, AFolderKeptOpenIsLeftOnceItIsNoLongerAtItsPath) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& maps, const std::filesystem::path& elsewhere)> swap;
        bool lands_at_path;  // the second file is installed at data/maps/b.pak (else: an IO error)
    };
    const std::vector<Case> cases{
        {"moved away", [](auto&, auto&) {}, true},
        {"a file in its place", [](auto& maps, auto&) { std::ofstream(maps) << "not a folder"; }, false},
        {"a link in its place",
         [](auto& maps, auto& elsewhere) { std::filesystem::create_directory_symlink(elsewhere, maps); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir outside;
        // Clears what the previous round left at data/maps, which may be a file or a link;
        // remove_all deletes a link without touching the folder it leads to.
        std::filesystem::remove_all(data());
        server.serve(served("maps/a.pak"), whole(content));
        server.serve(served("maps/b.pak"), whole(content));
        const TransferSite site{server.base_url(), data()};
        // Created anew per round, after the data folder was removed, so that no handle from the
        // round before is reused. The first transfer creates the folders, and `maps` then stays
        // open in the cache.
        FolderCache folders(data());
        ASSERT_TRUE(download_file(client, entry("maps/a.pak"), site, progress, rate_limit, cancel, nullptr,
                                  &folders));

        std::filesystem::create_directories(outside.path() / "elsewhere");
        // An open folder handle follows the folder to its new place, so writing b.pak through it
        // would land in outside/moved. The rename needs both temporary folders to be on one file
        // system.
        std::filesystem::rename(data() / "maps", outside.path() / "moved");
        c.swap(data() / "maps", outside.path() / "elsewhere");
        auto second =
            download_file(client, entry("maps/b.pak"), site, progress, rate_limit, cancel, nullptr, &folders);

        EXPECT_EQ(second.has_value(), c.lands_at_path);
        if (c.lands_at_path) {
            // Reading through the path covers both successful cases: a `maps` folder created
            // again, and the link that leads to `elsewhere`.
            EXPECT_EQ(test::read_file(local("maps/b.pak")), content);
        } else {
            EXPECT_EQ(second.error().kind(), ErrorKind::io);
        }
        // Nothing reaches the folder that left, through the handle kept open on it.
        EXPECT_FALSE(std::filesystem::exists(outside.path() / "moved" / "b.pak"));
        EXPECT_FALSE(std::filesystem::exists(outside.path() / "moved" / "b.dl.tmp"));
    }
}

// A temporary file with a second name elsewhere: resuming it would append to (or, when the server ignores
// the range, empty) that other file. It is dropped and the file fetched afresh.
TEST_F(DownloadFile, AHardLinkedTemporaryFileIsNeverWrittenTo) {
    TempDir elsewhere;
    for (const bool honours_range : {true, false}) {
        SCOPED_TRACE(honours_range ? "ranged" : "whole");
        const std::string path = honours_range ? "r.bin" : "w.bin";
        // A true prefix of the content, so by length and bytes it would be a good file to resume;
        // only its second name tells it apart.
        const std::string other_content = content.substr(0, 400);
        const auto other = elsewhere.write(path + ".save", other_content);
        std::filesystem::create_directories(data());
        std::filesystem::create_hard_link(other, temp(path));
        server.serve(served(path), honours_range ? ranged(content) : whole(content));

        auto result = fetch(entry(path));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(range_of(path, 0), std::nullopt);
        EXPECT_TRUE(test::read_file(local(path)) == content);
        EXPECT_TRUE(test::read_file(other) == other_content);
        // One name left means the temporary name was removed from the other file; the count of 1
        // on the installed file shows that it is a separate file and not another name for it.
        EXPECT_EQ(std::filesystem::hard_link_count(other), 1U);
        EXPECT_EQ(std::filesystem::hard_link_count(local(path)), 1U);
    }
}

TEST_F(DownloadFile, WorksOverHttpsWithTheExtraAuthority) {
    LoopbackServer tls_server(LoopbackServer::Options{.https = true});
    tls_server.serve(served("t.bin"), whole(content));
    // This server's certificate is checked against its own authority file, which the fixture's
    // client was not given. The client and the site are therefore passed to download_file directly
    // instead of going through fetch().
    auto tls_client = build_download_client(tls_server.ca_file());
    ASSERT_TRUE(tls_client);
    ASSERT_TRUE(download_file(*tls_client, entry("t.bin"), TransferSite{tls_server.base_url(), data()},
                              progress, rate_limit, cancel));
    EXPECT_EQ(test::read_file(local("t.bin")), content);
}

}  // namespace
}  // namespace vaelora

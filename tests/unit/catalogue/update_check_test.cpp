// The update check against a loopback content server and real files: quick pass, full verification,
// progress counts and the failures that end the check.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/file_digest.hpp"
#include "catalogue/update_check.hpp"
#include "core/build_config.hpp"
#include "core/sha256.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/thread_starts.hpp"

namespace vaelora {
namespace {

using test::LoopbackServer;
using test::Response;

// Runs the whole update check over HTTP against a local server and a temporary data folder. A test
// describes files with entry, publishes them as a version text and a JSON manifest, writes
// matching or differing content to disk, and then calls check, which returns the result together
// with the progress events seen on the way. Because entries take size and digest from the content
// given to them, damage is made by writing other content at the same path. Publishing has to come
// before checking. The last test needs no server and calls check_updates directly.
std::string digest_of(const std::string& content) {
    Sha256 sha;
    sha.update(content);
    return sha.hex_final();
}

// A content server on loopback and a data folder, both filled by the test.
class UpdateCheck : public ::testing::Test {
  protected:
    void publish(const std::string& version, const std::vector<FileEntry>& files) {
        Json list = Json::array();
        for (const auto& f : files) {
            list.push_back(to_json(f));
        }
        // These four top-level fields make a readable manifest; a later test leaves out "hash" and
        // gets a json error.
        Json manifest = {{"version", version},
                         {"generated_at", "2026-01-01T00:00:00+00:00"},
                         {"hash", "x"},
                         {"files", list}};
        // The version is served with a line end, while the tests expect a bare "2.0" as
        // remote_version and as the match for the installed version, so the check has to trim it.
        server.serve(version_path, Response::text(200, version + "\r\n"));
        server.serve(manifest_path, Response::text(200, manifest.dump(2)));
    }

    FileEntry entry(const std::string& path, const std::string& content) {
        return FileEntry{path, content.size(), digest_of(content)};
    }

    struct Outcome {
        std::expected<UpdateCheckResult, LauncherError> result;
        std::vector<std::pair<std::size_t, std::size_t>> events;
    };

    Outcome check(std::optional<std::string> installed, bool full_verify) {
        Outcome out;
        std::mutex mutex;
        out.result =
            check_updates(client, UpdateCheckRequest{server.base_url(), data.path(), installed, full_verify},
                          [&](std::size_t done, std::size_t total) {
                              // Progress may be reported from worker threads, and unguarded
                              // appends to the vector would be a data race. The callback refers to
                              // locals of this function, so it must not be called after
                              // check_updates has returned.
                              std::lock_guard lock(mutex);
                              out.events.emplace_back(done, total);
                          });
        return out;
    }

    // A multiset ignores the order of the list but keeps repeats, so a path listed twice must also
    // be reported twice.
    static std::multiset<std::string> paths_of(const std::vector<FileEntry>& files) {
        std::multiset<std::string> out;
        for (const auto& f : files) {
            out.insert(f.path);
        }
        return out;
    }

    // Counts must arrive in order without gaps or repeats: a total of 3 means (1,3), (2,3), (3,3),
    // and a total of 0 means no events. ASSERT_EQ returns from the enclosing function, which
    // therefore has to be void, and it ends only this helper and not the calling test.
    static void expect_counting_events(const std::vector<std::pair<std::size_t, std::size_t>>& events,
                                       std::size_t total) {
        ASSERT_EQ(events.size(), total);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i], std::make_pair(i + 1, total));
        }
    }

    // Members are destroyed in reverse order, so the client goes before the server it talks to.
    LoopbackServer server;
    test::TempDir data;
    net::HttpClient client = *net::HttpClient::build({});
    // Both documents sit under a folder named after the platform, for example
    // "/windows/version.txt".
    const std::string version_path = std::string("/").append(OS_NAME).append("/version.txt");
    const std::string manifest_path = std::string("/").append(OS_NAME).append("/manifest.json");
};

TEST_F(UpdateCheck, ChoosesTheQuickPassOrFullVerification) {
    const FileEntry a = entry("a.pak", "alpha");
    const FileEntry b = entry("sub/b.pak", "bravo!");
    const FileEntry c = entry("sub/deeper/c.pak", std::string(200000, 'c'));
    FileEntry upper_b = b;
    // Only the hex letters change, so the entry still names the same digest; comparing the texts
    // byte by byte would list a good file for download.
    std::transform(upper_b.sha256.begin(), upper_b.sha256.end(), upper_b.sha256.begin(), ::toupper);

    struct Case {
        std::string name;
        std::optional<std::string> installed;
        bool full_verify;
        std::vector<FileEntry> manifest;
        std::map<std::string, std::string> local;  // path -> content; absent: no file
        std::multiset<std::string> to_download;
        // An empty download list is not enough for this: the installed version must also equal the
        // published one. A first run with right files has nothing to download and is still not up
        // to date.
        bool up_to_date;
        // Full verification reports one event per manifest entry, good or bad. The quick pass
        // reports none, so 0 with a non-empty manifest shows that no full verification ran.
        std::size_t events;  // verify-progress events expected
    };
    // "ALPHA" has the 5 bytes of "alpha" but another digest. The quick pass compares sizes and
    // accepts it in the first row; in the second row the missing sub/b.pak forces full
    // verification, which then lists a.pak as well. "bravo" against "bravo!" is 5 bytes against 6,
    // which the quick pass does notice.
    const std::vector<Case> cases = {
        {"quick pass reads no contents",
         "2.0",
         false,
         {a, b, c},
         {{"a.pak", "ALPHA"}, {"sub/b.pak", "bravo!"}, {"sub/deeper/c.pak", std::string(200000, 'c')}},
         {},
         true,
         0},
        {"quick pass falls back at a missing file",
         "2.0",
         false,
         {a, b, c},
         {{"a.pak", "ALPHA"}, {"sub/deeper/c.pak", std::string(200000, 'c')}},
         {"a.pak", "sub/b.pak"},
         false,
         3},
        {"quick pass falls back at a wrong size",
         "2.0",
         false,
         {a, b},
         {{"a.pak", "alpha"}, {"sub/b.pak", "bravo"}},
         {"sub/b.pak"},
         false,
         2},
        {"full verification asked for",
         "2.0",
         true,
         {a, b},
         {{"a.pak", "ALPHA"}, {"sub/b.pak", "bravo!"}},
         {"a.pak"},
         false,
         2},
        {"first run with every file right",
         std::nullopt,
         false,
         {a, b},
         {{"a.pak", "alpha"}, {"sub/b.pak", "bravo!"}},
         {},
         false,
         2},
        {"other version installed",
         "1.0",
         false,
         {a, c},
         {{"a.pak", "alpha"}},
         {"sub/deeper/c.pak"},
         false,
         2},
        {"upper-case digest matches",
         std::nullopt,
         false,
         {upper_b},
         {{"sub/b.pak", "bravo!"}},
         {},
         false,
         1},
        {"a path listed twice is checked twice",
         std::nullopt,
         false,
         {a, a},
         {{"a.pak", "alpha?"}},
         {"a.pak", "a.pak"},
         false,
         2},
        {"no entries", "2.0", false, {}, {}, {}, true, 0},
        {"no entries, other version", "1.0", true, {}, {}, {}, false, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // Files of the previous row would otherwise satisfy entries that this row means to be
        // missing.
        std::filesystem::remove_all(data.path());
        std::filesystem::create_directories(data.path());
        for (const auto& [path, content] : t.local) {
            data.write(path, content);
        }
        publish("2.0", t.manifest);
        auto out = check(t.installed, t.full_verify);
        ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
        const auto& r = *out.result;
        EXPECT_EQ(paths_of(r.files_to_download()), t.to_download);
        EXPECT_EQ(r.up_to_date, t.up_to_date);
        EXPECT_EQ(r.remote_version, "2.0");
        EXPECT_EQ(r.local_version, t.installed);
        std::uint64_t total = 0;
        // Repeated entries count each time: the row listing a.pak twice expects 5 + 5 = 10 bytes.
        for (const auto& f : r.files_to_download()) {
            total += f.size;
        }
        EXPECT_EQ(r.total_bytes, total);
        std::vector<std::string> manifest_paths;
        for (const auto& f : t.manifest) {
            manifest_paths.push_back(f.path);
        }
        // The paths come back in manifest order with repeats kept, whether or not the files need
        // downloading, since the cleanup of unlisted files depends on the full list.
        EXPECT_EQ(r.manifest_paths(), manifest_paths);
        expect_counting_events(out.events, t.events);
    }
}

TEST_F(UpdateCheck, AnUpToDateResultRemovesUnlistedFilesAndOnlyThen) {
    const FileEntry a = entry("a.pak", "alpha");
    const FileEntry b = entry("b.pak", "bravo");
    publish("2.0", {a, b});
    data.write("a.pak", "alpha");
    data.write("b.pak", "bravo");
    auto stale = data.write("old/left.pak", "x");

    // The outdated check has to run first, because the current one deletes the stale file. Both
    // files on disk are right here, so only the version difference holds the cleanup back.
    auto outdated = check("1.0", false);
    ASSERT_TRUE(outdated.result.has_value());
    EXPECT_TRUE(std::filesystem::exists(stale));

    auto current = check("2.0", false);
    ASSERT_TRUE(current.result.has_value());
    EXPECT_TRUE(current.result->up_to_date);
    // The file is looked for right after check returns, so the cleanup must be finished by then
    // and not left running in the background.
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "old"));
    EXPECT_EQ(test::read_file(data.path() / "a.pak"), "alpha");
    // The comparison fixes the exact text of the answer, field order included. The result is moved
    // from here, so it must not be read afterwards.
    EXPECT_EQ(answer_text(std::move(*current.result)).text(),
              R"({"local_version":"2.0","remote_version":"2.0","up_to_date":true,"files_to_download":[],)"
              R"("total_bytes":0,"manifest_paths":["a.pak","b.pak"]})");
}

// An up-to-date installation whose data folder holds folders named as no manifest path can be: the check
// answers, and the cleanup removes exactly their files.
TEST_F(UpdateCheck, OddFolderNamesInAnUpToDateInstallationDoNotHoldTheCheckUp) {
    const FileEntry a = entry("a.pak", "alpha");
    const FileEntry b = entry("maps/b.pak", "bravo");
    publish("2.0", {a, b});
    data.write("a.pak", "alpha");
    data.write("maps/b.pak", "bravo");
    // Two extra files against two listed ones is the most the cleanup accepts; a third stray file
    // in this test would stop it from deleting either.
    data.write("shots 12:30/s1.png", "x");
    data.write("maps/a\\b/s2.png", "y");

    auto out = check("2.0", false);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.result->up_to_date);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "shots 12:30" / "s1.png"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "maps" / "a\\b" / "s2.png"));
    EXPECT_EQ(test::read_file(data.path() / "maps" / "b.pak"), "bravo");
}

// A pipe where a release file belongs is read by neither pass: the quick pass gives way to the full
// verification, which lists the entry, and neither waits for a writer that never comes.
TEST_F(UpdateCheck, APipeAtAnEntrysPathIsListedWithoutBlocking) {
    const FileEntry a = entry("a.pak", "alpha");
    // The entry has size 0, which a pipe can report too, so the size alone cannot tell them apart
    // and the file type has to be looked at.
    const FileEntry p = entry("p.pak", "");
    publish("2.0", {a, p});
    data.write("a.pak", "alpha");
    ASSERT_EQ(::mkfifo((data.path() / "p.pak").c_str(), 0600), 0);
    // Both rounds expect two events, because the quick pass gives up at the pipe and full
    // verification then goes through both entries.
    for (const bool full_verify : {false, true}) {
        auto out = check("2.0", full_verify);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(paths_of(out.result->files_to_download()), std::multiset<std::string>{"p.pak"});
        expect_counting_events(out.events, 2);
    }
    auto digest = sha256_file(data.path() / "p.pak");
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().kind(), ErrorKind::io);
}

TEST_F(UpdateCheck, AFileThatCannotBeReadIsListedForDownload) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root from reading";
    }
    const FileEntry a = entry("a.pak", "alpha");
    publish("2.0", {a});
    auto file = data.write("a.pak", "alpha");
    std::filesystem::permissions(file, std::filesystem::perms::none);
    // Full verification is needed here: reading a size takes no read permission on the file
    // itself, so the quick pass would find 5 bytes and accept it.
    auto out = check("2.0", true);
    ASSERT_TRUE(out.result.has_value());
    // A file that cannot be read counts as a mismatch, not as a failure of the check, and still
    // produces its progress event.
    EXPECT_EQ(paths_of(out.result->files_to_download()), std::multiset<std::string>{"a.pak"});
    expect_counting_events(out.events, 1);
}

TEST_F(UpdateCheck, FailuresOfTheRemoteDocumentsEndTheCheck) {
    auto check_error = [&] {
        auto out = check("2.0", false);
        EXPECT_FALSE(out.result.has_value());
        EXPECT_TRUE(out.events.empty());
        return out.result ? LauncherError::other("succeeded") : out.result.error();
    };

    server.serve(version_path, Response::text(200, "2.0"));
    server.serve(manifest_path, Response::text(404, "no"));
    EXPECT_EQ(check_error(), LauncherError::network_status(404, server.url(manifest_path)));
    // The server keeps counting across the steps. One request here means that a 404 is not tried
    // again.
    EXPECT_EQ(server.request_count(manifest_path), 1u);

    // The "hash" field is absent. The count then rises by just one, so a manifest that cannot be
    // parsed is not fetched again either.
    server.serve(manifest_path, Response::text(200, R"({"version":"2.0","generated_at":"t","files":[]})"));
    EXPECT_EQ(check_error().kind(), ErrorKind::json);
    EXPECT_EQ(server.request_count(manifest_path), 2u);

    server.serve(version_path, Response::text(403, "no"));
    EXPECT_EQ(check_error(), LauncherError::network_status(403, server.url(version_path)));
    // The count stays at 2: when the version request fails, the manifest is not requested.
    EXPECT_EQ(server.request_count(manifest_path), 2u);
}

// A system that cannot give every thread asked for. Each row makes thread starts `first` ..
// `first + count - 1` fail, counted from the check's first start: the cleanup's walk, three size readers,
// the cleanup's finder, then the workers of whatever pass runs. The check answers as it would with every
// thread; only the cleanup is skipped when its walk or finder cannot run at all.
TEST_F(UpdateCheck, AnswersWhenThreadsCannotStart) {
    const FileEntry a = entry("a.pak", "alpha");
    const FileEntry b = entry("sub/b.pak", "bravo");
    publish("2.0", {a, b});
    data.write("a.pak", "alpha");
    struct Case {
        // Starts are numbered from 1: the walk is 1, the size readers are 2 to 4 and the finder is
        // 5. The row {0, 0} therefore fails none.
        std::size_t first;
        std::size_t count;
        bool cleaned;
    };
    const Case cases[] = {
        {0, 0, true},                   // every start succeeds
        {1, 1, true},                   // the walk, started again once the manifest is in
        {3, 1, true},                   // the second size reader: the first one reads alone
        {4, 1, true},                   // the third size reader
        {5, 1, false},                  // the finder: no listing this time
        {2, test::EVERY_START, false},  // no size reader and no finder: sizes read on the calling thread
        {1, test::EVERY_START, false},  // no thread at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << ", count " << c.count);
        // The previous row left this file damaged and may have deleted the stale one, so both are
        // written afresh.
        data.write("sub/b.pak", "bravo");
        const auto stale = data.write("old/left.pak", "x");
        // The result outlives the inner block, while the thread failures end with it and do not
        // reach the assertions.
        std::optional<Outcome> out;
        {
            test::FailedThreadStarts failing(c.first, c.count);
            out = check("2.0", false);
        }
        ASSERT_TRUE(out->result.has_value()) << out->result.error().message();
        EXPECT_TRUE(out->result->up_to_date);
        EXPECT_EQ(std::filesystem::exists(stale), !c.cleaned);

        // A damaged file is still found by whichever pass runs, with no thread to help.
        data.write("sub/b.pak", "bravo, damaged");
        for (const bool full_verify : {false, true}) {
            // A new object for each check makes the numbering begin again at that check's first
            // thread start.
            test::FailedThreadStarts failing(c.first, c.count);
            auto damaged = check("2.0", full_verify);
            ASSERT_TRUE(damaged.result.has_value()) << damaged.result.error().message();
            EXPECT_EQ(paths_of(damaged.result->files_to_download()), std::multiset<std::string>{"sub/b.pak"});
            expect_counting_events(damaged.events, 2);
        }
    }
}

TEST(UpdateCheckOffline, AnUnreachableServerFailsAfterThreeVersionAttempts) {
    test::TempDir data;
    auto client = *net::HttpClient::build({});
    auto start = std::chrono::steady_clock::now();
    auto result =
        check_updates(client, UpdateCheckRequest{"http://127.0.0.1:1", data.path(), "1.0", false}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::network_connect);
    // A refused loopback connection comes back almost at once, so three seconds can only pass
    // through pauses between attempts; giving up after the first would fail here. There is no
    // upper limit, which keeps slow machines from failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vaelora

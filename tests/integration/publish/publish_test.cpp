// vaelora-publish run as a program: the tree it writes is read back by the launcher's strict rules, names the
// launcher could not install are refused, and a new release goes live manifest-last.

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "catalogue/chunk_index.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/content.hpp"
#include "support/environment.hpp"
#include "support/paths.hpp"
#include "support/program_run.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::sha256_of;
using test::TempDir;

using ToolRun = test::ProgramRun;

// Runs the built tool directly, without a shell, so spaces, backslashes and empty strings in
// arguments need no quoting.
ToolRun run_publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(test::bin_dir() / "vaelora-publish").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv, test::environment_with({}));
}

struct Manifest {
    std::string version;
    std::string generated_at;
    std::string hash;
    std::vector<FileEntry> files;
};

// Reads manifest.json as the launcher does: strict JSON, every key required, exact types.
Manifest read_manifest(const fs::path& file) {
    auto json = parse_strict(read_file(file));
    EXPECT_TRUE(json.has_value()) << json.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // by EXPECT and an empty manifest is returned. The caller's own checks then fail as well.
    if (!json) {
        return {};
    }
    // The fields come back in the order of the names given here, so index 0 is the version and
    // index 3 the file list. Changing this list means changing the indexes below.
    auto fields = record_fields(*json, "struct Manifest", {"version", "generated_at", "hash", "files"});
    EXPECT_TRUE(fields.has_value());
    if (!fields) {
        return {};
    }
    Manifest manifest;
    // A field of the wrong type becomes "?", which matches none of the values the tests compare
    // with.
    manifest.version = read_string((*fields)[0], "version").value_or("?");
    manifest.generated_at = read_string((*fields)[1], "generated_at").value_or("?");
    manifest.hash = read_string((*fields)[2], "hash").value_or("?");
    EXPECT_TRUE((*fields)[3] != nullptr && (*fields)[3]->is_array());
    for (const auto& item : *(*fields)[3]) {
        auto entry = file_entry_from_json(item);
        EXPECT_TRUE(entry.has_value()) << item.dump();
        // An entry that does not parse is reported and left out, so the size checks in the tests
        // notice it too.
        if (entry) {
            manifest.files.push_back(*entry);
        }
    }
    return manifest;
}

// The manifest's "hash" as the tool documents it: SHA-256 over "path\tsize\tsha256\n" per file.
std::string list_hash(const std::vector<FileEntry>& files) {
    std::string lines;
    for (const auto& f : files) {
        // The lines follow the order of the entries, so the same files in another order give
        // another hash. For a.txt holding "lower\n" the line is "a.txt", a tab, "6", a tab, the
        // digest and a line end.
        lines += f.path + "\t" + std::to_string(f.size) + "\t" + f.sha256 + "\n";
    }
    return sha256_of(lines);
}

// Regular files below `root`, by "/"-separated path.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are skipped, so two trees that differ only in empty folders compare as equal. A
        // test that cares about a folder has to check it separately.
        if (entry.is_regular_file()) {
            out[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
        }
    }
    return out;
}

// Replaces the folder as a whole: without the removal, files of an earlier release would stay and
// be published again. The folder is given relative to the temporary directory.
void write_release(const TempDir& dir, const fs::path& folder,
                   const std::map<std::string, std::string>& files) {
    fs::remove_all(dir.path() / folder);
    for (const auto& [path, content] : files) {
        dir.write(folder / path, content);
    }
}

// A xorshift generator that keeps the low byte of each step. The same size and seed give the same
// bytes on every run, and with one seed a shorter result is a prefix of a longer one, so contents
// that must differ need different seeds.
std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // Xorshift never leaves a state of zero. The added 1 gives seed 0 the state 1 instead.
    std::uint32_t x = seed * 2654435761U + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

// The release map is both the source of the input folder and the expected result, so the manifest
// entries and the data files are each compared with the same bytes.
TEST(Publish, TreeReadsBackByTheLaunchersRules) {
    TempDir dir;
    // More bytes than one copy buffer, an empty file, a deep path, non-ASCII and a space, mixed case.
    const std::map<std::string, std::string> release = {
        {"Vaelora", "#!/bin/sh\necho game\n"},
        {"content/world.pak", pseudo_random_bytes(3 * 1024 * 1024 + 17, 1)},
        {"content/empty.bin", ""},
        {"lore/Mémoires du port.txt", "harbour notes\n"},
        {"a/b/c/deep.txt", "deep\n"},
        {"B.txt", "upper\n"},
        {"a.txt", "lower\n"},
    };
    write_release(dir, "in", release);

    // The work is split over three jobs, yet the manifest has to come out in byte order all the
    // same.
    const auto run = run_publish({"--input", (dir.path() / "in").string(), "--version", "1.4.2", "--out",
                                  (dir.path() / "www").string(), "--jobs", "3"});
    ASSERT_EQ(run.exit_code, 0) << run.output;

    const fs::path platform = dir.path() / "www" / "linux";
    EXPECT_EQ(read_file(platform / "version.txt"), "1.4.2\n");
    const Manifest manifest = read_manifest(platform / "manifest.json");
    EXPECT_EQ(manifest.version, "1.4.2");
    // The fraction of a second is optional, but the offset must be written as "+00:00"; a time
    // ending in "Z" does not match.
    EXPECT_TRUE(std::regex_match(manifest.generated_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
        << manifest.generated_at;
    EXPECT_EQ(manifest.hash, list_hash(manifest.files));

    // Byte order, every file once, digests of the input's bytes, data files identical to the input.
    ASSERT_EQ(manifest.files.size(), release.size());
    // The map sorts by bytes, which is the order required of the manifest: "B.txt", "Vaelora",
    // "a.txt", "a/b/c/deep.txt" and so on. "a.txt" precedes "a/b" because "." (0x2E) is less than
    // "/" (0x2F).
    auto expected = release.begin();
    for (const auto& entry : manifest.files) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(entry.path, expected->first);
        EXPECT_EQ(entry.size, expected->second.size());
        EXPECT_EQ(entry.sha256, sha256_of(expected->second));
        ++expected;
    }
    EXPECT_EQ(files_below(platform / "data"), release);
    // Readable by the web server's user, and no temporary copy left behind.
    for (const auto& entry : fs::recursive_directory_iterator(platform)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        if (entry.is_regular_file()) {
            // The mode must be exactly 0644, so an extra bit, such as write access for the group,
            // fails as much as a missing one.
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read)
                << entry.path();
        }
    }
}

// Each row spoils one thing in an otherwise acceptable call, and the tool must name that thing in
// its output. To add a rule, add a row.
TEST(Publish, RefusesWhatTheLauncherCouldNotUse) {
    // The make function gets an input folder that already holds "Vaelora". The extra arguments are
    // pairs of option and value that replace or extend the defaults, and the output part need only
    // occur somewhere in the output. Exit code 1 stands for refused content or values, while the
    // missing --out gives 2.
    struct Case {
        const char* name;
        std::function<void(const fs::path& input)> make;
        std::vector<std::string> extra_args;
        const char* output_part;
        int exit_code = 1;
    };
    // Creates the parent folders as well, so a row can name a nested path in one call. The content
    // is a single byte because these rows are about names.
    const auto file = [](const fs::path& at) {
        fs::create_directories(at.parent_path());
        std::ofstream(at) << "x";
    };
    const std::vector<Case> cases = {
        {"backslash", [&](auto& in) { file(in / "models\\b.bin"); }, {}, "contains \"\\\"", 1},
        {"colon", [&](auto& in) { file(in / "sub" / "c:d"); }, {}, "sub/c:d: name \"c:d\" contains \":\"", 1},
        {"link to a file",
         [&](auto& in) { fs::create_symlink("Vaelora", in / "alias"); },
         {},
         "alias: is a symbolic link",
         1},
        {"link to a folder",
         [&](auto& in) { fs::create_directory_symlink("/etc", in / "etc"); },
         {},
         "etc: is a symbolic link",
         1},
        {"named pipe",
         [&](auto& in) { ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0644), 0); },
         {},
         "pipe: is a named pipe",
         1},
        {"not UTF-8",
         [&](auto& in) { file(in / "bad\xFFname"); },
         {},
         "\"bad\\xFFname\" is not valid UTF-8",
         1},
        {"control character",
         [&](auto& in) { file(in / "line\nbreak"); },
         {},
         "contains a control character",
         1},
        {"partial download name",
         [&](auto& in) { file(in / "maps" / "harbor.dl.tmp"); },
         {},
         "\".dl.tmp\"",
         1},
        {"no game executable",
         [&](auto& in) { fs::rename(in / "Vaelora", in / "vaelora"); },
         {},
         "the game executable \"Vaelora\" is missing",
         1},
        {"empty folder", [&](auto& in) { fs::remove(in / "Vaelora"); }, {}, "holds no files", 1},
        {"windows device name",
         [&](auto& in) {
             file(in / "Vaelora.exe");
             // Windows reserves the device name with an extension too, so "con.txt" has to be
             // refused like "con".
             file(in / "logs" / "con.txt");
         },
         {"--platform", "windows"},
         "is a device name reserved by Windows",
         1},
        {"windows trailing dot",
         [&](auto& in) {
             file(in / "Vaelora.exe");
             // Windows drops a trailing dot from a name, so this file would end up there as
             // "readme".
             file(in / "readme.");
         },
         {"--platform", "windows"},
         "ends in a dot or a space",
         1},
        {"windows letter case",
         [&](auto& in) {
             file(in / "Vaelora.exe");
             file(in / "Data" / "A.txt");
             // Two separate files on a case-sensitive file system, but one and the same on
             // Windows. The upper-case name sorts first, which is why the message names Data/A.txt
             // as the one already seen.
             file(in / "Data" / "a.txt");
         },
         {"--platform", "windows"},
         "differs from Data/A.txt only in letter case",
         1},
        {"unknown platform", [](auto&) {}, {"--platform", "../x"}, "unknown platform", 1},
        {"version with white space", [](auto&) {}, {"--version", "1.0 "}, "white space around it", 1},
        {"empty version", [](auto&) {}, {"--version", ""}, "the version text is empty", 1},
        {"no --out", [](auto&) {}, {"--out", ""}, "--out is required", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for every row, so nothing made or published by one can affect the
        // next.
        TempDir dir;
        const fs::path in = dir.path() / "in";
        file(in / "Vaelora");
        c.make(in);
        // A map lets a row replace a default instead of passing the option twice: {"--version",
        // ""} takes the place of "1.0.0", while {"--platform", "windows"} is added as a new
        // option.
        std::map<std::string, std::string> args = {
            {"--input", in.string()}, {"--version", "1.0.0"}, {"--out", (dir.path() / "www").string()}};
        for (std::size_t i = 0; i + 1 < c.extra_args.size(); i += 2) {
            args[c.extra_args[i]] = c.extra_args[i + 1];
        }
        std::vector<std::string> argv;
        for (const auto& [k, v] : args) {
            argv.push_back(k);
            argv.push_back(v);
        }
        const auto run = run_publish(argv);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        EXPECT_NE(run.output.find(c.output_part), std::string::npos) << run.output;
        // Nothing is published from a refused folder.
        EXPECT_FALSE(fs::exists(dir.path() / "www" / "linux" / "manifest.json"));
        // Both platform folders are checked because some rows pass --platform windows and the
        // others leave the default.
        EXPECT_FALSE(fs::exists(dir.path() / "www" / "windows" / "manifest.json"));
    }

    TempDir dir;
    dir.write("game/Vaelora", "x");
    // With the output below the input, the published files would themselves become input of the
    // next release.
    const auto overlap = run_publish({"--input", (dir.path() / "game").string(), "--version", "1", "--out",
                                      (dir.path() / "game" / "www").string()});
    EXPECT_EQ(overlap.exit_code, 1);
    EXPECT_NE(overlap.output.find("overlap"), std::string::npos) << overlap.output;
    EXPECT_FALSE(fs::exists(dir.path() / "game" / "www" / "linux"));
}

// Everything renamed into the platform folder and its data folders while one command runs, in order.
class RenameLog {
  public:
    // The watches do not reach into subfolders, so each folder of interest must be listed and must
    // exist by now. IN_NONBLOCK makes a read of the empty queue fail instead of waiting, which is
    // what ends the loop in read_all, and IN_CLOEXEC keeps the descriptor out of the program being
    // watched.
    explicit RenameLog(const std::vector<fs::path>& folders)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& folder : folders) {
            // IN_MOVED_TO reports the new name of a rename, IN_CLOSE_WRITE a file that was open
            // for writing and got closed, and IN_DELETE a removal.
            const int wd =
                ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
            EXPECT_GE(wd, 0) << folder;
            m_folders[wd] = folder;
        }
    }
    ~RenameLog() { ::close(m_fd); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    RenameLog(const RenameLog&) = delete;
    RenameLog& operator=(const RenameLog&) = delete;

    struct Event {
        fs::path path;
        std::uint32_t mask;
    };
    // Empties the queue, so it should be called once the watched command has ended. Events come in
    // the order they happened, and the tests rely on this when they compare positions. A second
    // call returns only what came later.
    std::vector<Event> read_all() {
        std::vector<Event> events;
        // The kernel pads each name so that the next record is aligned as well, provided the
        // buffer starts aligned.
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            // Records vary in length: a fixed header followed by len bytes of padded name.
            // Stepping by the header's size alone would land inside the name.
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<inotify_event*>(p);
                // The event carries only the watch number and the bare name, so the folder is
                // looked up to rebuild the full path. A len of 0 means the event concerns the
                // folder itself and has no name to read.
                events.push_back({m_folders[event->wd] / (event->len > 0 ? event->name : ""), event->mask});
                p += sizeof(inotify_event) + event->len;
            }
        }
        return events;
    }

  private:
    int m_fd;
    std::map<int, fs::path> m_folders;
};

// Publishes three releases into one tree and watches the second. The first has to create the
// folders that the watches need, and the third repeats the publication with --prune.
TEST(Publish, NewReleaseGoesLiveDataFirstThenManifestThenVersion) {
    TempDir dir;
    const fs::path www = dir.path() / "www";
    const fs::path platform = www / "linux";
    const fs::path data = platform / "data";
    const auto publish = [&](const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--input", (dir.path() / "in").string(), "--version", version, "--out", www.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_publish(args);
    };

    std::map<std::string, std::string> v1 = {{"Vaelora", "game 1"},
                                             {"content/a.txt", "a1"},
                                             {"content/b.txt", "same in both"},
                                             {"content/maps/m.map", "map 1"},
                                             {"old.txt", "only in 1.0.0"}};
    write_release(dir, "in", v1);
    ASSERT_EQ(publish("1.0.0").exit_code, 0);

    // The second release covers each kind of change: old.txt removed, a.txt longer, m.map changed
    // at the same length, c.txt added, and "Vaelora" and b.txt left alone.
    std::map<std::string, std::string> v2 = v1;
    v2.erase("old.txt");
    v2["content/a.txt"] = "a2, longer";
    // A comparison of sizes alone would take this file for unchanged, since "map 1" and "map 2"
    // both have five bytes.
    v2["content/maps/m.map"] = "map 2";  // same length, other bytes
    v2["content/c.txt"] = "new in 1.1.0";
    write_release(dir, "in", v2);

    // Created after the first release, so that its folders exist and its renames are not in the
    // log, and before the second, so that none of the new ones is missed.
    RenameLog log({platform, data, data / "content", data / "content" / "maps"});
    const auto run = publish("1.1.0");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto events = log.read_all();

    // Gives the index of the first rename onto the path, or nothing if there was none. A write or
    // a deletion under the same name does not count. A smaller index means an earlier rename.
    const auto position = [&](const fs::path& path) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].path == path && (events[i].mask & IN_MOVED_TO) != 0) {
                return i;
            }
        }
        return std::nullopt;
    };
    const auto manifest_at = position(platform / "manifest.json");
    const auto version_at = position(platform / "version.txt");
    ASSERT_TRUE(manifest_at && version_at);
    // With this order, whoever reads the new version.txt finds the new manifest already in place.
    EXPECT_LT(*manifest_at, *version_at);
    for (const char* changed : {"content/a.txt", "content/maps/m.map", "content/c.txt"}) {
        SCOPED_TRACE(changed);
        const auto at = position(data / changed);
        ASSERT_TRUE(at.has_value());
        // Data that arrived after the manifest would leave a time in which the manifest lists
        // bytes that are not there yet.
        EXPECT_LT(*at, *manifest_at);
    }
    for (const auto& event : events) {
        SCOPED_TRACE(event.path);
        // Published names change only by rename, never by writing in place; files with the same bytes are
        // not touched; nothing is deleted.
        EXPECT_EQ(event.mask & IN_DELETE, 0U);
        EXPECT_NE(event.path, data / "Vaelora");
        EXPECT_NE(event.path, data / "content" / "b.txt");
        if (event.path.filename() == "manifest.json" || event.path.filename() == "version.txt") {
            EXPECT_EQ(event.mask & IN_CLOSE_WRITE, 0U);
        }
    }

    const Manifest manifest = read_manifest(platform / "manifest.json");
    EXPECT_EQ(manifest.version, "1.1.0");
    EXPECT_EQ(read_file(platform / "version.txt"), "1.1.0\n");
    std::map<std::string, std::string> served = v2;
    served["old.txt"] = "only in 1.0.0";  // kept without --prune
    EXPECT_EQ(files_below(data), served);
    // The data folder still holds old.txt, but the manifest lists only what belongs to the new
    // release.
    ASSERT_EQ(manifest.files.size(), v2.size());
    for (const auto& entry : manifest.files) {
        EXPECT_EQ(entry.sha256, sha256_of(v2.at(entry.path))) << entry.path;
    }

    // --prune deletes what the release no longer lists, and folders left empty.
    std::map<std::string, std::string> v3 = v2;
    // This is the only file in content/maps, so pruning must remove the folder as well. The
    // old.txt kept by the previous release is not in v3 either and has to go now.
    v3.erase("content/maps/m.map");
    write_release(dir, "in", v3);
    const auto pruned = publish("1.2.0", {"--prune"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.output;
    EXPECT_EQ(files_below(data), v3);
    EXPECT_FALSE(fs::exists(data / "content" / "maps"));
}

TEST(Publish, FailedReleaseLeavesThePublishedTreeAsItWas) {
    TempDir dir;
    const fs::path www = dir.path() / "www";
    // The content is chosen so that maps/harbor is a folder in the published tree. Both other
    // files change in the next release, so a publication that stopped halfway would show up in the
    // comparison.
    write_release(dir, "in", {{"Vaelora", "game 1"}, {"content/a.txt", "a1"}, {"maps/harbor/h.map", "h"}});
    ASSERT_EQ(
        run_publish({"--input", (dir.path() / "in").string(), "--version", "1.0.0", "--out", www.string()})
            .exit_code,
        0);
    // Taken over the whole output folder, so the manifest and version.txt are compared too, not
    // just the data files.
    const auto before = files_below(www);

    // In the new release "maps/harbor" is a file where the published tree has a folder.
    write_release(dir, "in", {{"Vaelora", "game 2"}, {"content/a.txt", "a2"}, {"maps/harbor", "flat"}});
    const auto run =
        run_publish({"--input", (dir.path() / "in").string(), "--version", "1.1.0", "--out", www.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.output.find("is a folder in the published tree"), std::string::npos) << run.output;
    EXPECT_EQ(files_below(www), before);
}

TEST(Publish, LauncherUpdateDescriptorNamesTheCopiedInstaller) {
    TempDir dir;
    const fs::path www = dir.path() / "www";
    const std::string installer = pseudo_random_bytes(200000, 7);
    dir.write("Setup-1.2.exe", installer);
    // Only the installer options are passed, without --input or --version: an installer can be
    // published without a game release.
    const auto run = run_publish(
        {"--installer", (dir.path() / "Setup-1.2.exe").string(), "--installer-version", "1.2.0", "--base-url",
         "https://content.example.net/", "--out", www.string(), "--released-at", "2026-12-01"});
    ASSERT_EQ(run.exit_code, 0) << run.output;

    const fs::path folder = www / "launcher-updates" / "linux";
    EXPECT_EQ(read_file(folder / "Setup-1.2.exe"), installer);
    auto json = parse_strict(read_file(folder / "latest.json"));
    ASSERT_TRUE(json.has_value());
    // Compared as parsed JSON, so spacing does not matter, but a missing or additional key does.
    // The base URL was given with a trailing slash, and the expected address has just one slash at
    // that place.
    EXPECT_EQ(*json, Json::parse(R"({"version": "1.2.0",
        "installer_url": "https://content.example.net/launcher-updates/linux/Setup-1.2.exe",
        "installer_sha256": ")" + sha256_of(installer) +
                                 R"(", "released_at": "2026-12-01"})"));

    struct Refusal {
        std::string name;
        std::string version;
        std::string base_url;
        const char* output_part;
    };
    // Each row has one bad value: a space in the file name, a version without digits, plain http,
    // and a query in the base URL.
    const std::vector<Refusal> refusals = {
        {"Setup 1.2.exe", "1.2.0", "https://c.example.net", "may hold only letters"},
        {"Setup.exe", "beta", "https://c.example.net", "has no numeric part"},
        {"Setup.exe", "1.2.0", "http://c.example.net", "must use https"},
        {"Setup.exe", "1.2.0", "https://c.example.net/a?b", "'?' or '#'"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name + " " + r.version + " " + r.base_url);
        // The installer file must exist, so that the refusal is about the value under test and not
        // about a missing file.
        dir.write(r.name, "setup");
        const auto refused =
            run_publish({"--installer", (dir.path() / r.name).string(), "--installer-version", r.version,
                         "--base-url", r.base_url, "--out", www.string()});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.output.find(r.output_part), std::string::npos) << refused.output;
    }
    // The published descriptor is untouched by the refused ones.
    EXPECT_EQ(parse_strict(read_file(folder / "latest.json")).value(), *json);
}

// The chunk index files below <platform>/index/, by name.
std::set<std::string> index_names(const fs::path& platform) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform / "index")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The index name depends on the content's digest alone, not on the file's path. chunk_index_name
// gives a path relative to the platform folder, of which only the last part is kept here for
// comparison with index_names.
std::string index_file_name(const std::string& content) {
    return fs::path(chunk_index_name(sha256_of(content))).filename().string();
}

// Follows the index folder through a first release, a blocked one, a successful second one and a
// pruned third. Each stage starts from the tree left by the one before.
TEST(Publish, LargeFilesGetChunkIndexesNamedByContentWrittenBeforeTheManifest) {
    TempDir dir;
    const fs::path www = dir.path() / "www";
    const fs::path platform = www / "linux";
    const auto publish = [&](const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--input", (dir.path() / "in").string(), "--version", version, "--out", www.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_publish(args);
    };
    const std::string big = pseudo_random_bytes(CHUNK_INDEX_MIN_FILE_SIZE + 1, 11);
    std::string big_2 = big;
    // Exchanges 4096 bytes at offset 4 MiB for as many others, so the size stays the same while
    // the digest, and with it the index name, changes. The file has to reach beyond that range for
    // this to hold.
    big_2.replace(4 * 1024 * 1024, 4096, pseudo_random_bytes(4096, 12));
    const std::string keep = pseudo_random_bytes(9 * 1024 * 1024, 13);
    // Under the threshold: no index. Two paths with the same bytes: one index.
    std::map<std::string, std::string> v1 = {
        {"Vaelora", "game"},
        {"packs/big.pak", big},
        {"packs/twin.pak", big},
        {"packs/keep.pak", keep},
        {"packs/small.pak", pseudo_random_bytes(CHUNK_INDEX_MIN_FILE_SIZE - 1, 14)}};
    write_release(dir, "in", v1);
    const auto first = publish("1.0.0");
    ASSERT_EQ(first.exit_code, 0) << first.output;
    // Three files are large enough, but only two names are expected, because big.pak and twin.pak
    // share their bytes.
    EXPECT_EQ(index_names(platform), (std::set<std::string>{index_file_name(big), index_file_name(keep)}));

    // Each index reads back against its manifest entry and holds the chunks of the file's bytes.
    for (const auto& entry : read_manifest(platform / "manifest.json").files) {
        if (entry.size < CHUNK_INDEX_MIN_FILE_SIZE) {
            continue;
        }
        SCOPED_TRACE(entry.path);
        const fs::path file = platform / chunk_index_name(entry.sha256);
        const auto index = read_chunk_index(read_file(file), entry.size, entry.sha256);
        ASSERT_TRUE(index.has_value()) << index.error().message();
        const std::string& content = v1.at(entry.path);
        // The expected chunks are computed from the bytes the test wrote, not from the published
        // copy.
        EXPECT_EQ(index->chunks, chunk_bytes(std::as_bytes(std::span(content.data(), content.size()))));
        EXPECT_EQ(
            fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }

    // A changed pack: its new index goes live by rename before the manifest; the unchanged ones are left
    // alone, and the old index stays (twin.pak still names it).
    std::map<std::string, std::string> v2 = v1;
    v2["packs/big.pak"] = big_2;
    write_release(dir, "in", v2);

    // Something in the way of a new index fails the release before any rename, leaving the tree as it was.
    const auto before = files_below(www);
    // A folder under the very name that the new index must take. The name is known beforehand
    // because it follows from the content.
    fs::create_directories(platform / "index" / index_file_name(big_2));
    const auto blocked = publish("1.1.0");
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_NE(blocked.output.find("in the way of a chunk index"), std::string::npos) << blocked.output;
    // The obstacle must be cleared before the same release is tried again below.
    fs::remove(platform / "index" / index_file_name(big_2));
    EXPECT_EQ(files_below(www), before);

    // The data folders are not watched, since only the order of index and manifest matters here.
    RenameLog log({platform, platform / "index"});
    const auto second = publish("1.1.0");
    ASSERT_EQ(second.exit_code, 0) << second.output;
    const auto events = log.read_all();
    std::optional<std::size_t> new_index_at;
    std::optional<std::size_t> manifest_at;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i].path);
        const std::string name = events[i].path.filename().string();
        // These two names must not appear in any event, be it a write, a rename or a deletion.
        EXPECT_NE(name, index_file_name(big));
        EXPECT_NE(name, index_file_name(keep));
        if ((events[i].mask & IN_MOVED_TO) != 0 && name == index_file_name(big_2)) {
            new_index_at = i;
        }
        if ((events[i].mask & IN_MOVED_TO) != 0 && name == "manifest.json") {
            manifest_at = i;
        }
    }
    ASSERT_TRUE(new_index_at && manifest_at);
    EXPECT_LT(*new_index_at, *manifest_at);
    EXPECT_EQ(index_names(platform),
              (std::set<std::string>{index_file_name(big), index_file_name(big_2), index_file_name(keep)}));

    // --prune removes the indexes no entry names (and anything else in the folder); an index with other
    // bytes under a file's name is written again.
    std::map<std::string, std::string> v3 = v2;
    // With twin.pak gone, no entry has the old bytes of big.pak any more, so their index is now
    // unneeded.
    v3.erase("packs/twin.pak");
    write_release(dir, "in", v3);
    dir.write(fs::path("www") / "linux" / "index" / "stray.cdx", "x");
    // keep.pak itself is unchanged and its index has the right name, so only a look at the index's
    // bytes can show that it must be written again.
    dir.write(fs::path("www") / "linux" / "index" / index_file_name(keep), "damaged");
    const auto third = publish("1.2.0", {"--prune"});
    ASSERT_EQ(third.exit_code, 0) << third.output;
    // The two are the index of the old big.pak and stray.cdx. The damaged one is not counted,
    // because keep.pak still names it.
    EXPECT_NE(third.output.find("2 chunk index(es) no entry names"), std::string::npos) << third.output;
    EXPECT_EQ(index_names(platform), (std::set<std::string>{index_file_name(big_2), index_file_name(keep)}));
    // The name alone would not prove the repair, as it was there before; the index has to read
    // back for the size and digest of keep.pak.
    EXPECT_TRUE(
        read_chunk_index(read_file(platform / "index" / index_file_name(keep)), keep.size(), sha256_of(keep))
            .has_value());
}

}  // namespace
}  // namespace vaelora

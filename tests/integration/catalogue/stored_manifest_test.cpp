// Conditional and compressed documents against a real nginx with gzip_static: an unchanged release is
// answered with 304 and the stored manifest, a changed or unusable one is fetched whole, documents travel
// compressed and data files never do; a compressed manifest is bounded by its decoded size.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/build_config.hpp"
#include "core/sha256.hpp"
#include "support/host_process.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;

// `text` followed by `padding` spaces, gzip-compressed; the padding is fed in pieces, never held whole.
std::string gzip(const std::string& text, std::uint64_t padding = 0) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, padding > 0 ? 1 : 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    std::string buffer(1 << 20, '\0');
    const std::string spaces(1 << 20, ' ');
    auto feed = [&](const char* data, std::size_t size, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(size);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    feed(text.data(), text.size(), Z_NO_FLUSH);
    for (std::uint64_t left = padding; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, spaces.size()));
        feed(spaces.data(), piece, Z_NO_FLUSH);
        left -= piece;
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// The answer with files_to_download in path order (they come in the order their checks finished).
Json normalized(Json answer) {
    auto& files = answer["ok"]["files_to_download"];
    std::sort(files.begin(), files.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    return answer["ok"];
}

std::string digest_of(const std::string& content) {
    Sha256 sha;
    sha.update(content);
    return sha.hex_final();
}

class StoredManifest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::Nginx::available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        publish("2.0", 40);
        nginx = std::make_unique<test::Nginx>(test::Nginx::Options{release.path(), ""});
    }

    // A release of `count` small files, with manifest.json.gz beside manifest.json as the publisher writes.
    void publish(const std::string& version, int count) {
        Json files = Json::array();
        for (int i = 0; i < count; ++i) {
            const std::string content = "file " + std::to_string(i) + " of " + version;
            files.push_back({{"path", "paks/f" + std::to_string(i) + ".pak"},
                             {"size", content.size()},
                             {"sha256", digest_of(content)}});
        }
        const Json manifest = {{"version", version},
                               {"generated_at", "2026-01-01T00:00:00+00:00"},
                               {"hash", "x"},
                               {"files", files}};
        manifest_text = manifest.dump(2) + "\n";
        manifest_gz = gzip(manifest_text);
        release.write(platform() / "manifest.json.gz", manifest_gz);
        release.write(platform() / "manifest.json", manifest_text);
        release.write(platform() / "version.txt", version + "\n");
    }

    [[nodiscard]] static fs::path platform() { return fs::path(std::string(OS_NAME)); }
    [[nodiscard]] fs::path stored_copy() const {
        return home.path() / "xdg-data" / "vaelora" / "Launcher" / "data" / "manifest.copy";
    }

    std::unique_ptr<test::HostProcess> host() {
        return std::make_unique<test::HostProcess>(
            test::HostProcess::Options{{"--content-url", nginx->http_url()},
                                       {{"VAELORA_INSTALL_DIR", (home.path() / "install").string()},
                                        {"XDG_DATA_HOME", (home.path() / "xdg-data").string()},
                                        {"XDG_CONFIG_HOME", (home.path() / "xdg-config").string()}}});
    }

    // One check; the access log lines of manifest.json it caused.
    std::vector<std::string> check(test::HostProcess& h, Json& answer, const Json& args = Json::object()) {
        const std::size_t before = nginx->access_log().size();
        answer = h.wait_answer(h.send("check_updates", args));
        std::vector<std::string> lines;
        const auto log = nginx->access_log();
        for (std::size_t i = before; i < log.size(); ++i) {
            if (log[i].find("/manifest.json ") != std::string::npos) {
                lines.push_back(log[i].substr(0, log[i].find(" range=")) +
                                log[i].substr(log[i].find(" sent=")));
                lines.back() = lines.back().substr(0, lines.back().find(" conn="));
            }
        }
        return lines;
    }

    [[nodiscard]] std::string manifest_line(unsigned status, std::size_t sent) const {
        return std::to_string(status) + " GET /" + std::string(OS_NAME) +
               "/manifest.json sent=" + std::to_string(sent);
    }

    test::TempDir release;
    test::TempDir home;
    std::unique_ptr<test::Nginx> nginx;
    std::string manifest_text;
    std::string manifest_gz;
};

TEST_F(StoredManifest, UnchangedReleaseIsAnsweredByA304AndTheStoredCopy) {
    auto h = host();
    Json first;
    // Sent compressed (the .gz's size), read decoded, kept beside the install state.
    EXPECT_EQ(check(*h, first), std::vector<std::string>{manifest_line(200, manifest_gz.size())});
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["manifest_paths"].size(), 40u);
    EXPECT_TRUE(fs::exists(stored_copy()));
    EXPECT_FALSE(fs::exists(home.path() / "install" / "Game" / "data" / "manifest.copy"));

    Json second;
    EXPECT_EQ(check(*h, second), std::vector<std::string>{manifest_line(304, 0)});
    EXPECT_EQ(normalized(second), normalized(first));

    // A new release: the validators no longer match and the manifest comes whole.
    publish("2.1", 41);
    Json changed;
    EXPECT_EQ(check(*h, changed), std::vector<std::string>{manifest_line(200, manifest_gz.size())});
    EXPECT_EQ(changed["ok"]["remote_version"], "2.1");
    EXPECT_EQ(changed["ok"]["manifest_paths"].size(), 41u);
    Json again;
    EXPECT_EQ(check(*h, again), std::vector<std::string>{manifest_line(304, 0)});
    EXPECT_EQ(normalized(again), normalized(changed));
}

TEST_F(StoredManifest, ADamagedStoredCopyIsIgnoredAndReplaced) {
    auto h = host();
    Json first;
    check(*h, first);
    ASSERT_TRUE(fs::exists(stored_copy()));

    struct Damage {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages = {
        {"a byte of the manifest changed",
         [&] {
             std::fstream f(stored_copy(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(20);
             f.put('}');
         }},
        {"cut short", [&] { fs::resize_file(stored_copy(), fs::file_size(stored_copy()) / 2); }},
        // Still a valid manifest: only the copy's own digest tells (every repair would fail otherwise).
        {"a digest character changed",
         [&] {
             std::fstream f(stored_copy(), std::ios::in | std::ios::out | std::ios::binary);
             const std::string text = test::read_file(stored_copy());
             const auto at = static_cast<std::streamoff>(text.find("\"sha256\": \"") + 11);
             f.seekp(at);
             f.put(text[static_cast<std::size_t>(at)] == '0' ? '1' : '0');
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply();
        Json answer;
        const auto lines = check(*h, answer);
        // A cut copy has no readable tag: no conditional request at all. A damaged manifest is found
        // only once the 304 came.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), manifest_line(200, manifest_gz.size()));
        EXPECT_EQ(normalized(answer), normalized(first));
        Json next;
        EXPECT_EQ(check(*h, next), std::vector<std::string>{manifest_line(304, 0)});
    }
}

// Manifests the quick reader gives up on late (after many pieces have arrived and been stored) are read by
// the full reader from the start, from the copy written so far and then from the network: the same records
// and the same error, with one request.
TEST_F(StoredManifest, ManifestsBeyondThePlainFormAreReadInFull) {
    std::string entries;
    for (int i = 0; i < 3000; ++i) {
        entries +=
            "    {\"path\": \"paks/f" + std::to_string(i) + ".pak\", \"size\": 1, \"sha256\": \"\"},\n";
    }
    const std::string head = "{\n  \"version\": \"2.0\",\n  \"generated_at\": \"t\",\n  \"hash\": \"h\",\n";
    const std::string valid =
        head + "  \"files\": [\n" + entries + "    [\"last\", 2, \"\"]\n  ],\n  \"note\": -1.5\n}\n";
    const std::string invalid =
        head + "  \"files\": [\n" + entries + "    {\"path\": \"z\", \"size\": 1, \"size\": 2}\n  ]\n}\n";
    const std::size_t at = invalid.rfind("\"size\"") + 6;
    const std::string where =
        "line " +
        std::to_string(std::count(invalid.begin(), invalid.begin() + static_cast<long>(at), '\n') + 1) +
        ", column " + std::to_string(at - invalid.rfind('\n', at));

    auto h = host();
    release.write(platform() / "manifest.json", valid);
    release.write(platform() / "manifest.json.gz", gzip(valid));
    Json first;
    EXPECT_EQ(check(*h, first).size(), 1U);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["manifest_paths"].size(), 3001U);
    EXPECT_EQ(first["ok"]["manifest_paths"].back(), "last");
    EXPECT_EQ(first["ok"]["total_bytes"], 3002);
    Json stored;
    EXPECT_EQ(check(*h, stored), std::vector<std::string>{manifest_line(304, 0)});
    EXPECT_EQ(normalized(stored), normalized(first));

    release.write(platform() / "manifest.json", invalid);
    release.write(platform() / "manifest.json.gz", gzip(invalid));
    Json refused;
    EXPECT_EQ(check(*h, refused).size(), 1U);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("duplicate field `size` at " + where),
              std::string::npos)
        << refused.dump() << " " << where;
}

// A server may answer 304 for a changed manifest: nginx's validators are the file's time and size, so a
// manifest of the same size published within the same second (or copied keeping file times) looks unchanged.
TEST_F(StoredManifest, ASameSecondRepublishIsNeverAnsweredWithTheOldCopy) {
    const fs::path served = release.path() / platform() / "manifest.json";
    fs::remove(served.string() + ".gz");  // the validators are then the manifest's own
    auto h = host();
    Json first;
    check(*h, first);
    Json unchanged;
    ASSERT_EQ(check(*h, unchanged), std::vector<std::string>{manifest_line(304, 0)});

    const auto stamp = fs::last_write_time(served);
    const std::size_t size = manifest_text.size();
    publish("2.1", 40);
    fs::remove(served.string() + ".gz");
    fs::last_write_time(served, stamp);
    ASSERT_EQ(manifest_text.size(), size);

    // The new version comes with its own manifest, never with the old one's files.
    Json republished;
    EXPECT_EQ(check(*h, republished), std::vector<std::string>{manifest_line(200, size)});
    Json expected = Json::parse(manifest_text)["files"];
    std::sort(expected.begin(), expected.end(),
              [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    EXPECT_EQ(normalized(republished)["remote_version"], "2.1");
    EXPECT_EQ(normalized(republished)["files_to_download"], expected);

    // A repair trusts nothing stored; a reset forgets the copy.
    Json repair;
    EXPECT_EQ(check(*h, repair, {{"fullVerify", true}}), std::vector<std::string>{manifest_line(200, size)});
    EXPECT_EQ(normalized(repair)["files_to_download"], expected);
    ASSERT_TRUE(fs::exists(stored_copy()));
    EXPECT_EQ(h->wait_answer(h->send("reset_local_state"))["ok"], nullptr);
    EXPECT_FALSE(fs::exists(stored_copy()));
    Json after_reset;
    EXPECT_EQ(check(*h, after_reset), std::vector<std::string>{manifest_line(200, size)});
}

// A listed file that fails its digest once downloaded may come from a stored copy that no longer matches
// the server: the copy is dropped and the next check fetches the manifest whole.
TEST_F(StoredManifest, AFileThatFailsItsDigestDropsTheStoredCopy) {
    release.write(platform() / "data" / "paks" / "f0.pak", "FILE 0 of 2.0");  // the listed size, other bytes
    auto h = host();
    Json first;
    check(*h, first);
    ASSERT_TRUE(fs::exists(stored_copy()));
    Json listed = Json::array();
    for (const auto& entry : first["ok"]["files_to_download"]) {
        if (entry["path"] == "paks/f0.pak") {
            listed.push_back(entry);
        }
    }
    ASSERT_EQ(listed.size(), 1U);
    Json start = h->wait_answer(
        h->send("start_download",
                {{"files", listed}, {"manifestPaths", first["ok"]["manifest_paths"]}, {"version", "2.0"}}));
    ASSERT_EQ(start["ok"], nullptr) << start.dump();
    EXPECT_EQ(h->wait_event("download-error")["code"], "DOWNLOAD_FAILURES");
    EXPECT_FALSE(fs::exists(stored_copy()));
    Json next;
    EXPECT_EQ(check(*h, next), std::vector<std::string>{manifest_line(200, manifest_gz.size())});
}

// A few megabytes of gzip that decode past the limit: refused at once with a clear error, never asked for
// again, and nothing of it stays in the storage folder.
TEST_F(StoredManifest, ACompressedManifestPastItsDecodedLimitIsRefusedAndNothingIsKept) {
    release.write(platform() / "manifest.json.gz", gzip(manifest_text, (1ULL << 30) + (1ULL << 20)));
    auto h = host();
    Json answer;
    EXPECT_EQ(check(*h, answer).size(), 1U);
    EXPECT_EQ(answer["error"]["message"], "Network error: manifest.json is larger than 1 GiB")
        << answer.dump();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(stored_copy().parent_path(), ec)) {
        EXPECT_EQ(entry.path().filename().string().find("manifest"), std::string::npos) << entry.path();
    }
}

// Whatever another program left at a temporary name beside the copy, the copy is written to a new file of
// its own: a planted link is never written through.
TEST_F(StoredManifest, ALinkPlantedBesideTheCopyIsNotWrittenThrough) {
    const fs::path victim = home.write("victim.txt", "precious");
    fs::create_directories(stored_copy().parent_path());
    fs::create_symlink(victim, stored_copy().string() + ".tmp");
    auto h = host();
    Json first;
    check(*h, first);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_EQ(fs::symlink_status(stored_copy()).type(), fs::file_type::regular);
    Json second;
    EXPECT_EQ(check(*h, second), std::vector<std::string>{manifest_line(304, 0)});
}

TEST_F(StoredManifest, AChecksRequestsCarryNoHeaderThatCannotPay) {
    // A compressed copy beside version.txt would be sent to a client that asks for one; for a few bytes the
    // request header costs more than compression saves.
    release.write(platform() / "version.txt.gz", gzip("2.0\n"));
    auto h = host();
    Json first;
    check(*h, first);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    Json second;
    EXPECT_EQ(check(*h, second), std::vector<std::string>{manifest_line(304, 0)});
    const auto log = nginx->access_log();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& line : log) {
        EXPECT_NE(line.find(" accept=-"), std::string::npos) << line;
        if (line.find("/version.txt ") != std::string::npos) {
            EXPECT_NE(line.find(" sent=4 "), std::string::npos) << line;
        }
    }
}

TEST_F(StoredManifest, DataFilesAreNeverAskedForCompressed) {
    // A compressed copy beside a data file would be sent to a client that asks for one.
    const std::string content(5000, 'd');
    const Json files =
        Json::array({{{"path", "big.pak"}, {"size", content.size()}, {"sha256", digest_of(content)}}});
    release.write(platform() / "data" / "big.pak", content);
    release.write(platform() / "data" / "big.pak.gz", gzip(content));
    auto h = host();
    Json start = h->wait_answer(
        h->send("start_download",
                {{"files", files}, {"manifestPaths", Json::array({"big.pak"})}, {"version", "2.0"}}));
    ASSERT_EQ(start["ok"], nullptr) << start.dump();
    h->wait_event("download-complete");
    bool seen = false;
    for (const auto& line : nginx->access_log()) {
        if (line.find("/data/big.pak ") != std::string::npos) {
            seen = true;
            EXPECT_NE(line.find(" sent=5000 "), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(seen);
    std::ifstream in(home.path() / "install" / "Game" / "data" / "big.pak", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

}  // namespace
}  // namespace vaelora

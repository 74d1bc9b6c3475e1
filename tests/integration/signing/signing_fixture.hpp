#pragma once

// What the signing suites share: a content tree served by nginx, the real publisher run on it (with a wrong
// clock when asked), and a host built with the suite's keys that installs from it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/build_config.hpp"
#include "support/host_process.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"

namespace vaelora::signing_test {

namespace fs = std::filesystem;

inline const std::string PLATFORM(OS_NAME);
inline const std::string OTHER_PLATFORM = PLATFORM == "linux" ? "windows" : "linux";
inline constexpr long long DAY = 24 * 60 * 60;
inline constexpr long long TEN_YEARS = 3652 * DAY;

// The environment that gives a child a wall clock `shift` seconds off the real one.
inline std::string clock_env(long long shift) {
    return shift == 0 ? std::string()
                      : "env LD_PRELOAD=" + std::string(VAELORA_TEST_CLOCK_PRELOAD) +
                            " VAELORA_CLOCK_SHIFT=" + std::to_string(shift) + " ";
}

struct PublishRun {
    int status;
    std::string output;
};

// Runs the real publisher with its clock `clock_shift` seconds off; its output is kept and goes to the log.
inline PublishRun publish_run(const std::string& args, long long clock_shift = 0) {
    const std::string command =
        clock_env(clock_shift) + (test::bin_dir() / "vaelora-publish").string() + " " + args + " 2>&1";
    PublishRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::fputs(run.output.c_str(), stderr);
    return run;
}

inline int publish(const std::string& args, long long clock_shift = 0) {
    return publish_run(args, clock_shift).status;
}

// Every file below `root` with its content, to show that nothing changed.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            files[fs::relative(it->path(), root).string()] = test::read_file(it->path());
        }
    }
    return files;
}

// A private key file as the publisher insists on it: the committed one loses its owner-only mode in a
// checkout.
inline void copy_key(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
}

inline bool mentions(const Json& answer, const std::string& text) {
    return answer.contains("error") &&
           answer["error"]["message"].get<std::string>().find(text) != std::string::npos;
}

struct Fixture {
    test::TempDir tmp;
    fs::path www = tmp.path() / "www";
    fs::path install = tmp.path() / "install";
    // The primary key signs releases; the backup is trusted by the host too and kept "offline".
    fs::path key = tmp.path() / "release-key";
    fs::path backup_key = tmp.path() / "backup-key";
    fs::path other_key = tmp.path() / "other-key";
    std::unique_ptr<test::Nginx> nginx;
    std::unique_ptr<test::HostProcess> host;

    explicit Fixture(long long host_clock_shift = 0) {
        copy_key(VAELORA_TEST_RELEASE_KEY_FILE, key);
        copy_key(VAELORA_TEST_BACKUP_KEY_FILE, backup_key);
        fs::copy_file(std::string(VAELORA_TEST_BACKUP_KEY_FILE) + ".pub", backup_key.string() + ".pub");
        EXPECT_EQ(publish("keygen --out " + other_key.string()), 0);
        fs::create_directories(www);
        nginx = std::make_unique<test::Nginx>(test::Nginx::Options{www, ""});
        start_host(host_clock_shift);
    }

    // (Re)starts the host, with its clock `clock_shift` seconds off.
    void start_host(long long clock_shift = 0) {
        host.reset();
        auto options =
            test::HostProcess::Options::installing_into(install, {"--content-url", nginx->http_url()});
        options.program = "launcher-host-signed";
        options.env["TMPDIR"] = tmp.path().string();
        if (clock_shift != 0) {
            options.env["LD_PRELOAD"] = VAELORA_TEST_CLOCK_PRELOAD;
            options.env["VAELORA_CLOCK_SHIFT"] = std::to_string(clock_shift);
        }
        host = std::make_unique<test::HostProcess>(options);
    }

    // A game release of two files whose content depends on the version, signed with `key`.
    PublishRun publish_release(const std::string& version, const std::string& extra = "",
                               long long clock_shift = 0) {
        const fs::path input = tmp.path() / ("input-" + version);
        fs::create_directories(input / "maps");
        std::ofstream(input / GAME_EXECUTABLE_NAME) << "game " << version;
        std::ofstream(input / "maps" / "a.dat") << "map of " << version;
        return publish_run("--out " + www.string() + " --input " + input.string() + " --version " + version +
                               " --signing-key " + key.string() + " " + extra,
                           clock_shift);
    }

    Json call(const std::string& cmd, const Json& args = Json::object()) {
        return host->wait_answer(host->send(cmd, args));
    }

    // check_updates, then the download of what it lists; the check's answer.
    Json check_and_install() {
        Json check = call("check_updates");
        EXPECT_TRUE(check.contains("ok")) << check.dump();
        if (!check.contains("ok")) {
            return check;
        }
        Json start = call("start_download", {{"files", check["ok"]["files_to_download"]},
                                             {"manifestPaths", check["ok"]["manifest_paths"]},
                                             {"version", check["ok"]["remote_version"]}});
        EXPECT_EQ(start["ok"], nullptr) << start.dump();
        host->wait_event("download-complete");
        return check;
    }

    // Where the host keeps release-trust.json (found once a check has written it).
    [[nodiscard]] fs::path trust_file() const {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == "release-trust.json") {
                return it->path();
            }
        }
        return {};
    }
};

}  // namespace vaelora::signing_test

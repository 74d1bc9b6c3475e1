// vaelora-publish: turns a folder of game files and a version text into the content server's tree for one
// platform, and optionally offers a launcher installer through launcher-updates/<platform>/latest.json.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/build_config.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "launcher_update.hpp"
#include "platform/system.hpp"
#include "release_tree.hpp"
#include "signing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vaelora;
using namespace vaelora::publish;

// The help is cut in two where a value of this build belongs: USAGE ends after "this build's, ",
// the printing code inserts CONTENT_BASE_URL, and USAGE_END begins with the closing parenthesis.
// Either part printed alone would break off inside a line.
constexpr std::string_view USAGE = R"(usage: vaelora-publish --out DIR [--platform linux|windows]
                       [--input DIR --version TEXT [--prune] [--jobs N]]
                       [--installer FILE --installer-version TEXT [--base-url URL] [--notes TEXT]
                        [--released-at TEXT]]
                       [--signing-key FILE [--expires-in DURATION] [--allow-clock-skew]]
       vaelora-publish resign --out DIR --signing-key FILE [--platform NAME] [--expires-in DURATION]
                       [--allow-clock-skew]
       vaelora-publish rotate-key --out DIR --signing-key FILE --new-keys LIST [--allow-clock-skew]
       vaelora-publish keygen --out FILE

Game release (writes <out>/<platform>/data/..., manifest.json, then version.txt):
  --input DIR              folder of game files; the game executable lies at its top
  --version TEXT           the release's version, e.g. 1.2.0
  --prune                  afterwards delete files below data/ that the new release does not list
  --jobs N                 files digested and copied at a time (default: one per processor)
Launcher update (writes <out>/launcher-updates/<platform>/<installer name>, then latest.json):
  --installer FILE         the launcher installer to offer
  --installer-version TEXT the version of the launcher it installs, e.g. 1.1.0
  --base-url URL           the content server's root as launchers reach it (default: this build's, )";

// Ends inside an open parenthesis as USAGE does, so whoever prints it must add OS_NAME, ")" and a
// newline.
constexpr std::string_view USAGE_END = R"()
  --notes TEXT             release notes shown to the player
  --released-at TEXT       release date (default: now, UTC)
Signing (launchers built with RELEASE_PUBLIC_KEYS use only signed releases):
  --signing-key FILE       private key from keygen; writes release.sig before version.txt and latest.sig
                           after latest.json
  --expires-in DURATION    how long the statements stay valid: 30d (default), 12h, 90m, 45s
  --allow-clock-skew       sign even though this clock reads earlier than the statement replaced
  resign                   renews the statements of what is published now, without touching other files
  rotate-key               appends to <out>/keys.sig a rotation, signed with --signing-key (a key launchers
                           trust now), after which launchers trust only the keys of --new-keys LIST (key
                           texts or .pub files, separated by commas)
  keygen --out FILE        writes a new private key to FILE (owner-only) and its public key to FILE.pub
Both:
  --out DIR                root of the content server's tree
  --platform NAME          platform folder (default: this build's, )";

// Prints the problem and the whole help to stderr and yields exit code 2, so callers can return
// the call directly. Exit code 1 (failure) stands for work that was understood but could not be
// done.
int usage_error(std::string_view problem) {
    std::cerr << "vaelora-publish: " << problem << "\n\n"
              << USAGE << CONTENT_BASE_URL << USAGE_END << OS_NAME << ")\n";
    return 2;
}

int failure(const LauncherError& error) {
    std::cerr << "vaelora-publish: error: " << error.message() << "\n";
    return 1;
}

// One decimal, in units of 1024 * 1024 bytes: 1572864 gives "1.5 MiB". The largest 64-bit count
// needs 14 digits before the point, 20 characters in all, so the 32 bytes suffice.
std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// What the command line asked for.
struct Arguments {
    std::string command;  // empty (publish), "keygen", "resign" or "rotate-key"
    std::map<std::string, std::string, std::less<>> values;
    bool prune = false;
    bool allow_clock_skew = false;
    fs::path out;

    // Nothing means the option was not given; one given with an empty value ("--notes=") yields an
    // empty text instead.
    [[nodiscard]] std::optional<std::string> option(std::string_view name) const {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    // The usage error naming the first option beyond `allowed` and --prune, if any.
    [[nodiscard]] std::optional<int> takes_only(std::initializer_list<std::string_view> allowed) const {
        // The map is ordered by name, so of several foreign options the alphabetically first is
        // reported. --allow-clock-skew is not looked at: both commands that call this accept it.
        for (const auto& [name, value] : values) {
            if (std::ranges::find(allowed, name) == allowed.end()) {
                return usage_error(command + " takes no " + name);
            }
        }
        // --prune is a flag of its own and not in `values`, so the loop above cannot see it.
        if (prune) {
            return usage_error(command + " takes no --prune");
        }
        return std::nullopt;
    }
};

// The arguments, or the exit code when there is nothing more to do (help shown, a usage error reported).
std::expected<Arguments, int> parse_arguments(const std::vector<std::string>& args) {
    static const std::vector<std::string_view> VALUE_OPTIONS = {
        "--out",         "--platform",          "--input",    "--version", "--jobs",
        "--installer",   "--installer-version", "--base-url", "--notes",   "--released-at",
        "--signing-key", "--expires-in",        "--new-keys"};
    Arguments parsed;
    std::size_t first = 0;
    // A command counts only as the very first argument; later the same word is refused as unknown,
    // unless it is an option's value. Without a command the run publishes.
    if (!args.empty() && (args[0] == "keygen" || args[0] == "resign" || args[0] == "rotate-key")) {
        parsed.command = args[0];
        first = 1;
    }
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE << CONTENT_BASE_URL << USAGE_END << OS_NAME << ")\n";
            // Exit code 0 in the error slot: main stops, yet asking for help is a success.
            return std::unexpected(0);
        }
        if (arg == "--prune" || arg == "--allow-clock-skew") {
            (arg == "--prune" ? parsed.prune : parsed.allow_clock_skew) = true;
            continue;
        }
        // Both "--out DIR" and "--out=DIR" are accepted. The name is cut at the first "=", so
        // "--notes=a=b" gives the name "--notes" and the value "a=b". Without "=", find returns
        // npos and the name is the whole argument.
        std::string name(arg.substr(0, arg.find('=')));
        if (std::ranges::find(VALUE_OPTIONS, name) == VALUE_OPTIONS.end()) {
            return std::unexpected(usage_error("unknown argument \"" + std::string(arg) + "\""));
        }
        std::string value;
        if (name.size() < arg.size()) {
            value = arg.substr(name.size() + 1);
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like and steps over it: "--out --platform"
            // makes "--platform" the folder.
            value = args[++i];
        } else {
            return std::unexpected(usage_error(name + " needs a value"));
        }
        // emplace keeps the first value and reports false when the name is already there, so a
        // repeated option is refused rather than one of the two silently winning.
        if (!parsed.values.emplace(name, std::move(value)).second) {
            return std::unexpected(usage_error(name + " given twice"));
        }
    }
    const auto out = parsed.option("--out");
    // Every command needs --out, so it is checked once here; later code relies on that when it
    // dereferences option("--out").
    if (!out || out->empty()) {
        return std::unexpected(usage_error("--out is required"));
    }
    parsed.out = path_from_utf8(*out);
    return parsed;
}

// Parsing guarantees --out, so exactly one value means that nothing else was given. For this
// command --out names the private key's file, not a tree.
int run_keygen(const Arguments& args) {
    if (args.values.size() != 1 || args.prune || args.allow_clock_skew) {
        return usage_error("keygen takes only --out FILE");
    }
    auto public_text = write_key_pair(args.out);
    if (!public_text) {
        return failure(public_text.error());
    }
    const std::string out = *args.option("--out");
    std::cout << "wrote the private key " << out << " (keep it offline) and the public key " << out
              << ".pub:\n  " << *public_text << "\n";
    return 0;
}

// The signer --signing-key names (nothing without one), or the exit code of the failure already reported.
std::expected<std::optional<Signer>, int> signer_of(const Arguments& args) {
    std::uint64_t expires_in = DEFAULT_EXPIRY_SECONDS;
    // Read even without a key, so a malformed duration is reported as such before the check below
    // complains about the missing key.
    if (auto text = args.option("--expires-in")) {
        auto seconds = parse_duration(*text);
        if (!seconds) {
            return std::unexpected(usage_error("--expires-in needs " + seconds.error()));
        }
        expires_in = *seconds;
    }
    if (auto key = args.option("--signing-key")) {
        auto loaded = load_signer(path_from_utf8(*key), expires_in, args.allow_clock_skew);
        if (!loaded) {
            return std::unexpected(failure(loaded.error()));
        }
        return std::optional<Signer>(std::move(*loaded));
    }
    // Reached only without a key: options that would have no effect are refused instead of
    // ignored, so nobody takes an unsigned release for a signed one.
    if (args.option("--expires-in") || args.allow_clock_skew) {
        return std::unexpected(
            usage_error("--expires-in and --allow-clock-skew apply to signing (--signing-key)"));
    }
    return std::optional<Signer>();
}

int run_rotate_key(const Arguments& args, const std::optional<Signer>& signer) {
    if (!signer || !args.option("--new-keys")) {
        return usage_error("rotate-key needs --signing-key and --new-keys");
    }
    if (auto refused = args.takes_only({"--out", "--signing-key", "--new-keys"})) {
        return *refused;
    }
    // The whole list is read before rotate_keys is called, so an entry that cannot be read leaves
    // keys.sig as it was.
    auto keys = read_key_list(*args.option("--new-keys"));
    if (!keys) {
        return failure(keys.error());
    }
    auto rotations = rotate_keys(args.out, *signer, *keys);
    if (!rotations) {
        return failure(rotations.error());
    }
    std::cout << "wrote " << path_text(args.out / KEY_ROTATION_NAME) << " (" << *rotations
              << " rotation(s)); launchers that read it trust only:\n";
    for (const std::string& key : *keys) {
        std::cout << "  " << key << "\n";
    }
    return 0;
}

int run_resign(const Arguments& args, const std::optional<Signer>& signer) {
    if (!signer) {
        return usage_error("resign needs --signing-key");
    }
    if (auto refused = args.takes_only({"--out", "--signing-key", "--expires-in", "--platform"})) {
        return *refused;
    }
    auto rules = platform_rules(args.option("--platform").value_or(std::string(OS_NAME)));
    if (!rules) {
        return failure(rules.error());
    }
    auto renewed = resign(args.out, rules->name, *signer);
    if (!renewed) {
        return failure(renewed.error());
    }
    // Nothing to renew counts as a failure (exit code 1), so a scheduled job pointed at the wrong
    // --out or --platform does not pass unnoticed while statements expire.
    if (*renewed == 0) {
        std::cerr << "vaelora-publish: nothing is published for " << rules->name << " below "
                  << *args.option("--out") << "\n";
        return 1;
    }
    std::cout << "renewed " << *renewed << " statement(s) for " << rules->name << "\n";
    return 0;
}

// The usage error of a publish command whose options do not fit together, if any.
std::optional<int> publish_usage_problem(const Arguments& args, bool release, bool installer) {
    // `release` and `installer` are true when either option of their pair was given. So "--version
    // 1.2.0" alone passes this check and is told by the next one that --input is missing, not that
    // there is nothing to publish.
    if (!release && !installer) {
        return usage_error(
            "nothing to publish: give --input and --version, or --installer and --installer-version");
    }
    if (release && (!args.option("--input") || !args.option("--version"))) {
        return usage_error("a game release needs both --input and --version");
    }
    if (installer && (!args.option("--installer") || !args.option("--installer-version"))) {
        return usage_error("a launcher update needs both --installer and --installer-version");
    }
    if (!release && (args.prune || args.option("--jobs"))) {
        return usage_error("--prune and --jobs apply to a game release (--input)");
    }
    if (!installer && (args.option("--base-url") || args.option("--notes") || args.option("--released-at"))) {
        return usage_error("--base-url, --notes and --released-at apply to a launcher update (--installer)");
    }
    return std::nullopt;
}

int publish_game(const Arguments& args, const PlatformRules& platform, const std::optional<Signer>& signer) {
    // hardware_concurrency may return 0 when the count is unknown; max turns that into one worker.
    unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    if (auto text = args.option("--jobs")) {
        // For an unsigned target from_chars takes digits only, so "-1", "+4" and " 8" give an
        // error. "8x" parses as 8 but leaves `end` before the "x", hence the comparison with the
        // end of the text. "0" parses and is refused by the range check.
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), jobs);
        if (ec != std::errc() || end != text->data() + text->size() || jobs == 0 || jobs > 256) {
            return usage_error("--jobs needs a number from 1 to 256");
        }
    }
    // The options can be dereferenced only because publish_usage_problem has made sure that
    // --input and --version come together.
    ReleaseOptions options{path_from_utf8(*args.option("--input")),
                           *args.option("--version"),
                           args.out,
                           platform,
                           jobs,
                           args.prune,
                           signer};
    auto summary = publish_release(options);
    if (!summary) {
        return failure(summary.error());
    }
    // `written` counts some of `files`, so the unsigned subtraction cannot wrap: 120 files with 7
    // written print 113 unchanged.
    std::cout << "published " << platform.name << " release " << options.version << ": " << summary->files
              << " files, " << mebibytes(summary->bytes) << " (" << summary->written << " written, "
              << summary->files - summary->written << " unchanged)\n"
              << "  " << path_text(summary->platform_dir / "manifest.json") << " (hash " << summary->hash
              << ")\n";
    if (summary->indexes_written > 0) {
        std::cout << "  " << summary->indexes_written << " chunk index(es) written\n";
    }
    if (args.prune) {
        std::cout << "  pruned " << summary->pruned << " file(s) the release no longer lists and "
                  << summary->indexes_pruned << " chunk index(es) no entry names\n";
    }
    return 0;
}

int publish_installer(const Arguments& args, const PlatformRules& platform,
                      const std::optional<Signer>& signer) {
    // The values follow the member order of LauncherUpdateOptions, where several neighbours are
    // strings; a reordering there could swap them without a compile error. A missing --notes stays
    // missing, while the address and the date get their defaults here.
    LauncherUpdateOptions options{path_from_utf8(*args.option("--installer")),
                                  *args.option("--installer-version"),
                                  args.option("--base-url").value_or(std::string(CONTENT_BASE_URL)),
                                  args.option("--notes"),
                                  args.option("--released-at").value_or(utc_now_rfc3339()),
                                  args.out,
                                  platform,
                                  signer};
    auto descriptor = publish_launcher_update(options);
    if (!descriptor) {
        return failure(descriptor.error());
    }
    std::cout << "published launcher " << options.version << " for " << platform.name << ": "
              << path_text(args.out / "launcher-updates" / platform.name / "latest.json") << "\n"
              << "  installer_url " << (*descriptor)["installer_url"].get<std::string>() << "\n";
    return 0;
}

// A game release, a launcher update or both.
int run_publish(const Arguments& args, const std::optional<Signer>& signer) {
    const bool release = args.option("--input") || args.option("--version");
    const bool installer = args.option("--installer") || args.option("--installer-version");
    if (auto refused = publish_usage_problem(args, release, installer)) {
        return *refused;
    }
    auto platform = platform_rules(args.option("--platform").value_or(std::string(OS_NAME)));
    if (!platform) {
        return failure(platform.error());
    }
    // The clock is checked against every statement this run replaces before anything is written.
    if (signer && release) {
        if (auto checked = check_clock(*signer, args.out / platform->name / RELEASE_STATEMENT_NAME);
            !checked) {
            return failure(checked.error());
        }
    }
    // Checked here and not after the game release, so a clock refused for the launcher statement
    // leaves the game tree of the same run untouched too.
    if (signer && installer) {
        if (auto checked = check_clock(
                *signer, args.out / "launcher-updates" / platform->name / LAUNCHER_STATEMENT_NAME);
            !checked) {
            return failure(checked.error());
        }
    }
    // The game release goes first and its failure ends the run, so no launcher update is offered
    // after it. A failure of the launcher update leaves the finished release in place.
    if (release) {
        if (const int code = publish_game(args, *platform, signer); code != 0) {
            return code;
        }
    }
    return installer ? publish_installer(args, *platform, signer) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // UTF-8 on every system (on Windows read from the wide command line), so names outside the narrow code
    // page reach the paths intact.
    const auto args = parse_arguments(vaelora::platform::program_arguments(argc, argv));
    if (!args) {
        return args.error();
    }
    // keygen leaves before signer_of because it creates a key and uses none; run_keygen refuses
    // --signing-key along with the other extra options.
    if (args->command == "keygen") {
        return run_keygen(*args);
    }
    const auto signer = signer_of(*args);
    if (!signer) {
        return signer.error();
    }
    if (args->command == "rotate-key") {
        return run_rotate_key(*args, *signer);
    }
    if (args->option("--new-keys")) {
        return usage_error("--new-keys applies to rotate-key");
    }
    if (args->command == "resign") {
        return run_resign(*args, *signer);
    }
    return run_publish(*args, *signer);
}

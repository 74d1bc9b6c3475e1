/*
 * Publishes a launcher installer into a per-platform folder together with a latest.json that
 * describes it. The version, file name, base URL and texts are checked before the tree is locked
 * or written, so refused options change nothing. The steps then run in a fixed order: installer,
 * descriptor, and with a signer a statement made from the descriptor's exact text. The installer
 * and both documents are each written under a temporary name and renamed into place.
 */
#include "launcher_update.hpp"

#include <system_error>

#include "core/release_signature.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "tree_files.hpp"
#include "updater/install.hpp"
#include "updater/launcher_update.hpp"

namespace vaelora::publish {

namespace fs = std::filesystem;

namespace {

// The allowed set needs no escaping in a URL path: Setup-1.2.0+x64.exe passes, while "Setup
// (1).exe" fails at the space.
bool is_plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '+';
}

}  // namespace

// Returns the reason for refusal, or nullopt if the name will do. The first test is a round trip:
// the name is placed after a slash, as in an address, and must come back from installer_file_name
// unchanged.
std::optional<std::string> installer_name_problem(std::string_view name) {
    if (installer_file_name("/" + std::string(name)) != name) {
        return "launchers would not save the installer as \"" + printable(name) + "\"";
    }
    // Needs its own test, because a dot counts as a plain character in the loop below.
    if (name.front() == '.') {
        return "the installer's file name \"" + printable(name) + "\" starts with a dot";
    }
    for (char c : name) {
        if (!is_plain_name_char(c)) {
            return "the installer's file name \"" + printable(name) +
                   "\" may hold only letters, digits, '.', '-', '_' and '+' (launchers request its address "
                   "as written and save it under that name)";
        }
    }
    return std::nullopt;
}

// Passing version_problem is not enough: the text must also give parse_version at least one part
// to compare.
std::optional<std::string> launcher_version_problem(std::string_view version) {
    if (auto problem = version_problem(version)) {
        return problem;
    }
    if (!parse_version(version).empty()) {
        return std::nullopt;
    }
    return "the launcher version \"" + printable(version) +
           "\" has no numeric part (like 1.2.0); launchers would never see it as newer";
}

std::expected<std::string, LauncherError> normalized_base_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    const auto bad = [&](std::string why) {
        return std::unexpected(LauncherError::other("the base URL \"" + printable(url) + "\" " + why));
    };
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        // A '?' or '#' would turn the path appended later into part of a query or fragment.
        if (b <= 0x20 || b >= 0x7F || c == '?' || c == '#') {
            return bad("may not hold spaces, control or non-ASCII characters, '?' or '#'");
        }
    }
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
        // The host ends at the first ':' or '/', so localhost:8080/x gives localhost. The
        // bracketed IPv6 form contains colons and would be cut to "[", hence the separate prefix
        // test.
        const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
        const bool bracketed = rest.starts_with("[::1]");
        if (host != "127.0.0.1" && host != "localhost" && !bracketed) {
            return bad("must use https (plain http only on the loopback host)");
        }
    } else {
        return bad("must start with https://");
    }
    // With plain http, localhost:x@other passes the host test above, as the cut leaves localhost,
    // and is stopped here by the '@'. The search covers the path too, so an '@' there is refused
    // as well.
    if (rest.empty() || rest.front() == '/' || rest.find('@') != std::string_view::npos) {
        return bad("needs a host name and no user part");
    }
    return std::string(url);
}

std::expected<Json, LauncherError> publish_launcher_update(const LauncherUpdateOptions& options) {
    if (auto problem = launcher_version_problem(options.version)) {
        return std::unexpected(LauncherError::other(*problem));
    }
    const auto name_text = options.installer.filename().string();
    if (auto problem = installer_name_problem(name_text)) {
        return std::unexpected(LauncherError::other(*problem));
    }
    auto base = normalized_base_url(options.base_url);
    if (!base) {
        return std::unexpected(base.error());
    }
    if (options.notes && !is_valid_utf8(*options.notes)) {
        return std::unexpected(LauncherError::other("the release notes are not valid UTF-8"));
    }
    if (!is_valid_utf8(options.released_at)) {
        return std::unexpected(LauncherError::other("the release date is not valid UTF-8"));
    }

    const fs::path folder = options.out / "launcher-updates" / options.platform.name;
    std::error_code ec;
    if (!fs::is_regular_file(options.installer, ec)) {
        return std::unexpected(
            LauncherError::other("the installer " + options.installer.string() + " is not a file"));
    }
    // Held in a local until the function returns, so the installer, descriptor and statement are
    // written under one lock.
    auto lock = create_and_lock(options.out, folder);
    if (!lock) {
        return std::unexpected(lock.error());
    }

    // The installer first, so the descriptor never names a file that is not there yet.
    const fs::path target = folder / name_text;
    const fs::path temporary = temporary_path(target);
    // copy_and_hash demands a target that does not exist, so a leftover temporary file has to go
    // first. A failure shows up in that call, and ec is set afresh below.
    std::filesystem::remove(temporary, ec);
    // copy_and_hash refuses links, so a link given as the installer is resolved here. The
    // published name still comes from the path as given, not from the link's destination.
    const fs::path source = fs::canonical(options.installer, ec);
    if (ec) {
        return std::unexpected(
            LauncherError::from_io(ec, "cannot open the installer " + options.installer.string()));
    }
    auto digest = copy_and_hash(source, temporary);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (auto renamed = platform::replace_file(temporary, target); !renamed) {
        std::filesystem::remove(temporary, ec);
        return std::unexpected(renamed.error());
    }
    // Flushes the folder after the rename and before latest.json is written, so the descriptor
    // does not reach the disk ahead of the installer's entry.
    if (auto synced = platform::flush_folder(folder); !synced) {
        return std::unexpected(synced.error());
    }

    Json descriptor = Json::object();
    descriptor["version"] = options.version;
    // The address repeats the folder layout below options.out, so the base URL has to be where
    // that folder is served.
    descriptor["installer_url"] = *base + "/launcher-updates/" + options.platform.name + "/" + name_text;
    // The digest was taken from the bytes as they were copied, so it describes the published file
    // even if the source changes afterwards.
    descriptor["installer_sha256"] = digest->sha256;
    descriptor["released_at"] = options.released_at;
    if (options.notes) {
        descriptor["notes"] = *options.notes;
    }
    // Kept as one string because the same bytes are written to latest.json and passed to the
    // signer; dumping again or dropping the newline for one of them would make the two differ. The
    // replace handler substitutes invalid UTF-8 where dump would otherwise throw.
    const std::string text = descriptor.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (auto written = write_file_replacing(folder / "latest.json", text); !written) {
        return std::unexpected(written.error());
    }
    if (options.signer) {
        auto statement = statement_file(*options.signer, LAUNCHER_UPDATE_KIND, options.platform.name,
                                        options.version, text);
        if (!statement) {
            return std::unexpected(statement.error());
        }
        if (auto written = write_file_replacing(folder / LAUNCHER_STATEMENT_NAME, *statement); !written) {
            return std::unexpected(written.error());
        }
    }
    return descriptor;
}

}  // namespace vaelora::publish

/*
 * Signs the statements that vouch for a published tree and manages the keys behind them.
 * load_signer turns a key file into a Signer holding the key text, the lifetime of statements and
 * a single clock reading, and both statement_file and rotate_keys date what they sign with that
 * reading. resign and rotate_keys take the tree lock first, compare the reading with what is
 * already published through check_clock, and only then replace files. Failures of files, keys and
 * signing travel back as LauncherError, so each step stops at the first one.
 */
#include "signing.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "catalogue/remote.hpp"
#include "core/key_rotation.hpp"
#include "core/release_signature.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "tree_files.hpp"

namespace vaelora::publish {

namespace fs = std::filesystem;

namespace {

// `what` names the file in a failure ("the signing key "), or nothing.
std::expected<std::string, LauncherError> read_whole(const fs::path& path, std::string_view what = {}) {
    // Binary mode keeps line ends as they are on disk: resign digests and measures these very
    // bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(LauncherError::from_errno("cannot open " + std::string(what) + path.string()));
    }
    std::ostringstream text;
    // An empty file inserts no characters and sets the fail state on `text`, not on `in`, so it
    // comes back as an empty string rather than an error.
    text << in.rdbuf();
    if (in.bad()) {
        return std::unexpected(LauncherError::from_errno("cannot read " + path.string()));
    }
    return std::move(text).str();
}

}  // namespace

std::expected<Signer, LauncherError> load_signer(const fs::path& key_file, std::uint64_t expires_in,
                                                 bool allow_clock_skew) {
    // Two answers in one: the outer one says whether the permissions could be read at all, the
    // inner one whether others may read the file. Both are settled before the key is loaded into
    // memory.
    auto shared = platform::readable_by_others(key_file);
    if (!shared) {
        return std::unexpected(shared.error());
    }
    if (*shared) {
        return std::unexpected(LauncherError::other("the signing key " + key_file.string() +
                                                    " may be read by others; make it readable by its owner "
                                                    "only (chmod 600)"));
    }
    auto pem = read_whole(key_file, "the signing key ");
    if (!pem) {
        return std::unexpected(pem.error());
    }
    // The derived public text is thrown away here. Deriving it proves that the file holds a usable
    // key, so a wrong file is reported now, with its path, and not at the first signature.
    if (auto checked = public_text_of(*pem); !checked) {
        return std::unexpected(
            LauncherError::other(key_file.string() + " is not a signing key: " + checked.error().message()));
    }
    // The clock is read once, here. check_clock therefore judges the same time that later ends up
    // in the statements, and all statements made with one Signer carry the same published_at.
    return Signer{std::move(*pem), expires_in, unix_seconds_now(), allow_clock_skew};
}

namespace {

// The publishing time of the newest statement in a published file, read without checking its signature
// (this is the publisher's own tree); nothing when the file holds none.
std::optional<std::uint64_t> published_at_in(const fs::path& file) {
    // A missing file gives nothing, which check_clock takes as nothing to compare with, so a first
    // publication passes.
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return std::nullopt;
    }
    auto text = read_whole(file);
    if (!text) {
        return std::nullopt;
    }
    auto document = parse_strict(*text);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    // Two layouts are understood. In a rotation chain the newest link is the last, because
    // rotate_keys appends; otherwise the document itself carries the statement. The pointer refers
    // into `document`, which must stay alive and unchanged while it is used.
    const Json* signed_text = document.value().contains("rotations") && (*document)["rotations"].is_array() &&
                                      !(*document)["rotations"].empty()
                                  ? &(*document)["rotations"].back()
                                  : &*document;
    if (!signed_text->is_object() || !signed_text->contains("statement") ||
        !(*signed_text)["statement"].is_string()) {
        return std::nullopt;
    }
    // The statement is JSON text stored inside a JSON string, so it needs a parse of its own.
    auto statement = parse_strict((*signed_text)["statement"].get<std::string>());
    if (!statement || !statement->is_object() || !statement->contains("published_at") ||
        !(*statement)["published_at"].is_number_unsigned()) {
        return std::nullopt;
    }
    return (*statement)["published_at"].get<std::uint64_t>();
}

}  // namespace

std::expected<void, LauncherError> check_clock(const Signer& signer, const fs::path& statement_file) {
    const auto previous = published_at_in(statement_file);
    // Equal times pass. With a published time of 1000, a signer at 1000 goes ahead, while one at
    // 999 is refused unless allow_clock_skew is set.
    if (!previous || *previous <= signer.now || signer.allow_clock_skew) {
        return {};
    }
    return std::unexpected(LauncherError::other(
        "this computer's clock reads " + time_text(signer.now) + ", earlier than the publishing time of " +
        statement_file.string() + " (" + time_text(*previous) +
        "), which it would replace: launchers that accepted that statement would refuse this one. Correct "
        "this clock; if it is right and the earlier statement's clock ran ahead, sign anyway with "
        "--allow-clock-skew"));
}

// Takes the last character as the unit and multiplies: "90m" gives unit 60 and count 90, so 5400
// seconds. A bare number counts seconds.
std::expected<std::uint64_t, std::string> parse_duration(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'd':
                unit = 24 * 60 * 60;
                break;
            case 'h':
                unit = 60 * 60;
                break;
            case 'm':
                unit = 60;
                break;
            case 's':
                unit = 1;
                break;
            default:
                // Zero marks a last character that is no unit letter. It then stays in the text:
                // the 5 of "45" is read as a digit, while the x of "45x" stops from_chars early
                // and fails the `end` test below.
                unit = 0;
                break;
        }
        if (unit != 0) {
            text.remove_suffix(1);
        } else {
            unit = 1;
        }
    }
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // "d" alone leaves an empty text and is refused, as is a count of zero. Dividing the limit by
    // the unit, instead of multiplying the count, keeps the test itself from overflowing: for days
    // the highest count is 12725829.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || count == 0 ||
        count > (std::uint64_t{1} << 40) / unit) {
        return std::unexpected("a duration such as 30d, 12h, 90m or 45s");
    }
    return count * unit;
}

std::expected<std::string, LauncherError> write_key_pair(const fs::path& key_file) {
    auto pair = generate_signing_key();
    if (!pair) {
        return std::unexpected(pair.error());
    }
    fs::path public_file = key_file;
    // Appends to the whole name, so "release.key" becomes "release.key.pub"; replacing the
    // extension would lose ".key".
    public_file += ".pub";
    std::error_code ec;
    // Tested before anything is written, so a leftover public file does not leave a fresh private
    // key behind it.
    if (fs::exists(public_file, ec)) {
        return std::unexpected(LauncherError::other(public_file.string() + " already exists"));
    }
    if (auto written = write_new_file(key_file, pair->private_pem, platform::Readers::owner_only); !written) {
        return std::unexpected(written.error());
    }
    // The line feed exists only in the file; the returned text has none, and read_key_list trims
    // it when it is given this file.
    if (auto written = write_new_file(public_file, pair->public_text + "\n", platform::Readers::everyone);
        !written) {
        return std::unexpected(written.error());
    }
    return pair->public_text;
}

std::expected<std::string, LauncherError> statement_file(const Signer& signer, std::string_view kind,
                                                         std::string_view platform, std::string_view version,
                                                         std::string_view document) {
    // Digest and size are taken over `document` exactly as passed, so callers must hand in the
    // bytes of the published file, not a reparsed or trimmed copy.
    Sha256 digest;
    digest.update(document);
    ReleaseStatement statement;
    statement.kind = kind;
    statement.platform = platform;
    statement.version = version;
    statement.sha256 = digest.hex_final();
    statement.size = document.size();
    statement.published_at = signer.now;
    statement.expires_at = statement.published_at + signer.expires_in;
    return sign_statement(statement, signer.private_pem);
}

std::expected<int, LauncherError> resign(const fs::path& out, std::string_view platform,
                                         const Signer& signer) {
    // Held until the function returns, so reading the published files and replacing their
    // statements happen under one lock.
    auto lock = lock_tree(out);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    int written = 0;
    std::error_code ec;

    const fs::path release_dir = out / platform;
    const fs::path update_dir = out / "launcher-updates" / platform;
    // Both statements are checked before either is written, so a refusal for the second cannot
    // leave only the first renewed.
    for (const fs::path& file :
         {release_dir / RELEASE_STATEMENT_NAME, update_dir / LAUNCHER_STATEMENT_NAME}) {
        if (auto checked = check_clock(signer, file); !checked) {
            return std::unexpected(checked.error());
        }
    }
    // A platform without a game release is skipped, not refused, and the same goes for launcher
    // updates below; the result may thus be 0, 1 or 2.
    if (fs::exists(release_dir / "manifest.json", ec)) {
        auto manifest = read_whole(release_dir / "manifest.json");
        auto version = read_whole(release_dir / "version.txt");
        if (!manifest || !version) {
            return std::unexpected(!manifest ? manifest.error() : version.error());
        }
        // White space around the version would otherwise become part of the signed version. The
        // manifest goes in untouched because its digest covers the whole file.
        auto file =
            statement_file(signer, GAME_RELEASE_KIND, platform, trim_white_space(*version), *manifest);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (auto done = write_file_replacing(release_dir / RELEASE_STATEMENT_NAME, *file); !done) {
            return std::unexpected(done.error());
        }
        ++written;
    }

    if (fs::exists(update_dir / "latest.json", ec)) {
        auto descriptor = read_whole(update_dir / "latest.json");
        if (!descriptor) {
            return std::unexpected(descriptor.error());
        }
        // The version comes out of the descriptor itself, and parsing serves only that; the
        // signature covers the raw text.
        auto parsed = parse_strict(*descriptor);
        if (!parsed || !parsed->is_object() || !parsed->contains("version") ||
            !(*parsed)["version"].is_string()) {
            return std::unexpected(LauncherError::other((update_dir / "latest.json").string() +
                                                        " is not a launcher update descriptor"));
        }
        auto file = statement_file(signer, LAUNCHER_UPDATE_KIND, platform,
                                   (*parsed)["version"].get<std::string>(), *descriptor);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (auto done = write_file_replacing(update_dir / LAUNCHER_STATEMENT_NAME, *file); !done) {
            return std::unexpected(done.error());
        }
        ++written;
    }
    return written;
}

std::expected<std::vector<std::string>, LauncherError> read_key_list(std::string_view list) {
    std::vector<std::string> keys;
    // Each item is a copy, since a path is overwritten below by the key text read from its file.
    for (std::string item : split_key_list(list)) {
        if (!is_public_key_text(item)) {
            auto text = read_whole(path_from_utf8(item));
            if (!text) {
                return std::unexpected(LauncherError::other(item + " is neither a public key text nor a file "
                                                                   "holding one"));
            }
            item = trim_white_space(*text);
            if (!is_public_key_text(item)) {
                return std::unexpected(LauncherError::other(item + " does not hold a public key text"));
            }
        }
        // Compared after files are resolved, so a key given once as text and once as a file counts
        // once. The limit below therefore applies to distinct keys, which keep the order of their
        // first appearance.
        if (std::ranges::find(keys, item) == keys.end()) {
            keys.push_back(std::move(item));
        }
    }
    if (keys.empty() || keys.size() > MAX_ROTATION_KEYS) {
        return std::unexpected(
            LauncherError::other("a key rotation names 1 to " + std::to_string(MAX_ROTATION_KEYS) + " keys"));
    }
    return keys;
}

std::expected<std::size_t, LauncherError> rotate_keys(const fs::path& out, const Signer& signer,
                                                      const std::vector<std::string>& keys) {
    auto lock = lock_tree(out);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    const fs::path file = out / KEY_ROTATION_NAME;
    RotationChain chain;
    std::error_code ec;
    // With no file the chain starts empty. A file that exists but cannot be understood stops the
    // rotation, so an existing chain is not replaced by a new one.
    if (fs::exists(file, ec)) {
        auto text = read_whole(file);
        if (!text) {
            return std::unexpected(text.error());
        }
        auto read = read_rotation_chain(*text);
        if (!read) {
            return std::unexpected(LauncherError::other(
                file.string() + " is not a key rotation file: " + read.error().message()));
        }
        chain = std::move(*read);
    }
    if (chain.links.size() >= MAX_ROTATIONS) {
        return std::unexpected(
            LauncherError::other(file.string() + " holds the most rotations launchers read"));
    }
    auto own_key = public_text_of(signer.private_pem);
    if (!own_key) {
        return std::unexpected(own_key.error());
    }
    // Only the last link's key set matters: with sets {A} and then {B}, a signer holding A is
    // refused. A first rotation has no earlier link to be compared with.
    if (!chain.links.empty()) {
        auto last = key_rotation_from_text(chain.links.back().statement);
        if (!last) {
            return std::unexpected(last.error());
        }
        if (std::ranges::find(last->keys, *own_key) == last->keys.end()) {
            return std::unexpected(
                LauncherError::other("the signing key is not in the key set the last rotation in " +
                                     file.string() + " names; launchers would refuse a rotation it signs"));
        }
    }
    if (auto checked = check_clock(signer, file); !checked) {
        return std::unexpected(checked.error());
    }
    // The rotation is serialised once and signed as that text, which the link stores as its
    // statement.
    auto link = sign_text(to_json(KeyRotation{keys, signer.now}).dump(), signer.private_pem);
    if (!link) {
        return std::unexpected(link.error());
    }
    chain.links.push_back(std::move(*link));
    // The whole chain is written again, earlier links included, and the returned length counts the
    // new one: a chain of two gives 3.
    if (auto written = write_file_replacing(file, rotation_chain_text(chain)); !written) {
        return std::unexpected(written.error());
    }
    return chain.links.size();
}

}  // namespace vaelora::publish

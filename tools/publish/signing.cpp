#include "signing.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "catalogue/remote.hpp"
#include "core/release_signature.hpp"
#include "core/sha256.hpp"
#include "file_io.hpp"

namespace vaelora::publish {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, LauncherError> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(LauncherError::from_errno("cannot open " + path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::unexpected(LauncherError::from_errno("cannot read " + path.string()));
    }
    return std::move(text).str();
}

}  // namespace

std::expected<Signer, LauncherError> load_signer(const fs::path& key_file, std::uint64_t expires_in) {
    auto shared = readable_by_others(key_file);
    if (!shared) {
        return std::unexpected(shared.error());
    }
    if (*shared) {
        return std::unexpected(LauncherError::other("the signing key " + key_file.string() +
                                                    " may be read by others; make it readable by its owner "
                                                    "only (chmod 600)"));
    }
    auto pem = read_whole(key_file);
    if (!pem) {
        return std::unexpected(pem.error());
    }
    if (auto checked = public_text_of(*pem); !checked) {
        return std::unexpected(
            LauncherError::other(key_file.string() + " is not a signing key: " + checked.error().message()));
    }
    return Signer{std::move(*pem), expires_in};
}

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
    public_file += ".pub";
    std::error_code ec;
    if (fs::exists(public_file, ec)) {
        return std::unexpected(LauncherError::other(public_file.string() + " already exists"));
    }
    if (auto written = write_new_file(key_file, pair->private_pem, Readers::owner_only); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = write_new_file(public_file, pair->public_text + "\n", Readers::everyone); !written) {
        return std::unexpected(written.error());
    }
    return pair->public_text;
}

std::expected<std::string, LauncherError> statement_file(const Signer& signer, std::string_view kind,
                                                         std::string_view platform, std::string_view version,
                                                         std::string_view document) {
    Sha256 digest;
    digest.update(document);
    ReleaseStatement statement;
    statement.kind = kind;
    statement.platform = platform;
    statement.version = version;
    statement.sha256 = digest.hex_final();
    statement.published_at = unix_seconds_now();
    statement.expires_at = statement.published_at + signer.expires_in;
    return sign_statement(statement, signer.private_pem);
}

std::expected<int, LauncherError> resign(const fs::path& out, std::string_view platform,
                                         const Signer& signer) {
    auto lock = TreeLock::acquire(out / ".vaelora-publish.lock");
    if (!lock) {
        return std::unexpected(lock.error());
    }
    int written = 0;
    std::error_code ec;

    const fs::path release_dir = out / platform;
    if (fs::exists(release_dir / "manifest.json", ec)) {
        auto manifest = read_whole(release_dir / "manifest.json");
        auto version = read_whole(release_dir / "version.txt");
        if (!manifest || !version) {
            return std::unexpected(!manifest ? manifest.error() : version.error());
        }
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

    const fs::path update_dir = out / "launcher-updates" / platform;
    if (fs::exists(update_dir / "latest.json", ec)) {
        auto descriptor = read_whole(update_dir / "latest.json");
        if (!descriptor) {
            return std::unexpected(descriptor.error());
        }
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

}  // namespace vaelora::publish

#include "updater/install.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "core/file_failure.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "net/content_addresses.hpp"
#include "net/fetch.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vaelora {

namespace {

constexpr std::string_view FALLBACK_NAME = "launcher-setup.exe";

// Opens the target once the status is known to be good, then writes and digests every piece.
class InstallerSink : public net::BodySink {
  public:
    InstallerSink(const std::filesystem::path& target, const std::string& url)
        : m_target(target), m_url(url) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        if (status < 200 || status > 299) {
            return std::unexpected(net::status_error(status, m_url));
        }
        // The file is about to be run, and the temporary folder may be shared with other users: never
        // write through a file or link someone else left under this name; remove it and create afresh.
        std::error_code ec;
        std::filesystem::remove(m_target, ec);
        errno = 0;
        platform::open_new_file(m_out, m_target);
        if (!m_out) {
            return std::unexpected(file_failure("cannot create", m_target));
        }
        m_created = true;
        return {};
    }

    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        // Nothing past the limit is written: a server that never ends the body must not fill the disk.
        if (piece.size() > MAX_INSTALLER_BYTES - m_received) {
            return std::unexpected(body_too_large("the launcher installer", MAX_INSTALLER_BYTES));
        }
        m_received += piece.size();
        m_digest.update(piece);
        errno = 0;
        if (!m_out.write(reinterpret_cast<const char*>(piece.data()),
                         static_cast<std::streamsize>(piece.size()))) {
            return std::unexpected(file_failure("cannot write", m_target));
        }
        return {};
    }

    // Flushes and closes the file; the digest of everything received.
    std::expected<std::string, LauncherError> finish() {
        if (!m_out.is_open()) {
            return std::unexpected(LauncherError::io("no installer was received for " + path_text(m_target)));
        }
        errno = 0;
        if (!m_out.flush()) {
            return std::unexpected(file_failure("cannot write", m_target));
        }
        m_out.close();
        if (!m_out) {
            return std::unexpected(file_failure("cannot close", m_target));
        }
        return m_digest.hex_final();
    }

    // Removes what this download wrote, after a failure: a partial installer is of no use to anyone.
    void discard() {
        if (m_out.is_open()) {
            m_out.close();
        }
        if (m_created) {
            std::error_code ec;
            std::filesystem::remove(m_target, ec);
        }
    }

  private:
    std::filesystem::path m_target;
    std::string m_url;
    std::ofstream m_out;
    bool m_created = false;
    std::uint64_t m_received = 0;
    Sha256 m_digest;
};

}  // namespace

std::string installer_file_name(std::string_view installer_url) {
    const auto slash = installer_url.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? installer_url : installer_url.substr(slash + 1);
    constexpr auto separator = static_cast<char>(std::filesystem::path::preferred_separator);
    const bool windows_names = separator == '\\';
    const bool unsafe = name.empty() || name == "." || name == ".." ||
                        name.find(separator) != std::string_view::npos ||
                        (windows_names && name.find(':') != std::string_view::npos);
    return std::string(unsafe ? FALLBACK_NAME : name);
}

net::ClientOptions installer_client_options(const std::optional<std::filesystem::path>& extra_ca_file) {
    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.read_timeout = std::chrono::seconds(60);
    options.minimum_rate =
        net::ClientOptions::MinimumRate{INSTALLER_MINIMUM_RATE, INSTALLER_MINIMUM_RATE_WINDOW};
    options.extra_ca_file = extra_ca_file;
    return options;
}

std::expected<std::filesystem::path, LauncherError> download_installer(const net::HttpClient& client,
                                                                       const LauncherUpdate& info,
                                                                       const std::filesystem::path& folder,
                                                                       const std::atomic<bool>* cancel) {
    const std::string name = installer_file_name(info.installer_url);
    if (name.find('\0') != std::string::npos) {
        // The system would cut the name short at the NUL and write a different file.
        return std::unexpected(
            LauncherError::io("invalid file name for the installer: it holds a NUL character"));
    }
    const std::filesystem::path target = folder / path_from_utf8(name);

    InstallerSink sink(target, info.installer_url);
    const net::RequestOptions request{
        .headers = {}, .accept_gzip = false, .want_headers = false, .cancel = cancel};
    if (auto status = client.get(info.installer_url, request, sink); !status) {
        sink.discard();
        return std::unexpected(status.error());
    }
    auto digest = sink.finish();
    if (!digest) {
        sink.discard();
        return std::unexpected(digest.error());
    }
    if (!digest_matches(info.installer_sha256, *digest)) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
        return std::unexpected(
            LauncherError::hash_mismatch(path_text(target), ascii_lower(info.installer_sha256), *digest));
    }
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
        // Cancelled as the last bytes came in: the player asked for no installer to run.
        std::error_code ec;
        std::filesystem::remove(target, ec);
        return std::unexpected(LauncherError::cancelled());
    }
    return target;
}

std::expected<std::filesystem::path, LauncherError> download_installer(
    const net::HttpClient& client, const LauncherUpdate& info, const std::vector<std::string>& addresses,
    const std::filesystem::path& folder, const std::atomic<bool>* cancel) {
    std::vector<std::string> urls{info.installer_url};
    if (auto below = split_content_url(addresses, info.installer_url)) {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (i != below->address) {
                urls.push_back(addresses[i] + below->rest);
            }
        }
    }
    for (std::size_t i = 0;; ++i) {
        LauncherUpdate at = info;
        at.installer_url = urls[i];
        auto saved = download_installer(client, at, folder, cancel);
        if (saved || i + 1 == urls.size() || !fails_over(saved.error())) {
            return saved;
        }
    }
}

std::expected<void, LauncherError> start_installer(const std::filesystem::path& installer) {
    if (auto made = platform::ensure_executable(installer); !made) {
        return std::unexpected(made.error());
    }
    // Not waited for: the installer outlives the launcher, which exits shortly to let it replace its files.
    auto process = platform::spawn_process(installer, std::nullopt);
    if (!process) {
        return std::unexpected(process.error());
    }
    return {};
}

}  // namespace vaelora

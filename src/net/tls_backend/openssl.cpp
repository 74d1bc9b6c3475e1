#include "net/tls_trust.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/text.hpp"

namespace vaelora::net {

namespace {

std::expected<std::vector<X509*>, LauncherError> load_pem_certificates(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        return std::unexpected(LauncherError::from_errno("cannot read the CA file " + path_text(file)));
    }
    std::vector<X509*> certs;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio != nullptr) {
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            certs.push_back(cert);
        }
        BIO_free(bio);
    }
    ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
    if (certs.empty()) {
        return std::unexpected(
            LauncherError::network_tls("the CA file " + path_text(file) + " holds no PEM certificate"));
    }
    return certs;
}

class OpenSslTrust final : public TlsTrust {
  public:
    explicit OpenSslTrust(std::vector<X509*> extra) : extra_cas(std::move(extra)) {}

    ~OpenSslTrust() override {
        for (X509* cert : extra_cas) {
            X509_free(cert);
        }
        if (trust != nullptr) {
            X509_STORE_free(trust);
        }
    }

    bool configure(CURL* handle) override {
        if (shared_trust) {
            // Nothing for libcurl to load per connection: the shared store replaces it.
            return curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &OpenSslTrust::use_shared_trust) ==
                       CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
        }
        if (!extra_cas.empty()) {
            return curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &OpenSslTrust::add_extra_cas) ==
                       CURLE_OK &&
                   curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
        }
        return true;
    }

    // Adds the extra authorities to the store libcurl has already filled with the system's.
    static CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* self) {
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        for (X509* cert : static_cast<OpenSslTrust*>(self)->extra_cas) {
            X509_STORE_add_cert(store, cert);  // a certificate already present is fine
        }
        ERR_clear_error();
        return CURLE_OK;
    }

    // Hands the connection the shared store of trusted authorities, loading it on first use.
    static CURLcode use_shared_trust(CURL*, void* ssl_ctx, void* user) {
        auto* self = static_cast<OpenSslTrust*>(user);
        std::call_once(self->trust_once, [self] { self->load_trust(); });
        if (self->trust == nullptr) {
            return CURLE_SSL_CACERT_BADFILE;
        }
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), self->trust);
        return CURLE_OK;
    }

    // Takes over libcurl's own authority locations, when it names any.
    void plan_shared_trust() {
        CURL* probe = curl_easy_init();
        if (probe == nullptr) {
            return;
        }
        char* bundle = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
        if (bundle != nullptr || folder != nullptr) {
            trust_bundle = bundle != nullptr ? bundle : "";
            trust_folder = folder != nullptr ? folder : "";
            shared_trust = true;
        }
        curl_easy_cleanup(probe);
    }

    void load_trust() {
        X509_STORE* store = X509_STORE_new();
        bool loaded = store != nullptr &&
                      (trust_bundle.empty() || X509_STORE_load_file(store, trust_bundle.c_str()) == 1) &&
                      (trust_folder.empty() || X509_STORE_load_path(store, trust_folder.c_str()) == 1);
        if (loaded) {
            for (X509* cert : extra_cas) {
                X509_STORE_add_cert(store, cert);
            }
            // As libcurl does for its own store: an intermediate that is itself trusted ends the chain.
            X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
            trust = store;
        } else if (store != nullptr) {
            X509_STORE_free(store);
        }
        ERR_clear_error();
    }

    std::vector<X509*> extra_cas;
    // The trusted authorities (libcurl's bundle and folder, and the extra ones), loaded at the first TLS
    // connection and shared by all later ones, instead of a parsed copy of the bundle per connection (about
    // 1 MiB each).
    bool shared_trust = false;
    std::string trust_bundle;
    std::string trust_folder;
    std::once_flag trust_once;
    X509_STORE* trust = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<TlsTrust>, LauncherError> TlsTrust::create(
    const std::optional<std::filesystem::path>& extra_ca_file) {
    std::vector<X509*> extra;
    if (extra_ca_file) {
        auto certs = load_pem_certificates(*extra_ca_file);
        if (!certs) {
            return std::unexpected(certs.error());
        }
        extra = std::move(*certs);
    }
    auto result = std::make_unique<OpenSslTrust>(std::move(extra));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const bool openssl =
        info->ssl_version != nullptr && std::string_view(info->ssl_version).find("OpenSSL") == 0;
    if (extra_ca_file && !openssl) {
        return std::unexpected(LauncherError::network_tls("an extra CA file needs libcurl built on OpenSSL"));
    }
    if (openssl) {
        result->plan_shared_trust();
    }
    return result;
}

}  // namespace vaelora::net

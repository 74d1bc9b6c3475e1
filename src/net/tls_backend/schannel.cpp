#include "net/tls_trust.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>
// windows.h first: wincrypt.h relies on its types.
#include <wincrypt.h>

#include "core/text.hpp"

namespace vaelora::net {

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view PEM_END = "-----END CERTIFICATE-----";

// A DER certificate as one PEM block.
std::string to_pem(const BYTE* der, DWORD size) {
    DWORD length = 0;
    if (!::CryptBinaryToStringA(der, size, CRYPT_STRING_BASE64HEADER, nullptr, &length) || length == 0) {
        return {};
    }
    std::string pem(length, '\0');
    if (!::CryptBinaryToStringA(der, size, CRYPT_STRING_BASE64HEADER, pem.data(), &length)) {
        return {};
    }
    pem.resize(length);
    return pem;
}

// Whether a PEM block decodes to a certificate the system can read.
bool valid_certificate(std::string_view block) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                nullptr, &size, nullptr, nullptr) ||
        size == 0) {
        return false;
    }
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                der.data(), &size, nullptr, nullptr)) {
        return false;
    }
    PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (cert == nullptr) {
        return false;
    }
    ::CertFreeCertificateContext(cert);
    return true;
}

// The readable certificate blocks of a PEM file, joined.
std::expected<std::string, LauncherError> load_pem_certificates(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        return std::unexpected(LauncherError::from_errno("cannot read the CA file " + path_text(file)));
    }
    std::string certs;
    std::size_t at = 0;
    while ((at = text.find(PEM_BEGIN, at)) != std::string::npos) {
        const std::size_t end = text.find(PEM_END, at);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view block = std::string_view(text).substr(at, end + PEM_END.size() - at);
        if (valid_certificate(block)) {
            certs.append(block);
            certs.push_back('\n');
        }
        at = end + PEM_END.size();
    }
    if (certs.empty()) {
        return std::unexpected(
            LauncherError::network_tls("the CA file " + path_text(file) + " holds no PEM certificate"));
    }
    return certs;
}

// The certificates of the system's trusted root store as PEM blocks.
std::string system_roots() {
    std::string pem;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        return pem;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        pem += to_pem(cert->pbCertEncoded, cert->cbCertEncoded);
    }
    ::CertCloseStore(store, 0);
    return pem;
}

// Schannel trusts the system's store by itself. Given a CA file, libcurl verifies against that file alone, so
// the extra authorities are handed over together with the system's roots.
class SchannelTrust final : public TlsTrust {
  public:
    explicit SchannelTrust(std::string bundle) : m_bundle(std::move(bundle)) {}

    bool configure(CURL* handle) override {
        if (m_bundle.empty()) {
            return true;
        }
        curl_blob blob{m_bundle.data(), m_bundle.size(), CURL_BLOB_NOCOPY};
        return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    }

  private:
    // Empty: the system's store alone. Kept for the client's lifetime, which outlives its handles.
    std::string m_bundle;
};

}  // namespace

std::expected<std::unique_ptr<TlsTrust>, LauncherError> TlsTrust::create(
    const std::optional<std::filesystem::path>& extra_ca_file) {
    std::string bundle;
    if (extra_ca_file) {
        auto extra = load_pem_certificates(*extra_ca_file);
        if (!extra) {
            return std::unexpected(extra.error());
        }
        bundle = system_roots() + *extra;
    }
    return std::make_unique<SchannelTrust>(std::move(bundle));
}

}  // namespace vaelora::net

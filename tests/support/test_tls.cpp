/*
 * Builds a short-lived certificate chain in memory with OpenSSL and hands it out as PEM text. The
 * authority comes first, because the server certificate takes its issuer name and its signature
 * from it. Owning pointers free the keys and certificates when a failed check throws. The
 * authority's private key is not part of the result, so nothing further can be signed by it later.
 */
#include "support/test_tls.hpp"

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vaelora::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL whose keys the computed values refer to: "hash" uses the subject's
    // key, "keyid:always" the issuer's identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca) {
    Cert cert(X509_new());
    check(cert != nullptr, "out of memory");
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from one hour ago until 24 hours from now, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vaelora tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    // Without an issuer the certificate is its own signer. Its subject must be filled in by now,
    // since it is copied as the issuer name.
    X509* signer = issuer == nullptr ? cert.get() : issuer;
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
        // This copies the subject key identifier that the CA branch gave the issuer; without one
        // there the extension cannot be built and the check throws.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers all the fields above, so it has to come last.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no password: the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    check(out.good(), "cannot write a PEM file");
}

}  // namespace

TestTls make_test_tls() {
    static std::atomic<long> serial{1000};
    Key ca_key = make_key();
    // The counter is shared by all calls and atomic, so no two certificates get the same serial
    // number: a lone first call uses 1001 and 1002.
    Cert ca = make_cert(ca_key.get(), "Vaelora test CA", ++serial, nullptr, ca_key.get(), true);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), "127.0.0.1", ++serial, ca.get(), ca_key.get(), false);
    return TestTls{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

const TestTls& test_tls() {
    static const TestTls shared = make_test_tls();
    return shared;
}

void TestTls::write_to(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    write_text(folder / "ca.pem", ca_cert_pem);
    write_text(folder / "cert.pem", server_cert_pem + ca_cert_pem);
    write_text(folder / "key.pem", server_key_pem);
}

}  // namespace vaelora::test

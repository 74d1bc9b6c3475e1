#pragma once

#include <filesystem>
#include <string>

namespace vaelora::test {

// A certificate authority made at test time and a server certificate it signed for 127.0.0.1, ::1 and
// localhost (EC P-256, valid for a day). All PEM text.
struct TestTls {
    std::string ca_cert_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    // Writes ca.pem, cert.pem (the server's certificate followed by the CA's) and key.pem into `folder`.
    void write_to(const std::filesystem::path& folder) const;
};

// Made once per test process and shared: key generation is the slow part.
const TestTls& test_tls();

// A second, unrelated authority with its own server certificate: for "unknown issuer" cases.
TestTls make_test_tls();

}  // namespace vaelora::test

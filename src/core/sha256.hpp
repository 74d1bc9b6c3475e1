#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vaelora {

// Streaming SHA-256 from the system's library: OpenSSL's EVP interface (with the CPU's SHA instructions
// where present), or CNG on Windows.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal characters; the hasher starts afresh afterwards.
    [[nodiscard]] std::string hex_final();
    // Forget everything fed so far.
    void reset();

  private:
    void* m_ctx;
};

// The computed lower-case digest equals the expected text after that text is lower-cased; surrounding
// white space or another length is a mismatch.
[[nodiscard]] bool digest_matches(std::string_view expected, std::string_view computed_lower_hex);

}  // namespace vaelora

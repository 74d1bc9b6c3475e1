#include "core/sha256.hpp"

#include <array>
#include <new>
#include <utility>

#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

namespace vaelora {

namespace {

constexpr ULONG DIGEST_SIZE = 32;

// One algorithm provider for the process; CNG providers are safe to share between threads and hashes.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            throw std::bad_alloc();
        }
        return opened;
    }();
    return handle;
}

BCRYPT_HASH_HANDLE new_hash() {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash object's memory is left to CNG (no caller buffer).
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::bad_alloc();
    }
    return hash;
}

BCRYPT_HASH_HANDLE handle_of(void* p) {
    return static_cast<BCRYPT_HASH_HANDLE>(p);
}

void destroy(void* p) {
    if (p != nullptr) {
        BCryptDestroyHash(handle_of(p));
    }
}

}  // namespace

Sha256::Sha256() : m_ctx(new_hash()) {}

Sha256::~Sha256() {
    destroy(m_ctx);
}

Sha256::Sha256(Sha256&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Sha256::update(std::span<const std::byte> bytes) {
    // BCryptHashData takes a ULONG length; feed larger spans in pieces.
    constexpr std::size_t MAX_PIECE = 1u << 30;
    while (!bytes.empty()) {
        const std::size_t piece = bytes.size() < MAX_PIECE ? bytes.size() : MAX_PIECE;
        // CNG's signature is not const-correct; it only reads the input.
        auto* data = const_cast<UCHAR*>(reinterpret_cast<const UCHAR*>(bytes.data()));
        BCryptHashData(handle_of(m_ctx), data, static_cast<ULONG>(piece), 0);
        bytes = bytes.subspan(piece);
    }
}

void Sha256::update(std::string_view bytes) {
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string Sha256::hex_final() {
    std::array<UCHAR, DIGEST_SIZE> digest{};
    BCryptFinishHash(handle_of(m_ctx), digest.data(), DIGEST_SIZE, 0);
    // A finished hash cannot take more data; start a fresh one.
    reset();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(DIGEST_SIZE * 2);
    for (UCHAR byte : digest) {
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0f]);
    }
    return out;
}

void Sha256::reset() {
    BCRYPT_HASH_HANDLE fresh = new_hash();
    destroy(m_ctx);
    m_ctx = fresh;
}

}  // namespace vaelora

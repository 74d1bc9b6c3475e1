/*
 * Computes SHA-256 through OpenSSL's EVP interface, each object owning one digest context behind
 * an untyped pointer. The context is initialised on construction and again by hex_final, so one
 * object can hash message after message without a call to reset.
 */
#include "core/sha256.hpp"

#include <array>
#include <new>
#include <utility>

#include <openssl/evp.h>

namespace vaelora {

namespace {

EVP_MD_CTX* ctx_of(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

}  // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx == nullptr) {
        throw std::bad_alloc();
    }
    init(ctx_of(m_ctx));
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_of(m_ctx));
}

// The source keeps a null context, which EVP_MD_CTX_free accepts when its destructor runs.
Sha256::Sha256(Sha256&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // The swap hands this object's old context to other, whose destructor frees it;
    // self-assignment changes nothing.
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Sha256::update(std::span<const std::byte> bytes) {
    if (!bytes.empty()) {
        EVP_DigestUpdate(ctx_of(m_ctx), bytes.data(), bytes.size());
    }
}

void Sha256::update(std::string_view bytes) {
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string Sha256::hex_final() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_of(m_ctx), digest.data(), &length);
    init(ctx_of(m_ctx));
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xA7 becomes "a7".
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0f]);
    }
    return out;
}

void Sha256::reset() {
    init(ctx_of(m_ctx));
}

}  // namespace vaelora

#include "core/release_signature.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace vaelora {

namespace {

constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

LauncherError crypto_failure(std::string_view what) {
    std::string text(what);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    return LauncherError::other(std::move(text));
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

Pkey read_private_key(std::string_view pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return nullptr;
    }
    return key;
}

std::expected<std::string, LauncherError> raw_public_text(EVP_PKEY* key) {
    unsigned char raw[PUBLIC_KEY_BYTES];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != PUBLIC_KEY_BYTES) {
        return std::unexpected(crypto_failure("cannot read the public key"));
    }
    return base64_encode(std::string_view(reinterpret_cast<const char*>(raw), length));
}

bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<ReleaseStatement, LauncherError> statement_from_text(std::string_view text) {
    auto document = parse_strict(text);
    if (!document) {
        return std::unexpected(document.error());
    }
    if (!document->is_object()) {
        return std::unexpected(LauncherError::json("release statement: expected an object"));
    }
    auto fields = record_fields(*document, "release statement",
                                {"kind", "platform", "version", "sha256", "published_at", "expires_at"});
    if (!fields) {
        return std::unexpected(fields.error());
    }
    ReleaseStatement statement;
    std::string* texts[] = {&statement.kind, &statement.platform, &statement.version, &statement.sha256};
    const std::string_view text_names[] = {"kind", "platform", "version", "sha256"};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        auto value = read_string((*fields)[i], text_names[i]);
        if (!value) {
            return std::unexpected(value.error());
        }
        *texts[i] = std::move(*value);
    }
    auto published = read_u64((*fields)[4], "published_at");
    if (!published) {
        return std::unexpected(published.error());
    }
    auto expires = read_u64((*fields)[5], "expires_at");
    if (!expires) {
        return std::unexpected(expires.error());
    }
    statement.published_at = *published;
    statement.expires_at = *expires;
    if (!is_lower_hex_digest(statement.sha256)) {
        return std::unexpected(
            LauncherError::json("release statement: sha256 must be 64 lower-case hexadecimal characters"));
    }
    return statement;
}

}  // namespace

Json to_json(const ReleaseStatement& statement) {
    Json out = Json::object();
    out["kind"] = statement.kind;
    out["platform"] = statement.platform;
    out["version"] = statement.version;
    out["sha256"] = statement.sha256;
    out["published_at"] = statement.published_at;
    out["expires_at"] = statement.expires_at;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // EVP_DecodeBlock would skip white space and pass odd padding; only the canonical form is taken.
    if (text.size() % 4 != 0 ||
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string_view::npos) {
        return std::unexpected("not base64");
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (text.find('=') < text.size() - padding) {
        return std::unexpected("not base64");
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                        static_cast<int>(text.size()));
    if (decoded < 0) {
        return std::unexpected("not base64");
    }
    out.resize(static_cast<std::size_t>(decoded) - padding);
    if (base64_encode(out) != text) {
        return std::unexpected("not base64");  // stray bits in the last group
    }
    return out;
}

std::expected<SigningKeyPair, LauncherError> generate_signing_key() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
        return std::unexpected(crypto_failure("cannot generate an ed25519 key"));
    }
    Pkey key(generated);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(crypto_failure("cannot write the private key"));
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    SigningKeyPair pair;
    pair.private_pem.assign(data, static_cast<std::size_t>(length));
    auto public_text = raw_public_text(key.get());
    if (!public_text) {
        return std::unexpected(public_text.error());
    }
    pair.public_text = std::move(*public_text);
    return pair;
}

std::expected<std::string, LauncherError> public_text_of(std::string_view private_pem) {
    Pkey key = read_private_key(private_pem);
    if (!key) {
        return std::unexpected(crypto_failure("not an ed25519 private key in PEM"));
    }
    return raw_public_text(key.get());
}

std::expected<std::string, LauncherError> sign_statement(const ReleaseStatement& statement,
                                                         std::string_view private_pem) {
    Pkey key = read_private_key(private_pem);
    if (!key) {
        return std::unexpected(crypto_failure("not an ed25519 private key in PEM"));
    }
    const std::string text = to_json(statement).dump();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char signature[SIGNATURE_BYTES];
    std::size_t length = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, bytes_of(text), text.size()) != 1) {
        return std::unexpected(crypto_failure("cannot sign the statement"));
    }
    Json file = Json::object();
    file["statement"] = text;
    file["signature"] = base64_encode(std::string_view(reinterpret_cast<const char*>(signature), length));
    return file.dump(2) + "\n";
}

LauncherError signature_refusal(std::string_view reason) {
    return LauncherError::network_other("release signature check failed: " + std::string(reason));
}

std::expected<ReleaseStatement, LauncherError> open_statement(std::string_view file_text,
                                                              const StatementExpectation& expected) {
    auto document = parse_strict(file_text);
    if (!document) {
        return std::unexpected(document.error());
    }
    auto fields = record_fields(*document, "signed statement", {"statement", "signature"});
    if (!fields) {
        return std::unexpected(fields.error());
    }
    auto text = read_string((*fields)[0], "statement");
    if (!text) {
        return std::unexpected(text.error());
    }
    auto signature_text = read_string((*fields)[1], "signature");
    if (!signature_text) {
        return std::unexpected(signature_text.error());
    }
    auto signature = base64_decode(*signature_text);
    if (!signature || signature->size() != SIGNATURE_BYTES) {
        return std::unexpected(
            LauncherError::json("signed statement: signature is not a base64 ed25519 signature"));
    }

    auto raw_key = base64_decode(expected.public_key);
    if (!raw_key || raw_key->size() != PUBLIC_KEY_BYTES) {
        return std::unexpected(signature_refusal("this launcher's release key is not a valid ed25519 key"));
    }
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*raw_key), raw_key->size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        return std::unexpected(signature_refusal("cannot set up the signature check"));
    }
    const bool valid = EVP_DigestVerify(ctx.get(), bytes_of(*signature), signature->size(), bytes_of(*text),
                                        text->size()) == 1;
    ERR_clear_error();
    if (!valid) {
        return std::unexpected(
            signature_refusal("the statement is not signed with this launcher's release key"));
    }

    // Only a text the key vouches for is read further.
    auto statement = statement_from_text(*text);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    if (statement->kind != expected.kind) {
        return std::unexpected(signature_refusal("the statement is for a " + statement->kind + ", not a " +
                                                 std::string(expected.kind)));
    }
    if (statement->platform != expected.platform) {
        return std::unexpected(signature_refusal("the statement is for the platform \"" +
                                                 statement->platform + "\", not \"" +
                                                 std::string(expected.platform) + "\""));
    }
    if (statement->expires_at <= expected.now) {
        return std::unexpected(signature_refusal("the statement has expired"));
    }
    return statement;
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace vaelora

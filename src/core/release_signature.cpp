/*
 * Signs small JSON statements with ed25519 and opens them again, refusing those that do not hold.
 * On the way out a record is dumped to text, the exact bytes of that text are signed, and text and
 * signature travel as two strings in an outer object. On the way in the outer object is parsed, a
 * trusted key must verify the text, and only then is the text itself parsed and its kind, platform
 * and times checked. OpenSSL's per-thread error queue is the state the crypto calls share, so it
 * is emptied after failures and after each verification.
 */
#include "core/release_signature.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace vaelora {

namespace {

// Raw ed25519 sizes; in padded base64 they become 44 and 88 characters.
constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

// These deleters let unique_ptr release OpenSSL objects on every early return below.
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

// Takes the oldest queued OpenSSL error as the reason and drops the rest, so that a later failure
// cannot report a stale one. With an empty queue the message is `what` alone.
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

// Null stands both for text that does not parse and for a key of another type; callers report the
// two alike. The BIO reads `pem` in place without copying it, so the text has to outlive the BIO.
Pkey read_private_key(std::string_view pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // An RSA or EC key parses just as well, but its public key and signatures would not have the
    // fixed sizes used here.
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return nullptr;
    }
    return key;
}

std::expected<std::string, LauncherError> raw_public_text(EVP_PKEY* key) {
    unsigned char raw[PUBLIC_KEY_BYTES];
    // In and out: the buffer's capacity going in, the bytes written coming back.
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != PUBLIC_KEY_BYTES) {
        return std::unexpected(crypto_failure("cannot read the public key"));
    }
    return base64_encode(std::string_view(reinterpret_cast<const char*>(raw), length));
}

bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Fills `statement` from its text (an out-parameter: GCC 12 misreads the move of this record out of an
// std::expected as an overrun).
std::expected<void, LauncherError> read_statement(std::string_view text, ReleaseStatement& statement) {
    auto document = parse_strict(text);
    if (!document) {
        return std::unexpected(document.error());
    }
    if (!document->is_object()) {
        return std::unexpected(LauncherError::json("release statement: expected an object"));
    }
    // The order of these names fixes the indexes used below: 0 to 3 are the strings, 4 to 6 the
    // numbers. Reordering them means changing both.
    auto fields =
        record_fields(*document, "release statement",
                      {"kind", "platform", "version", "sha256", "size", "published_at", "expires_at"});
    if (!fields) {
        return std::unexpected(fields.error());
    }
    std::string* texts[] = {&statement.kind, &statement.platform, &statement.version, &statement.sha256};
    const std::string_view text_names[] = {"kind", "platform", "version", "sha256"};
    // Each string is stored as soon as it is read, so a failure further down leaves `statement`
    // partly filled; the caller must discard it on error.
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        auto value = read_string((*fields)[i], text_names[i]);
        if (!value) {
            return std::unexpected(value.error());
        }
        *texts[i] = std::move(*value);
    }
    auto size = read_u64((*fields)[4], "size");
    if (!size) {
        return std::unexpected(size.error());
    }
    auto published = read_u64((*fields)[5], "published_at");
    if (!published) {
        return std::unexpected(published.error());
    }
    auto expires = read_u64((*fields)[6], "expires_at");
    if (!expires) {
        return std::unexpected(expires.error());
    }
    statement.size = *size;
    statement.published_at = *published;
    statement.expires_at = *expires;
    // Checked here so that later users of the record can rely on one spelling of the digest;
    // upper-case digits are refused, not converted.
    if (!is_lower_hex_digest(statement.sha256)) {
        return std::unexpected(
            LauncherError::json("release statement: sha256 must be 64 lower-case hexadecimal characters"));
    }
    return {};
}

}  // namespace

// The field names must match the list in read_statement, which reads this object back.
Json to_json(const ReleaseStatement& statement) {
    Json out = Json::object();
    out["kind"] = statement.kind;
    out["platform"] = statement.platform;
    out["version"] = statement.version;
    out["sha256"] = statement.sha256;
    out["size"] = statement.size;
    out["published_at"] = statement.published_at;
    out["expires_at"] = statement.expires_at;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes: 32 bytes give (32 + 2) / 3 = 11
    // groups, so 44 characters. EVP_EncodeBlock also writes a closing zero, which falls on the
    // string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Accepts exactly one text for each byte string, so decoded values can also be compared by their
// texts. Empty text decodes to no bytes; callers that need a key or a signature check the length
// afterwards.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // EVP_DecodeBlock would skip white space and pass odd padding; only the canonical form is taken.
    if (text.size() % 4 != 0 ||
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string_view::npos) {
        return std::unexpected("not base64");
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // An equals sign may stand only in the closing padding: "AB=C" has padding 0 and its sign at
    // 2, before 4, so it is refused. Without any sign, find returns npos, which passes.
    if (text.find('=') < text.size() - padding) {
        return std::unexpected("not base64");
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                        static_cast<int>(text.size()));
    if (decoded < 0) {
        return std::unexpected("not base64");
    }
    // EVP_DecodeBlock counts padding as zero bytes and reports three per group: "QQ==" gives 3,
    // less 2 for the padding, which leaves the single byte "A".
    out.resize(static_cast<std::size_t>(decoded) - padding);
    // Encoding again exposes unused bits that are not zero: "QR==" also decodes to "A", but "A"
    // encodes to "QQ==", so it is refused.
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
    // From here the generated key has an owner; before this point the pointer is only filled when
    // key generation succeeds.
    Pkey key(generated);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the PEM is written unencrypted and read_private_key can load it
    // without a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(crypto_failure("cannot write the private key"));
    }
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text must be copied out before the BIO is
    // freed.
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

bool is_public_key_text(std::string_view text) {
    auto raw = base64_decode(text);
    return raw && raw->size() == PUBLIC_KEY_BYTES;
}

// Splits only; the items are not checked to be keys. For "a,,b; a" it finds "a", "b" and "a"
// again, and returns "a" and "b" in the order of first appearance.
std::vector<std::string> split_key_list(std::string_view text) {
    std::vector<std::string> keys;
    constexpr std::string_view separators = ",; \t\r\n";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t begin = text.find_first_not_of(separators, at);
        if (begin == std::string_view::npos) {
            break;
        }
        // The last item has no separator after it; npos is then cut back to the end of the text.
        const std::size_t end = std::min(text.find_first_of(separators, begin), text.size());
        std::string key(text.substr(begin, end - begin));
        if (std::ranges::find(keys, key) == keys.end()) {
            keys.push_back(std::move(key));
        }
        at = end;
    }
    return keys;
}

std::expected<SignedText, LauncherError> sign_text(std::string text, std::string_view private_pem) {
    Pkey key = read_private_key(private_pem);
    if (!key) {
        return std::unexpected(crypto_failure("not an ed25519 private key in PEM"));
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char signature[SIGNATURE_BYTES];
    std::size_t length = sizeof signature;
    // Ed25519 hashes the message itself, so no digest is named, and OpenSSL offers it only as a
    // one-shot call over the whole text, not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, bytes_of(text), text.size()) != 1) {
        return std::unexpected(crypto_failure("cannot sign the statement"));
    }
    // The text moves on unchanged after signing; altering even its white space would break the
    // signature.
    return SignedText{std::move(text), std::string(reinterpret_cast<const char*>(signature), length)};
}

Json to_json(const SignedText& signed_text) {
    Json out = Json::object();
    // Stored as a string, not as a nested object: re-indenting the outer file then leaves the
    // signed bytes as they were.
    out["statement"] = signed_text.statement;
    out["signature"] = base64_encode(signed_text.signature);
    return out;
}

std::expected<SignedText, LauncherError> read_signed_text(const Json& document, std::string_view what) {
    auto fields = record_fields(document, what, {"statement", "signature"});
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
    // The signature is kept raw from here on, and its length is settled before signing_key hands
    // it to OpenSSL.
    if (!signature || signature->size() != SIGNATURE_BYTES) {
        return std::unexpected(
            LauncherError::json(std::string(what) + ": signature is not a base64 ed25519 signature"));
    }
    return SignedText{std::move(*text), std::move(*signature)};
}

// Tries the keys in order and returns the matching text itself, so the caller learns which key
// signed. An unusable key text is skipped and does not spoil the rest of the list.
std::optional<std::string> signing_key(const SignedText& signed_text, std::span<const std::string> keys) {
    for (const std::string& key_text : keys) {
        auto raw_key = base64_decode(key_text);
        if (!raw_key || raw_key->size() != PUBLIC_KEY_BYTES) {
            continue;
        }
        Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*raw_key), raw_key->size()));
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        // Only a result of 1 counts: 0 is a mismatch and a negative value an error, and both move
        // on to the next key. The checks run left to right, so a null key or context never reaches
        // OpenSSL.
        const bool valid =
            key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), bytes_of(signed_text.signature), signed_text.signature.size(),
                             bytes_of(signed_text.statement), signed_text.statement.size()) == 1;
        // A mismatch may leave entries in the error queue; crypto_failure would otherwise report
        // them as the reason for some later, unrelated failure.
        ERR_clear_error();
        if (valid) {
            return key_text;
        }
    }
    return std::nullopt;
}

std::expected<std::string, LauncherError> sign_statement(const ReleaseStatement& statement,
                                                         std::string_view private_pem) {
    // The compact dump is what gets signed. The indentation added below touches the outer object
    // only.
    auto signed_text = sign_text(to_json(statement).dump(), private_pem);
    if (!signed_text) {
        return std::unexpected(signed_text.error());
    }
    return to_json(*signed_text).dump(2) + "\n";
}

LauncherError signature_refusal(std::string_view reason) {
    return LauncherError::network_other("release signature check failed: " + std::string(reason));
}

std::string time_text(std::uint64_t unix_seconds) {
    // The clock's own type counts nanoseconds and ends in 2262; later times are shown as the count.
    constexpr std::uint64_t YEAR_2200 = 7258118400;
    if (unix_seconds >= YEAR_2200) {
        return std::to_string(unix_seconds) + " seconds after 1970 (past the year 2200)";
    }
    using namespace std::chrono;
    const sys_seconds time{seconds(static_cast<long long>(unix_seconds))};
    // Rounding down to whole days splits date from time of day: 90061 seconds are one day and 3661
    // seconds, shown as "1970-01-02 01:01:01 UTC".
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// The order of the checks matters: the signature comes first, so the refusals about kind, platform
// and times quote only values a trusted key has signed.
std::expected<OpenedStatement, LauncherError> open_statement(std::string_view file_text,
                                                             const StatementExpectation& expected) {
    auto document = parse_strict(file_text);
    if (!document) {
        return std::unexpected(document.error());
    }
    auto signed_text = read_signed_text(*document, "signed statement");
    if (!signed_text) {
        return std::unexpected(signed_text.error());
    }
    auto key = signing_key(*signed_text, expected.keys.keys);
    if (!key) {
        // Revoked keys are tried only once no trusted key fits, and a match changes nothing but
        // the message: the statement is refused either way.
        if (signing_key(*signed_text, expected.keys.revoked)) {
            return std::unexpected(
                signature_refusal("the statement is signed with a key this launcher no longer trusts "
                                  "(revoked by a key rotation)"));
        }
        return std::unexpected(
            signature_refusal("the statement is not signed with a release key this launcher trusts"));
    }

    // Only a text a trusted key vouches for is read further.
    OpenedStatement opened{{}, std::move(*key)};
    if (auto read = read_statement(signed_text->statement, opened.statement); !read) {
        return std::unexpected(read.error());
    }
    const ReleaseStatement* statement = &opened.statement;
    if (statement->kind != expected.kind) {
        return std::unexpected(signature_refusal("the statement is for a " + statement->kind + ", not a " +
                                                 std::string(expected.kind)));
    }
    if (statement->platform != expected.platform) {
        return std::unexpected(signature_refusal("the statement is for the platform \"" +
                                                 statement->platform + "\", not \"" +
                                                 std::string(expected.platform) + "\""));
    }
    // Equal times are refused too, since such a statement would never be valid. Past this check
    // expires_at is at least 1.
    if (statement->published_at >= statement->expires_at) {
        return std::unexpected(
            signature_refusal("the statement was published at " + time_text(statement->published_at) +
                              ", not before it expires at " + time_text(statement->expires_at)));
    }
    // The comparison must come before the subtraction, because the values are unsigned: published
    // at 900 with the clock at 1000 would wrap to a huge lead. A lead of exactly 86400 seconds
    // still passes, 86401 does not.
    if (statement->published_at > expected.now &&
        statement->published_at - expected.now > MAX_CLOCK_AHEAD_SECONDS) {
        return std::unexpected(
            signature_refusal("the statement was published at " + time_text(statement->published_at) +
                              ", more than a day ahead of this computer's clock, which reads " +
                              time_text(expected.now) + " (the publisher's clock or this one is wrong)"));
    }
    // The expiry second itself is already too late: a statement that expires at 500 holds at 499
    // and is refused at 500.
    if (statement->expires_at <= expected.now) {
        return std::unexpected(signature_refusal(
            "the statement has expired: it expired at " + time_text(statement->expires_at) +
            " and this computer's clock reads " + time_text(expected.now) +
            " (if this clock is wrong, correct it; otherwise the publisher must renew the statement)"));
    }
    // Reached only when the local clock still finds the statement valid. With expiry 500, clock
    // 400 and accepted_at 600, the clock must be behind, as the message says. An accepted_at of 0
    // never refuses anything here, because expires_at is above it.
    if (statement->expires_at <= expected.accepted_at) {
        return std::unexpected(
            signature_refusal("the statement has expired: it expired at " + time_text(statement->expires_at) +
                              ", before a release this installation accepted earlier was published (" +
                              time_text(expected.accepted_at) + "); this computer's clock, which reads " +
                              time_text(expected.now) + ", is behind"));
    }
    return opened;
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would turn into an enormous time as an
    // unsigned value; it is reported as 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace vaelora

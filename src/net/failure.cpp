/*
 * Sorts failed transfers into the launcher's network error kinds, first by libcurl code and then,
 * for codes in none of the groups, by words in the text. The kind matters beyond the message:
 * is_retryable() repeats time-outs, connection failures and other network errors, but not TLS
 * ones.
 */
#include "net/failure.hpp"

#include <string>

namespace vaelora::net {

namespace {

bool is_timeout(CURLcode code) {
    return code == CURLE_OPERATION_TIMEDOUT;
}

// A proxy whose name does not resolve counts the same as an unreachable server.
bool is_connect(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
           code == CURLE_COULDNT_CONNECT;
}

// Includes local causes, such as an unreadable CA file, besides a server's bad certificate.
bool is_tls(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Case-sensitive, and "SSL" alone does not match.
bool names_tls(std::string_view text) {
    return text.find("tls") != std::string_view::npos || text.find("certificate") != std::string_view::npos ||
           text.find("TLS") != std::string_view::npos;
}

}  // namespace

LauncherError classify_text(std::string text) {
    if (names_tls(text)) {
        return LauncherError::network_tls(std::move(text));
    }
    return LauncherError::network_other(std::move(text));
}

LauncherError classify_failure(CURLcode code, std::string_view error_text) {
    std::string text = error_text.empty() ? std::string(curl_easy_strerror(code)) : std::string(error_text);
    // The time-out error carries no text, so libcurl's wording is dropped here.
    if (is_timeout(code)) {
        return LauncherError::network_timeout();
    }
    if (is_connect(code)) {
        return LauncherError::network_connect(std::move(text));
    }
    if (is_tls(code)) {
        // libcurl's texts for a failed handshake ("SSL_connect: ...") may name neither TLS nor the
        // certificate; the page and the retry policy tell these apart by kind, the error report by text.
        if (!names_tls(text)) {
            // The prefix holds "TLS", so classify_text() would also give this text the same kind.
            text = "TLS handshake failed: " + text;
        }
        return LauncherError::network_tls(std::move(text));
    }
    // A receive error whose text mentions a certificate therefore still becomes a TLS failure.
    return classify_text(std::move(text));
}

}  // namespace vaelora::net

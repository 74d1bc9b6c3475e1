#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "net/failure.hpp"
#include "net/tls_trust.hpp"

namespace vaelora::net {

namespace {

// Handles kept per origin when the caller names no limit.
constexpr std::size_t DEFAULT_IDLE_PER_HOST = 32;
constexpr long MAX_REDIRECTS = 10;
// Fewer, larger reads for big files (a read of up to 1 MiB instead of 128 KiB took a tenth off a large
// download's processor time); libcurl's default is 16 KiB. A buffer gets memory only as far as reads fill it.
constexpr long RECEIVE_BUFFER = 1024 * 1024;
// Longest wait for the socket: a watched transfer looks at its flags at least this often, also while the
// server sends nothing (a transfer told to move on from a server that throttles in bursts moves at once,
// not at its next burst).
constexpr int POLL_INTERVAL_MS = 100;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_long_ms(std::chrono::milliseconds ms) {
    if (ms.count() <= 0) {
        return 1;
    }
    if (ms.count() > std::numeric_limits<long>::max()) {
        return std::numeric_limits<long>::max();
    }
    return static_cast<long>(ms.count());
}

// The scheme, host and port of a URL: handles (and so their idle connections) are pooled per origin.
std::string origin_of(const std::string& url) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return {};
    }
    std::string origin;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = std::string(scheme) + "://" + host + ":" + port;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(parsed);
    return origin;
}

bool has_secure_scheme(std::string_view url) {
    constexpr std::string_view HTTPS = "https:";
    return url.size() >= HTTPS.size() &&
           std::equal(HTTPS.begin(), HTTPS.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A pooled transfer handle and the multi handle it runs in (as curl_easy_perform runs one in a multi handle
// of its own), so that the wait for its socket can be bounded; the multi handle keeps the open connection
// between requests.
struct Pooled {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

}  // namespace

struct HttpClient::Shared {
    ClientOptions options;
    std::size_t max_idle = DEFAULT_IDLE_PER_HOST;
    // Which authorities TLS connections trust; the TLS library decides how they are handed over.
    std::unique_ptr<TlsTrust> trust;
    // DNS answers and TLS sessions are shared by all handles; connections stay with the handle that
    // opened them (libcurl does not support one connection cache used by concurrent threads), and the
    // handles themselves are pooled per origin, so a finished request hands its open connection on.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::unordered_map<std::string, std::vector<Pooled>> idle;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    ~Shared() {
        for (auto& [origin, handles] : idle) {
            for (const Pooled& pooled : handles) {
                discard(pooled);
            }
        }
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->share_locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->share_locks[static_cast<std::size_t>(data)].unlock();
    }

    static void discard(const Pooled& pooled) {
        curl_multi_cleanup(pooled.multi);
        curl_easy_cleanup(pooled.easy);
    }

    Pooled make_handle() {
        CURL* handle = curl_easy_init();
        CURLM* multi = curl_multi_init();
        if (handle == nullptr || multi == nullptr) {
            discard({handle, multi});
            return {};
        }
        bool ok = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_SHARE, share) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER) == CURLE_OK;
        if (ok && options.total_timeout) {
            ok = curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, to_long_ms(*options.total_timeout)) == CURLE_OK;
        }
        if (ok && options.connect_timeout) {
            ok = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, to_long_ms(*options.connect_timeout)) ==
                 CURLE_OK;
        }
        if (ok && trust) {
            ok = trust->configure(handle);
        }
        if (!ok) {
            discard({handle, multi});
            return {};
        }
        return {handle, multi};
    }

    Pooled checkout(const std::string& origin) {
        {
            std::lock_guard lock_pool(pool_mutex);
            auto it = idle.find(origin);
            if (it != idle.end() && !it->second.empty()) {
                // The most recently used handle is the likeliest to hold a live connection.
                Pooled pooled = it->second.back();
                it->second.pop_back();
                return pooled;
            }
        }
        return make_handle();
    }

    void give_back(const std::string& origin, const Pooled& pooled) {
        if (!origin.empty()) {
            std::lock_guard lock_pool(pool_mutex);
            auto& handles = idle[origin];
            if (handles.size() < max_idle) {
                handles.push_back(pooled);
                return;
            }
        }
        discard(pooled);
    }
};

namespace {

// One request in flight: the caller's sink and what the callbacks learn.
struct Transfer {
    Transfer(BodySink& s, CURL* h, const ClientOptions& client, const RequestOptions& request)
        : sink(s),
          handle(h),
          read_timeout(client.read_timeout),
          minimum_rate(client.minimum_rate),
          cancel(request.cancel),
          collect_headers(request.want_headers) {}

    // Whether the progress callback has anything to watch.
    [[nodiscard]] bool watched() const { return read_timeout || minimum_rate || cancel != nullptr; }

    BodySink& sink;
    CURL* handle;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<ClientOptions::MinimumRate> minimum_rate;
    const std::atomic<bool>* cancel;
    bool collect_headers = false;
    // The headers of the response being received (a redirect's are dropped at the next status line).
    std::vector<Header> headers;
    bool responded = false;
    bool stalled = false;
    bool cancelled = false;
    std::optional<LauncherError> sink_error;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    // The minimum rate's current window: when it began and the bytes received by then.
    std::optional<std::chrono::steady_clock::time_point> window_start;
    curl_off_t window_start_bytes = 0;

    bool respond() {
        responded = true;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (collect_headers) {
            sink.on_headers(headers);
        }
        return deliver([&] { return sink.on_response(static_cast<unsigned>(status)); });
    }

    template <class F>
    bool deliver(F&& call) {
        try {
            auto result = call();
            if (!result) {
                sink_error = std::move(result.error());
                return false;
            }
            return true;
        } catch (const std::exception& ex) {
            sink_error = LauncherError::other(std::string("response handler failed: ") + ex.what());
        } catch (...) {
            sink_error = LauncherError::other("response handler failed");
        }
        return false;
    }
};

// Whether this libcurl decodes gzip; without zlib it would ask for a body it cannot read.
bool can_decode_gzip() {
    static const bool can = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0;
    return can;
}

// A response with more headers than this is not a static file server's; the rest are not kept.
constexpr std::size_t MAX_KEPT_HEADERS = 100;

// libcurl hands over the final response's body only (redirect bodies are skipped), so the status read
// at the first piece is the final one.
std::size_t on_body(char* data, std::size_t, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_activity = std::chrono::steady_clock::now();
    if (!transfer.responded && !transfer.respond()) {
        return CURL_WRITEFUNC_ERROR;
    }
    auto piece = std::as_bytes(std::span(data, count));
    if (!transfer.deliver([&] { return transfer.sink.on_data(piece); })) {
        return CURL_WRITEFUNC_ERROR;
    }
    // The sink may have held the piece for a while (a speed limit, a slow disk): the server was not silent
    // meanwhile, we were not reading.
    transfer.last_activity = std::chrono::steady_clock::now();
    return count;
}

std::size_t on_header(char* data, std::size_t, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_activity = std::chrono::steady_clock::now();
    if (transfer.collect_headers) {
        std::string_view line(data, count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        const auto colon = line.find(':');
        if (line.starts_with("HTTP/")) {
            transfer.headers.clear();
        } else if (colon != std::string_view::npos && transfer.headers.size() < MAX_KEPT_HEADERS) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            transfer.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
        }
    }
    return count;
}

// Whether fewer than `rate` bytes per second arrived over `elapsed`.
bool below_rate(curl_off_t received, std::uint64_t rate, std::chrono::steady_clock::duration elapsed) {
    const auto ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
    // rate * ms / 1000, saturating: a product too large to hold cannot be reached either.
    const std::uint64_t needed = ms != 0 && rate > std::numeric_limits<std::uint64_t>::max() / ms
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : rate * ms / 1000;
    return static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)) < needed;
}

// The cancel flag, the read time-out (the longest silence once the request is on its way, restarted by
// every byte of headers or body) and the minimum rate. Called at every look at the socket (perform()),
// also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.cancel != nullptr && transfer.cancel->load(std::memory_order_acquire)) {
        transfer.cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
        // Still connecting: the connection time-out governs this phase.
        transfer.last_activity = now;
        return 0;
    }
    if (transfer.read_timeout && now - transfer.last_activity > *transfer.read_timeout) {
        transfer.stalled = true;
        return 1;
    }
    if (const auto& rate = transfer.minimum_rate) {
        if (!transfer.window_start) {
            transfer.window_start = now;
            transfer.window_start_bytes = dlnow;
        } else if (now - *transfer.window_start >= rate->window) {
            if (below_rate(dlnow - transfer.window_start_bytes, rate->bytes_per_second,
                           now - *transfer.window_start)) {
                transfer.stalled = true;
                return 1;
            }
            transfer.window_start = now;
            transfer.window_start_bytes = dlnow;
        }
    }
    return 0;
}

}  // namespace

std::expected<HttpClient, LauncherError> HttpClient::build(const ClientOptions& options) {
    global_init_once();
    auto shared = std::make_shared<Shared>();
    shared->options = options;
    if (options.max_idle_per_host) {
        shared->max_idle = *options.max_idle_per_host;
    }
    auto trust = TlsTrust::create(options.extra_ca_file);
    if (!trust) {
        return std::unexpected(trust.error());
    }
    shared->trust = std::move(*trust);
    shared->share = curl_share_init();
    if (shared->share == nullptr ||
        curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
        curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
        curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) != CURLSHE_OK ||
        curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return std::unexpected(LauncherError::network_other("cannot set up the HTTP client's shared caches"));
    }
    // A handle made now proves that every option is accepted by this libcurl.
    const Pooled probe = shared->make_handle();
    if (probe.easy == nullptr) {
        return std::unexpected(LauncherError::network_other("cannot configure the HTTP client"));
    }
    Shared::discard(probe);
    return HttpClient(std::move(shared));
}

std::expected<unsigned, LauncherError> HttpClient::get(std::string_view url,
                                                       const std::optional<Header>& header,
                                                       BodySink& sink) const {
    RequestOptions options;
    if (header) {
        options.headers.push_back(*header);
    }
    return get(url, options, sink);
}

namespace {

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The request's extra headers as libcurl takes them; a name or value that could split the request is
// refused. libcurl's default "Accept: */*" says no more than its absence does, and a check of an unchanged
// release is mostly headers, so it is left out ("Name:" removes a header libcurl would add).
std::expected<HeaderList, LauncherError> header_list(const std::vector<Header>& headers) {
    HeaderList list(curl_slist_append(nullptr, "Accept:"));
    if (!list) {
        return std::unexpected(LauncherError::network_other("out of memory for a request header"));
    }
    for (const auto& header : headers) {
        if (header.name.empty() || header.name.find_first_of(":\r\n") != std::string::npos ||
            header.value.find_first_of("\r\n") != std::string::npos) {
            return std::unexpected(LauncherError::network_other("invalid request header " + header.name));
        }
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        // Appending to a list that is not empty keeps its head.
        if (curl_slist_append(list.get(), line.c_str()) == nullptr) {
            return std::unexpected(LauncherError::network_other("out of memory for a request header"));
        }
    }
    return list;
}

// What the finished transfer amounts to: the final status, or why there is none.
std::expected<unsigned, LauncherError> outcome(CURLcode code, Transfer& transfer, bool secure,
                                               const std::string& url, const char* error_text) {
    if (transfer.sink_error) {
        return std::unexpected(std::move(*transfer.sink_error));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.cancelled) {
        return std::unexpected(LauncherError::cancelled());
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stalled) {
        return std::unexpected(LauncherError::network_timeout());
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && secure) {
        return std::unexpected(LauncherError::network_tls("refused a redirect away from https for " + url));
    }
    if (code != CURLE_OK) {
        return std::unexpected(classify_failure(code, error_text));
    }
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // An empty body still gets its status, before the call returns.
    if (!transfer.responded && !transfer.respond()) {
        return std::unexpected(std::move(*transfer.sink_error));
    }
    return static_cast<unsigned>(status);
}

// One transfer to its end in the handle's own multi handle, waiting for the socket at most
// POLL_INTERVAL_MS at a time (libcurl's own wait is up to a second).
CURLcode perform(const Pooled& pooled) {
    if (curl_multi_add_handle(pooled.multi, pooled.easy) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    // A transfer that ended without libcurl's word on it is no success.
    CURLcode code = CURLE_FAILED_INIT;
    int running = 1;
    CURLMcode status = curl_multi_perform(pooled.multi, &running);
    while (status == CURLM_OK && running != 0) {
        status = curl_multi_poll(pooled.multi, nullptr, 0, POLL_INTERVAL_MS, nullptr);
        if (status == CURLM_OK) {
            status = curl_multi_perform(pooled.multi, &running);
        }
    }
    if (status != CURLM_OK) {
        code = status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    } else {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(pooled.multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == pooled.easy) {
                code = message->data.result;
            }
        }
    }
    curl_multi_remove_handle(pooled.multi, pooled.easy);
    return code;
}

// Nothing of one request may outlive it in a pooled handle.
void forget_request(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
}

}  // namespace

std::expected<unsigned, LauncherError> HttpClient::get(std::string_view url, const RequestOptions& options,
                                                       BodySink& sink) const {
    std::string url_text(url);
    auto headers = header_list(options.headers);
    if (!headers) {
        return std::unexpected(headers.error());
    }
    // A redirect may keep or raise the scheme, never lower it: what was asked for over TLS never goes on
    // in the clear.
    const bool secure = has_secure_scheme(url_text);
    std::string origin = origin_of(url_text);
    const Pooled pooled = m_shared->checkout(origin);
    if (pooled.easy == nullptr) {
        return std::unexpected(LauncherError::network_other("cannot create an HTTP transfer"));
    }
    CURL* handle = pooled.easy;

    Transfer transfer(sink, handle, m_shared->options, options);
    std::array<char, CURL_ERROR_SIZE> error_text{};
    curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    // Only documents ask for compression; a pooled handle forgets it again below.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING,
                     options.accept_gzip && can_decode_gzip() ? "gzip" : nullptr);
    if (transfer.watched()) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = perform(pooled);
    auto result = outcome(code, transfer, secure, url_text, error_text.data());
    forget_request(handle);
    m_shared->give_back(origin, pooled);
    return result;
}

LauncherError status_error(unsigned status, std::string url) {
    return LauncherError::network_status(static_cast<std::uint16_t>(status > 0xffff ? 0xffff : status),
                                         std::move(url));
}

}  // namespace vaelora::net

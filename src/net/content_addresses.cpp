#include "net/content_addresses.hpp"

#include <algorithm>
#include <condition_variable>

#include "core/thread_start.hpp"

namespace vaelora {

namespace {

// Both schemes are matched case-sensitively, so one written in capitals is refused.
constexpr std::string_view HTTPS = "https://";
constexpr std::string_view HTTP = "http://";
// Longer than the 100 ms that take_rates() needs between two looks at a transfer, so a regular
// look can measure it.
constexpr std::chrono::milliseconds WATCH_INTERVAL{250};

// A line break is not a separator: it stays inside the address, where address_problem() refuses it
// as a control character.
bool is_separator(char c) {
    return c == ' ' || c == '\t';
}

// The reason an address cannot be used, or nothing. The rule the build's own check applies too: https, or
// http on the loopback host only (for development), never a trailing "/".
std::optional<std::string> address_problem(std::string_view address) {
    if (address.size() > MAX_CONTENT_ADDRESS_BYTES) {
        return "it is longer than " + std::to_string(MAX_CONTENT_ADDRESS_BYTES) + " bytes";
    }
    for (char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte >= 0x7F) {
            return std::string("it holds a control character, a space or a non-ASCII byte");
        }
    }
    std::string_view rest;
    bool secure = false;
    if (address.starts_with(HTTPS)) {
        rest = address.substr(HTTPS.size());
        secure = true;
    } else if (address.starts_with(HTTP)) {
        rest = address.substr(HTTP.size());
    } else {
        return std::string("it is not an https address");
    }
    // Without a "/" the position is npos, and substr(0, npos) then takes the whole rest as the
    // authority.
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.empty()) {
        return std::string("it names no host");
    }
    // Paths are appended to an address, and after a "?" or "#" they would no longer be part of the
    // URL's path.
    if (address.find_first_of("?#") != std::string_view::npos) {
        return std::string("it holds a query or fragment");
    }
    if (authority.find('@') != std::string_view::npos) {
        return std::string("it holds a user name");
    }
    // split_content_url() expects the "/" directly after the address, so an address that ended
    // with one would not match its own URLs.
    if (address.ends_with('/')) {
        return std::string("it ends with \"/\"");
    }
    if (!secure) {
        std::string_view host = authority;
        std::string_view port;
        // A bracketed IPv6 host holds colons itself, so its port is looked for only after the "]".
        // Without a closing bracket the host stays whole and fails the loopback comparison below.
        if (host.starts_with('[')) {
            const std::size_t close = host.find(']');
            port = close == std::string_view::npos ? std::string_view() : host.substr(close + 1);
            host = close == std::string_view::npos ? host : host.substr(0, close + 1);
        } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
            port = host.substr(colon);
            host = host.substr(0, colon);
        }
        const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
        // `port` still carries its colon: ":8080" is five characters long, and the limit of six
        // allows one to five digits. A lone ":" is refused, as is other text after the "]".
        const bool port_ok = port.empty() || (port.size() > 1 && port.size() <= 6 && port.starts_with(':') &&
                                              std::all_of(port.begin() + 1, port.end(),
                                                          [](char c) { return c >= '0' && c <= '9'; }));
        if (!loopback || !port_ok) {
            return std::string(
                "plain http is accepted only on the loopback host (127.0.0.1, localhost, [::1])");
        }
    }
    (void)path;
    return std::nullopt;
}

}  // namespace

// Stops at the first address that cannot be used, so the caller gets either the whole list in its
// given order or one error. That order matters later, because choose() settles ties by position.
std::expected<std::vector<std::string>, LauncherError> parse_content_addresses(std::string_view text) {
    std::vector<std::string> addresses;
    std::size_t at = 0;
    while (at < text.size()) {
        if (is_separator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        const std::string_view address = text.substr(at, end - at);
        at = end;
        // Tested before the address itself is looked at, so one entry too many is reported as such
        // even if it is also malformed or repeated.
        if (addresses.size() == MAX_CONTENT_ADDRESSES) {
            return std::unexpected(LauncherError::other("more than " + std::to_string(MAX_CONTENT_ADDRESSES) +
                                                        " content server addresses are given"));
        }
        // Only the first 200 bytes are quoted, which keeps the message short when the address is
        // refused for its length.
        const std::string shown(address.substr(0, std::min<std::size_t>(address.size(), 200)));
        if (auto problem = address_problem(address)) {
            return std::unexpected(
                LauncherError::other("content server address \"" + shown + "\" cannot be used: " + *problem));
        }
        // Compares the exact text, so two spellings of the same host count as different addresses.
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
            return std::unexpected(
                LauncherError::other("content server address \"" + shown + "\" is given twice"));
        }
        addresses.emplace_back(address);
    }
    if (addresses.empty()) {
        return std::unexpected(LauncherError::other("no content server address is given"));
    }
    return addresses;
}

// Wider than is_retryable(): a 404, a TLS failure or a damaged file is not worth repeating at the
// same server, but another one may do better. A kind not listed here ends the work.
bool fails_over(const LauncherError& error) {
    switch (error.kind()) {
        case ErrorKind::network_timeout:
        case ErrorKind::network_connect:
        case ErrorKind::network_tls:
        case ErrorKind::network_status:
        case ErrorKind::network_other:
        case ErrorKind::json:
        case ErrorKind::hash_mismatch:
            return true;
        default:
            return false;
    }
}

std::optional<AddressedUrl> split_content_url(const std::vector<std::string>& addresses,
                                              std::string_view url) {
    std::optional<AddressedUrl> found;
    std::size_t found_length = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& address = addresses[i];
        // The "/" test keeps an address ending in "/game" from claiming a URL below "/game2". With
        // addresses ending in "/game" and "/game/eu", a URL ending in "/game/eu/setup.exe" goes to
        // the longer one, and `rest` is "/setup.exe", with the slash needed to append it to
        // another address.
        if (url.starts_with(address) && url.size() > address.size() && url[address.size()] == '/' &&
            (!found || address.size() > found_length)) {
            found = AddressedUrl{i, std::string(url.substr(address.size()))};
            found_length = address.size();
        }
    }
    return found;
}

// m_state is sized from m_addresses, which is declared earlier and so already filled. The array
// never grows; each entry starts as not failed, with nothing running and unmeasured.
AddressHealth::AddressHealth(std::vector<std::string> addresses, Tuning tuning)
    : m_addresses(std::move(addresses)), m_tuning(tuning), m_state(new State[m_addresses.size()]) {}

std::optional<std::size_t> AddressHealth::choose(const std::vector<bool>& tried, bool any_untried) const {
    const std::size_t n = m_addresses.size();
    // A `tried` list shorter than the address list is allowed: the missing flags count as untried.
    const auto untried = [&](std::size_t i) { return i >= tried.size() || !tried[i]; };
    std::uint64_t best_rate = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!failed(i)) {
            best_rate = std::max(best_rate, rate(i));
        }
    }
    std::optional<std::size_t> chosen;
    double chosen_score = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (!untried(i) || failed(i)) {
            continue;
        }
        // What one more transfer there may expect: the address's rate per transfer, shared with the ones
        // running there. An address not measured yet is taken to be as fast as the best.
        const double expected =
            static_cast<double>(measured(i) ? rate(i) : std::max<std::uint64_t>(best_rate, 1));
        // With one address measured at 6000 and running two transfers, it scores 6000 / 3 = 2000,
        // while an idle unmeasured one scores 6000 and wins. Before anything is measured every
        // address expects 1, so the one with the fewest transfers is taken.
        const double score = expected / (1.0 + m_state[i].running.load(std::memory_order_relaxed));
        // The strict comparison keeps the earlier address on a tie. Starting from -1 lets an
        // address measured at 0 still be chosen when nothing better is left.
        if (score > chosen_score) {
            chosen = i;
            chosen_score = score;
        }
    }
    // This fallback ignores the failed flags on purpose, but still never returns an address the
    // file has tried.
    if (!chosen && any_untried) {
        for (std::size_t i = 0; i < n; ++i) {
            if (untried(i)) {
                return i;
            }
        }
    }
    return chosen;
}

// Nothing in this class clears the flag again. watch() does not set it either: it only stops
// transfers.
void AddressHealth::mark_failed(std::size_t address) {
    if (address < m_addresses.size()) {
        m_state[address].failed.store(true, std::memory_order_release);
    }
}

bool AddressHealth::failed(std::size_t address) const {
    return address < m_addresses.size() && m_state[address].failed.load(std::memory_order_acquire);
}

// Returns 0 both for an unmeasured address and for one measured at nothing; measured() tells the
// two apart.
std::uint64_t AddressHealth::rate(std::size_t address) const {
    if (address >= m_addresses.size()) {
        return 0;
    }
    const std::uint64_t stored = m_state[address].rate_plus_one.load(std::memory_order_relaxed);
    return stored == 0 ? 0 : stored - 1;
}

bool AddressHealth::measured(std::size_t address) const {
    return address < m_addresses.size() &&
           m_state[address].rate_plus_one.load(std::memory_order_relaxed) != 0;
}

// `address` must be a valid index, as it is not checked here. Each begin() needs exactly one
// end(), or the running count that choose() divides by goes wrong.
std::shared_ptr<AddressTransfer> AddressHealth::begin(std::size_t address) {
    auto transfer = std::make_shared<AddressTransfer>();
    transfer->address = address;
    transfer->started = std::chrono::steady_clock::now();
    transfer->seen_at = transfer->started;
    transfer->last_progress = transfer->started;
    m_state[address].running.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(m_running_lock);
    m_running.push_back(transfer);
    return transfer;
}

void AddressHealth::end(const std::shared_ptr<AddressTransfer>& transfer) {
    m_state[transfer->address].running.fetch_sub(1, std::memory_order_relaxed);
    // Held to the end of the function, so that blending the rate below cannot interleave with
    // take_rates(), which updates the same figure under this lock.
    std::lock_guard lock(m_running_lock);
    std::erase(m_running, transfer);
    // A whole transfer's rate measures its address too: a fast server's files may all end before the
    // watcher's looks could settle on one, and a slow server's transfers need that figure to move.
    const auto now = std::chrono::steady_clock::now();
    // take_rates() moves `started` forward until the request goes out, so on a watched job earlier
    // local work hardly counts here.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->started).count();
    const std::uint64_t bytes = transfer->received.load(std::memory_order_relaxed);
    // Transfers that were very short, received nothing or were told to stop leave the rate as it
    // was. The 200 ms floor also rules out a division by zero.
    if (transfer->requesting.load(std::memory_order_acquire) && ms >= 200 && bytes != 0 &&
        !transfer->stop.load(std::memory_order_acquire)) {
        // For example, 3,000,000 bytes in 1500 ms give 2,000,000 bytes per second; blended with a
        // known 1,000,000 the rate becomes 1,500,000, stored as 1,500,001.
        const std::uint64_t sample = bytes * 1000 / static_cast<std::uint64_t>(ms);
        const std::size_t i = transfer->address;
        const std::uint64_t blended = measured(i) ? (rate(i) + sample) / 2 : sample;
        m_state[i].rate_plus_one.store(blended + 1, std::memory_order_relaxed);
    }
}

AddressHealth::Activity AddressHealth::take_rates(std::chrono::steady_clock::time_point now, bool judge) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Each running transfer's rate since the last look; an address's rate is its settled transfers' mean,
    // blended with what was known so that one quiet moment does not make a fast server look slow.
    const std::size_t n = m_addresses.size();
    std::vector<std::uint64_t> sum(n, 0);
    std::vector<std::uint64_t> count(n, 0);
    // Whether some transfer at the address received bytes since the last look, and whether any is running
    // there: a transfer is judged only against another address that moves now or stands idle, so a pause of
    // the whole machine (a disk that holds every write) fails no address.
    Activity activity{std::vector<bool>(n, false), std::vector<bool>(n, false)};
    for (const auto& transfer : m_running) {
        if (!transfer->requesting.load(std::memory_order_acquire)) {
            transfer->started = now;
            transfer->seen_at = now;
            transfer->last_progress = now;
            transfer->seen_bytes = transfer->received.load(std::memory_order_relaxed);
            transfer->started_bytes = transfer->seen_bytes;
            continue;
        }
        activity.busy[transfer->address] = true;
        const auto ms = duration_cast<milliseconds>(now - transfer->seen_at).count();
        if (ms < 100) {
            continue;
        }
        const std::uint64_t bytes = transfer->received.load(std::memory_order_relaxed);
        const std::uint64_t pace = (bytes - transfer->seen_bytes) * 1000 / static_cast<std::uint64_t>(ms);
        if (bytes != transfer->seen_bytes || !judge) {
            transfer->last_progress = now;
            activity.moving[transfer->address] = true;
        }
        transfer->seen_bytes = bytes;
        transfer->seen_at = now;
        if (const auto settled = now - transfer->started; settled >= m_tuning.judge_after) {
            // The first pace taken covers the whole time at the address: a server that throttles in bursts
            // (a second's worth at once, then silence) would otherwise be first seen in a silent moment and
            // measure nothing, as if it had not answered yet, until a later burst.
            const auto settled_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(settled).count());
            sum[transfer->address] += transfer->paced ? pace
                                                      : (bytes - transfer->started_bytes) * 1000 /
                                                            std::max<std::uint64_t>(settled_ms, 1);
            transfer->paced = true;
            ++count[transfer->address];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (count[i] != 0) {
            const std::uint64_t sample = sum[i] / count[i];
            const std::uint64_t blended = measured(i) ? (rate(i) + sample) / 2 : sample;
            m_state[i].rate_plus_one.store(blended + 1, std::memory_order_relaxed);
        }
    }
    return activity;
}

// `activity` must come from the same look as the rates, as watch() arranges.
Abandon AddressHealth::verdict(const AddressTransfer& transfer, const Activity& activity,
                               std::chrono::steady_clock::time_point now) const {
    const std::size_t own = transfer.address;
    // Only another healthy address is somewhere to go (a transfer still running at an address that has
    // failed meanwhile is judged too).
    std::uint64_t best_other = 0;
    bool other_moving = false;
    for (std::size_t i = 0; i < m_addresses.size(); ++i) {
        if (i != own && !failed(i)) {
            best_other = std::max(best_other, rate(i));
            // An idle address counts as somewhere to go, since nothing there shows that it is
            // stuck.
            other_moving = other_moving || activity.moving[i] || !activity.busy[i];
        }
    }
    if (!other_moving) {
        return Abandon::no;
    }
    // Silent for the stall time, or silent since settling at an address that delivers nothing at all,
    // is a stall; a transfer that moves at a fraction of what another address delivers is only slow.
    const auto silent = now - transfer.last_progress;
    const auto at_address = now - transfer.started;
    // With the default tuning that is 5 s of silence anywhere, or 1 s at an address whose rate is
    // 0.
    if (silent >= m_tuning.stall ||
        (at_address >= m_tuning.settle && silent >= m_tuning.settle && measured(own) && rate(own) == 0)) {
        return Abandon::stalled;
    }
    // An address that delivered nothing yet is left to the stall rule: it may only be slow to answer.
    if (at_address >= m_tuning.judge_after && rate(own) != 0 &&
        rate(own) * m_tuning.slower_factor < best_other) {
        // This compares the address's mean rate, not this transfer's own pace. With a factor of 4
        // and a best other rate of 500,000, an address at 100,000 is left, while one at exactly
        // 125,000 is kept.
        return Abandon::slow;
    }
    return Abandon::no;
}

// One lock spans both passes, so rates are complete before a transfer is judged and none can leave
// the list in between.
void AddressHealth::watch(std::chrono::steady_clock::time_point now, bool judge) {
    std::lock_guard lock(m_running_lock);
    const Activity activity = take_rates(now, judge);
    if (!judge) {
        return;
    }
    for (const auto& transfer : m_running) {
        if (!transfer->requesting.load(std::memory_order_acquire)) {
            continue;
        }
        const Abandon reason = verdict(*transfer, activity, now);
        if (reason != Abandon::no && !transfer->stop.load(std::memory_order_relaxed)) {
            // The reason is stored before the releasing store to `stop`, so whoever sees `stop`
            // with an acquiring load also sees why. A reason once given is not replaced.
            transfer->reason.store(reason, std::memory_order_relaxed);
            transfer->stop.store(true, std::memory_order_release);
        }
    }
}

// With a single address there is nowhere to move to, and a second call while the watcher exists
// does nothing.
void AddressHealth::start_watching(std::function<bool()> judge) {
    if (m_addresses.size() < 2 || m_watcher.joinable()) {
        return;
    }
    m_watcher = start_thread([this, judge = std::move(judge)](std::stop_token stop) {
        std::mutex idle;
        std::condition_variable_any wake;
        std::unique_lock lock(idle);
        // The predicate is never true, so the wait ends only after the interval or on a stop
        // request, which the second test tells apart. Waiting on the stop token lets the
        // destructor end the thread without sitting out the interval.
        while (!wake.wait_for(lock, stop, WATCH_INTERVAL, [] { return false; }) && !stop.stop_requested()) {
            // `judge` runs on this thread, before watch() takes the lock; an empty function means
            // judging stays on.
            watch(std::chrono::steady_clock::now(), !judge || judge());
        }
    });
}

}  // namespace vaelora

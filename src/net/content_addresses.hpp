#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/fetch.hpp"

// The content server's addresses: several equal servers (CDNs, an origin) serving the same tree, in order of
// preference. One address behaves exactly as a launcher that knows only one; with more, whatever one server
// does wrong (refuses connections, stalls, answers 5xx or 404, serves a damaged file) costs a player only the
// move to the next. The manifest's digests (signed when signing is on) decide what is installed, so no
// address needs to be trusted more than another.
namespace vaelora {

// Bounds on the configured list (a build setting or the host's argument).
inline constexpr std::size_t MAX_CONTENT_ADDRESSES = 16;
inline constexpr std::size_t MAX_CONTENT_ADDRESS_BYTES = 1024;

// Reads the list: addresses separated by spaces (or tabs), each an https address (scheme, host, optional
// port and path; no user part, query, fragment or trailing "/") or an http one on the loopback host
// (127.0.0.1, localhost, [::1]). An empty list, a bad address, a repeated one or more than
// MAX_CONTENT_ADDRESSES are refused with OTHER naming the address and the reason.
[[nodiscard]] std::expected<std::vector<std::string>, LauncherError> parse_content_addresses(
    std::string_view text);

// Whether a failure at one address sends the work to the next: anything the server or the way to it caused
// (time-out, connection, TLS, any refused status, a document that does not read or passes its bound, a file
// whose digest differs). A cancellation or a local failure (IO) ends the work where it is.
[[nodiscard]] bool fails_over(const LauncherError& error);

// Runs `fetch(address, retry)` at each address in turn until one answers, and returns that answer; a failure
// that does not fail over at once. Every address but the last gets a single attempt: another address serves
// the same bytes, so waiting out a failing one only delays the player; the last keeps the whole retry rule,
// so a single address behaves exactly as before. After the last address its failure is returned as it is
// (naming that address). `fetch` must take everything it reads from the one address it is given, so that
// the documents of one answer never mix two servers.
template <class Fetch>
auto from_first_answering(const std::vector<std::string>& addresses, Fetch&& fetch,
                          const RetryPolicy& retry = {})
    -> std::invoke_result_t<Fetch&, const std::string&, const RetryPolicy&> {
    using Result = std::invoke_result_t<Fetch&, const std::string&, const RetryPolicy&>;
    if (addresses.empty()) {
        return Result(std::unexpect, LauncherError::other("no content server address is configured"));
    }
    RetryPolicy once = retry;
    once.attempts = 1;
    for (std::size_t i = 0;; ++i) {
        const bool last = i + 1 == addresses.size();
        Result result = fetch(addresses[i], last ? retry : once);
        if (last || result || !fails_over(result.error())) {
            return result;
        }
    }
}

// The address of `url` among `addresses` (the longest that is a prefix of it, up to a "/"), and the rest of
// the URL after it: an installer named below one content address is found at the same place below the
// others. Nothing when `url` is below none of them.
struct AddressedUrl {
    std::size_t address = 0;
    std::string rest;
};
[[nodiscard]] std::optional<AddressedUrl> split_content_url(const std::vector<std::string>& addresses,
                                                            std::string_view url);

// Why a running transfer should stop and go on at another address.
enum class Abandon : std::uint8_t { no, stalled, slow };

// A transfer running at one address of a job, as the job's address health sees it: its received bytes are
// counted here, and `stop` is set (with `reason`) when the transfer should stop and go on elsewhere: it
// stalls (the address then counts as failed), or it moves much slower than another address delivers.
struct AddressTransfer {
    std::size_t address = 0;
    std::chrono::steady_clock::time_point started;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::atomic<Abandon> reason{Abandon::no};
    // Set by the transfer when its request for the file goes out: work before it (a rebuild reading the old
    // copy) receives nothing and is not judged.
    std::atomic<bool> requesting{false};
    // The watcher's last look: bytes then, and when.
    std::uint64_t seen_bytes = 0;
    // Bytes when the transfer settled at the address, and whether its pace was taken since.
    std::uint64_t started_bytes = 0;
    bool paced = false;
    std::chrono::steady_clock::time_point seen_at;
    std::chrono::steady_clock::time_point last_progress;
};

// The addresses of one download job: which failed (skipped for the rest of the job), how many transfers
// each runs, and how fast each delivers per transfer (observed while the job runs). Safe to use from all
// transfers of the job at once.
class AddressHealth {
  public:
    struct Tuning {
        // A transfer that receives nothing this long, while another address is healthy, is abandoned.
        std::chrono::milliseconds stall{5000};
        // A transfer at an address that has delivered nothing at all is a stall after this long.
        std::chrono::milliseconds settle{1000};
        // A transfer's pace measures its address after this long there (connecting and the first bytes
        // say little), and is compared with the other addresses' from then on ...
        std::chrono::milliseconds judge_after{300};
        // ... and abandoned when it moves this many times slower than the best other address delivers
        // per transfer: a move costs one request, so it is judged soon rather than after a whole file.
        std::uint64_t slower_factor = 4;
    };

    explicit AddressHealth(std::vector<std::string> addresses, Tuning tuning);
    explicit AddressHealth(std::vector<std::string> addresses)
        : AddressHealth(std::move(addresses), Tuning{}) {}

    [[nodiscard]] const std::vector<std::string>& addresses() const { return m_addresses; }
    [[nodiscard]] std::size_t size() const { return m_addresses.size(); }

    // The address for a file's next attempt, given the addresses it already failed on (`tried`, one flag per
    // address): among the healthy ones it has not tried, the one where a new transfer may expect the most
    // (its observed rate per transfer, shared with those already running there; an address not yet measured
    // counts as fast as the best measured one), the earlier address on a tie. When every untried address
    // failed for the job, the first untried one if `any_untried` (the retry pass prefers an address the file
    // has not failed on); nothing when none is left.
    [[nodiscard]] std::optional<std::size_t> choose(const std::vector<bool>& tried, bool any_untried) const;

    // An address that failed a transfer or a request: skipped by choose() for the rest of the job.
    void mark_failed(std::size_t address);
    [[nodiscard]] bool failed(std::size_t address) const;

    // A transfer starting at `address` and its end. Between the two, watch() looks at it.
    [[nodiscard]] std::shared_ptr<AddressTransfer> begin(std::size_t address);
    void end(const std::shared_ptr<AddressTransfer>& transfer);

    // One look over the running transfers: the rates are taken and a transfer that stalls, or moves at a
    // fraction of another healthy address's rate, is told to stop, but only when there is somewhere to go:
    // another healthy address that received bytes since the last look or runs nothing (so a pause of the
    // whole machine fails no address). With `judge` false (the player's speed limit holds the transfers back,
    // so their pace is not the servers'), the rates are taken but nothing is abandoned.
    void watch(std::chrono::steady_clock::time_point now, bool judge = true);
    // Looks a few times a second on a thread of its own until this object ends, asking `judge` each time;
    // nothing with one address.
    void start_watching(std::function<bool()> judge);

    // The observed rate of one transfer at `address`, in bytes per second; 0 when not measured yet.
    [[nodiscard]] std::uint64_t rate(std::size_t address) const;
    [[nodiscard]] bool measured(std::size_t address) const;

  private:
    // Which addresses received bytes since the last look, and which run transfers at all.
    struct Activity {
        std::vector<bool> moving;
        std::vector<bool> busy;
    };
    // Takes each running transfer's pace since the last look into its address's rate.
    Activity take_rates(std::chrono::steady_clock::time_point now, bool judge);
    // Why `transfer` should stop now, if it should.
    [[nodiscard]] Abandon verdict(const AddressTransfer& transfer, const Activity& activity,
                                  std::chrono::steady_clock::time_point now) const;

    struct State {
        std::atomic<bool> failed{false};
        std::atomic<std::uint32_t> running{0};
        // The rate plus one; 0 while not measured (a stalled address measures 1).
        std::atomic<std::uint64_t> rate_plus_one{0};
    };

    std::vector<std::string> m_addresses;
    Tuning m_tuning;
    std::unique_ptr<State[]> m_state;
    // Running transfers: changed when one begins or ends, read by the watcher a few times a second.
    std::mutex m_running_lock;
    std::vector<std::shared_ptr<AddressTransfer>> m_running;
    // Last member: stopped and joined before the rest goes.
    std::jthread m_watcher;
};

}  // namespace vaelora

// The content address list: what it accepts, how documents move between addresses, and how a download job
// picks and leaves addresses by their health and observed speed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/content_addresses.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<std::string>;

TEST(ContentAddresses, ListsThatReadAndListsRefusedWithTheirReason) {
    struct Case {
        std::string text;
        Addresses addresses;  // empty: refused
        std::string reason;   // part of the refusal's message
    };
    const std::vector<Case> cases = {
        // One address is the common case.
        {"https://content.example.net", {"https://content.example.net"}, ""},
        {"https://cdn.example.net:8443/vaelora  https://origin.example.net\thttp://127.0.0.1:8787 ",
         {"https://cdn.example.net:8443/vaelora", "https://origin.example.net", "http://127.0.0.1:8787"},
         ""},
        {"http://localhost/x http://[::1]:9000", {"http://localhost/x", "http://[::1]:9000"}, ""},
        {"", {}, "no content server address"},
        {"   ", {}, "no content server address"},
        // Plain http would let anyone on the way change the release when it is not signed.
        {"http://content.example.net", {}, "only on the loopback host"},
        {"http://127.0.0.1.example.net", {}, "only on the loopback host"},
        {"http://127.0.0.1:80x", {}, "only on the loopback host"},
        {"https://a.example.net https://b.example.net/",
         {},
         "\"https://b.example.net/\" cannot be used: it ends"},
        {"https://a.example.net/?x=1", {}, "query"},
        {"https://user@a.example.net", {}, "user name"},
        {"ftp://a.example.net", {}, "not an https address"},
        {"https://", {}, "no host"},
        {"https://a.example.net https://a.example.net", {}, "given twice"},
        {"https://a.example.net/\x01", {}, "control character"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_content_addresses(c.text);
        if (c.addresses.empty()) {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_NE(parsed.error().message().find(c.reason), std::string::npos)
                << c.text << ": " << parsed.error().message();
        } else {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, c.addresses);
        }
    }
    std::string many;
    for (int i = 0; i <= static_cast<int>(MAX_CONTENT_ADDRESSES); ++i) {
        many += "https://m" + std::to_string(i) + ".example.net ";
    }
    EXPECT_FALSE(parse_content_addresses(many));
    EXPECT_FALSE(
        parse_content_addresses("https://a.example.net/" + std::string(MAX_CONTENT_ADDRESS_BYTES, 'x')));
}

TEST(ContentAddresses, DocumentsComeFromTheFirstAddressThatAnswers) {
    struct Call {
        std::string address;
        int attempts;
    };
    struct Case {
        std::string why;
        std::vector<std::expected<int, LauncherError>> results;  // one per address, in order
        std::vector<std::string> called;
        std::expected<int, LauncherError> outcome;
    };
    const Addresses addresses = {"https://a", "https://b", "https://c"};
    const auto refused = LauncherError::network_connect("refused");
    const std::vector<Case> cases = {
        {"the first answers", {1, 2, 3}, {"https://a"}, 1},
        {"refused, then 503, then an answer",
         {std::unexpected(refused), std::unexpected(LauncherError::network_status(503, "u")), 3},
         {"https://a", "https://b", "https://c"},
         3},
        {"a 404 and an unreadable document move on too",
         {std::unexpected(LauncherError::network_status(404, "u")),
          std::unexpected(LauncherError::json("bad")), 3},
         {"https://a", "https://b", "https://c"},
         3},
        {"every address failed: the last one's failure",
         {std::unexpected(refused), std::unexpected(refused),
          std::unexpected(LauncherError::network_timeout())},
         {"https://a", "https://b", "https://c"},
         std::unexpected(LauncherError::network_timeout())},
        {"a local failure ends it where it is",
         {std::unexpected(LauncherError::io("disk")), 2, 3},
         {"https://a"},
         std::unexpected(LauncherError::io("disk"))},
        {"so does a cancellation",
         {std::unexpected(LauncherError::cancelled()), 2, 3},
         {"https://a"},
         std::unexpected(LauncherError::cancelled())},
    };
    for (const auto& c : cases) {
        std::vector<Call> calls;
        auto got = from_first_answering(addresses, [&](const std::string& address, const RetryPolicy& retry) {
            calls.push_back({address, retry.attempts});
            return c.results[calls.size() - 1];
        });
        EXPECT_EQ(got, c.outcome) << c.why;
        ASSERT_EQ(calls.size(), c.called.size()) << c.why;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].address, c.called[i]) << c.why;
            // Only the last address waits out its failures with the whole retry rule.
            EXPECT_EQ(calls[i].attempts, calls[i].address == "https://c" ? 3 : 1) << c.why;
        }
    }
    // A single address keeps the whole rule, as a launcher with one address always did.
    int attempts = 0;
    (void)from_first_answering(Addresses{"https://a"}, [&](const std::string&, const RetryPolicy& retry) {
        attempts = retry.attempts;
        return std::expected<int, LauncherError>(1);
    });
    EXPECT_EQ(attempts, 3);
}

TEST(ContentAddresses, AnInstallerBelowOneAddressIsFoundBelowTheOthers) {
    const Addresses addresses = {"https://a.example.net", "https://a.example.net/v2",
                                 "https://b.example.net"};
    auto below = split_content_url(addresses, "https://a.example.net/v2/launcher-updates/linux/setup.exe");
    ASSERT_TRUE(below);
    EXPECT_EQ(below->address, 1u);  // the longer address that holds it
    EXPECT_EQ(below->rest, "/launcher-updates/linux/setup.exe");
    EXPECT_FALSE(split_content_url(addresses, "https://b.example.netx/setup.exe"));
    EXPECT_FALSE(split_content_url(addresses, "https://elsewhere.example.net/setup.exe"));
}

TEST(AddressHealth, NewTransfersSpreadByRateAndSkipFailedAddresses) {
    AddressHealth health({"https://a", "https://b"});
    const std::vector<bool> none(2, false);
    // Nothing measured: spread by how many run at each, the earlier address on a tie.
    EXPECT_EQ(health.choose(none, false), 0u);
    auto first = health.begin(0);
    EXPECT_EQ(health.choose(none, false), 1u);
    auto second = health.begin(1);
    EXPECT_EQ(health.choose(none, false), 0u);
    // An address this file failed on is not chosen for it; a failed address for no file.
    EXPECT_EQ(health.choose({true, false}, false), 1u);
    health.mark_failed(1);
    EXPECT_EQ(health.choose({true, false}, false), std::nullopt);
    // ... but the retry pass takes an address the file has not failed on, healthy or not.
    EXPECT_EQ(health.choose({true, false}, true), 1u);
    health.end(first);
    health.end(second);
}

TEST(AddressHealth, ASlowOrStalledTransferIsToldToMoveOnlyWhileAnotherAddressIsHealthy) {
    const AddressHealth::Tuning tuning{.stall = 5000ms, .settle = 2000ms, .slower_factor = 4};
    const auto t0 = std::chrono::steady_clock::now();
    const auto run = [&](AddressHealth& health, std::size_t address) {
        auto transfer = health.begin(address);
        transfer->requesting = true;
        health.watch(t0);  // the first look starts the clock
        return transfer;
    };
    {
        AddressHealth health({"https://slow", "https://fast"}, tuning);
        auto slow = run(health, 0);
        auto fast = run(health, 1);
        for (int second = 1; second <= 3; ++second) {
            slow->received += 1'000'000;
            fast->received += 50'000'000;
            health.watch(t0 + std::chrono::seconds(second));
        }
        EXPECT_TRUE(slow->stop.load());
        EXPECT_EQ(slow->reason.load(), Abandon::slow);
        EXPECT_FALSE(fast->stop.load());
        // Once measured, new transfers go where one may expect the most.
        EXPECT_EQ(health.choose({false, false}, false), 1u);
        health.end(slow);
        health.end(fast);
    }
    {
        // With the default tuning a slow address is left within half a second: a short job's files would
        // otherwise end there before the move pays.
        AddressHealth health({"https://slow", "https://fast"});
        auto slow = run(health, 0);
        auto fast = run(health, 1);
        slow->received += 200'000;
        fast->received += 20'000'000;
        health.watch(t0 + 400ms);
        EXPECT_EQ(slow->reason.load(), Abandon::slow);
        EXPECT_FALSE(fast->stop.load());
        health.end(slow);
        health.end(fast);
    }
    {
        // A server that throttles in bursts: a second's worth at once, then silence at every look. Its
        // transfer is slow by what it delivered since it started, not an address that has not answered.
        AddressHealth health({"https://bursty", "https://fast"});
        auto bursty = run(health, 0);
        auto fast = run(health, 1);
        bursty->received += 300'000;
        for (const auto at : {100ms, 200ms, 300ms, 400ms}) {
            fast->received += 10'000'000;
            health.watch(t0 + at);
        }
        EXPECT_EQ(bursty->reason.load(), Abandon::slow);
        EXPECT_FALSE(fast->stop.load());
        health.end(bursty);
        health.end(fast);
    }
    {
        AddressHealth health({"https://hung", "https://fine"}, tuning);
        auto hung = run(health, 0);
        auto fine = run(health, 1);
        for (int second = 1; second <= 6; ++second) {
            fine->received += 1'000'000;
            health.watch(t0 + std::chrono::seconds(second));
        }
        EXPECT_EQ(hung->reason.load(), Abandon::stalled);
        EXPECT_FALSE(fine->stop.load());
        health.end(hung);
        health.end(fine);
    }
    {
        // The player's speed limit holds every transfer back: nothing is judged.
        AddressHealth health({"https://a", "https://b"}, tuning);
        auto a = run(health, 0);
        auto b = run(health, 1);
        for (int second = 1; second <= 6; ++second) {
            b->received += 1'000'000;
            health.watch(t0 + std::chrono::seconds(second), false);
        }
        EXPECT_FALSE(a->stop.load());
        // With the other address failed, there is nowhere to go.
        health.mark_failed(1);
        health.watch(t0 + 7s);
        EXPECT_FALSE(a->stop.load());
        health.end(a);
        health.end(b);
    }
}

}  // namespace
}  // namespace vaelora

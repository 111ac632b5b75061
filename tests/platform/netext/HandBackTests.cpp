// The hand-back's connect: from the application's own source address, to the destination first,
// then, where it refuses or does not answer, to the other addresses the application had (its own
// process's DNS answer, else the resolver's when that holds the destination), never one of
// another scope nor one the flow's decision does not hold at, within the bound.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include "platform/netext/HandBack.hpp"
#include "tests/platform/netext/HandBackFixture.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

using handback_testing::kPort;
using handback_testing::tellPeer;

class HandBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ns_ = testing::TestNamespace::create(reason);
        if (!ns_) GTEST_SKIP() << reason;
        // 10.77.0.3, 10.77.0.6 and fd77::3 drop every connection request; 10.77.0.4 refuses;
        // servers also listen on loopback, a link-local and a fake address, which the hand-back
        // must never take for a destination of another scope.
        handback_testing::runAll(
            {{"ip", "-n", ns_->name(), "addr", "add", "10.77.0.3/32", "dev", "v1"},
             {"ip", "-n", ns_->name(), "addr", "add", "10.77.0.4/32", "dev", "v1"},
             {"ip", "-n", ns_->name(), "addr", "add", "10.77.0.6/32", "dev", "v1"},
             {"ip", "-n", ns_->name(), "addr", "add", "169.254.77.2/32", "dev", "v1"},
             {"ip", "-n", ns_->name(), "addr", "add", "198.18.0.5/32", "dev", "v1"},
             {"ip", "-n", ns_->name(), "addr", "add", "fd77::3/128", "dev", "v1", "nodad"},
             {"ip", "netns", "exec", ns_->name(), "nft",
              "add table inet hb; add chain inet hb in { type filter hook input priority 0; }; "
              "add rule inet hb in ip daddr { 10.77.0.3, 10.77.0.6 } drop; add rule inet hb in ip6 daddr fd77::3 "
              "drop"}});
        if (HasFatalFailure()) return;
        thread_ = std::make_unique<testing::NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok());
        thread_->call([&] {
            for (const char* address : {"10.77.0.2", "fd77::2", "127.0.0.1", "::1", "169.254.77.2", "198.18.0.5"})
                servers_.push_back(std::make_unique<testing::TcpServer>(
                    thread_->io(), asio::ip::tcp::endpoint(make_address(address), kPort), &tellPeer));
            return 0;
        });
    }

    void TearDown() override {
        if (thread_)
            thread_->call([&] {
                servers_.clear();
                return 0;
            });
        thread_.reset();
        ns_.reset();
    }

    std::size_t served() const {
        std::size_t n = 0;
        for (const auto& server : servers_) n += server->connections();
        return n;
    }

    struct Outcome {
        std::optional<std::string> serverSaw;  // none: the connection was reset
        std::chrono::steady_clock::duration took{};
    };

    /// An application at `source` whose connection to `destination` is handed back with `meta`
    /// (a Direct decision unless it says otherwise); what it then reads.
    Outcome handBack(const std::string& source, const std::string& destination, NEFlowMetaData meta,
                     HandBackOptions options) {
        // Read before the hand-back starts, so its bound is never measured short.
        const auto started = std::chrono::steady_clock::now();
        const int client = handback_testing::handBackFrom(*thread_, source, destination, std::move(meta), options);
        std::string answer;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        Outcome outcome;
        outcome.took = std::chrono::steady_clock::now() - started;
        if (n == 0) outcome.serverSaw = answer;
        ::close(client);
        return outcome;
    }

    std::unique_ptr<testing::TestNamespace> ns_;
    std::unique_ptr<testing::NamespaceThread> thread_;
    std::vector<std::unique_ptr<testing::TcpServer>> servers_;
};

/// A Direct decision that holds at every address but `taken` (which a rule targets).
NEFlowMetaData directTo(std::vector<const char*> taken = {}) {
    NEFlowMetaData meta;
    FlowDecision decision;
    decision.holdsAt = [taken](const asio::ip::address& address) {
        for (const char* t : taken)
            if (address == make_address(t)) return false;
        return true;
    };
    meta.decision = std::move(decision);
    return meta;
}

/// Options whose process answer for web.test is `addresses` (none: the process's lookup was
/// not seen), the resolver unasked.
HandBackOptions answering(std::vector<const char*> addresses) {
    HandBackOptions options;
    options.requireMark = false;
    options.lookUpNames = false;
    if (!addresses.empty())
        options.processAnswer = [addresses](const NEAppProxyTCPFlow&) {
            ProcessAnswer answer{"web.test", {}};
            for (const char* a : addresses) answer.addresses.push_back(make_address(a));
            return std::optional(answer);
        };
    return options;
}

TEST_F(HandBackTest, TriesTheOtherAddressesOfTheProcesssOwnAnswerFromTheApplicationsSource) {
    struct Case {
        const char* what;
        const char* source;
        const char* destination;
        std::vector<const char*> answer;  // what the process's own lookup of web.test gave
        std::optional<std::string> serverSaw;
        std::chrono::milliseconds atLeast, below;
        std::vector<const char*> taken = {};  // addresses a rule blocks or proxies
        const char* firstBytes = nullptr;     // the name the connection's first bytes carry
    };
    // An attempt delay of 1 s and a bound of 4 s keep "at once", "after one delay" and "at the
    // bound" a second apart, so that a loaded machine does not blur them.
    const std::vector<Case> cases = {
        {"the destination answers: the application's own address", "10.77.0.1", "10.77.0.2", {}, "10.77.0.1", 0ms, 1s},
        {"the destination black-holed", "10.77.0.1", "10.77.0.3", {"10.77.0.3", "10.77.0.2"}, "10.77.0.1", 1s, 2s},
        {"the destination refuses", "10.77.0.1", "10.77.0.4", {"10.77.0.4", "10.77.0.2"}, "10.77.0.1", 0ms, 1s},
        // The IPv4 attempt cannot leave from an IPv6 source: the route chooses.
        {"a dead IPv6 destination, a live IPv4 address",
         "fd77::1",
         "fd77::3",
         {"fd77::3", "10.77.0.2"},
         "10.77.0.2",
         1s,
         2s},
        {"the families take turns", "10.77.0.1", "10.77.0.3", {"10.77.0.3", "10.77.0.6", "fd77::2"}, "fd77::2", 1s, 2s},
        // Within a family the answer's order is kept: the dead 10.77.0.6 first, 10.77.0.2 a delay later.
        {"the answer's order", "10.77.0.1", "10.77.0.3", {"10.77.0.3", "10.77.0.6", "10.77.0.2"}, "10.77.0.1", 2s, 3s},
        // A name in the first bytes does not set the process's own answer aside (the resolver is
        // not asked here).
        {"the first bytes name a host too",
         "10.77.0.1",
         "10.77.0.3",
         {"10.77.0.3", "10.77.0.2"},
         "10.77.0.1",
         1s,
         2s,
         {},
         "web.test"},
        {"only dead addresses: reset at the bound",
         "10.77.0.1",
         "10.77.0.3",
         {"10.77.0.3", "fd77::3"},
         std::nullopt,
         4s,
         5s},
        {"a rule takes the live address",
         "10.77.0.1",
         "10.77.0.3",
         {"10.77.0.3", "10.77.0.2"},
         std::nullopt,
         4s,
         5s,
         {"10.77.0.2"}},
        // The application pinned an address its lookup did not give: never replaced.
        {"a pinned refusing address", "10.77.0.1", "10.77.0.4", {"10.77.0.2"}, std::nullopt, 0ms, 1s},
        {"a pinned black-holed address", "10.77.0.1", "10.77.0.3", {"10.77.0.2", "fd77::2"}, std::nullopt, 4s, 5s},
        // Loopback, link-local and fake addresses in an answer are never tried for a destination
        // of another scope: the refusal is passed on at once.
        {"addresses of other scopes",
         "10.77.0.1",
         "10.77.0.4",
         {"10.77.0.4", "127.0.0.1", "::1", "169.254.77.2", "198.18.0.5"},
         std::nullopt,
         0ms,
         1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = answering(c.answer);
        options.attemptDelay = 1s;
        options.connectTimeout = 4s;
        const auto before = served();
        auto meta = directTo(c.taken);
        if (c.firstBytes) meta.firstBytesHostname = c.firstBytes;
        auto outcome = handBack(c.source, c.destination, std::move(meta), options);
        EXPECT_EQ(outcome.serverSaw, c.serverSaw);
        EXPECT_GE(outcome.took, c.atLeast);
        EXPECT_LT(outcome.took, c.below);
        EXPECT_EQ(served() - before, c.serverSaw ? 1u : 0u);
        // Served or not, no attempt is left sending SYNs once the application has its answer.
        const auto waiting =
            testing::runCommand({"ip", "netns", "exec", ns_->name(), "ss", "-Htn", "state", "syn-sent"});
        EXPECT_EQ(waiting.output, "") << "attempts were left running";
    }
}

// At the default attempt delay the next address serves a quarter of a second after a destination
// that does not answer, and the attempt that lost is reset then: no SYN goes on to it.
TEST_F(HandBackTest, TheNextAddressServesAfterTheAttemptDelayAndTheLoserStops) {
    auto outcome = handBack("10.77.0.1", "10.77.0.3", directTo(), answering({"10.77.0.3", "10.77.0.2"}));
    EXPECT_EQ(outcome.serverSaw, "10.77.0.1");
    EXPECT_GE(outcome.took, 250ms);
    EXPECT_LT(outcome.took, 650ms) << "the attempt delay is 250 ms";
    const auto waiting = testing::runCommand(
        {"ip", "netns", "exec", ns_->name(), "ss", "-Htn", "state", "syn-sent", "dst", "10.77.0.3"});
    EXPECT_EQ(waiting.output, "") << "an attempt that lost still sends SYNs";
}

// A flow handed back without a Direct decision goes to its destination alone; so does one whose
// process's answer was not seen and whose first bytes name a host that the resolver does not
// answer with the destination (localhost: never loopback for it).
TEST_F(HandBackTest, OnlyTheDestinationIsTriedWithoutADirectDecisionOrAnAnswerHoldingIt) {
    struct Case {
        const char* what;
        NEFlowMetaData meta;
        HandBackOptions options;
        const char* destination;
    };
    auto blocked = directTo();
    blocked.decision->action = FlowDecision::Action::block;
    auto asking = [](const char* firstBytes) {
        auto meta = directTo();
        meta.firstBytesHostname = firstBytes;
        return meta;
    };
    auto resolving = answering({});
    resolving.lookUpNames = true;
    const std::vector<Case> cases = {
        {"no decision", {}, answering({"10.77.0.4", "10.77.0.2"}), "10.77.0.4"},
        {"a Block decision", blocked, answering({"10.77.0.4", "10.77.0.2"}), "10.77.0.4"},
        // The resolver's localhost holds no 10.77.0.4: the application never had it.
        {"Host: localhost to a refusing address", asking("localhost"), resolving, "10.77.0.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = served();
        auto outcome = handBack("10.77.0.1", c.destination, c.meta, c.options);
        EXPECT_EQ(outcome.serverSaw, std::nullopt);
        EXPECT_LT(outcome.took, 1500ms) << "a refusal is passed on at once, not at the bound";
        EXPECT_EQ(served(), before);
    }
}

}  // namespace
}  // namespace kv::netext

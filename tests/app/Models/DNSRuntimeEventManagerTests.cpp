/*
 * Checks a store that keeps recent DNS events and runs two diagnostics, a self-check and a route
 * check, through a client interface. The fake client holds each completion, so a test can answer
 * late, from another thread or after the store is gone. An answer reaches the store's state only
 * through the event loop, so tests drain it or run it before reading the outcome. Each diagnostic
 * goes from running to either a result or an error and accepts no second request in between.
 */
#include "app/Models/DNSRuntimeEventManager.hpp"

#include "support/AppEventLoop.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>

using namespace kv::app;

namespace {

// Records the requests; the test answers them when and where it likes.
class FakeClient : public DNSDiagnosticsClient {
public:
    // Kept in call order, so an index names the nth request that really reached the client; the
    // size shows whether a request was held back.
    std::vector<SelfCheckCompletion> selfChecks;
    std::vector<std::pair<kv::RemoteDNSRouteDiagnosticRequest, RouteDiagnosticCompletion>> routes;
    bool answerAtOnce = false;  // as the XPC client without a link

    void runDNSForwarderSelfCheck(SelfCheckCompletion completion) override {
        // Answers inside the call itself, before the store's own method has returned, and records
        // nothing.
        if (answerAtOnce) return completion(std::nullopt);
        selfChecks.push_back(std::move(completion));
    }
    void runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest& request,
                                     RouteDiagnosticCompletion completion) override {
        if (answerAtOnce) return completion(std::nullopt);
        routes.emplace_back(request, std::move(completion));
    }
};

// Host names carry the batch prefix and the position: batch("a", 2) yields a0.test and a1.test,
// which makes both the batch and the order within it visible.
std::vector<kv::DNSRuntimeEvent> batch(const std::string& prefix, int count) {
    std::vector<kv::DNSRuntimeEvent> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(std::chrono::system_clock::now(), kv::DNSRuntimeEventKind::forwarded,
                         kv::DNSRuntimeTransport::udp, "dig", prefix + std::to_string(i) + ".test", "127.0.0.1:53",
                         std::nullopt, 1, 1, "");
    return out;
}

std::vector<std::string> hosts(const DNSRuntimeEventManager& store) {
    std::vector<std::string> out;
    // The dereference is unchecked and relies on the events coming from batch(), which gives each
    // one a host name.
    for (const auto& e : store.events()) out.push_back(*e.hostname);
    return out;
}

// The store refers to the client, so the client is declared first and outlives it.
class DNSRuntimeEventManagerTest : public ::testing::Test {
protected:
    FakeClient client;
    DNSRuntimeEventManager store{client};
};

}  // namespace

// A new batch goes in front as a block, keeping its inner order, and the list is then cut at the
// back to 80 entries.
TEST_F(DNSRuntimeEventManagerTest, NewestBatchInFrontInItsOwnOrderCappedAt80) {
    QSignalSpy changed(&store, &DNSRuntimeEventManager::eventsChanged);
    store.append(batch("a", 2));
    store.append(batch("b", 2));
    EXPECT_EQ(hosts(store), (std::vector<std::string>{"b0.test", "b1.test", "a0.test", "a1.test"}));
    store.append({});
    EXPECT_EQ(changed.count(), 2) << "an empty batch notifies nobody";

    // Empties the store, so the cap is measured on a single batch.
    store.setEvents({});
    // A batch larger than the cap keeps its first 80 events, x0 to x79; its own tail is cut.
    store.append(batch("x", 100));
    ASSERT_EQ(store.events().size(), 80u);
    EXPECT_EQ(hosts(store).front(), "x0.test");
    EXPECT_EQ(hosts(store).back(), "x79.test");

    // Five new events push out the five at the back, leaving 75 of the x batch, x0 to x74.
    store.append(batch("y", 5));
    auto h = hosts(store);
    ASSERT_EQ(h.size(), 80u);
    EXPECT_EQ(std::vector(h.begin(), h.begin() + 6),
              (std::vector<std::string>{"y0.test", "y1.test", "y2.test", "y3.test", "y4.test", "x0.test"}));
    EXPECT_EQ(h.back(), "x74.test");
}

// Runs each input through a store of its own and checks either the error shown or the exact
// request the client received.
TEST_F(DNSRuntimeEventManagerTest, RouteDiagnosticInputChecks) {
    struct Case {
        QString host, port, app;
        // An empty initializer in the table leaves this unset, meaning that the input is accepted
        // and sent.
        std::optional<std::string> error;     // the input error, or nothing when sent
        std::string sentHost;
        std::uint16_t sentPort = 0;
        std::optional<std::string> sentApp;
    };
    const std::string host = DNSRuntimeEventManager::kEnterHostname, port = DNSRuntimeEventManager::kEnterValidPort;
    // The host is trimmed of white space, then loses leading and trailing dots, and must not end
    // up empty: "  . .  " becomes ". ." and then a single blank, which still passes. The port is
    // trimmed too and must be a whole number from 1 to 65535; a plus sign and leading zeros are
    // accepted. A blank app name is sent as none. Letter case is kept.
    const std::vector<Case> cases = {
        {" \t\n", "443", "", host},
        {"...", "443", "", host},
        {"  . .  ", "443", "", {}, " ", 443},  // trimmed once, before the dots
        {" . ", "443", "", host},
        {"", "0", "", host},  // the host name is checked first
        {"example.com", "0", "", port},
        {"example.com", "65536", "", port},
        {"example.com", "44a", "", port},
        {"example.com", "", "", port},
        {"example.com", "+", "", port},
        {"example.com", "-1", "", port},
        {" Example.COM. ", " 443\n", "  ", {}, "Example.COM", 443, std::nullopt},
        {".a.b..", "+53", " curl ", {}, "a.b", 53, "curl"},
        {"x", "65535", "", {}, "x", 65535},
        {"x", "00080", "", {}, "x", 80},
    };
    for (const auto& c : cases) {
        FakeClient fresh;
        DNSRuntimeEventManager s(fresh);
        s.runRouteDiagnostic(c.host, c.port, c.app, true);
        const std::string label = c.host.toStdString() + "|" + c.port.toStdString();
        if (c.error) {
            // Bad input is reported before the call returns, with no event loop turn, and never
            // reaches the client.
            EXPECT_EQ(s.routeDiagnosticError(), c.error) << label;
            EXPECT_TRUE(fresh.routes.empty()) << label;
            EXPECT_FALSE(s.isRunningRouteDiagnostic()) << label;
            continue;
        }
        // An assertion that stops the test, because the next line reads element 0.
        ASSERT_EQ(fresh.routes.size(), 1u) << label;
        const auto& request = fresh.routes[0].first;
        EXPECT_EQ(request.hostname, c.sentHost) << label;
        EXPECT_EQ(request.port, c.sentPort) << label;
        EXPECT_EQ(request.appName, c.sentApp) << label;
        EXPECT_TRUE(request.runProxyProbe);
        EXPECT_TRUE(s.isRunningRouteDiagnostic());
        EXPECT_FALSE(s.routeDiagnosticError());
        // Finishes the request, so no answer is left waiting when the next case starts.
        fresh.routes[0].second(std::nullopt);
        kv::testing::drainPosted();
    }
}

// Covers one run after another on the same store: a second request while busy, a success, a
// rejected input and a failure.
TEST_F(DNSRuntimeEventManagerTest, RouteDiagnosticKeepsThePreviousResultOnBadInputAndRunsOneAtATime) {
    store.runRouteDiagnostic("example.com", "443", "", false);
    store.runRouteDiagnostic("example.org", "80", "", false);  // ignored while running
    ASSERT_EQ(client.routes.size(), 1u);

    kv::RemoteDNSRouteDiagnosticResult result;
    result.hostname = "example.com";
    result.port = 443;
    result.summary = "ok";
    // Answers from another thread. The join ends that thread before the checks, and the loop below
    // then waits for the queued answer to be applied.
    std::thread([&] { client.routes[0].second(result); }).join();
    ASSERT_TRUE(kv::testing::runUntil([&] { return !store.isRunningRouteDiagnostic(); }));
    EXPECT_EQ(store.latestRouteDiagnostic(), result);
    EXPECT_FALSE(store.routeDiagnosticError());

    store.runRouteDiagnostic("example.com", "http", "", false);
    EXPECT_EQ(store.routeDiagnosticError(), DNSRuntimeEventManager::kEnterValidPort);
    // Rejected input sets the error but leaves the last good result in place, since no new run
    // began.
    EXPECT_EQ(store.latestRouteDiagnostic(), result);
    EXPECT_EQ(client.routes.size(), 1u);

    store.runRouteDiagnostic("example.com", "443", "", false);
    EXPECT_FALSE(store.latestRouteDiagnostic()) << "cleared when a new one starts";
    // An absent result stands for an extension that could not be reached and becomes the fixed
    // error text.
    client.routes[1].second(std::nullopt);
    ASSERT_TRUE(kv::testing::runUntil([&] { return !store.isRunningRouteDiagnostic(); }));
    EXPECT_EQ(store.routeDiagnosticError(), DNSRuntimeEventManager::kRouteDiagnosticUnreachable);
    EXPECT_FALSE(store.latestRouteDiagnostic());
}

// Follows the same rules as the route check: the second call is dropped while the first runs, and
// a new run clears the old result at once.
TEST_F(DNSRuntimeEventManagerTest, SelfCheckRunsOnceAtATimeAndAnswersOnTheGuiThread) {
    store.runSelfCheck();
    store.runSelfCheck();
    ASSERT_EQ(client.selfChecks.size(), 1u);
    EXPECT_TRUE(store.isRunningSelfCheck());

    kv::DNSForwarderSelfCheckResult result;
    result.status = kv::DNSForwarderSelfCheckStatus::warning;
    result.summary = "partial";
    std::thread([&] { client.selfChecks[0](result); }).join();
    ASSERT_TRUE(kv::testing::runUntil([&] { return !store.isRunningSelfCheck(); }));
    EXPECT_EQ(store.latestSelfCheck(), result);
    EXPECT_FALSE(store.selfCheckError());

    store.runSelfCheck();
    ASSERT_EQ(client.selfChecks.size(), 2u);
    EXPECT_FALSE(store.latestSelfCheck());
    // Answered on the test's own thread this time, yet the outcome is still read only after
    // draining.
    client.selfChecks[1](std::nullopt);
    kv::testing::drainPosted();
    EXPECT_FALSE(store.isRunningSelfCheck());
    EXPECT_EQ(store.selfCheckError(), DNSRuntimeEventManager::kSelfCheckUnreachable);
}

// The client answers before the request call returns, but the store must still show both checks as
// running until the event loop turns. Callers thus see the same order of states with and without a
// link.
TEST_F(DNSRuntimeEventManagerTest, WithoutALinkBothEndAfterTheCallReturns) {
    client.answerAtOnce = true;
    store.runSelfCheck();
    store.runRouteDiagnostic("example.com", "443", "", false);
    EXPECT_TRUE(store.isRunningSelfCheck());
    EXPECT_TRUE(store.isRunningRouteDiagnostic());
    kv::testing::drainPosted();
    EXPECT_FALSE(store.isRunningSelfCheck());
    EXPECT_FALSE(store.isRunningRouteDiagnostic());
    EXPECT_EQ(store.selfCheckError(), DNSRuntimeEventManager::kSelfCheckUnreachable);
    EXPECT_EQ(store.routeDiagnosticError(), DNSRuntimeEventManager::kRouteDiagnosticUnreachable);
}

// The client keeps the completions after the store that made them is destroyed, so calling them
// must neither touch the dead store nor reach a new one at the same address.
TEST(DNSRuntimeEventManager, AnswerAfterTheStoreIsGoneLeavesTheNextStoreAlone) {
    FakeClient client;
    auto store = std::make_unique<DNSRuntimeEventManager>(client);
    store->runSelfCheck();
    store->runRouteDiagnostic("example.com", "443", "", false);
    store.reset();
    // The next store (often at the same address) must not take the old store's answers.
    auto next = std::make_unique<DNSRuntimeEventManager>(client);
    // These are the old store's completions; the new store has started nothing, so it must show
    // neither an error nor a running check.
    client.selfChecks[0](std::nullopt);
    client.routes[0].second(std::nullopt);
    kv::testing::drainPosted();
    EXPECT_FALSE(next->selfCheckError());
    EXPECT_FALSE(next->routeDiagnosticError());
    EXPECT_FALSE(next->isRunningSelfCheck());
}

// The decision for every captured TCP flow, through the memory capture backend: which flows
// are handed back, closed or relayed through a real SOCKS5 proxy (microsocks), and what the
// connection table shows of them.

#include "extension/ProviderTestSupport.hpp"
#include "extension/relay/DirectRelay.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/platform/netext/MemoryCapture.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/proc/ProcessInfo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace {

using namespace std::chrono_literals;
using kv::ProxyConnection;
using kv::ProxyConnectionStatus;
using kv::ext::TransparentProxyProvider;
using kv::testing::readText;
using kv::testing::readToEnd;
using kv::testing::writeText;

// Given both to microsocks and to the profile, so the relayed case needs it to be passed on
// correctly. It is distinctive enough to be searched for in the captured log records.
constexpr const char* kPassword = "s3cret-pw";

std::string profileXML(std::uint16_t socksPort, std::uint16_t silentPort) {
    // The action is inserted as raw XML because a Proxy action carries the proxy id as text after
    // its type element, as in "<type>Proxy</type>socks".
    auto rule = [](const std::string& name, const std::string& action, const std::string& target) {
        return "<Rule><enabled>true</enabled><Name>" + name + "</Name><Action>" + action + "</Action><Targets>" +
               target + "</Targets></Rule>";
    };
    return "<ProxyProfile><ProxyList>"
           "<Proxy><id>socks</id><type>SOCKS5</type><Options/><Port>" +
           std::to_string(socksPort) +
           "</Port><Address>127.0.0.1</Address><Authentication><enabled>true</enabled><Username>kv</Username>"
           "<Password>" +
           std::string(kPassword) +
           "</Password></Authentication></Proxy>"
           "<Proxy><id>silent</id><type>SOCKS5</type><Options/><Port>" +
           std::to_string(silentPort) +
           "</Port><Address>127.0.0.1</Address></Proxy>"
           "<Proxy><id>web</id><type>HTTPS</type><Options/><Port>3128</Port><Address>127.0.0.1</Address></Proxy>"
           "</ProxyList><RuleList>" +
           rule("Blocked", "<type>Block</type>", "127.0.0.2") + rule("LAN", "<type>Direct</type>", "127.0.0.3") +
           rule("Via proxy", "<type>Proxy</type>socks", "127.0.0.4") +
           rule("Missing", "<type>Proxy</type>nowhere", "127.0.0.5") +
           rule("Web proxy", "<type>Proxy</type>web", "127.0.0.6") +
           rule("Silent", "<type>Proxy</type>silent", "127.0.0.7") +
           rule("Blocked name", "<type>Block</type>", "blocked.site.test") +
           rule("Fake direct", "<type>Direct</type>", "198.18.0.0/15") + "</RuleList></ProxyProfile>";
}

// Runs a real provider behind a tunnel host with the memory backend. Tests offer it flows to
// loopback addresses and look at two things: whether the flow was taken, and what the
// application's end of the socket then sees.
class ProviderDecision : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
        socks_ = std::make_unique<kv::testing::Microsocks>("kv", kPassword);
        ASSERT_TRUE(socks_->ready()) << "microsocks did not start";
        // No accept is issued on this socket. The kernel completes the handshake from the listen
        // backlog, so the connection to the proxy succeeds and then its first SOCKS message gets
        // no answer.
        silent_ = std::make_unique<asio::ip::tcp::acceptor>(
            world.runner.context(),
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));  // accepts, never answers
        // All echo servers share one port, because offer() uses this port with whatever address it
        // is given.
        serverPort_ = kv::testing::freeLoopbackPort();
        for (auto address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.9"})
            servers_.push_back(std::make_unique<kv::testing::EchoServer>(
                world.runner.context(), asio::ip::tcp::endpoint(asio::ip::make_address(address), serverPort_)));
        world.connectApp();

        std::error_code ec;
        // The test binary stands in for the extension's executable, so a flow that carries this
        // process's own token counts as the extension's own.
        ownPath_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        auto environment = world.environment(ownPath_);
        // The hook reads the flag on each call, so a test can switch the failure on and off after
        // the provider has been built.
        environment.prepareSocket = [this](int) {
            return refuseSockets_ ? std::make_error_code(std::errc::permission_denied) : std::error_code();
        };
        provider_ = std::make_shared<TransparentProxyProvider>(std::move(environment));
        kv::netext::TunnelHostOptions options;
        options.backend = kv::netext::CaptureBackend::memory;
        options.handBackRelay = kv::ext::directRelay(nullptr);
        // Turns a fake address back into its name, so that a rule written for blocked.site.test
        // can apply to a flow that shows nothing but an address.
        options.fakeAddressName = [resolver = world.resolver](const asio::ip::address& address) {
            return resolver->hostname(address.to_string());
        };
        // A local copy lets the factory below hold the provider itself instead of the fixture.
        // Each call of the factory returns the same provider.
        auto provider = provider_;
        host_ = std::make_unique<kv::netext::TunnelHost>(world.runner.context(), kv::testing::systemClock(), options,
                                                         [provider] { return provider; });
    }
    // Stops the tunnel before the host is destroyed, and destroys the host before the servers its
    // relays may still be talking to. After a skipped SetUp the pointers are null and the list is
    // empty, so the steps do nothing.
    void TearDown() override {
        if (host_) {
            std::promise<void> stopped;
            host_->stopTunnel(kv::netext::NEProviderStopReason::userInitiated, [&] { stopped.set_value(); });
            stopped.get_future().wait_for(10s);
            // The host and, below, the servers work on the runner's loop, so they are destroyed on
            // that loop, where no handler of theirs can be running at the same moment.
            kv::testing::runOn(world.runner.context().get_executor(), [&] { host_.reset(); });
        }
        kv::testing::runOn(world.runner.context().get_executor(), [&] {
            servers_.clear();
            silent_.reset();
        });
    }

    // Turns the callback into a plain result: nullopt for a successful start, otherwise the error.
    // A start that does not report within 10 seconds becomes an error of its own instead of
    // hanging the test.
    std::optional<kv::Error> startTunnel() {
        std::promise<std::optional<kv::Error>> started;
        host_->startTunnel({}, [&](std::optional<kv::Error> e) { started.set_value(std::move(e)); });
        auto f = started.get_future();
        if (f.wait_for(10s) != std::future_status::ready) return kv::Error{"test", 1, "start timed out"};
        return f.get();
    }

    struct Offer {
        asio::ip::tcp::socket application;
        // False means that the flow was handed back to the system. A flow that the provider closes
        // counts as taken, just like one it relays.
        bool taken;
    };
    Offer offer(const std::string& address, std::optional<kv::netext::AuditToken> token = std::nullopt) {
        auto o = kv::testing::MemoryCapture(*host_).offerTCPFlow(
            asio::ip::tcp::endpoint(asio::ip::make_address(address), serverPort_), token);
        // Bounds every later read on this socket. A read that runs out ends in would_block or
        // try_again, which closedAtOnce tells apart from a real close.
        kv::testing::setReceiveTimeout(o.application, 10s);
        EXPECT_EQ(o.taken.wait_for(10s), std::future_status::ready);
        return {std::move(o.application), o.taken.get()};
    }
    // Sends five bytes and expects the same five back, which is where the byte counts of 5 in the
    // relayed row come from. The socket stays open afterwards.
    static bool echoes(asio::ip::tcp::socket& socket) {
        std::error_code ec;
        asio::write(socket, asio::buffer(std::string("hello")), ec);
        return !ec && readText(socket, 5) == "hello";
    }
    // Accepts an orderly end as well as a reset, as long as no data came first. The two excluded
    // errors mean that the receive timeout expired with the flow still open.
    static bool closedAtOnce(asio::ip::tcp::socket& socket) {
        auto end = readToEnd(socket);
        return end.data.empty() && end.end != asio::error::would_block && end.end != asio::error::try_again;
    }
    // The start time goes along with the pid because the system reuses pids; together they name
    // one particular process.
    kv::netext::AuditToken ownToken() const {
        return {::getpid(), ::getuid(), kv::proc::processStartTime(::getpid()).value_or(0)};
    }

    // Declared before the world so that it is built first and destroyed last, and captures what
    // the world logs during its whole life.
    kv::testing::ExtensionLogCapture logs;
    kv::testing::ProviderWorld world;
    std::unique_ptr<kv::testing::Microsocks> socks_;
    std::unique_ptr<asio::ip::tcp::acceptor> silent_;
    std::uint16_t serverPort_ = 0;
    std::vector<std::unique_ptr<kv::testing::EchoServer>> servers_;
    std::atomic<bool> refuseSockets_{false};  // the proxy's socket cannot be prepared: fails at once
    std::string ownPath_;
    std::shared_ptr<TransparentProxyProvider> provider_;
    std::unique_ptr<kv::netext::TunnelHost> host_;
};

// Offers one flow per kind of decision against the same running tunnel, then checks across all
// cases that just the relayed flow reached the connection table and that the password stayed out
// of the log.
TEST_F(ProviderDecision, EachFlowIsHandedBackClosedOrRelayed) {
    // Without a profile the start fails, but flows still reach the provider and go back.
    ASSERT_TRUE(startTunnel().has_value());
    {
        // The Block rule will close flows to this very address later on, so the echo here shows
        // that without a profile no rule is applied.
        auto o = offer("127.0.0.2");
        EXPECT_FALSE(o.taken);
        EXPECT_TRUE(echoes(o.application)) << "no profile: handed back";
    }
    // The tunnel is not started again. The decisions below come from the profile set here, after
    // the failed start.
    world.setProfile(profileXML(socks_->port(), silent_->local_endpoint().port()));
    // These lookups create live entries, so both addresses can be turned back into their names
    // when flows to them are offered.
    auto fake = world.resolver->fakeIP("site.test");
    auto blockedFake = world.resolver->fakeIP("blocked.site.test");
    ASSERT_TRUE(fake && blockedFake);

    // Two observations separate the three outcomes: handedBack is not taken and echoes, relayed is
    // taken and echoes, closed is taken and ends without data.
    enum Outcome { handedBack, closed, relayed };
    struct Case {
        const char* name;
        std::string address;
        bool ownToken;
        Outcome outcome;
    };
    const Case cases[] = {
        {"the extension's own flow skips the Block rule", "127.0.0.2", true, handedBack},
        {"Block", "127.0.0.2", false, closed},
        {"Direct", "127.0.0.3", false, handedBack},
        {"no rule", "127.0.0.9", false, handedBack},
        {"Proxy through SOCKS5 with a password", "127.0.0.4", false, relayed},
        {"Proxy whose proxy id is missing", "127.0.0.5", false, closed},
        {"Proxy of an unsupported type", "127.0.0.6", false, closed},
        {"live fake address under a Direct rule", *fake, false, closed},
        {"live fake address of a blocked name", *blockedFake, false, closed},
        {"fake address without a live entry", "198.19.200.7", false, closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the flow is offered, so the waits below ignore pushes from earlier cases
        // but cannot miss one that arrives while the offer is still being decided.
        std::size_t cursor = world.app->pushCount();
        auto o = offer(c.address, c.ownToken ? std::optional(ownToken()) : std::nullopt);
        EXPECT_EQ(o.taken, c.outcome != handedBack);
        // The echo looks the same to the application whether the flow was handed back or relayed;
        // the check on taken above is what tells these two apart.
        switch (c.outcome) {
            case handedBack:
            case relayed: EXPECT_TRUE(echoes(o.application)); break;
            case closed: EXPECT_TRUE(closedAtOnce(o.application)); break;
        }
        if (c.outcome == relayed) {
            // The row shows the connection with its bytes while it is open...
            auto push = world.app->waitForPush(
                [](const std::vector<ProxyConnection>& list) {
                    // A list of exactly one row is expected, because none of the other cases may
                    // enter one. Five bytes each way are the "hello" and its echo.
                    return list.size() == 1 && list[0].status == ProxyConnectionStatus::connected &&
                           list[0].bytesIn == 5 && list[0].bytesOut == 5;
                },
                cursor);
            ASSERT_TRUE(push.has_value()) << "no row with the relayed bytes";
            const auto& row = push->front();
            EXPECT_EQ(row.source, "Unknown");
            EXPECT_EQ(row.destination, "127.0.0.4:" + std::to_string(serverPort_));
            EXPECT_EQ(row.proxy, "127.0.0.1:" + std::to_string(socks_->port()));
            EXPECT_EQ(row.ruleName, "Via proxy");
            // The application dialled a plain address with no name behind it, so the proxy is
            // asked for that same address and remote DNS is not involved.
            EXPECT_EQ(row.proxyTarget, row.destination);
            EXPECT_FALSE(row.usesRemoteDNS);
            // ...shows its end, then leaves the table.
            o.application.shutdown(asio::socket_base::shutdown_send);
            // The half-close has to travel through the proxy to the echo server and come back as
            // an orderly end. A reset here would mean that the relay cut the connection instead of
            // finishing it.
            EXPECT_EQ(readToEnd(o.application).end, asio::error::eof);
            EXPECT_TRUE(world.app->waitForPush(
                [&](const std::vector<ProxyConnection>& list) {
                    // Comparing the id makes sure that it is the same row changing its status, not
                    // a second one for the same flow.
                    return list.size() == 1 && list[0].id == row.id &&
                           list[0].status == ProxyConnectionStatus::disconnected;
                },
                cursor));
            EXPECT_TRUE(
                world.app->waitForPush([](const std::vector<ProxyConnection>& list) { return list.empty(); }, cursor));
        }
    }
    // The capture names a fake address's flow by its name: the rule for that name decides.
    EXPECT_TRUE(logs.contains("阻止连接: 规则[Blocked name]"));
    // This is the flow to the fake address of site.test, which matched the Direct rule. The event
    // has to give the reason for the close and name the rule.
    auto event = world.app->waitForEvent([&](const kv::DNSRuntimeEvent& e) { return e.fakeIP == *fake; });
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, kv::DNSRuntimeEventKind::failClosed);
    EXPECT_EQ(event->hostname, "site.test");
    EXPECT_EQ(event->detail, "Closed fake-IP fallback to avoid local DNS leak: direct rule Fake direct");

    // Only the relayed flow ever had a row.
    for (const auto& push : world.app->pushes())
        for (const auto& row : push) EXPECT_EQ(row.ruleName, "Via proxy");
    for (const auto& record : logs.records())
        EXPECT_EQ(record.message.find(kPassword), std::string::npos) << "the password was logged: " << record.message;
    // Both flows were closed in the same way as far as the application could see, so the log is
    // what shows the two different causes: an id with no proxy, and a proxy type that cannot be
    // used.
    EXPECT_TRUE(logs.contains("无法找到代理信息: ID=nowhere"));
    EXPECT_TRUE(logs.contains("type=HTTPS"));
}

// Covers a proxy that connects and then says nothing, so the failure comes from waiting and not
// from a refused connection.
TEST_F(ProviderDecision, ASilentProxyFailsTheFlowAndLeavesNoRow) {
    world.setProfile(profileXML(socks_->port(), silent_->local_endpoint().port()));
    ASSERT_EQ(startTunnel(), std::nullopt);
    auto o = offer("127.0.0.7");
    EXPECT_TRUE(o.taken);
    auto end = readToEnd(o.application);
    // The reset tells the application that the connection failed; an orderly end would look like
    // an empty but complete reply. It must arrive within the 10 second receive timeout, or the
    // read would end in would_block instead.
    EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
    EXPECT_TRUE(
        logs.waitFor("代理连接失败: proxy[127.0.0.1:" + std::to_string(silent_->local_endpoint().port()) + "]"));
    // The failed row goes at once, not after the removal delay.
    EXPECT_TRUE(logs.waitFor("连接失败，已从统计中移除"));
    // The statistics run their work in the order it was queued; a loop post from here can
    // overtake one the relay made inside its running handler, so wait on their own queue.
    std::promise<void> drained;
    world.stats->sendStatsToApp(false, [&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(world.stats->connectionCount(), 0);
    // A row may have been visible while the proxy was being tried, but it must not have claimed a
    // working connection at any time.
    for (const auto& push : world.app->pushes())
        for (const auto& row : push) EXPECT_NE(row.status, ProxyConnectionStatus::connected);
}

/// A flow whose proxy connection fails before it waits for anything (its socket cannot be
/// prepared) leaves no row either: the row is entered after the turn that opened the proxy
/// connection, and the failure's removal comes after it.
TEST_F(ProviderDecision, AProxyThatFailsAtOnceLeavesNoRow) {
    world.setProfile(profileXML(socks_->port(), silent_->local_endpoint().port()));
    ASSERT_EQ(startTunnel(), std::nullopt);
    // Set after the tunnel has started, so the start itself is not affected.
    refuseSockets_ = true;
    auto o = offer("127.0.0.4");
    EXPECT_TRUE(o.taken);
    EXPECT_TRUE(closedAtOnce(o.application));
    EXPECT_TRUE(logs.waitFor("连接失败，已从统计中移除"));
    // The same wait on the statistics' own queue as in the silent proxy test: the count is read
    // only after the work queued earlier has run.
    std::promise<void> drained;
    world.stats->sendStatsToApp(false, [&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(world.stats->connectionCount(), 0);
    // Relayed again once sockets can be prepared.
    refuseSockets_ = false;
    // The same address and rule as before, so the one difference is the flag. A failure must not
    // leave the proxy or the rule unusable for later flows.
    auto relayed = offer("127.0.0.4");
    EXPECT_TRUE(relayed.taken);
    EXPECT_TRUE(echoes(relayed.application));
}

}  // namespace

namespace {

/// Takes every DNS flow it is offered and notes which.
class RecordingDNS final : public kv::ext::DNSFlowHandler {
public:
    // The endpoint is optional for UDP, and a missing one is noted as "?". Both directions are
    // closed without an error, so the flow ends at once, and true reports it as taken.
    bool handleDNSUDPFlow(kv::ext::DNSFlowContext&, const std::shared_ptr<kv::netext::NEAppProxyUDPFlow>& flow,
                          const std::optional<kv::netext::NWHostEndpoint>& endpoint, Profile profile) override {
        note("udp " + (endpoint ? endpoint->port : std::string("?")), profile != nullptr);
        flow->closeReadWithError();
        flow->closeWriteWithError();
        return true;
    }
    bool handleDNSTCPFlow(kv::ext::DNSFlowContext&, const std::shared_ptr<kv::netext::NEAppProxyTCPFlow>& flow,
                          const kv::netext::NWHostEndpoint& endpoint, Profile profile,
                          const std::string& appName) override {
        // The application name goes into the note as well, so the test can see that a flow without
        // a token arrives under the name "Unknown".
        note("tcp " + endpoint.port + " " + appName, profile != nullptr);
        flow->closeReadWithError();
        flow->closeWriteWithError();
        return true;
    }
    // The interface requires this and the next function; the test calls neither, so empty results
    // are enough.
    asio::awaitable<kv::DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck(kv::ext::DNSFlowContext&) override {
        co_return kv::DNSForwarderSelfCheckResult{};
    }
    asio::awaitable<kv::RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        kv::ext::DNSFlowContext&, kv::RemoteDNSRouteDiagnosticRequest) override {
        co_return kv::RemoteDNSRouteDiagnosticResult{};
    }
    std::vector<std::string> calls() {
        // The test reads the list from its own thread while flows are handled on the runner's
        // loop, so it gets a copy made under the lock.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void note(std::string call, bool withProfile) {
        std::lock_guard lock(mutex_);
        // A missing profile replaces the whole entry, so the single comparison of the list at the
        // end also proves that each call came with a profile.
        calls_.push_back(withProfile ? std::move(call) : "no profile");
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST(ProviderDNSHooks, DNSFlowsGoToTheHandlerButTheExtensionsOwnDoNot) {
    kv::testing::ProviderWorld world;
    // With no proxies and no rules, nothing in the profile could cause a flow to be taken, so a
    // taken flow was taken by the DNS handler.
    world.setProfile("<ProxyProfile><ProxyList/><RuleList/></ProxyProfile>");
    auto dns = std::make_shared<RecordingDNS>();
    auto env = world.environment(std::filesystem::read_symlink("/proc/self/exe").string());
    // The handler has to be in place here, because the provider is built from this environment on
    // the next line.
    env.dns = dns;
    auto provider = std::make_shared<TransparentProxyProvider>(env);
    kv::netext::TunnelHostOptions options;
    options.backend = kv::netext::CaptureBackend::memory;
    options.handBackRelay = kv::ext::directRelay(nullptr);
    auto host = std::make_unique<kv::netext::TunnelHost>(world.runner.context(), kv::testing::systemClock(), options,
                                                         [provider] { return provider; });
    std::promise<std::optional<kv::Error>> started;
    host->startTunnel({}, [&](std::optional<kv::Error> e) { started.set_value(std::move(e)); });
    ASSERT_EQ(started.get_future().get(), std::nullopt);

    const asio::ip::tcp::endpoint resolver(asio::ip::make_address("127.0.0.53"), 53);
    // Asks for the value only when it is ready, so an undecided flow cannot block the test beyond
    // 10 seconds.
    auto taken = [](std::future<bool>& f) { return f.wait_for(10s) == std::future_status::ready && f.get(); };
    auto other = kv::testing::MemoryCapture(*host).offerTCPFlow(resolver, std::nullopt);
    EXPECT_TRUE(taken(other.taken));
    kv::netext::AuditToken own{::getpid(), ::getuid(), kv::proc::processStartTime(::getpid()).value_or(0)};
    // The same resolver as in the offer above; the token of this process is all that differs.
    auto mine = kv::testing::MemoryCapture(*host).offerTCPFlow(resolver, own);
    EXPECT_FALSE(taken(mine.taken)) << "the extension's own DNS connection goes back to the system";
    auto udp = kv::testing::MemoryCapture(*host).offerUDPFlow(
        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 40000),
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.53"), 53), {1, 2}, std::nullopt);
    EXPECT_TRUE(taken(udp.taken));
    // Exactly two entries, so the extension's own flow did not reach the handler. Their order is
    // fixed because each decision is awaited before the next flow is offered.
    EXPECT_EQ(dns->calls(), (std::vector<std::string>{"tcp 53 Unknown", "udp 53"}));

    std::promise<void> stopped;
    host->stopTunnel(kv::netext::NEProviderStopReason::userInitiated, [&] { stopped.set_value(); });
    stopped.get_future().wait_for(10s);
    // There is no fixture here to clean up, so the test stops the tunnel itself and then destroys
    // the host on the loop it works on.
    kv::testing::runOn(world.runner.context().get_executor(), [&] { host.reset(); });
}

}  // namespace

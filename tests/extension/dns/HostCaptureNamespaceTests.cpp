// Rules that name hosts, end to end in a network namespace of the test's own: the real
// extension captures curl's and dig's DNS (remote DNS off), forwards it to dnsmasq, learns the
// addresses of the named hosts into the kernel's sets, and decides curl's connections by the
// learned names: proxied through microsocks, blocked, or left alone.

#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"

#include "extension/dns/DNSMessage.hpp"
#include "platform/async/UseTuple.hpp"
#include "tests/support/Files.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::testing::NamespacedProcess;
using kv::testing::pollUntil;
using S = kv::ProviderCommunicationSelectors;

// In the namespace: v0 10.77.0.1 (microsocks), v1 10.77.0.2 (dnsmasq), and the names'
// addresses on v1, all served by one web server on port 8000.
constexpr std::uint16_t kProxyPort = kv::testing::DNSNamespaceTest::kProxyPort;
constexpr std::size_t kLearnedLimit = 16;

const std::vector<std::string> kRecords = {
    "--host-record=www.example.test,10.77.0.30,600",
    "--host-record=blocked.test,10.77.0.31,600",
    "--host-record=real.elsewhere.test,10.77.0.32,600",
    "--cname=alias.test,real.elsewhere.test,600",
    "--host-record=node.edge.test,10.77.0.33,600",
    "--cname=video.test,node.edge.test,600",
    "--host-record=a.shared.test,10.77.0.34,600",
    "--host-record=b.shared.test,10.77.0.34,600",
    "--host-record=multi.test,10.77.0.35,600",
    "--host-record=multi.test,10.77.0.36,600",
    "--host-record=short.example.test,10.77.0.37,1",
    "--host-record=plain.other,10.77.0.38,600",
    "--host-record=excluded.example.test,10.77.0.39,600",
    "--host-record=quick.edge.test,10.77.0.40,1",
    "--host-record=innocent.test,10.77.0.31,600",
    "--host-record=x.pair.test,10.77.0.41,600",
    "--host-record=y.pair.test,10.77.0.41,600",
    "--synth-domain=flood.test,10.77.1.1,10.77.1.200",
    "--local-ttl=600",
};

std::string rule(const std::string& name, const std::string& action, const std::string& targets,
                 const std::string& ports = {}) {
    auto xml = kv::testing::dnsRuleXML(name, action, targets, ports);
    // Proxy rules are curl's: microsocks's own connections to the same addresses go direct.
    if (action.find("Proxy") != std::string::npos)
        xml.replace(xml.find("<Action>"), 0, "<Applicaitons>curl</Applicaitons>");
    return xml;
}

std::string hostRulesProfile(const std::string& options) {
    return kv::testing::dnsProfileXML(
        options, kv::testing::socksProxyXML("ns", kv::testing::DNSNamespaceTest::kProxyAddress, kProxyPort),
        rule("Wild", "<type>Proxy</type>ns", "*.example.test", "8000") +
            rule("Blocked", "<type>Block</type>", "blocked.test") +
            rule("Alias", "<type>Proxy</type>ns", "alias.test", "8000") +
            rule("Elsewhere", "<type>Block</type>", "real.elsewhere.test") +
            rule("PairX", "<type>Proxy</type>ns", "x.pair.test") + rule("PairY", "<type>Block</type>", "y.pair.test") +
            rule("Forge", "<type>Block</type>", "*.forge.test") + rule("Edge", "<type>Block</type>", "*.edge.test") +
            rule("SharedA", "<type>Proxy</type>ns", "a.shared.test") +
            rule("SharedB", "<type>Block</type>", "b.shared.test") + rule("Multi", "<type>Block</type>", "multi.test") +
            rule("Flood", "<type>Direct</type>", "*.flood.test"));
}

class HostRulesInNamespace : public kv::testing::DNSNamespaceTest {
protected:
    void SetUp() override {
        enterNamespace({"dnsmasq", "microsocks", "dig", "curl", "nft"});
        if (IsSkipped() || HasFatalFailure()) return;
        for (int last = 30; last <= 41; ++last)
            ASSERT_EQ(ns_->exec({"ip", "addr", "add", "10.77.0." + std::to_string(last) + "/32", "dev", "v1"}).exitCode,
                      0);
        startDnsmasq(kRecords);
        ASSERT_TRUE(pollUntil([&] { return dig({"plain.other"}).output == "10.77.0.38\n"; }))
            << "dnsmasq did not answer";
        server_ = &startServer(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 8000));
        ASSERT_NO_FATAL_FAILURE(startSocks("10.77.0.30 www.example.test\n"));
        ASSERT_NO_FATAL_FAILURE(
            startExtension({{"KV_EXT_LEARNED_HOST_TTL_FLOOR_MS", setting("KV_TEST_TTL_FLOOR_MS", "2000")},
                            {"KV_EXT_LEARNED_HOST_LIMIT", std::to_string(kLearnedLimit)}}));
        ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(hostRulesProfile(""))}));
        auto started = control(R"({"command":"start"})");
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");
    }

    /// A test setting from the environment, for a longer run by hand.
    static std::string setting(const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        return value && *value ? value : fallback;
    }

    kv::testing::CommandResult curl(const std::string& host) {
        return ns_->exec(
            {"curl", "-s", "-S", "--max-time", "10", "--data-binary", "by name", "http://" + host + ":8000/"});
    }
    std::string table() { return ns_->exec({"nft", "list", "table", "inet", "kestrelvane"}).output; }

    /// The statistics row of a proxied connection to `destination`.
    std::optional<kv::ProxyConnection> proxiedRow(const std::string& destination) {
        std::optional<kv::ProxyConnection> found;
        app_->waitFor([&] {
            for (const auto& push : app_->stats)
                for (const auto& row : push.connections)
                    if (row.destination == destination) found = row;
            return found.has_value();
        });
        return found;
    }
    bool hasRow(const std::string& destination) {
        std::lock_guard lock(app_->mutex);
        for (const auto& push : app_->stats)
            for (const auto& row : push.connections)
                if (row.destination == destination) return true;
        return false;
    }

    kv::testing::HttpEchoServer* server_ = nullptr;
};

TEST_F(HostRulesInNamespace, NamesDecideWithRemoteDNSOff) {
    struct Case {
        const char* host;
        const char* address;
        const char* proxiedBy;  // the rule; nothing: not proxied
        bool reachable;
    };
    const Case cases[] = {
        {"www.example.test", "10.77.0.30", "Wild", true},  // wildcard
        {"blocked.test", "10.77.0.31", nullptr, false},    // exact
        {"alias.test", "10.77.0.32", "Alias", true},       // the name asked wins over its CNAME's rule
        {"video.test", "10.77.0.33", nullptr, false},      // a CNAME of the chain does
        {"a.shared.test", "10.77.0.34", "SharedA", true},  // one address, two names:
        {"b.shared.test", "10.77.0.34", nullptr, false},   //   the newest decides
        {"a.shared.test", "10.77.0.34", "SharedA", true},
        {"plain.other", "10.77.0.38", nullptr, true},  // no rule: never captured
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string destination = std::string(c.address) + ":8000";
        const auto connectionsBefore = server_->connections();
        auto result = curl(c.host);
        if (c.reachable) {
            ASSERT_EQ(result.exitCode, 0) << result.output;
            EXPECT_EQ(result.output, "by name");
            EXPECT_GT(server_->connections(), connectionsBefore);
        } else {
            EXPECT_NE(result.exitCode, 0) << "blocked, yet answered: " << result.output;
            EXPECT_EQ(server_->connections(), connectionsBefore);
        }
        if (c.proxiedBy) {
            auto row = proxiedRow(destination);
            ASSERT_TRUE(row) << "no statistics row";
            EXPECT_EQ(row->ruleName, c.proxiedBy);
            EXPECT_EQ(row->source, "curl");
            EXPECT_EQ(row->proxy, std::string(kProxyAddress) + ":" + std::to_string(kProxyPort));
            EXPECT_EQ(row->resolvedHostname, c.host);
            EXPECT_EQ(row->proxyTarget, destination) << "remote DNS off: the proxy gets the address";
            EXPECT_FALSE(row->usesRemoteDNS);
            std::lock_guard lock(app_->mutex);
            app_->stats.clear();
        }
    }
    EXPECT_FALSE(hasRow("10.77.0.38:8000"));

    // Every address of an answer is selected; names no rule names are not.
    ASSERT_EQ(dig({"multi.test"}).exitCode, 0);
    auto listing = table();
    for (const char* address : {"10.77.0.35", "10.77.0.36", "10.77.0.30", "10.77.0.31"})
        EXPECT_NE(listing.find(address), std::string::npos) << address << " in\n" << listing;
    EXPECT_EQ(listing.find("10.77.0.38"), std::string::npos) << listing;
    for (const char* host : {"multi.test", "blocked.test"}) EXPECT_NE(curl(host).exitCode, 0) << host;

    // DNS over TCP teaches the addresses as well.
    ASSERT_EQ(ns_->exec({"dig", "+tcp", "+short", std::string("@") + kResolver, "node.edge.test"}).output,
              "10.77.0.33\n");
}

TEST_F(HostRulesInNamespace, LearnedAddressesExpireAndStayWithinTheBound) {
    // TTL 1 s, raised to the (test's) floor of 2 s: then the kernel drops the element.
    ASSERT_EQ(dig({"short.example.test"}).output, "10.77.0.37\n");
    EXPECT_NE(table().find("10.77.0.37"), std::string::npos) << table();
    EXPECT_TRUE(pollUntil([&] { return table().find("10.77.0.37") == std::string::npos; }, 10s)) << table();

    // Far more names than the bound: the sets keep at most the bound, the newest.
    std::vector<std::string> names;
    for (int i = 1; i <= 60; ++i) names.push_back("10-77-1-" + std::to_string(i) + ".flood.test");
    auto flood = dig(names);
    ASSERT_EQ(flood.exitCode, 0) << flood.output;
    auto listing = table();
    std::size_t learned = 0;
    for (std::size_t at = 0; (at = listing.find("10.77.1.", at)) != std::string::npos; ++at) ++learned;
    EXPECT_LE(learned, kLearnedLimit) << listing;
    EXPECT_GE(learned, kLearnedLimit / 2) << listing;
    EXPECT_NE(listing.find("10.77.1.60 "), std::string::npos) << "the newest stays: " << listing;
    EXPECT_EQ(listing.find("10.77.1.1 "), std::string::npos) << "the oldest went: " << listing;
    EXPECT_TRUE(app_->waitFor([&] {
        for (const auto& record : app_->logs)
            if (record.message.find("learned host addresses evicted") != std::string::npos) return true;
        return false;
    })) << "no log line counts the evictions";
}

TEST_F(HostRulesInNamespace, RemoteDNSKeepsFakeAddressesBesideLearnedOnes) {
    // Remote DNS on; one name of the wildcard is excluded from it and resolved locally.
    ASSERT_TRUE(app_->call(S::receiveProfile,
                           {Value::data(hostRulesProfile(kv::testing::dnsResolveXML("excluded.example.test")))}));
    // A name with no record: empty before the change, a fake address after it.
    ASSERT_TRUE(pollUntil([&] { return dig({"probe.example.test"}).output.starts_with("198.1"); }))
        << "no fake address after the profile change";
    auto fake = dig({"www.example.test"}).output;
    EXPECT_EQ(table().find("10.77.0.30"), std::string::npos) << "a fake answer teaches nothing: " << table();

    auto managed = curl("www.example.test");
    ASSERT_EQ(managed.exitCode, 0) << managed.output;
    auto row = proxiedRow(fake.substr(0, fake.find('\n')) + ":8000");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->proxyTarget, "www.example.test:8000") << "the proxy resolves the managed name";
    EXPECT_TRUE(row->usesRemoteDNS);

    ASSERT_EQ(dig({"excluded.example.test"}).output, "10.77.0.39\n");
    EXPECT_NE(table().find("10.77.0.39"), std::string::npos) << table();
    auto excluded = curl("excluded.example.test");
    ASSERT_EQ(excluded.exitCode, 0) << excluded.output;
    auto learnedRow = proxiedRow("10.77.0.39:8000");
    ASSERT_TRUE(learnedRow);
    EXPECT_EQ(learnedRow->ruleName, "Wild");
    EXPECT_EQ(learnedRow->resolvedHostname, "excluded.example.test");
    EXPECT_EQ(learnedRow->proxyTarget, "10.77.0.39:8000") << "excluded names are not resolved by the proxy";
    EXPECT_FALSE(learnedRow->usesRemoteDNS);
}

/// A datagram from a connected UDP socket (made on the calling thread), then that socket's
/// next receive within `wait`: the error it ends with (timed_out when nothing came), and how
/// long it took.
struct UdpOutcome {
    std::error_code error;
    std::chrono::milliseconds took;
};

UdpOutcome sendQuicLike(const std::string& address, std::uint16_t port,
                        std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    const auto started = std::chrono::steady_clock::now();
    auto took = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    };
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    const asio::ip::udp::endpoint to(asio::ip::make_address(address), port);
    socket.open(to.protocol(), ec);
    if (!ec) socket.connect(to, ec);
    if (ec) return UdpOutcome{ec, took()};
    // A refused datagram may already fail here (the kernel drops it); the error the
    // application acts on is the refusal its next receive reports.
    socket.send(asio::buffer(std::string(1200, 'q')), 0, ec);
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return UdpOutcome{asio::error::timed_out, took()};
    char buffer[64];
    socket.receive(asio::buffer(buffer), 0, ec);
    return UdpOutcome{ec, took()};
}

TEST_F(HostRulesInNamespace, UdpToWhatBlockAndProxyRulesNameIsRefusedAtOnce) {
    // Learned first, as a browser's lookup would: blocked.test (Block, every port) and
    // www.example.test (Proxy, port 8000).
    ASSERT_EQ(dig({"blocked.test"}).output, "10.77.0.31\n");
    ASSERT_EQ(dig({"www.example.test"}).output, "10.77.0.30\n");
    ASSERT_EQ(dig({"plain.other"}).output, "10.77.0.38\n");
    const std::error_code refused = asio::error::connection_refused;
    using Target = std::pair<std::string, std::uint16_t>;
    for (const Target& target : {Target{"10.77.0.31", 443}, Target{"10.77.0.31", 8443}, Target{"10.77.0.30", 8000}}) {
        SCOPED_TRACE(target.first + ":" + std::to_string(target.second));
        auto outcome = thread_->call([&] { return sendQuicLike(target.first, target.second); });
        EXPECT_EQ(outcome.error, refused) << outcome.error.message();
        EXPECT_LT(outcome.took, 1000ms);
    }

    // What no rule names, and a proxied host's other ports, are left alone: the datagram arrives.
    for (const Target& target : {Target{"10.77.0.38", 443}, Target{"10.77.0.30", 443}}) {
        SCOPED_TRACE(target.first + ":" + std::to_string(target.second));
        auto received = thread_->call([&] {
            asio::io_context io;
            asio::ip::udp::socket server(io, {asio::ip::make_address(target.first), target.second});
            auto outcome = sendQuicLike(target.first, target.second, 300ms);
            server.non_blocking(true);
            char buffer[2048];
            std::error_code ec;
            auto n = server.receive(asio::buffer(buffer), 0, ec);
            return std::pair{outcome.error, ec ? std::size_t{0} : n};
        });
        EXPECT_EQ(received.first, asio::error::timed_out) << "no refusal: " << received.first.message();
        EXPECT_EQ(received.second, 1200u);
    }

    // Remote DNS on: a fake address has no way but the proxy, so its UDP is refused too.
    ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(hostRulesProfile(kv::testing::dnsResolveXML("")))}));
    std::string fake;
    ASSERT_TRUE(pollUntil([&] { return (fake = dig({"www.example.test"}).output).starts_with("198.1"); }));
    auto outcome = thread_->call([&] { return sendQuicLike(fake.substr(0, fake.find('\n')), 443); });
    EXPECT_EQ(outcome.error, refused) << outcome.error.message();
    EXPECT_LT(outcome.took, 1000ms);
}

TEST_F(HostRulesInNamespace, RulesHoldForAsLongAsTheNamesAreLookedUp) {
    // TTL 1 s, kept for the test's floor of 2 s; each curl looks its name up again. Under the
    // rules for well over three TTLs, then gone from the kernel once the lookups stop. By hand,
    // as a user would: KV_TEST_TTL_FLOOR_MS=120000 KV_TEST_HOLD_SECONDS=600
    // KV_TEST_HOLD_PAUSE_MS=5000 (ten minutes, a lookup every 5 s, kept for 120 s).
    const auto holdFor = std::chrono::seconds(std::stoi(setting("KV_TEST_HOLD_SECONDS", "8")));
    const auto pause = std::chrono::milliseconds(std::stoi(setting("KV_TEST_HOLD_PAUSE_MS", "0")));
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    while (std::chrono::steady_clock::now() - start < holdFor) {
        if (rounds > 0) std::this_thread::sleep_for(pause);  // the user's pace, not a synchronisation
        SCOPED_TRACE("round " + std::to_string(++rounds));
        {
            std::lock_guard lock(app_->mutex);
            app_->stats.clear();
        }
        auto proxied = curl("short.example.test");
        ASSERT_EQ(proxied.exitCode, 0) << proxied.output;
        auto row = proxiedRow("10.77.0.37:8000");
        ASSERT_TRUE(row) << "went direct: " << table();
        EXPECT_EQ(row->ruleName, "Wild");
        const auto before = server_->connections();
        ASSERT_NE(curl("quick.edge.test").exitCode, 0) << "no longer blocked: " << table();
        ASSERT_EQ(server_->connections(), before);
    }
    EXPECT_GE(rounds, 4);
    EXPECT_TRUE(pollUntil(
        [&] {
            auto listing = table();
            return listing.find("10.77.0.37") == std::string::npos && listing.find("10.77.0.40") == std::string::npos;
        },
        std::chrono::milliseconds(std::stoi(setting("KV_TEST_TTL_FLOOR_MS", "2000"))) + 10s))
        << table();
}

/// A DNS server on 10.77.0.3 that forges: for "id.", another ID; for "question.", another
/// question (blocked.test); for "source.", the same answer from 10.77.0.60; each with an
/// address of its own, sent before the true answer (10.77.0.50). For "late.", a second answer
/// after the true one. Over UDP and TCP.
class ForgingDnsServer {
public:
    explicit ForgingDnsServer(asio::io_context& io) : state_(std::make_shared<State>(io)) {
        asio::co_spawn(io, serveUdp(state_), asio::detached);
        asio::co_spawn(io, acceptTcp(state_), asio::detached);
    }
    /// On the io_context's thread.
    ~ForgingDnsServer() {
        std::error_code ignored;
        state_->udp.close(ignored);
        state_->otherSource.close(ignored);
        state_->tcp.close(ignored);
    }

private:
    using Bytes = std::vector<std::uint8_t>;
    struct State {
        explicit State(asio::io_context& io)
            : udp(io, {asio::ip::make_address("10.77.0.3"), 53}),
              otherSource(io, {asio::ip::make_address("10.77.0.60"), 53}),
              tcp(io, {asio::ip::make_address("10.77.0.3"), 53}) {}
        asio::ip::udp::socket udp, otherSource;
        asio::ip::tcp::acceptor tcp;
    };

    static std::string nameOf(const Bytes& query) {
        std::string name;
        for (std::size_t at = 12; at < query.size() && query[at] != 0 && query[at] < 64;) {
            if (!name.empty()) name += '.';
            name.append(query.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                        query.begin() + static_cast<std::ptrdiff_t>(std::min(query.size(), at + 1 + query[at])));
            at += 1u + query[at];
        }
        return name;
    }
    static Bytes reply(std::uint16_t id, const std::string& name, std::uint8_t lastOctet) {
        Bytes out{
            static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
        for (std::size_t start = 0; start < name.size();) {
            auto dot = std::min(name.find('.', start), name.size());
            out.push_back(static_cast<std::uint8_t>(dot - start));
            out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                       name.begin() + static_cast<std::ptrdiff_t>(dot));
            start = dot + 1;
        }
        out.insert(out.end(), {0, 0, 1, 0, 1, 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 2, 0x58, 0, 4, 10, 77, 0, lastOctet});
        return out;
    }
    /// What goes back for a query, in order; `fromOther` marks the one sent from 10.77.0.60.
    static std::vector<std::pair<Bytes, bool>> answers(const Bytes& query) {
        const std::uint16_t id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
        const auto name = nameOf(query);
        const auto truth = reply(id, name, 50);
        if (name.starts_with("id.")) return {{reply(id ^ 0x5555, name, 51), false}, {truth, false}};
        if (name.starts_with("question.")) return {{reply(id, "blocked.test", 52), false}, {truth, false}};
        if (name.starts_with("source.")) return {{reply(id, name, 53), true}, {truth, false}};
        if (name.starts_with("late.")) return {{truth, false}, {reply(id, name, 54), false}};
        return {{truth, false}};
    }

    static asio::awaitable<void> serveUdp(std::shared_ptr<State> state) {
        Bytes buffer(512);
        for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await state->udp.async_receive_from(asio::buffer(buffer), from, kv::async::useTuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec || n < 13) continue;
            for (const auto& [bytes, fromOther] :
                 answers({buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)}))
                co_await (fromOther ? state->otherSource : state->udp)
                    .async_send_to(asio::buffer(bytes), from, kv::async::useTuple);
        }
    }
    static asio::awaitable<void> acceptTcp(std::shared_ptr<State> state) {
        for (;;) {
            auto [ec, socket] = co_await state->tcp.async_accept(kv::async::useTuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (!ec) asio::co_spawn(state->tcp.get_executor(), serveTcp(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> serveTcp(asio::ip::tcp::socket socket) {
        std::array<std::uint8_t, 2> prefix{};
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), kv::async::useTuple);
        if (ec) co_return;
        Bytes query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(query), kv::async::useTuple);
        if (ec || query.size() < 13) co_return;
        Bytes out;
        for (const auto& [bytes, fromOther] : answers(query)) {
            out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(bytes.size()));
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(out), kv::async::useTuple);
        std::array<std::uint8_t, 64> rest{};
        while (!ec) std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(rest), kv::async::useTuple);
    }

    std::shared_ptr<State> state_;
};

TEST_F(HostRulesInNamespace, OnlyTheAnswerToTheQueryAskedTeaches) {
    for (const char* address : {"10.77.0.3/32", "10.77.0.60/32"})
        ASSERT_EQ(ns_->exec({"ip", "addr", "add", address, "dev", "v1"}).exitCode, 0);
    std::unique_ptr<ForgingDnsServer> forger;
    thread_->call([&] {
        forger = std::make_unique<ForgingDnsServer>(thread_->io());
        return 0;
    });
    struct Case {
        const char* name;
        bool tcp;
    };
    const Case cases[] = {{"id.forge.test", false},   {"question.forge.test", false}, {"source.forge.test", false},
                          {"late.forge.test", false}, {"id.forge.test", true},        {"question.forge.test", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.tcp ? " over TCP" : " over UDP"));
        std::vector<std::string> argv{"dig", "+time=3", "+tries=1", "+short", "@10.77.0.3", c.name};
        if (c.tcp) argv.push_back("+tcp");
        auto answer = ns_->exec(argv);
        EXPECT_EQ(answer.output, "10.77.0.50\n") << "the application gets the true answer";
    }
    // Only the true answers taught; the late duplicate is no answer to anything any more.
    EXPECT_TRUE(pollUntil([&] { return table().find("10.77.0.50") != std::string::npos; })) << table();
    auto listing = table();
    for (const char* forged : {"10.77.0.51", "10.77.0.52", "10.77.0.53", "10.77.0.54"})
        EXPECT_EQ(listing.find(forged), std::string::npos) << forged << " learned from a forged answer:\n" << listing;
    thread_->call([&] {
        forger.reset();
        return 0;
    });
}

class NamesSharingAnAddress : public HostRulesInNamespace {
protected:
    /// curl without a lookup of its own: it sends `host` (Host header, TLS server name) to the address.
    kv::testing::CommandResult curlTo(const std::string& scheme, const std::string& host, const char* address,
                                      int port) {
        const auto where = host + ":" + std::to_string(port);
        return ns_->exec({"curl", "-s", "-S", "-k", "--max-time", "10", "--resolve", where + ":" + address,
                          scheme + "://" + where + "/"});
    }
    /// A lookup through the capture by this test program (another application than curl).
    bool lookUp(const std::string& name) {
        return thread_->call([&] {
            asio::io_context io;
            asio::ip::udp::socket socket(io, asio::ip::udp::v4());
            timeval wait{3, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::error_code ec;
            socket.connect({asio::ip::make_address(kResolver), 53}, ec);
            socket.send(asio::buffer(kv::ext::makeSelfCheckQuery(0x2222, name)), 0, ec);
            std::array<std::uint8_t, 512> answer{};
            return !ec && ::recv(socket.native_handle(), answer.data(), answer.size(), 0) > 12;
        });
    }
    /// A connection from this test program that sends nothing, as a client of a protocol whose
    /// server speaks first: true when it reached the server, false when it was closed.
    bool reachesServerSilently(const char* address) {
        const auto before = server_->connections();
        // Made in the namespace; watched from here, while the namespace's thread runs the server.
        const int fd = thread_->call([&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(8000);
            ::inet_pton(AF_INET, address, &to.sin_addr);
            if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return s;
            if (s >= 0) ::close(s);
            return -1;
        });
        if (fd < 0) return false;
        bool reached = false;
        pollUntil([&] {
            std::uint8_t byte = 0;
            const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            reached = server_->connections() > before;
            return closed || reached;
        });
        ::close(fd);
        return reached;
    }
    /// Whether the request was decided by the rule `proxiedBy` (nothing: blocked).
    void expectDecided(const kv::testing::CommandResult& result, const std::string& destination, const char* proxiedBy,
                       const std::string& hostname) {
        if (!proxiedBy) {
            EXPECT_NE(result.exitCode, 0) << "not blocked: " << result.output;
            return;
        }
        EXPECT_EQ(result.exitCode, 0) << result.output;
        auto row = proxiedRow(destination);
        ASSERT_TRUE(row) << "not proxied";
        EXPECT_EQ(row->ruleName, proxiedBy);
        EXPECT_EQ(row->resolvedHostname, hostname);
        std::lock_guard lock(app_->mutex);
        app_->stats.clear();
    }
};

TEST_F(NamesSharingAnAddress, EachConnectionIsMatchedByItsOwnName) {
    // A TLS server with a self-signed certificate on the shared address.
    if (!programExists("openssl")) GTEST_SKIP() << "openssl is not installed";
    kv::testing::TempDir keys("kv-tls");
    auto made = ns_->exec({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=shared.test",
                           "-days", "1", "-keyout", (keys / "key.pem").string(), "-out", (keys / "cert.pem").string()},
                          30s);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    kv::testing::NamespacedProcess tls(ns_->name(), {},
                                       {"openssl", "s_server", "-quiet", "-www", "-accept", "10.77.0.34:8443", "-cert",
                                        (keys / "cert.pem").string(), "-key", (keys / "key.pem").string()});
    ASSERT_TRUE(pollUntil([&] { return canConnect("10.77.0.34", 8443); })) << "openssl s_server did not start";

    // A name no rule names on a blocked name's address is not blocked, looked up after it.
    ASSERT_NE(curl("blocked.test").exitCode, 0);
    auto innocent = curl("innocent.test");
    EXPECT_EQ(innocent.exitCode, 0) << "blocked by its neighbour's name: " << innocent.output;

    // curl has looked up both names of 10.77.0.34, in either order: what each connection
    // sends decides, HTTP and TLS alike.
    for (const auto& order :
         {std::pair{"a.shared.test", "b.shared.test"}, std::pair{"b.shared.test", "a.shared.test"}}) {
        SCOPED_TRACE(std::string("looked up ") + order.first + ", then " + order.second);
        (void)curl(order.first);
        (void)curl(order.second);
        expectDecided(curlTo("http", "a.shared.test", "10.77.0.34", 8000), "10.77.0.34:8000", "SharedA",
                      "a.shared.test");
        expectDecided(curlTo("http", "b.shared.test", "10.77.0.34", 8000), "10.77.0.34:8000", nullptr, "");
        expectDecided(curlTo("https", "a.shared.test", "10.77.0.34", 8443), "10.77.0.34:8443", "SharedA",
                      "a.shared.test");
        expectDecided(curlTo("https", "b.shared.test", "10.77.0.34", 8443), "10.77.0.34:8443", nullptr, "");
    }

    // A client whose server speaks first sends nothing: the name its application looked up last.
    ASSERT_TRUE(lookUp("a.shared.test") && lookUp("b.shared.test"));
    EXPECT_FALSE(reachesServerSilently("10.77.0.34")) << "b.shared.test (blocked) was looked up last";
    ASSERT_TRUE(lookUp("a.shared.test"));
    EXPECT_TRUE(reachesServerSilently("10.77.0.34")) << "a.shared.test (curl's proxy rule only) was looked up last";
}

TEST_F(NamesSharingAnAddress, TwoApplicationsEachKeepTheNameTheyLookedUp) {
    // curl looks up x.pair.test (proxied for curl), this program y.pair.test (blocked): newer,
    // but not curl's.
    expectDecided(curl("x.pair.test"), "10.77.0.41:8000", "PairX", "x.pair.test");
    ASSERT_TRUE(lookUp("y.pair.test"));
    expectDecided(curl("x.pair.test"), "10.77.0.41:8000", "PairX", "x.pair.test");
    EXPECT_FALSE(reachesServerSilently("10.77.0.41")) << "this program looked up only y.pair.test";
    expectDecided(curl("x.pair.test"), "10.77.0.41:8000", "PairX", "x.pair.test");
}

}  // namespace

// Rules that name hosts, end to end in a network namespace of the test's own: the real
// extension captures curl's and dig's DNS (remote DNS off), forwards it to dnsmasq, learns the
// addresses of the named hosts into the kernel's sets, and decides curl's connections by the
// learned names: proxied through microsocks, blocked, or left alone.

#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"

#include <gtest/gtest.h>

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
            rule("Edge", "<type>Block</type>", "*.edge.test") +
            rule("SharedA", "<type>Proxy</type>ns", "a.shared.test") +
            rule("SharedB", "<type>Block</type>", "b.shared.test") + rule("Multi", "<type>Block</type>", "multi.test") +
            rule("Flood", "<type>Direct</type>", "*.flood.test"));
}

class HostRulesInNamespace : public kv::testing::DNSNamespaceTest {
protected:
    void SetUp() override {
        enterNamespace({"dnsmasq", "microsocks", "dig", "curl", "nft"});
        if (IsSkipped() || HasFatalFailure()) return;
        for (int last = 30; last <= 39; ++last)
            ASSERT_EQ(ns_->exec({"ip", "addr", "add", "10.77.0." + std::to_string(last) + "/32", "dev", "v1"}).exitCode,
                      0);
        startDnsmasq(kRecords);
        ASSERT_TRUE(pollUntil([&] { return dig({"plain.other"}).output == "10.77.0.38\n"; }))
            << "dnsmasq did not answer";
        server_ = &startServer(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 8000));
        ASSERT_NO_FATAL_FAILURE(startSocks("10.77.0.30 www.example.test\n"));
        ASSERT_NO_FATAL_FAILURE(startExtension({{"KV_EXT_LEARNED_HOST_TTL_FLOOR_MS", "2000"},
                                                {"KV_EXT_LEARNED_HOST_LIMIT", std::to_string(kLearnedLimit)}}));
        ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(hostRulesProfile(""))}));
        auto started = control(R"({"command":"start"})");
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");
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
        {"alias.test", "10.77.0.32", "Alias", true},       // the question names the host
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
    EXPECT_NE(table().find("10.77.0.37 timeout 2s"), std::string::npos) << table();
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

}  // namespace

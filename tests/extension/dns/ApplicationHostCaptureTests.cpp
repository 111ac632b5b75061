// Rules that name an application and hosts, end to end in a namespace and a cgroup of the
// test's own (which the extension's connect-time program watches): curl reaching a blocked name
// by an address no answer taught (--resolve: the route of DNS over HTTPS or a hard-coded
// address), or sending that name to the address of another, is blocked with remote DNS on and
// off; the same program under another name is left alone.

#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"

#include "tests/support/Cgroup.hpp"
#include "tests/support/Files.hpp"

#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::testing::pollUntil;
using S = kv::ProviderCommunicationSelectors;

constexpr const char* kShared = "10.77.0.34";
constexpr const char* kRefusing = "10.77.0.35";
constexpr const char* kBlackHoled = "10.77.0.36";
constexpr const char* kTaken = "10.77.0.37";        // a Block rule for curl names it
constexpr const char* kProxyTaken = "10.77.0.38";   // a Proxy rule for curl names it
constexpr const char* kDeadV6 = "2001:db8:77::36";  // never answers the extension
constexpr std::uint16_t kBannerPort = 8025;

/// A server that speaks first: one line, then the end.
asio::awaitable<void> banner(asio::ip::tcp::socket socket) {
    co_await asio::async_write(socket, asio::buffer(std::string("banner\n")), kv::testing::useTuple);
    std::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

/// Answers one HTTP request with the port its peer connected from: a connection that reached
/// it directly answers with the client's own port.
asio::awaitable<void> answerWithPeerPort(asio::ip::tcp::socket socket) {
    std::string request;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request, 16384), "\r\n\r\n",
                                                   kv::testing::useTuple);
    if (ec) co_return;
    std::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) co_return;
    const auto body = std::to_string(peer.port());
    const auto answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(socket, asio::buffer(answer), kv::testing::useTuple);
}

class ApplicationHostRules : public kv::testing::DNSNamespaceTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        enterNamespace({"dnsmasq", "microsocks", "curl", "openssl", "nft"});
        if (IsSkipped() || HasFatalFailure()) return;
        std::string reason;
        cgroup_ = kv::testing::TestCgroup::create(reason);
        if (!cgroup_) GTEST_SKIP() << reason;
        ns_->setCgroup(cgroup_->wrap({}));
        // Beside the shared address: 10.77.0.35 refuses, 10.77.0.36 never answers, the
        // extension's connection requests to 10.77.0.37 are counted.
        for (const char* address : {kShared, kRefusing, kBlackHoled, kTaken, kProxyTaken})
            ASSERT_EQ(ns_->exec({"ip", "addr", "add", std::string(address) + "/32", "dev", "v1"}).exitCode, 0);
        // A global IPv6 address on each side, so that an application prefers IPv6 (RFC 6724).
        ASSERT_EQ(ns_->exec({"ip", "addr", "add", "2001:db8:77::1/64", "dev", "v0", "nodad"}).exitCode, 0);
        ASSERT_EQ(ns_->exec({"ip", "addr", "add", std::string(kDeadV6) + "/128", "dev", "v1", "nodad"}).exitCode, 0);
        // Only the extension's own connection requests (its mark) are dropped: curl's reach the
        // capture with their destination as it was. Its requests to 10.77.0.37 and to loopback
        // are counted.
        ASSERT_EQ(ns_->exec({"nft",
                             "add table inet hole; add chain inet hole out { type filter hook output priority "
                             "0; }; add rule inet hole out ip daddr 10.77.0.36 meta mark 0x6b760001 drop; "
                             "add rule inet hole out ip6 daddr 2001:db8:77::36 meta mark 0x6b760001 drop; "
                             "add rule inet hole out ip daddr 10.77.0.37 meta mark 0x6b760001 counter; "
                             "add rule inet hole out ip daddr 10.77.0.38 meta mark 0x6b760001 counter; "
                             "add rule inet hole out ip daddr 127.0.0.0/8 meta mark 0x6b760001 counter; "
                             "add rule inet hole out ip6 daddr ::1 meta mark 0x6b760001 counter"})
                      .exitCode,
                  0);
        startDnsmasq({"--host-record=a.shared.test,10.77.0.34,600", "--host-record=b.shared.test,10.77.0.34,600",
                      "--host-record=refused.test,10.77.0.35,600", "--host-record=refused.test,10.77.0.34,600",
                      "--host-record=holed.test,10.77.0.36,600", "--host-record=holed.test,10.77.0.34,600",
                      "--host-record=dead.test,10.77.0.36,600", "--host-record=taken.test,10.77.0.36,600",
                      "--host-record=taken.test,10.77.0.37,600", "--host-record=proxytaken.test,10.77.0.36,600",
                      "--host-record=proxytaken.test,10.77.0.38,600", "--host-record=web.test,10.77.0.34,600",
                      "--host-record=banner6.test,2001:db8:77::36,10.77.0.34,600",
                      "--host-record=banner4.test,10.77.0.35,600", "--host-record=banner4.test,10.77.0.34,600",
                      "--local-ttl=600"});
        ASSERT_TRUE(pollUntil([&] { return dig({"a.shared.test"}).output == "10.77.0.34\n"; }))
            << "dnsmasq did not answer";
        thread_->call([&] {
            http_ = std::make_unique<kv::testing::TcpServer>(
                thread_->io(), asio::ip::tcp::endpoint(asio::ip::make_address(kShared), 8000), answerWithPeerPort);
            banner_ = std::make_unique<kv::testing::TcpServer>(
                thread_->io(), asio::ip::tcp::endpoint(asio::ip::make_address(kShared), kBannerPort), banner);
            return 0;
        });
        // A TLS server with a self-signed certificate on the same address.
        const auto made =
            ns_->exec({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=shared.test", "-days",
                       "1", "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()},
                      30s);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        tls_ = std::make_unique<kv::testing::NamespacedProcess>(
            ns_->name(), std::vector<std::pair<std::string, std::string>>{},
            std::vector<std::string>{"openssl", "s_server", "-quiet", "-www", "-accept", std::string(kShared) + ":8443",
                                     "-cert", (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string()});
        ASSERT_TRUE(pollUntil([&] { return canConnect(kShared, 8443); })) << "openssl s_server did not start";
        // The same client under a name no rule names.
        std::filesystem::copy_file("/usr/bin/curl", dir_ / "othercurl");
        std::filesystem::permissions(dir_ / "othercurl", std::filesystem::perms::owner_all);
        ASSERT_NO_FATAL_FAILURE(startSocks("10.77.0.34 a.shared.test\n"));
        ASSERT_NO_FATAL_FAILURE(startExtension({{"KV_EXT_IDENTITY_CGROUP", cgroup_->path()}}, true));

        auto rule = [](const std::string& name, const std::string& action, const std::string& targets) {
            auto xml = kv::testing::dnsRuleXML(name, action, targets);
            xml.replace(xml.find("<Action>"), 0, "<Applicaitons>curl</Applicaitons>");
            return xml;
        };
        const auto profile = kv::testing::dnsProfileXML(kv::testing::dnsResolveXML("", false, remoteDNS()),
                                                        kv::testing::socksProxyXML("ns", kProxyAddress, kProxyPort),
                                                        rule("SharedA", "<type>Proxy</type>ns", "a.shared.test") +
                                                            rule("SharedB", "<type>Block</type>", "b.shared.test") +
                                                            rule("Taken", "<type>Block</type>", kTaken) +
                                                            rule("ProxyTaken", "<type>Proxy</type>ns", kProxyTaken));
        ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(profile)}));
        auto started = control(R"({"command":"start"})");
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");
        ASSERT_TRUE(app_->waitFor([&] {
            for (const auto& record : app_->logs)
                if (record.message.find("TCP to ports") != std::string::npos &&
                    record.message.find("captured at every address") != std::string::npos)
                    return true;
            return false;
        })) << "curl's connections are not captured by class: no connect-time program?";
    }

    void TearDown() override {
        if (thread_)
            thread_->call([&] {
                http_.reset();
                banner_.reset();
                return 0;
            });
        tls_.reset();
        DNSNamespaceTest::TearDown();
        cgroup_.reset();
    }

    bool remoteDNS() const { return GetParam(); }

    /// `client` (curl, or curl under another name) asks `url`; `extra` goes before it.
    kv::testing::CommandResult fetch(const std::string& client, std::vector<std::string> extra,
                                     const std::string& url) {
        std::vector<std::string> argv{client, "-s", "-S", "-k", "--max-time", "10", "-w", "\n%{local_port}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return ns_->exec(argv, 15s);
    }
    static std::vector<std::string> resolve(const std::string& host, int port) {
        return {"--resolve", host + ":" + std::to_string(port) + ":" + kShared};
    }

    std::unique_ptr<kv::testing::TestCgroup> cgroup_;
    kv::testing::TempDir dir_{"kv-app-hosts"};
    std::unique_ptr<kv::testing::TcpServer> http_, banner_;
    std::unique_ptr<kv::testing::NamespacedProcess> tls_;

    /// The extension's connection requests counted by the rule for `what` in the hole chain.
    std::string counted(const std::string& what) {
        const auto chain = ns_->exec({"nft", "list", "chain", "inet", "hole", "out"}).output;
        const auto at = chain.find(what);
        if (at == std::string::npos) return "no rule for " + what;
        const auto packets = chain.find("packets ", at);
        return chain.substr(packets, chain.find(' ', packets + 8) - packets);
    }
};

TEST_P(ApplicationHostRules, ANameSentToAnyAddressIsDecidedByTheRulesOfItsApplication) {
    const std::string curl = "curl", other = (dir_ / "othercurl").string();
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string url;
    };
    // First without a lookup at all: the address was never taught by an answer.
    for (const auto& c : std::vector<Case>{
             {"Host b to an address no lookup gave", resolve("b.shared.test", 8000), "http://b.shared.test:8000/"},
             {"SNI b to an address no lookup gave", resolve("b.shared.test", 8443), "https://b.shared.test:8443/"},
             {"Host b after a lookup of a", {"-H", "Host: b.shared.test"}, "http://a.shared.test:8000/"},
             {"a name no rule targets sent after a lookup of b",
              {"-H", "Host: innocent.test"},
              "http://b.shared.test:8000/"},
             {"SNI b after a lookup of a",
              {"--connect-to", "b.shared.test:8443:a.shared.test:8443"},
              "https://b.shared.test:8443/"},
         }) {
        SCOPED_TRACE(c.what);
        const auto before = http_->connections();
        auto blocked = fetch(curl, c.extra, c.url);
        EXPECT_NE(blocked.exitCode, 0) << "reached a blocked name: " << blocked.output;
        EXPECT_EQ(http_->connections(), before) << "a connection reached the blocked name's address";
    }

    // curl's own names, whichever way it gets the address, go by its Proxy rule.
    for (const auto& [extra, url] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "http://a.shared.test:8000/"},
             {resolve("a.shared.test", 8000), "http://a.shared.test:8000/"},
             {resolve("a.shared.test", 8443), "https://a.shared.test:8443/"}}) {
        SCOPED_TRACE(url);
        auto reached = fetch(curl, extra, url);
        EXPECT_EQ(reached.exitCode, 0) << reached.output;
    }

    // The same program under a name no rule names reaches b directly: the server sees its own port.
    auto direct = fetch(other, resolve("b.shared.test", 8000), "http://b.shared.test:8000/");
    ASSERT_EQ(direct.exitCode, 0) << direct.output;
    const auto lines = direct.output.find('\n');
    ASSERT_NE(lines, std::string::npos) << direct.output;
    EXPECT_EQ(direct.output.substr(0, lines), direct.output.substr(lines + 1)) << "seen by the server vs its own port";
}

// curl's connections to names no rule targets go back to the network as curl's own would have:
// where the address curl chose refuses or does not answer, the name's next address serves (the
// hand-back looks the name up); a name with only a dead address fails at the connect bound, and
// an address a rule blocks or proxies is never tried directly.
TEST_P(ApplicationHostRules, ANameNoRuleTargetsFallsBackToItsOtherAddresses) {
    struct Case {
        const char* what;
        const char* host;
        const char* first;  // the address curl is given
        bool reached;
        std::chrono::milliseconds atLeast, below;
    };
    for (const auto& c :
         std::vector<Case>{{"the first address refuses", "refused.test", kRefusing, true, 0ms, 1s},
                           {"the first address is black-holed", "holed.test", kBlackHoled, true, 250ms, 2s},
                           {"the only address is black-holed", "dead.test", kBlackHoled, false, 4s, 7s},
                           {"the next address is one a rule blocks", "taken.test", kBlackHoled, false, 4s, 7s},
                           {"the next address is one a rule proxies", "proxytaken.test", kBlackHoled, false, 4s, 7s}}) {
        SCOPED_TRACE(c.what);
        const auto before = http_->connections();
        const auto started = std::chrono::steady_clock::now();
        auto fetched = fetch("curl", {"--resolve", std::string(c.host) + ":8000:" + c.first},
                             "http://" + std::string(c.host) + ":8000/");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(fetched.exitCode == 0, c.reached) << fetched.output;
        EXPECT_EQ(http_->connections() - before, c.reached ? 1u : 0u);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
    auto counted = ns_->exec({"nft", "list", "chain", "inet", "hole", "out"}).output;
    EXPECT_NE(counted.find("10.77.0.37 meta mark 0x6b760001 counter packets 0 "), std::string::npos)
        << "the extension tried the address a Block rule names: " << counted;
    EXPECT_NE(counted.find("10.77.0.38 meta mark 0x6b760001 counter packets 0 "), std::string::npos)
        << "the extension tried the address a Proxy rule names directly: " << counted;
}

// An address the application chose and its lookup never gave is never replaced, whatever name
// its bytes carry: a pinned address that refuses or never answers fails as it would without the
// capture, and a name that is localhost or an address in disguise never reaches loopback.
TEST_P(ApplicationHostRules, AnAddressTheApplicationPinnedIsNeverReplaced) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string url;
        std::chrono::milliseconds atLeast, below;
    };
    const std::string refusing = std::string("http://") + kRefusing + ":8000/";
    for (const auto& c : std::vector<Case>{
             {"a pinned refusing address",
              {"--resolve", std::string("web.test:8000:") + kRefusing},
              "http://web.test:8000/",
              0ms,
              2s},
             {"a pinned black-holed address",
              {"--resolve", std::string("web.test:8000:") + kBlackHoled},
              "http://web.test:8000/",
              4s,
              7s},
             {"Host: localhost", {"-H", "Host: localhost"}, refusing, 0ms, 2s},
             {"SNI localhost",
              {"--connect-to", std::string("localhost:8443:") + kRefusing + ":8443"},
              "https://localhost:8443/",
              0ms,
              2s},
             {"Host: 0x7f.1", {"-H", "Host: 0x7f.1"}, refusing, 0ms, 2s},
             {"Host: 0x7f000001", {"-H", "Host: 0x7f000001:8000"}, refusing, 0ms, 2s},
         }) {
        SCOPED_TRACE(c.what);
        const auto before = http_->connections();
        const auto started = std::chrono::steady_clock::now();
        auto fetched = fetch("curl", c.extra, c.url);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(fetched.exitCode, 0) << fetched.output;
        EXPECT_EQ(http_->connections(), before) << "another address served";
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
    EXPECT_EQ(counted("127.0.0.0/8"), "packets 0") << "the extension connected to loopback";
    EXPECT_EQ(counted("::1"), "packets 0") << "the extension connected to loopback";
}

// A server that speaks first gets no first bytes from its client, so no name: the name is the
// one curl looked up itself (through the extension's DNS) for the address it connects to, and
// that answer's other address serves behind a dead IPv6 or a refusing first A.
TEST_P(ApplicationHostRules, AServerThatSpeaksFirstGetsTheOtherAddressesOfTheProcesssOwnAnswer) {
    struct Case {
        const char* host;
        const char* first;  // the address curl connects to first
    };
    for (const auto& c : std::vector<Case>{{"banner6.test", kDeadV6}, {"banner4.test", kRefusing}}) {
        SCOPED_TRACE(c.host);
        // The order curl takes the answer in.
        const auto order = ns_->exec({"getent", "ahostsv4", c.host}).output;
        if (std::string(c.first) == kRefusing && order.rfind(kRefusing, 0) != 0)
            GTEST_SKIP() << "the resolver here puts " << kRefusing << " second: " << order;
        const auto before = banner_->connections();
        const auto started = std::chrono::steady_clock::now();
        auto fetched = ns_->exec(
            {"sh", "-c", "curl -s -S --max-time 8 telnet://" + std::string(c.host) + ":8025 </dev/null"}, 12s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(fetched.output.find("banner"), std::string::npos) << fetched.exitCode << ": " << fetched.output;
        EXPECT_EQ(banner_->connections() - before, 1u);
        EXPECT_LT(took, 3s);
    }
}

INSTANTIATE_TEST_SUITE_P(RemoteDNS, ApplicationHostRules, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace

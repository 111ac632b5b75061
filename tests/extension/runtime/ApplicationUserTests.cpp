// The connections the extension makes for an application are its user's and group's: an nftables
// rule of the namespace that rejects a user's (or a group's) connections rejects the handed-back
// connection and the DNS over TCP the extension forwards for it, as it does without the capture;
// another user's pass. Real curl and dig, run as users and groups of the test's own (no accounts),
// also by a root process acting for a user (its real ids root, its effective ones the user's): its
// sockets are the user's, and so are the extension's for it.

#include "extension/DNSNamespaceFixture.hpp"
#include "tests/support/Cgroup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kv::ipc::Value;
using kv::testing::pollUntil;
using S = kv::ProviderCommunicationSelectors;

constexpr std::uint16_t kWebPort = 8080;

// Remote DNS on, so that every DNS query is taken and forwarded by the extension; curl's
// connections to the web server are handed back by a Direct rule that names it.
std::string profileXML() {
    return std::string(
               "<ProxyProfile><Options><Resolve><ViaProxy enabled=\"true\"/><ExclusionList "
               "OnlyFromListMode=\"false\"></ExclusionList></Resolve></Options><ProxyList><Proxy><id>ns</id>"
               "<type>SOCKS5</type><Options/><Port>1080</Port><Address>") +
           kv::testing::DNSNamespaceTest::kProxyAddress +
           "</Address></Proxy></ProxyList><RuleList>"
           "<Rule><enabled>true</enabled><Name>Managed</Name><Action><type>Proxy</type>ns</Action><Ports>8080</Ports>"
           "<Targets>managed.test</Targets></Rule>"
           "<Rule><enabled>true</enabled><Name>Straight</Name><Applicaitons>curl</Applicaitons><Action><type>Direct"
           "</type></Action><Ports>8080</Ports><Targets>" +
           kv::testing::DNSNamespaceTest::kResolver + "</Targets></Rule></RuleList></ProxyProfile>";
}

// Parameter: the connections are identified where they connect (the kernel's notes, in a cgroup
// of the test's own), or by /proc.
class ApplicationUser : public kv::testing::DNSNamespaceTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        enterNamespace({"dnsmasq", "dig", "curl", "setpriv", "nft"});
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetParam()) {
            std::string reason;
            cgroup_ = kv::testing::TestCgroup::create(reason);
            if (!cgroup_) GTEST_SKIP() << reason;
            ns_->setCgroup(cgroup_->wrap({}));
        }
        startDnsmasq({"--address=/plain.example/10.77.0.50"});
        ASSERT_TRUE(pollUntil([&] {
            return dig({"plain.example", "A"}).output == "10.77.0.50\n";
        })) << "dnsmasq did not answer";
        web_ = &startServer(asio::ip::tcp::endpoint(asio::ip::make_address(kResolver), kWebPort));
        // User 4321's and group 4331's connections to the server and the resolver are rejected
        // where they leave (after the capture's redirect, which sends the applications' own to
        // loopback).
        auto rules = ns_->exec(
            {"nft",
             "add table inet peruser; add chain inet peruser out { type filter hook output priority 0; }; "
             "add rule inet peruser out meta skuid 4321 ip daddr 10.77.0.2 tcp dport { 53, 8080 } reject with "
             "tcp reset; add rule inet peruser out meta skgid 4331 ip daddr 10.77.0.2 tcp dport { 53, 8080 } "
             "reject with tcp reset"});
        ASSERT_EQ(rules.exitCode, 0) << rules.output;
    }

    /// Runs `argv` in the namespace as this user and group, with no supplementary groups; `acting`:
    /// with root's real ids and the user's and group's as effective (and file-system) ones.
    kv::testing::CommandResult runAs(uid_t uid, gid_t gid, bool acting, std::vector<std::string> argv) {
        const auto user = std::to_string(uid), group = std::to_string(gid);
        std::vector<std::string> command{"setpriv"};
        if (acting)
            command.insert(command.end(), {"--ruid=0", "--euid=" + user, "--rgid=0", "--egid=" + group});
        else
            command.insert(command.end(), {"--reuid=" + user, "--regid=" + group});
        command.push_back("--clear-groups");
        command.insert(command.end(), argv.begin(), argv.end());
        return ns_->exec(command);
    }

    kv::testing::CommandResult curl(uid_t uid, gid_t gid, bool acting) {
        return runAs(uid, gid, acting,
                     {"curl", "-s", "-S", "--max-time", "5", "http://" + std::string(kResolver) + ":8080/"});
    }

    kv::testing::CommandResult digTCP(uid_t uid, gid_t gid, bool acting) {
        return runAs(uid, gid, acting,
                     {"dig", "+time=3", "+tries=1", "+tcp", std::string("@") + kResolver, "plain.example", "A"});
    }

    void TearDown() override {
        DNSNamespaceTest::TearDown();
        cgroup_.reset();
    }

    kv::testing::HttpEchoServer* web_ = nullptr;
    std::unique_ptr<kv::testing::TestCgroup> cgroup_;
};

TEST_P(ApplicationUser, PerUserRulesHoldThroughTheHandBackAndForwardedDNS) {
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        bool acting;
        bool rejected;
    } cases[] = {
        {"the user's rule", 4321, 4321, false, true},
        {"the group's rule", 4322, 4331, false, true},
        {"another user and group pass", 4322, 4322, false, false},
        {"the user's rule, root acting for the user", 4321, 4322, true, true},
        {"the group's rule, root acting for the group", 4322, 4331, true, true},
        {"root acting for another user passes", 4322, 4322, true, false},
    };
    // Without the capture: what every row must see with it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("without the capture: ") + c.what);
        const auto before = web_->connections();
        EXPECT_EQ(curl(c.uid, c.gid, c.acting).exitCode == 0, !c.rejected);
        EXPECT_EQ(web_->connections() - before, c.rejected ? 0u : 1u);
        EXPECT_EQ(digTCP(c.uid, c.gid, c.acting).output.find("10.77.0.50") != std::string::npos, !c.rejected);
    }

    if (cgroup_)
        ASSERT_NO_FATAL_FAILURE(startExtension({{"KV_EXT_IDENTITY_CGROUP", cgroup_->path()}}, true));
    else
        ASSERT_NO_FATAL_FAILURE(startExtension({}));
    ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(profileXML())}).has_value());
    auto started = control(R"({"command":"start"})");
    ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = web_->connections();
        // The application's own connect succeeds (the extension accepted it); the hand-back's is
        // rejected, and the application's connection is reset.
        auto web = curl(c.uid, c.gid, c.acting);
        EXPECT_EQ(web.exitCode == 0, !c.rejected) << web.output;
        EXPECT_EQ(web_->connections() - before, c.rejected ? 0u : 1u);
        // dig's query is taken by the extension, whose forward over TCP is rejected: SERVFAIL.
        auto dns = digTCP(c.uid, c.gid, c.acting);
        if (c.rejected) {
            EXPECT_NE(dns.output.find("status: SERVFAIL"), std::string::npos) << dns.output;
            EXPECT_EQ(dns.output.find("10.77.0.50"), std::string::npos) << dns.output;
        } else {
            EXPECT_NE(dns.output.find("status: NOERROR"), std::string::npos) << dns.output;
            EXPECT_NE(dns.output.find("10.77.0.50"), std::string::npos) << dns.output;
        }
    }
    auto stopped = control(R"({"command":"stop"})");
    EXPECT_TRUE(stopped && stopped->value("ok", false));
}

INSTANTIATE_TEST_SUITE_P(Identification, ApplicationUser, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtConnect" : "ByProc"; });

}  // namespace

// What the rules learned (names from DNS answers, fake addresses) outlives a kill of the
// extension: the supervisor's store keeps it for the next one.

#include "extension/RestartCaptureSupport.hpp"
#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"

#include <gtest/gtest.h>

#include <set>

namespace restart_capture {
namespace {

/// The names of the memory files a process holds ("kestrelvane-hosts", …).
std::set<std::string> memoryFilesOf(pid_t pid) {
    std::set<std::string> files;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        constexpr std::string_view prefix = "/memfd:kestrelvane-";
        if (target.starts_with(prefix)) files.insert(target.substr(7, target.find(' ') - 7));
    }
    return files;
}

// What the rules learned outlives a kill of the extension: an application that reuses a lookup
// it made before the crash meets the same rules after it. Remote DNS off: a Block rule by name
// holds for the address the name's answer gave. Remote DNS on: a fake address handed out
// before the crash still reaches the proxy by its name. A stop then takes the memory files out
// of the supervisor's store.
class RestartKeepsWhatTheRulesLearned : public kv::testing::DNSNamespaceTest {
protected:
    void SetUp() override {
        enterNamespace({"dnsmasq", "microsocks", "dig", "curl", "nft"});
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(ns_->exec({"ip", "addr", "add", "10.77.0.31/32", "dev", "v1"}).exitCode, 0);
        startDnsmasq({"--host-record=blocked.test,10.77.0.31,600", "--host-record=www.example.test,10.77.0.2,600"});
        ASSERT_TRUE(kv::testing::pollUntil([&] { return dig({"blocked.test"}).output == "10.77.0.31\n"; }))
            << "dnsmasq did not answer";
        blocked_ = &startServer(asio::ip::tcp::endpoint(asio::ip::make_address("10.77.0.31"), 8000));
        proxied_ = &startServer(asio::ip::tcp::endpoint(asio::ip::make_address(kResolver), 8000));
        ASSERT_NO_FATAL_FAILURE(startSocks(std::string(kResolver) + " www.example.test\n"));
    }
    void TearDown() override {
        app_.reset();
        supervisor_.stop(20s);
        DNSNamespaceTest::TearDown();
    }

    /// The supervisor runs the shipped extension in the namespace; the application links,
    /// sends `profile` and starts the tunnel.
    void startSupervisor(const std::string& profile) {
        ASSERT_TRUE(startSupervisorIn(supervisor_, *ns_, run_, log_));
        auto pid = readyExtension(run_);
        ASSERT_TRUE(pid) << textOf(log_);
        extension_ = *pid;
        ASSERT_NO_FATAL_FAILURE(linkApp(app_, *thread_, run_, profile));
        ASSERT_TRUE(controlOk(*thread_, run_, "start")) << textOf(log_);
    }
    bool control(const std::string& command) { return controlOk(*thread_, run_, command); }
    /// Kills the extension and waits for the next one, which took over.
    void crash() {
        app_.reset();
        ASSERT_EQ(::kill(extension_, SIGKILL), 0);
        auto next = readyExtension(run_, extension_);
        ASSERT_TRUE(next) << "no extension came back\n" << textOf(log_);
        extension_ = *next;
    }
    kv::testing::CommandResult curl(const std::string& url, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "10", "--data-binary", "by name"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return ns_->exec(argv);
    }

    kv::testing::TempDir dir_;
    std::filesystem::path run_ = dir_.path() / "run";
    std::filesystem::path log_ = dir_.path() / "supervisor.log";
    kv::testing::BackgroundProcess supervisor_;
    pid_t extension_ = 0;
    kv::testing::HttpEchoServer* blocked_ = nullptr;
    kv::testing::HttpEchoServer* proxied_ = nullptr;
};

TEST_F(RestartKeepsWhatTheRulesLearned, ABlockRuleByNameHoldsForALookupMadeBeforeTheCrash) {
    ASSERT_NO_FATAL_FAILURE(startSupervisor(
        kv::testing::dnsProfileXML("", "", kv::testing::dnsRuleXML("Blocked", "<type>Block</type>", "blocked.test"))));
    // The application looks the name up while the extension runs, and keeps the answer.
    ASSERT_EQ(dig({"blocked.test"}).output, "10.77.0.31\n");
    const std::vector<std::string> cached{"--resolve", "blocked.test:8000:10.77.0.31"};
    EXPECT_NE(curl("http://blocked.test:8000/", cached).exitCode, 0);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).contains("kestrelvane-hosts"); }));

    ASSERT_NO_FATAL_FAILURE(crash());
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns_->hasTable("kestrelvane"); }, 10s))
        << "the next extension did not take over";
    auto after = curl("http://blocked.test:8000/", cached);
    EXPECT_NE(after.exitCode, 0) << after.output;
    EXPECT_EQ(blocked_->connections(), 0u) << "a connection under the Block rule reached the server";

    ASSERT_TRUE(control("stop"));
    EXPECT_TRUE(kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).empty(); }))
        << "a stop left learned state stored";
}

TEST_F(RestartKeepsWhatTheRulesLearned, AFakeAddressHandedOutBeforeTheCrashStillReachesItsProxy) {
    const auto options = std::string(
        "<Options><Resolve><ViaProxy enabled=\"true\"/><ExclusionList OnlyFromListMode=\"false\"></ExclusionList>"
        "</Resolve></Options>");
    ASSERT_NO_FATAL_FAILURE(startSupervisor(kv::testing::dnsProfileXML(
        options, kv::testing::socksProxyXML("ns", kProxyAddress, kProxyPort),
        kv::testing::dnsRuleXML("Through the proxy", "<type>Proxy</type>ns", "www.example.test", "8000"))));
    auto answer = dig({"www.example.test"});
    ASSERT_TRUE(answer.output.starts_with("198.1")) << answer.output;
    const auto fake = answer.output.substr(0, answer.output.find('\n'));
    auto before = curl("http://" + fake + ":8000/");
    ASSERT_EQ(before.exitCode, 0) << before.output;
    EXPECT_TRUE(
        kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).contains("kestrelvane-fakeaddresses"); }));

    ASSERT_NO_FATAL_FAILURE(crash());
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns_->hasTable("kestrelvane"); }, 10s))
        << "the next extension did not take over";
    const auto served = proxied_->connections();
    auto after = curl("http://" + fake + ":8000/");
    EXPECT_EQ(after.exitCode, 0) << after.output << "\n" << textOf(log_);
    EXPECT_EQ(after.output, "by name");
    EXPECT_EQ(proxied_->connections(), served + 1);

    ASSERT_TRUE(control("stop"));
    EXPECT_TRUE(kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).empty(); }))
        << "a stop left learned state stored";
}

}  // namespace
}  // namespace restart_capture

// The hand-back's fallback looks its name up beside every other lookup: connections whose names
// get no DNS answer delay no other connection's fallback. The lookup is the application's, as its
// connection is: its sockets are the application's user's and group's, with the bypass mark.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/SocketMark.hpp"
#include "tests/platform/netext/HandBackFixture.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Wait.hpp"

namespace kv::netext::handback_lookup {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using Clock = std::chrono::steady_clock;

using handback_testing::kPort;
using handback_testing::tellPeer;

class HandBackLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ns_ = testing::TestNamespace::create(reason);
        if (!ns_) GTEST_SKIP() << reason;
        // 10.77.0.3 drops every connection request: each destination needs its fallback.
        handback_testing::runAll({{"ip", "-n", ns_->name(), "addr", "add", "10.77.0.3/32", "dev", "v1"},
                                  {"ip", "netns", "exec", ns_->name(), "nft",
                                   "add table inet hb; add chain inet hb in { type filter hook input priority 0; }; "
                                   "add rule inet hb in ip daddr 10.77.0.3 drop"}});
        if (HasFatalFailure()) return;
        thread_ = std::make_unique<testing::NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok());
        thread_->call([&] {
            server_ = std::make_unique<testing::TcpServer>(
                thread_->io(), asio::ip::tcp::endpoint(make_address("10.77.0.2"), kPort), &tellPeer);
            dns_ = std::make_unique<testing::NamedDnsServer>(
                thread_->io(), asio::ip::udp::endpoint(make_address("127.0.0.1"), 0),
                // web.test's answer holds the destination, so its other address may serve.
                std::multimap<std::string, std::array<std::uint8_t, 4>>{{"web.test", {10, 77, 0, 3}},
                                                                        {"web.test", {10, 77, 0, 2}}},
                std::set<std::string>{"black1.test", "black2.test", "black3.test", "black4.test"});
            return 0;
        });
    }

    void TearDown() override {
        applications_.clear();
        if (thread_)
            thread_->call([&] {
                server_.reset();
                dns_.reset();
                return 0;
            });
        thread_.reset();
        ns_.reset();
    }

    /// An application at 10.77.0.1 whose connection to the black-holed 10.77.0.3 is handed back,
    /// Direct, with `name` in its first bytes; its end of the connection (reads time out after 10 s).
    int handBack(const std::string& name, const HandBackOptions& options, NEFlowMetaData meta = {}) {
        meta.firstBytesHostname = name;
        meta.decision = FlowDecision{};
        const int client = handback_testing::handBackFrom(*thread_, "10.77.0.1", "10.77.0.3", std::move(meta), options);
        applications_.emplace_back(client);
        return client;
    }

    std::unique_ptr<testing::TestNamespace> ns_;
    std::unique_ptr<testing::NamespaceThread> thread_;
    std::unique_ptr<testing::TcpServer> server_;
    std::unique_ptr<testing::NamedDnsServer> dns_;
    std::vector<UniqueFd> applications_;
};

TEST_F(HandBackLookupTest, BlackHoledNamesDelayNoOtherFallback) {
    HandBackOptions options;
    options.requireMark = false;
    options.names = async::NameLookup(async::NameLookupSettings{{dns_->endpoint()}});
    for (const char* name : {"black1.test", "black2.test", "black3.test", "black4.test"}) handBack(name, options);
    // Their lookups begin one attempt delay after their start.
    ASSERT_TRUE(testing::pollUntil([&] { return dns_->unanswered() >= 1; }, 3s));

    const auto started = Clock::now();
    const int application = handBack("web.test", options);
    std::string answer;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::recv(application, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    const auto took = Clock::now() - started;
    EXPECT_EQ(n, 0) << "the application's connection was reset";
    EXPECT_EQ(answer, "10.77.0.1");
    // One attempt delay (250 ms) and a lookup on loopback: far below the 5 s bound.
    EXPECT_LT(took, 1500ms);
    EXPECT_GE(dns_->unanswered(), 4u) << "every black-holed name was asked for meanwhile";
    // The black-holed ones still wait: neither served nor reset.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_LT(::recv(applications_[i].get(), buffer, sizeof buffer, MSG_DONTWAIT), 0) << "connection " << i;
}

TEST_F(HandBackLookupTest, TheLookupIsTheApplicationsUsersAndCarriesTheMark) {
    // The namespace lets only lookups of user 4321 and group 4331 with the bypass mark through.
    const auto port = std::to_string(dns_->endpoint().port());
    const auto mark = fmt::format("{:#x}", bypassMark());
    handback_testing::runAll(
        {{"ip", "netns", "exec", ns_->name(), "nft",
          "add table inet lookups; add chain inet lookups out { type filter hook output priority 0; }; "
          "add rule inet lookups out udp dport " +
              port +
              " meta skuid != 4321 drop; "
              "add rule inet lookups out udp dport " +
              port +
              " meta skgid != 4331 drop; "
              "add rule inet lookups out udp dport " +
              port + " meta mark != " + mark + " drop"}});
    if (HasFatalFailure()) return;
    HandBackOptions options;
    options.requireMark = false;
    options.connectTimeout = 3s;
    options.names =
        async::NameLookup(async::NameLookupSettings{{dns_->endpoint()}, {}, [](int fd) { return markSocket(fd); }});
    NEFlowMetaData meta;
    meta.sourceAppAuditToken = AuditToken{::getpid(), 4321, 1};
    meta.sourceAppGroup = 4331;
    const int application = handBack("web.test", options, std::move(meta));
    std::string answer;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::recv(application, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the application's connection was reset: the lookup was not let through";
    EXPECT_EQ(answer, "10.77.0.1");
}

}  // namespace
}  // namespace kv::netext::handback_lookup

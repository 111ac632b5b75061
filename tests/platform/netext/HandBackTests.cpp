// The hand-back's connect: from the application's own source address, to the destination first,
// then to the other addresses of the connection's host name (and only of that name) where the
// destination refuses or does not answer, within the bound.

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
#include "platform/netext/HostCapture.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

/// Answers each connection with the address it came from, then ends it.
asio::awaitable<void> tellPeer(asio::ip::tcp::socket socket) {
    std::error_code ec;
    auto peer = socket.remote_endpoint(ec).address().to_string();
    co_await asio::async_write(socket, asio::buffer(peer), asio::use_awaitable);
    socket.shutdown(asio::socket_base::shutdown_send, ec);
}

constexpr std::uint16_t kPort = 8080;

class HandBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ns_ = testing::TestNamespace::create(reason);
        if (!ns_) GTEST_SKIP() << reason;
        // 10.77.0.3, 10.77.0.6 and fd77::3 drop every connection request; 10.77.0.4 refuses.
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_->name(), "addr", "add", "10.77.0.3/32", "dev", "v1"},
                 {"ip", "-n", ns_->name(), "addr", "add", "10.77.0.4/32", "dev", "v1"},
                 {"ip", "-n", ns_->name(), "addr", "add", "10.77.0.6/32", "dev", "v1"},
                 {"ip", "-n", ns_->name(), "addr", "add", "fd77::3/128", "dev", "v1", "nodad"},
                 {"ip", "netns", "exec", ns_->name(), "nft",
                  "add table inet hb; add chain inet hb in { type filter hook input priority 0; }; "
                  "add rule inet hb in ip daddr { 10.77.0.3, 10.77.0.6 } drop; add rule inet hb in ip6 daddr fd77::3 "
                  "drop"}}) {
            auto result = testing::runCommand(command);
            ASSERT_EQ(result.exitCode, 0) << command[3] << ": " << result.output;
        }
        thread_ = std::make_unique<testing::NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok());
        thread_->call([&] {
            for (const char* address : {"10.77.0.2", "fd77::2"})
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

    /// An application at `source` whose connection to `destination` is handed back, with the
    /// host name `name`; what it then reads.
    Outcome handBack(const std::string& source, const std::string& destination, std::optional<std::string> name,
                     HandBackOptions options) {
        const auto family = make_address(source).is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
        // Read before the hand-back starts, so its bound is never measured short.
        const auto started = std::chrono::steady_clock::now();
        auto client = thread_->call([&] {
            // The application's side, and the extension's accepted end of it.
            asio::ip::tcp::acceptor acceptor(thread_->io(), asio::ip::tcp::endpoint(make_address(source), 0));
            asio::ip::tcp::socket application(thread_->io(), family);
            application.bind({make_address(source), 0});
            application.connect(acceptor.local_endpoint());
            asio::ip::tcp::socket accepted(asio::make_strand(thread_->io()));
            acceptor.accept(accepted);
            NEFlowMetaData meta;
            meta.remoteHostname = std::move(name);
            auto flow = std::make_shared<NEAppProxyTCPFlow>(
                std::move(accepted), asio::ip::tcp::endpoint(make_address(destination), kPort), std::move(meta));
            asio::dispatch(flow->executor(), [flow, options] { startTCPHandBack(flow, options); });
            return application.release();
        });
        timeval limit{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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

TEST_F(HandBackTest, TriesTheNamesOtherAddressesFromTheApplicationsSource) {
    struct Case {
        const char* what;
        const char* source;
        const char* destination;
        std::vector<const char*> learned;  // for web.test
        std::optional<std::string> serverSaw;
        std::chrono::milliseconds atLeast, below;
        std::vector<const char*> taken = {};  // addresses a rule blocks or proxies
    };
    // An attempt delay of 1 s and a bound of 4 s keep "at once", "after one delay" and "at the
    // bound" a second apart, so that a loaded machine does not blur them.
    const std::vector<Case> cases = {
        {"the destination answers: the application's own address", "10.77.0.1", "10.77.0.2", {}, "10.77.0.1", 0ms, 1s},
        {"the destination black-holed", "10.77.0.1", "10.77.0.3", {"10.77.0.3", "10.77.0.2"}, "10.77.0.1", 1s, 2s},
        {"the destination refuses", "10.77.0.1", "10.77.0.4", {"10.77.0.4", "10.77.0.2"}, "10.77.0.1", 0ms, 1s},
        // The IPv4 attempt cannot leave from an IPv6 source: the route chooses.
        {"a dead IPv6 destination, a live IPv4 address", "fd77::1", "fd77::3", {"10.77.0.2"}, "10.77.0.2", 1s, 2s},
        {"the families take turns", "10.77.0.1", "10.77.0.3", {"10.77.0.6", "fd77::2"}, "fd77::2", 1s, 2s},
        {"only dead addresses: reset at the bound", "10.77.0.1", "10.77.0.3", {"fd77::3"}, std::nullopt, 4s, 5s},
        {"a rule takes the live address", "10.77.0.1", "10.77.0.3", {"10.77.0.2"}, std::nullopt, 4s, 5s, {"10.77.0.2"}},
    };
    LearnedHostTable table({}, testing::systemClock());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table.clear();
        // Another name's addresses are never tried, live as they are.
        table.learn("ads.test", {{make_address("10.77.0.2"), 600}, {make_address("fd77::2"), 600}});
        std::vector<std::pair<asio::ip::address, std::uint32_t>> learned;
        for (const char* address : c.learned) learned.emplace_back(make_address(address), 600);
        if (!learned.empty()) table.learn("web.test", learned);
        HandBackOptions options;
        options.requireMark = false;
        options.lookUpNames = false;
        options.attemptDelay = 1s;
        options.connectTimeout = 4s;
        options.learnedAddresses = [&table](const std::string& name) { return table.addresses(name); };
        options.allowed = [&c](const NEAppProxyTCPFlow&, const asio::ip::address& address) {
            for (const char* taken : c.taken)
                if (address == make_address(taken)) return false;
            return true;
        };
        const auto before = served();
        auto outcome = handBack(c.source, c.destination, "web.test", options);
        EXPECT_EQ(outcome.serverSaw, c.serverSaw);
        EXPECT_GE(outcome.took, c.atLeast);
        EXPECT_LT(outcome.took, c.below);
        EXPECT_EQ(served() - before, c.serverSaw ? 1u : 0u);
    }
}

TEST_F(HandBackTest, WithoutANameOnlyTheDestinationIsTried) {
    HandBackOptions options;
    options.requireMark = false;
    options.lookUpNames = false;
    options.connectTimeout = 3s;
    options.learnedAddresses = [](const std::string&) {
        return std::vector<asio::ip::address>{make_address("10.77.0.2")};
    };
    auto outcome = handBack("10.77.0.1", "10.77.0.4", std::nullopt, options);
    EXPECT_EQ(outcome.serverSaw, std::nullopt);
    EXPECT_LT(outcome.took, 1500ms) << "a refusal is passed on at once, not at the bound";
    EXPECT_EQ(served(), 0u);
}

}  // namespace
}  // namespace kv::netext

// Host names looked up side by side on one loop: a name whose server never answers delays no
// other, a lookup ends at its deadline, and a cancelled one ends at once with its sockets.
// Everything runs in a network namespace of the test's own, against a DNS server of the test's.

#include "platform/async/NameLookup.hpp"
#include "platform/async/Timeout.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Wait.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace kv::async::name_lookup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class NameLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ns_ = testing::TestNamespace::create(reason);
        if (!ns_) GTEST_SKIP() << reason;
        thread_ = std::make_unique<testing::NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok());
        thread_->call([&] {
            server_ = std::make_unique<testing::NamedDnsServer>(
                thread_->io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                std::multimap<std::string, std::array<std::uint8_t, 4>>{{"web.test", {10, 77, 0, 2}}},
                std::set<std::string>{"black1.test", "black2.test", "black3.test", "black4.test"});
            return 0;
        });
        names_.emplace(NameLookupSettings{{server_->endpoint()}});
    }

    void TearDown() override {
        if (thread_)
            thread_->call([&] {
                pending_.clear();
                server_.reset();
                return 0;
            });
        thread_.reset();
        ns_.reset();
    }

    /// Starts a lookup on the namespace's loop; its result and when it came arrive in the future.
    std::future<std::pair<NameLookupResult, Clock::time_point>> start(const std::string& name, AddressFamily family,
                                                                      kv::MonotonicTime deadline) {
        auto promise = std::make_shared<std::promise<std::pair<NameLookupResult, Clock::time_point>>>();
        auto future = promise->get_future();
        thread_->call([&] {
            pending_.push_back(
                names_->start(thread_->io().get_executor(), name, family, deadline, [promise](NameLookupResult result) {
                    promise->set_value({std::move(result), Clock::now()});
                }));
            return 0;
        });
        return future;
    }

    std::unique_ptr<testing::TestNamespace> ns_;
    std::unique_ptr<testing::NamespaceThread> thread_;
    std::unique_ptr<testing::NamedDnsServer> server_;
    std::optional<NameLookup> names_;
    std::vector<PendingLookup> pending_;  // on the loop's thread
};

TEST_F(NameLookupTest, AnswersByNameFamilyAndHostsFile) {
    struct Case {
        const char* name;
        AddressFamily family;
        std::error_code error;
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases = {
        {"web.test", AddressFamily::any, {}, {"10.77.0.2"}},
        {"WEB.test", AddressFamily::v4, {}, {"10.77.0.2"}},
        {"web.test", AddressFamily::v6, asio::error::host_not_found, {}},
        {"nowhere.test", AddressFamily::any, asio::error::host_not_found, {}},
        // /etc/hosts before DNS: the server knows no such name.
        {"localhost", AddressFamily::v4, {}, {"127.0.0.1"}},
        {"", AddressFamily::any, asio::error::host_not_found, {}},
        {"a..b.test", AddressFamily::any, asio::error::host_not_found, {}},
    };
    const std::string tooLong(300, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [result, at] = testing::await(start(c.name, c.family, Clock::now() + 5s));
        EXPECT_EQ(result.error, c.error) << result.error.message();
        std::vector<std::string> addresses;
        for (const auto& address : result.addresses) addresses.push_back(address.to_string());
        EXPECT_EQ(addresses, c.addresses);
    }
    auto [result, at] = testing::await(start(tooLong + ".test", AddressFamily::any, Clock::now() + 5s));
    EXPECT_TRUE(result.error) << "a name longer than DNS allows";
}

TEST_F(NameLookupTest, BlackHoledNamesDelayNoOtherLookupOnTheLoop) {
    std::vector<std::future<std::pair<NameLookupResult, Clock::time_point>>> hanging;
    for (const char* name : {"black1.test", "black2.test", "black3.test", "black4.test"})
        hanging.push_back(start(name, AddressFamily::any, Clock::now() + 20s));
    const auto asked = Clock::now();
    auto [result, at] = testing::await(start("web.test", AddressFamily::any, Clock::now() + 20s));
    ASSERT_FALSE(result.error) << result.error.message();
    EXPECT_LT(at - asked, 500ms) << "the answered name waited behind the black-holed ones";
    EXPECT_GE(server_->unanswered(), 4u) << "every black-holed name was asked before";
    for (auto& lookup : hanging)
        EXPECT_EQ(lookup.wait_for(0s), std::future_status::timeout) << "black-holed names are still waited for";
}

TEST_F(NameLookupTest, EndsAtItsDeadline) {
    const auto asked = Clock::now();
    auto [result, at] = testing::await(start("black1.test", AddressFamily::any, asked + 400ms));
    EXPECT_EQ(result.error, asio::error::timed_out);
    EXPECT_GE(at - asked, 400ms);
    EXPECT_LT(at - asked, 1500ms);
}

// The resolver's configuration bounds a lookup as it bounds the system's resolver: a server
// that never answers is given `timeout` seconds for each of `attempts` tries, A and AAAA side by
// side, and nothing of the library's own defaults is added.
TEST_F(NameLookupTest, ResolvConfTimeoutAndAttemptsBoundALookup) {
    const auto folder = std::filesystem::temp_directory_path() / ("kv-resolv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    struct Case {
        int timeout, attempts;
        std::chrono::milliseconds least, most;
    } cases[] = {{1, 1, 900ms, 1500ms}, {2, 1, 1900ms, 2500ms}, {1, 2, 1900ms, 2500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + "s, " + std::to_string(c.attempts) + " attempt(s)");
        const auto file = folder / ("resolv-" + std::to_string(c.timeout) + "-" + std::to_string(c.attempts));
        std::ofstream(file) << "nameserver 127.0.0.1\noptions timeout:" << c.timeout << " attempts:" << c.attempts
                            << "\n";
        names_.emplace(NameLookupSettings{{server_->endpoint()}, file.string()});
        const auto asked = Clock::now();
        auto [result, at] = testing::await(start("black1.test", AddressFamily::any, kv::MonotonicTime::max()),
                                           std::chrono::seconds(30));
        EXPECT_EQ(result.error, asio::error::host_not_found_try_again) << result.error.message();
        EXPECT_GE(at - asked, c.least);
        EXPECT_LT(at - asked, c.most);
    }
    std::filesystem::remove_all(folder);
}

TEST_F(NameLookupTest, CancellingEndsTheLookupAtOnceAndClosesItsSockets) {
    const auto before = thread_->call([] { return openDescriptors(); });
    // Through the handle: no answer ever comes, and the sockets are closed when cancel() returns.
    auto cancelled = start("black1.test", AddressFamily::any, Clock::now() + 20s);
    ASSERT_TRUE(testing::pollUntil([&] { return server_->unanswered() >= 1; }));
    EXPECT_GT(thread_->call([] { return openDescriptors(); }), before) << "the lookup had a socket open";
    EXPECT_EQ(thread_->call([&] {
        pending_.clear();
        return openDescriptors();
    }),
              before);
    // Its callback is dropped, never run: the promise it held is broken.
    ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), std::future_error) << "a cancelled lookup gives no answer";

    // Through the awaiting coroutine: a race it loses ends the lookup with it.
    std::promise<std::pair<bool, Clock::duration>> raced;
    thread_->call([&] {
        asio::co_spawn(
            thread_->io(),
            [&]() -> asio::awaitable<void> {
                const auto started = Clock::now();
                auto found =
                    co_await withTimeout(names_->lookUp("black2.test", AddressFamily::any, started + 20s), 200ms);
                raced.set_value({found.has_value(), Clock::now() - started});
            },
            asio::detached);
        return 0;
    });
    auto [answered, took] = testing::await(raced.get_future());
    EXPECT_FALSE(answered);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(thread_->call([] { return openDescriptors(); }), before);
}

}  // namespace
}  // namespace kv::async::name_lookup

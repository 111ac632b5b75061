// The bytes of a relay under load: resets that must arrive as resets, a reader that stops or
// reads slowly behind a fast sender, and fast streams side by side, each byte checked.

#include "tests/extension/relay/FlowRelayFixture.hpp"

namespace {

using namespace kv::testing::flowrelay;

TEST_P(FlowRelay, AResetOnEitherSideEndsBothDirectionsWithOneReport) {
    for (bool applicationResets : {true, false}) {
        SCOPED_TRACE(applicationResets ? "the application resets" : "the proxy resets");
        auto started = start();
        Relay& relay = *started;
        writeText(relay.app(), "ping");
        EXPECT_EQ(readText(relay.remote(), 4), "ping");
        auto& failing = applicationResets ? relay.app() : relay.remote();
        auto& survivor = applicationResets ? relay.remote() : relay.app();
        // The survivor is idle and half-closed nothing: only the failure can end its wait.
        kv::testing::reset(failing);
        // A reset is passed on as a reset, not as an orderly end.
        auto end = readToEnd(survivor);
        EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();

        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_TRUE(reports[0].has_value());
        EXPECT_EQ(reports[0]->domain, "POSIX");
        EXPECT_EQ(reports[0]->code, ECONNRESET);
    }
}

/// A server that resets while the application waits, or while bytes are still on their way to
/// it: the application's read ends with the reset (after the bytes that had reached it).
TEST_P(FlowRelay, AServerResetReachesTheApplicationAsAReset) {
    for (bool bytesOnTheWay : {false, true}) {
        SCOPED_TRACE(bytesOnTheWay ? "bytes on the way" : "idle");
        auto started = start();
        Relay& relay = *started;
        writeText(relay.remote(), "hello");
        EXPECT_EQ(readText(relay.app(), 5), "hello");
        if (bytesOnTheWay) writeText(relay.remote(), std::string(100'000, 'b'));
        kv::testing::reset(relay.remote());
        auto end = readToEnd(relay.app());
        EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_TRUE(reports[0].has_value());
        EXPECT_EQ(reports[0]->code, ECONNRESET);
    }
}

/// The most a relay may hold between a sender and a reader that stopped: the socket buffers as
/// this system lets them grow (a receive and a send buffer on each side of the relay), and a
/// few MiB besides.
std::size_t heldAtMost() {
    auto largest = [](const char* path) {
        std::ifstream file(path);
        std::size_t least = 0, initial = 0, most = 0;
        file >> least >> initial >> most;
        return most;
    };
    return 2 * largest("/proc/sys/net/ipv4/tcp_rmem") + 2 * largest("/proc/sys/net/ipv4/tcp_wmem") + (4u << 20);
}

/// Byte `i` of the test streams: a pattern in which a lost, doubled or reordered chunk shows.
std::uint8_t patternAt(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + i / 65'521) & 0xff); }

/// A fast server and an application that first stops reading, then reads slowly: the server's
/// sends stall once the relay holds its buffers' worth (the window closes as without the relay),
/// what is on its way never exceeds that while the reader is slow, and every byte arrives in
/// order, then the end.
TEST_P(FlowRelay, AStoppedOrSlowReaderHoldsTheSenderBackAndGetsEveryByteInOrder) {
    auto started = start();
    Relay& relay = *started;
    const std::size_t limit = heldAtMost();
    const std::uint64_t total = limit + (64u << 20);
    std::atomic<std::uint64_t> written{0}, read{0}, mostOnTheWay{0};
    bool stalled = false;
    std::promise<void> stalledOrDone;
    const int server = relay.remote().native_handle();
    std::thread sender([&] {
        auto tell = [&, told = false]() mutable {
            if (!std::exchange(told, true)) stalledOrDone.set_value();
        };
        std::vector<std::uint8_t> chunk(256 * 1024);
        std::uint64_t at = 0;
        while (at < total) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - at));
            for (std::size_t i = 0; i < size; ++i) chunk[i] = patternAt(at + i);
            for (std::size_t sent = 0; sent < size;) {
                const ssize_t n = ::send(server, chunk.data() + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    written = at + sent;
                    const std::uint64_t onTheWay = written - read;
                    if (onTheWay > mostOnTheWay) mostOnTheWay = onTheWay;
                    continue;
                }
                if (n < 0 && errno != EAGAIN) return tell();
                // Nothing taken for a second while nothing is read: the window is closed.
                pollfd out{server, POLLOUT, 0};
                if (::poll(&out, 1, 1000) == 0 && read == 0 && !stalled) {
                    stalled = true;
                    tell();
                }
            }
            at += size;
        }
        ::shutdown(server, SHUT_WR);
        tell();
    });
    // The application reads nothing until the server stalls, or has sent everything.
    stalledOrDone.get_future().wait();
    const std::uint64_t beforeStall = written;
    EXPECT_TRUE(stalled) << "the server sent everything to a reader that read nothing";
    EXPECT_LE(beforeStall, limit) << "the relay took " << (beforeStall >> 20) << " MiB while nobody read";

    // Then a slow reader: 64 KiB at a time, with a pause after each read.
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t firstWrong = total;
    const int app = relay.app().native_handle();
    for (;;) {
        const ssize_t n = ::recv(app, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << std::strerror(errno);
            break;
        }
        for (ssize_t i = 0; i < n && firstWrong == total; ++i)
            if (buffer[static_cast<std::size_t>(i)] != patternAt(read + static_cast<std::uint64_t>(i)))
                firstWrong = read + static_cast<std::uint64_t>(i);
        read += static_cast<std::uint64_t>(n);
        if (read < (48u << 20)) std::this_thread::sleep_for(200us);
    }
    sender.join();
    EXPECT_EQ(read.load(), total);
    EXPECT_EQ(firstWrong, total) << "byte " << firstWrong << " is not the one sent there";
    EXPECT_LE(mostOnTheWay.load(), limit) << "the relay held " << (mostOnTheWay >> 20) << " MiB for a slow reader";
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::nullopt);
    EXPECT_EQ(relay.received(), static_cast<std::int64_t>(total));
}

/// Fast servers and fast readers, several relays at once: no byte is lost, doubled or moved,
/// whatever the kernel relay redirects and what it keeps for user space.
TEST_P(FlowRelay, FastStreamsSideBySideArriveWholeAndInOrder) {
    constexpr int kStreams = 4;
    constexpr std::uint64_t kEach = 256u << 20;
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < kStreams; ++i) relays.push_back(start());
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> got(kStreams, 0), firstWrong(kStreams, kEach);
    for (int s = 0; s < kStreams; ++s) {
        threads.emplace_back([&, s] {
            const int server = relays[static_cast<std::size_t>(s)]->remote().native_handle();
            std::vector<std::uint8_t> chunk(256 * 1024);
            for (std::uint64_t at = 0; at < kEach; at += chunk.size()) {
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternAt(at + i);
                for (std::size_t sent = 0; sent < chunk.size();) {
                    const ssize_t n = ::send(server, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
            }
            ::shutdown(server, SHUT_WR);
        });
        threads.emplace_back([&, s] {
            const int app = relays[static_cast<std::size_t>(s)]->app().native_handle();
            std::vector<std::uint8_t> buffer(256 * 1024);
            auto& read = got[static_cast<std::size_t>(s)];
            auto& wrong = firstWrong[static_cast<std::size_t>(s)];
            for (;;) {
                const ssize_t n = ::recv(app, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n && wrong == kEach; ++i)
                    if (read + static_cast<std::uint64_t>(i) >= kEach ||
                        buffer[static_cast<std::size_t>(i)] != patternAt(read + static_cast<std::uint64_t>(i)))
                        wrong = read + static_cast<std::uint64_t>(i);
                read += static_cast<std::uint64_t>(n);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& relay : relays) {  // each relay ends before the test does
        std::error_code ignored;
        relay->app().shutdown(asio::socket_base::shutdown_send, ignored);
        EXPECT_EQ(readToEnd(relay->remote()).end, asio::error::eof);
        auto reports = relay->reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::nullopt) << (reports[0] ? reports[0]->text() : "");
    }
    for (int s = 0; s < kStreams; ++s) {
        EXPECT_EQ(got[static_cast<std::size_t>(s)], kEach) << "stream " << s;
        EXPECT_EQ(firstWrong[static_cast<std::size_t>(s)], kEach)
            << "stream " << s << ": byte " << firstWrong[static_cast<std::size_t>(s)] << " is not the one sent there";
    }
}

}  // namespace

namespace {

/// Writes `total` bytes of the pattern to `fd`, then ends its sending side.
void sendPattern(int fd, std::uint64_t total) {
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::uint64_t at = 0; at < total;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - at));
        for (std::size_t i = 0; i < size; ++i) chunk[i] = patternAt(at + i);
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(fd, chunk.data() + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        at += size;
    }
    ::shutdown(fd, SHUT_WR);
}

/// Reads `fd` to its end: how many bytes came, the first that is not the pattern's, and the end.
struct Checked {
    std::uint64_t read = 0;
    std::uint64_t firstWrong = UINT64_MAX;
    int end = -1;  // 0: a clean end, else the error
};
Checked readPattern(int fd) {
    Checked checked;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            checked.end = n == 0 ? 0 : errno;
            return checked;
        }
        for (ssize_t i = 0; i < n && checked.firstWrong == UINT64_MAX; ++i)
            if (buffer[static_cast<std::size_t>(i)] != patternAt(checked.read + static_cast<std::uint64_t>(i)))
                checked.firstWrong = checked.read + static_cast<std::uint64_t>(i);
        checked.read += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

/// Both directions at once, each sent whole and then ended, several relays side by side, many
/// rounds: the upload and the download each arrive whole and in order, then end once. On the
/// kernel relay the join comes while the application is still writing, and the bound trips
/// while redirected bytes still wait for the kernel's worker.
TEST_P(FlowRelay, UploadsAndDownloadsAtOnceArriveWholeAndInOrderAcrossTheJoin) {
    constexpr std::uint64_t kEach = 2u << 20;
    constexpr int kAtOnce = 6;
    const char* roundsText = std::getenv("KV_TEST_RELAY_ROUNDS");
    const int rounds = roundsText ? std::atoi(roundsText) : 4;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Relay>> relays;
        for (int i = 0; i < kAtOnce; ++i) relays.push_back(start());
        std::vector<Checked> up(kAtOnce), down(kAtOnce);
        std::vector<std::thread> threads;
        for (int s = 0; s < kAtOnce; ++s) {
            const int app = relays[static_cast<std::size_t>(s)]->app().native_handle();
            const int server = relays[static_cast<std::size_t>(s)]->remote().native_handle();
            threads.emplace_back([=] { sendPattern(app, kEach); });
            threads.emplace_back([=] { sendPattern(server, kEach); });
            threads.emplace_back([&, s, server] { up[static_cast<std::size_t>(s)] = readPattern(server); });
            threads.emplace_back([&, s, app] { down[static_cast<std::size_t>(s)] = readPattern(app); });
        }
        for (auto& thread : threads) thread.join();
        for (int s = 0; s < kAtOnce; ++s) {
            SCOPED_TRACE("round " + std::to_string(round) + ", relay " + std::to_string(s));
            for (const auto* checked : {&up[static_cast<std::size_t>(s)], &down[static_cast<std::size_t>(s)]}) {
                const char* way = checked == &up[static_cast<std::size_t>(s)] ? "upload" : "download";
                EXPECT_EQ(checked->read, kEach) << way;
                EXPECT_EQ(checked->firstWrong, UINT64_MAX)
                    << way << ": byte " << checked->firstWrong << " is not the one sent there";
                EXPECT_EQ(checked->end, 0) << way << ": " << std::strerror(checked->end);
            }
            auto reports = relays[static_cast<std::size_t>(s)]->reports();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], std::nullopt) << (reports[0] ? reports[0]->text() : "");
        }
        if (::testing::Test::HasFailure()) break;
    }
}

// The name a captured connection is matched by, when several processes look names of one
// address up: real processes (their pids and start times), real loopback sockets for the
// connections, the memory capture backend for the rest.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/async/EventLoopThread.hpp"
#include "tests/platform/netext/CopyRelay.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "tests/platform/netext/CaptureTestSupport.hpp"
#include "tests/platform/netext/MemoryCapture.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/Servers.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using Bytes = kv::ByteBuffer;

void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

/// A ClientHello's handshake message naming `serverName`.
Bytes helloMessage(const std::string& serverName) {
    Bytes ext;
    put16(ext, 0x0000);
    put16(ext, serverName.size() + 5);
    put16(ext, serverName.size() + 3);
    ext.push_back(0);
    put16(ext, serverName.size());
    ext.insert(ext.end(), serverName.begin(), serverName.end());
    Bytes body{0x03, 0x03};
    body.insert(body.end(), 32, 0x11);
    body.push_back(0);
    put16(body, 2);
    body.insert(body.end(), {0x13, 0x01, 1, 0});
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes message{0x01, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

/// The message in handshake records of at most `fragment` bytes.
Bytes inRecords(const Bytes& message, std::size_t fragment) {
    Bytes out;
    for (std::size_t at = 0; at < message.size(); at += fragment) {
        const auto size = std::min(fragment, message.size() - at);
        out.insert(out.end(), {0x16, 0x03, 0x01});
        put16(out, size);
        out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                   message.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return out;
}

enum class Protocol { http, tlsOneRecord, tlsRecords, serverFirst };

const char* toText(Protocol p) {
    switch (p) {
        case Protocol::http: return "HTTP";
        case Protocol::tlsOneRecord: return "TLS in one record";
        case Protocol::tlsRecords: return "TLS over several records";
        case Protocol::serverFirst: return "server-first";
    }
    return "?";
}

/// What a client of the protocol sends first, naming `host`.
Bytes firstBytes(Protocol p, const std::string& host) {
    switch (p) {
        case Protocol::http: {
            const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
            return Bytes(request.begin(), request.end());
        }
        case Protocol::tlsOneRecord: return inRecords(helloMessage(host), 16384);
        case Protocol::tlsRecords: return inRecords(helloMessage(host), 23);
        case Protocol::serverFirst: return {};
    }
    return {};
}

class HostNaming : public ::testing::Test {
protected:
    static constexpr const char* kInnocent = "innocent.test";  // no rule names it
    static constexpr const char* kBlocked = "blocked.test";    // a rule does
    asio::ip::address shared_;                                 // the address of the names, one per round

    void SetUp() override {
        provider_ = std::make_shared<testing::RecordingProvider>();
        provider_->settings = testing::captureSettings({testing::captureRule(kBlocked, "443", 0)});
        // Taken and closed: nothing is handed back towards the test's made-up address.
        provider_->tcpHandler = [](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
            flow->closeReadWithError();
            flow->closeWriteWithError();
            return true;
        };
        TunnelHostOptions options;
        options.backend = CaptureBackend::memory;
        options.firstBytesTimeout = firstBytesTimeout_;
        host_ = std::make_unique<TunnelHost>(io_.context(), kv::testing::systemClock(),
                                             kv::testing::withCopyRelay(options), [this] { return provider_; });
        std::promise<std::optional<kv::Error>> started;
        host_->startTunnel({}, [&](std::optional<kv::Error> error) { started.set_value(error); });
        auto future = started.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(future.get(), std::nullopt);
        for (auto* process : {&sleeper_, &otherSleeper_, &tail_}) ASSERT_TRUE(process->running());
    }
    void TearDown() override {
        std::promise<void> gone;
        asio::post(io_.context(), [&] {
            host_.reset();
            gone.set_value();
        });
        gone.get_future().wait();
    }

    /// The token the identity code gives a connection of `process`.
    static AuditToken tokenOf(testing::BackgroundProcess& process) {
        return AuditToken{process.pid(), 0, proc::processStartTime(process.pid()).value_or(0)};
    }

    /// `process` looks `name` up and gets the shared address (and `more`). The lookup's token
    /// carries no start time: it is read from /proc, as for a flow whose identity lacks it.
    void lookUp(testing::BackgroundProcess& process, const std::string& name,
                const std::vector<asio::ip::address>& more = {}) {
        std::promise<void> learned;
        ResolvedAddresses resolved{{name}, {{shared_, 600}}, lookupProcessOf(AuditToken{process.pid(), 0, 0})};
        for (const auto& address : more) resolved.addresses.emplace_back(address, 600);
        ASSERT_TRUE(resolved.process);
        provider_->learnHostAddresses(std::move(resolved), [&] { learned.set_value(); });
        ASSERT_EQ(learned.get_future().wait_for(10s), std::future_status::ready);
    }

    /// The name and guess flag the provider got for a connection of `process` sending `sent`.
    testing::FlowRecord connect(testing::BackgroundProcess& process, const Bytes& sent) {
        const auto before = provider_->flows().size();
        auto offer = testing::MemoryCapture(*host_).offerTCPFlow({shared_, 443}, tokenOf(process), sent);
        EXPECT_EQ(offer.taken.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(provider_->waitForFlows(before + 1));
        auto flows = provider_->flows();
        return flows.size() > before ? flows.back() : testing::FlowRecord{};
    }

    std::chrono::milliseconds firstBytesTimeout_ = 100ms;
    kv::async::EventLoopThread io_;
    std::shared_ptr<testing::RecordingProvider> provider_;
    std::unique_ptr<TunnelHost> host_;
    // The connecting process, another process of the same program, another program.
    testing::BackgroundProcess sleeper_{{"sleep", "60"}}, otherSleeper_{{"sleep", "60"}},
        tail_{{"tail", "-f", "/dev/null"}};
};

TEST_F(HostNaming, AConnectionIsMatchedOnlyByANameItsProcessLookedUpOrSent) {
    struct Other {
        const char* what;
        testing::BackgroundProcess* process;
    };
    const Other others[] = {{"the same process", &sleeper_},
                            {"another process of the same program", &otherSleeper_},
                            {"another program", &tail_}};
    const Protocol protocols[] = {Protocol::http, Protocol::tlsOneRecord, Protocol::tlsRecords, Protocol::serverFirst};
    int round = 0;
    for (bool innocentFirst : {true, false}) {
        for (const auto& other : others) {
            for (auto protocol : protocols) {
                SCOPED_TRACE(std::string(innocentFirst ? "innocent.test first, " : "blocked.test first, ") +
                             "blocked.test looked up by " + other.what + ", " + toText(protocol));
                // Each round on an address of its own, so that no earlier lookup counts.
                shared_ = asio::ip::address_v4(0x0A000100u + static_cast<std::uint32_t>(++round));
                // The connecting process (sleeper_) looks up innocent.test; `other` blocked.test.
                if (innocentFirst) {
                    lookUp(sleeper_, kInnocent);
                    lookUp(*other.process, kBlocked);
                } else {
                    lookUp(*other.process, kBlocked);
                    lookUp(sleeper_, kInnocent);
                }
                const bool sends = protocol != Protocol::serverFirst;
                auto flow = connect(sleeper_, firstBytes(protocol, kInnocent));
                ASSERT_TRUE(flow.hostname);
                // What it sent; else the one name it looked up; else (it looked up both) its last.
                const std::string expected = sends || other.process != &sleeper_ ? kInnocent
                                             : innocentFirst                     ? kBlocked
                                                                                 : kInnocent;
                EXPECT_EQ(*flow.hostname, expected);
                EXPECT_FALSE(flow.guessed);
            }
        }
    }
}

TEST_F(HostNaming, AProcessThatLookedUpNoneIsMatchedByWhatItSendsOrAGuess) {
    int round = 0;
    for (auto protocol : {Protocol::http, Protocol::tlsOneRecord, Protocol::tlsRecords, Protocol::serverFirst}) {
        SCOPED_TRACE(toText(protocol));
        shared_ = asio::ip::address_v4(0x0A000200u + static_cast<std::uint32_t>(++round));
        // Only another process of its program looked the address up, and only once: one live name.
        lookUp(otherSleeper_, kBlocked);
        auto flow = connect(sleeper_, firstBytes(protocol, kInnocent));
        ASSERT_TRUE(flow.hostname);
        if (protocol == Protocol::serverFirst) {
            EXPECT_EQ(*flow.hostname, kBlocked) << "the newest learned name, as before";
            EXPECT_TRUE(flow.guessed) << "and said to be a guess";
        } else {
            EXPECT_EQ(*flow.hostname, kInnocent) << "what it sent, though the address has one name";
            EXPECT_FALSE(flow.guessed);
        }
    }
}

// Long enough a wait for first bytes that the process looks names up meanwhile.
class HostNamingWhileWaiting : public HostNaming {
protected:
    HostNamingWhileWaiting() { firstBytesTimeout_ = 2s; }
};

// A guess names a connection for the rules only: handed back, it takes the other addresses of the
// name its process looked up last (here while its first bytes were awaited), never those of the
// guessed name. The destination refuses; the guessed name's other address listens.
TEST_F(HostNamingWhileWaiting, AHandedBackConnectionTakesNoOtherAddressOfAGuessedName) {
    const auto port = kv::testing::freeLoopbackPort();
    const auto refusing = asio::ip::make_address("127.0.0.5");
    const auto guessedOther = asio::ip::make_address("127.0.0.6");
    kv::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(guessedOther.to_v4().to_uint());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Handed back as Direct.
    provider_->tcpHandler = [](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        flow->decide(FlowDecision{});
        return false;
    };
    shared_ = refusing;
    lookUp(otherSleeper_, kBlocked);
    // Server-first: named by a guess once its first bytes did not come.
    auto offer = testing::MemoryCapture(*host_).offerTCPFlow({shared_, port}, tokenOf(sleeper_));
    lookUp(sleeper_, kBlocked, {guessedOther});
    lookUp(sleeper_, kInnocent);
    ASSERT_EQ(offer.taken.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(offer.taken.get());
    ASSERT_TRUE(provider_->waitForFlows(1));
    const auto flow = provider_->flows().back();
    ASSERT_TRUE(flow.hostname);
    EXPECT_EQ(*flow.hostname, kBlocked);
    EXPECT_TRUE(flow.guessed);
    // The application's connection ends (its destination refused, and innocent.test has no other
    // address), and nothing reached the guessed name's other address.
    pollfd ended{offer.application.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "the application's connection is still open";
    char byte = 0;
    EXPECT_LE(::recv(offer.application.native_handle(), &byte, 1, MSG_DONTWAIT), 0);
    pollfd waiting{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the guessed name's other address was tried";
}

}  // namespace
}  // namespace kv::netext

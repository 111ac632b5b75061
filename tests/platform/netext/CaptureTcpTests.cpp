// Captured TCP: flows offered and handed back or served, the descriptor ceiling, marked
// sockets, and large rule sets that still capture.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/async/EventLoopThread.hpp"
#include "tests/platform/netext/CopyRelay.hpp"
#include "platform/bpf/ListenerMigration.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/SocketTuning.hpp"
#include "platform/netext/CaptureHandover.hpp"
#include "platform/netext/SocketMark.hpp"
#include "tests/platform/netext/CaptureFixture.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/HandoverStore.hpp"
#include "tests/support/Wait.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;

TEST_F(CaptureTest, TcpFlowsReachTheProviderAndGoBackToTheirDestination) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("10.77.0.2", 9090);
    addHttpServer("fd77::2", 8080);
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("fd77::", "8080", 64)})),
              std::nullopt);

    testing::PatternFile upload(300000);
    struct Case {
        std::string url;
        NWHostEndpoint endpoint;
    };
    for (const auto& [url, endpoint] :
         {Case{"http://10.77.0.2:8080/", {"10.77.0.2", "8080"}}, Case{"http://[fd77::2]:8080/", {"fd77::2", "8080"}}}) {
        SCOPED_TRACE(url);
        auto before = provider_->flows().size();
        testing::PatternFile download(0);
        auto curl = ns_->exec({"curl", "-g", "-s", "-S", "--max-time", "10", "--data-binary",
                               "@" + upload.path().string(), "-o", download.path().string(), url});
        ASSERT_EQ(curl.exitCode, 0) << curl.output;
        EXPECT_TRUE(download.contents() == upload.contents()) << "the echoed body differs";
        ASSERT_TRUE(provider_->waitForFlows(before + 1));
        auto flow = provider_->flows().back();
        EXPECT_TRUE(flow.tcp);
        EXPECT_EQ(flow.endpoint, endpoint);
        ASSERT_TRUE(flow.token.has_value());
        EXPECT_NE(flow.token->startTime, 0u);
        EXPECT_EQ(testing::lastPathComponent(flow.path), "curl");
    }

    // Not in the settings: straight to the server, never offered.
    auto before = provider_->flows().size();
    auto direct =
        ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "direct", "http://10.77.0.2:9090/"});
    EXPECT_EQ(direct.exitCode, 0) << direct.output;
    EXPECT_EQ(direct.output, "direct");
    EXPECT_EQ(provider_->flows().size(), before);
    EXPECT_EQ(servers_[1]->connections(), 1u);
}

// A flow the provider opened (it began serving it) and then declined is not handed back as well:
// nothing reaches its destination, and the application's connection ends.
TEST_F(CaptureTest, AFlowTheProviderOpenedThenDeclinedIsNotHandedBack) {
    addHttpServer("10.77.0.2", 8080);
    provider_->tcpHandler = [](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        flow->open(asio::detached);
        return false;
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32)})), std::nullopt);
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "5", "--data-binary", "x", "http://10.77.0.2:8080/"});
    EXPECT_NE(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(provider_->flows().size(), 1u);
    EXPECT_EQ(servers_[0]->connections(), 0u) << "the opened flow was handed back too";
}

TEST_F(CaptureTest, EachFlowLoopAcceptsAndOffersItsOwnFlows) {
    addHttpServer("10.77.0.2", 8080);
    std::vector<std::unique_ptr<kv::async::EventLoopThread>> loops;
    TunnelHostOptions options;
    for (int i = 0; i < 2; ++i) {
        loops.push_back(std::make_unique<kv::async::EventLoopThread>("flows-" + std::to_string(i)));
        options.flowLoops.push_back(&loops.back()->context());
    }
    // The composition's hand-over, with no store: only the program that lets each loop listen.
    std::string reason;
    auto migration = kv::bpf::ListenerMigration::load(reason);
    const bool migrates = migration != nullptr;
    options.handover = std::make_shared<CaptureHandover>(nullptr, std::move(migration));
    // Where each flow was offered: on its own loop's thread, or not.
    std::mutex mutex;
    std::set<const asio::execution_context*> offeredOn;
    int offeredElsewhere = 0;
    provider_->tcpHandler = [&](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        const auto& strand = flow->executor();
        std::lock_guard lock(mutex);
        if (strand.running_in_this_thread())
            offeredOn.insert(&strand.get_inner_executor().context());
        else
            ++offeredElsewhere;
        return false;  // handed back: the server answers
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32)}), options), std::nullopt);
    // One listener per loop on the capture's port, in each family.
    auto listeners = ns_->exec({"ss", "-Hltn"});
    ASSERT_EQ(listeners.exitCode, 0) << listeners.output;
    std::map<std::string, int> perAddress;  // "127.0.0.1:<port>" and "[::1]:<port>"
    std::istringstream lines(listeners.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string state, received, sent, local;
        fields >> state >> received >> sent >> local;
        ++perAddress[local];
    }
    std::vector<int> shared;  // listeners of each address that has more than one
    for (const auto& [address, count] : perAddress)
        if (count > 1) shared.push_back(count);
    // Without the program that moves a closing listener's queue, the first listener accepts alone.
    const std::vector<int> expected = migrates ? std::vector<int>{2, 2} : std::vector<int>{};
    EXPECT_EQ(shared, expected) << reason << "\n" << listeners.output;

    // Each connection from a port of its own: the kernel spreads them over both listeners.
    constexpr int kConnections = 24;
    auto curl =
        ns_->exec({"sh", "-c",
                   "for i in $(seq " + std::to_string(kConnections) +
                       "); do curl -s -S --max-time 10 --data-binary x http://10.77.0.2:8080/ || exit 1; done"});
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    ASSERT_TRUE(provider_->waitForFlows(kConnections));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(offeredElsewhere, 0);
        EXPECT_EQ(offeredOn.size(), 2u) << "one loop took every flow";
    }
    // The loops outlive the host.
    stop();
    thread_->call([&] {
        host_.reset();
        return 0;
    });
}

/// The port a socket open as `fd` is bound to; 0 when it is none or not an IP socket.
std::uint16_t portOf(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    const auto port = bound.ss_family == AF_INET    ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                      : bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                    : 0;
    return ntohs(port);
}

/// The connections waiting in the accept queue of each of this process's TCP listeners on the
/// loopback addresses at `ports` (the capture's listeners, and the store's copies of those handed
/// over).
std::vector<unsigned> waitingOn(const std::set<std::uint16_t>& ports) {
    std::vector<unsigned> queues;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 1 ||
            !ports.contains(portOf(fd)))
            continue;
        tcp_info info{};
        length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) queues.push_back(info.tcpi_unacked);
    }
    return queues;
}

/// Makes `connections` before it starts the tunnel.
class ConnectingProvider : public testing::RecordingProvider {
public:
    std::function<void()> connections;
    void startProxy(Options options, std::function<void(std::optional<kv::Error>)> completion) override {
        if (connections) connections();
        RecordingProvider::startProxy(std::move(options), std::move(completion));
    }
};

/// Holds event loops in one handler each until it opens (at the latest when it goes).
class LoopGate {
public:
    explicit LoopGate(const std::vector<std::unique_ptr<kv::async::EventLoopThread>>& loops) {
        for (const auto& loop : loops) asio::post(loop->context(), [open = open_] { open.wait_for(30s); });
    }
    ~LoopGate() { open(); }
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;
    void open() {
        if (opened_) return;
        opened_ = true;
        opening_.set_value();
    }

private:
    std::promise<void> opening_;
    std::shared_future<void> open_ = opening_.get_future().share();
    bool opened_ = false;
};

// A run taken over from a killed one finds connections in the listeners' queues: those made while
// no run served them (in the stored listeners of both families and of link-local DNS) and those
// made while it starts (spread over its own listeners too). By the time its start completes,
// which the extension's readiness follows, every one of them is the run's and no queue holds any,
// even while its flow loops are busy: a run killed right after it says it is ready ends them,
// rather than leaving them to wait for the run after. Then each captured one is offered.
TEST_F(CgroupCaptureTest, ARunTakesEveryWaitingConnectionBeforeItsStartCompletes) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("fd77::2", 8080);
    std::vector<std::unique_ptr<kv::async::EventLoopThread>> loops;
    for (int i = 0; i < 2; ++i)
        loops.push_back(std::make_unique<kv::async::EventLoopThread>("flows-" + std::to_string(i)));
    std::string reason;
    const auto runOptions = [&](std::shared_ptr<Handover> store) {
        // Its kernel programs send DNS to link-local resolvers to the DNS listeners.
        TunnelHostOptions options = watchingGroup();
        for (auto& loop : loops) options.flowLoops.push_back(&loop->context());
        options.handover =
            std::make_shared<CaptureHandover>(std::move(store), kv::bpf::ListenerMigration::load(reason));
        return options;
    };
    const auto settings = captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("fd77::", "8080", 64)});
    testing::HandoverStore first, second;
    ASSERT_EQ(start(settings, runOptions(std::make_shared<Handover>(std::map<std::string, UniqueFd>{}, first.store()))),
              std::nullopt);
    std::map<std::string, std::uint16_t> stored;
    for (const char* name : {kStoredTCP4, kStoredTCP6, kStoredDNSTCP4, kStoredDNSTCP6})
        if (const auto port = portOf(first.descriptor(name))) stored[name] = port;
    ASSERT_TRUE(stored.contains(kStoredTCP4) && stored.contains(kStoredTCP6)) << ::testing::PrintToString(stored);
    if (!stored.contains(kStoredDNSTCP4)) ADD_FAILURE() << "no link-local DNS listener was handed over: " << reason;
    std::set<std::uint16_t> ports;
    for (const auto& [name, port] : stored) ports.insert(port);
    // Killed: its listeners close (each on its loop), and the store keeps the table and the ones
    // handed over.
    thread_->call([&] {
        host_.reset();
        return 0;
    });
    ASSERT_TRUE(kv::testing::pollUntil([&] { return waitingOn(ports).size() == stored.size(); }));

    // Connected in the namespace, from its thread; the kernel completes each handshake.
    std::vector<UniqueFd> clients;
    const auto connectTo = [&clients](const asio::ip::tcp::endpoint& to, int count) {
        for (int i = 0; i < count; ++i) {
            UniqueFd fd(::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
            timeval limit{5, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) != 0) return false;
            clients.push_back(std::move(fd));
        }
        return true;
    };
    const asio::ip::tcp::endpoint captured4(asio::ip::make_address("10.77.0.2"), 8080),
        captured6(asio::ip::make_address("fd77::2"), 8080);
    const auto connectCaptured = [&](int count) { return connectTo(captured4, count) && connectTo(captured6, count); };
    constexpr int kWhileNone = 12, kWhileStarting = 12, kToDNS = 3;
    ASSERT_TRUE(thread_->call([&] {
        bool connected = connectCaptured(kWhileNone);
        // Straight to the DNS listeners, as the kernel sends TCP DNS to a link-local resolver there.
        for (const auto& [name, loopback] :
             {std::pair{kStoredDNSTCP4, asio::ip::address(asio::ip::address_v4::loopback())},
              std::pair{kStoredDNSTCP6, asio::ip::address(asio::ip::address_v6::loopback())}})
            if (stored.contains(name)) connected = connected && connectTo({loopback, stored[name]}, kToDNS);
        return connected;
    }));
    ASSERT_EQ(waitingOn({stored[kStoredTCP4], stored[kStoredTCP6]}), (std::vector<unsigned>{kWhileNone, kWhileNone}))
        << "the connections did not wait for the next run";

    auto provider = std::make_shared<ConnectingProvider>();
    provider->settings = settings;
    bool connectedWhileStarting = false;
    provider->connections = [&] { connectedWhileStarting = connectCaptured(kWhileStarting); };
    provider_ = provider;
    std::vector<unsigned> waitingAtStart;
    auto started = std::make_shared<std::promise<std::optional<kv::Error>>>();
    LoopGate busy(loops);
    thread_->call([&] {
        host_ = std::make_unique<TunnelHost>(thread_->io(), kv::testing::systemClock(),
                                             kv::testing::withCopyRelay(runOptions(first.nextRun(second))),
                                             [provider] { return provider; });
        host_->startTunnel({}, [&, started](std::optional<kv::Error> error) {
            waitingAtStart = waitingOn(ports);
            started->set_value(error);
        });
        return 0;
    });
    auto result = started->get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(result.get(), std::nullopt);
    busy.open();
    EXPECT_TRUE(connectedWhileStarting);
    EXPECT_FALSE(waitingAtStart.empty());
    EXPECT_TRUE(std::ranges::all_of(waitingAtStart, [](unsigned n) { return n == 0; }))
        << "waiting in the queues when the start completed: " << ::testing::PrintToString(waitingAtStart) << " "
        << reason;
    EXPECT_TRUE(provider->waitForFlows(2 * (kWhileNone + kWhileStarting))) << provider->flows().size();

    // The loops outlive the host.
    thread_->call([&] {
        host_.reset();
        return 0;
    });
}

TEST_F(CaptureTest, TakenTcpFlowsAreServedByTheProvider) {
    provider_->tcpHandler = [](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        asio::co_spawn(
            flow->executor(),
            [flow]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                std::string request;
                for (;;) {
                    auto [ec, data] = co_await flow->readData(testing::useTuple);
                    if (ec || data.empty()) break;
                    request.append(data.begin(), data.end());
                    if (request.find("\r\n\r\n") != std::string::npos) break;
                }
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nprovider";
                co_await flow->writeData(ByteBuffer(reply.begin(), reply.end()), asio::use_awaitable);
                flow->closeWriteWithError();
                flow->closeReadWithError();
            },
            asio::detached);
        return true;
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.99", "80", 32)})), std::nullopt);
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "http://10.77.0.99/"});
    EXPECT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output, "provider");
}

TEST_F(CaptureTest, AcceptedFlowsUseACongestionControlWithoutPacing) {
    // The namespace's default made a pacing one, as a machine's may be.
    auto available = ns_->exec({"cat", "/proc/sys/net/ipv4/tcp_available_congestion_control"});
    if (available.output.find("bbr") == std::string::npos)
        GTEST_SKIP() << "the kernel has no bbr, so no pacing default to override (" << available.output << ")";
    auto set = ns_->exec({"sysctl", "-w", "net.ipv4.tcp_congestion_control=bbr"});
    ASSERT_EQ(set.exitCode, 0) << set.output;
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("fd77::2", 8080);
    std::mutex mutex;
    std::vector<std::string> accepted;  // the congestion control of each accepted flow's socket
    provider_->tcpHandler = [&](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        std::lock_guard lock(mutex);
        accepted.push_back(kv::async::congestionControl(flow->nativeHandle()));
        return false;
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("fd77::", "8080", 64)})),
              std::nullopt);
    constexpr int kEach = 2;
    for (const char* url : {"http://10.77.0.2:8080/", "http://[fd77::2]:8080/"}) {
        for (int i = 0; i < kEach; ++i) {
            auto curl = ns_->exec({"curl", "-g", "-s", "-S", "--max-time", "10", "--data-binary", "paced?", url});
            ASSERT_EQ(curl.exitCode, 0) << url << ": " << curl.output;
            EXPECT_EQ(curl.output, "paced?");
        }
    }
    ASSERT_TRUE(provider_->waitForFlows(2 * kEach));
    std::lock_guard lock(mutex);
    ASSERT_EQ(accepted.size(), 2u * kEach);
    for (const auto& name : accepted) EXPECT_TRUE(name == "cubic" || name == "reno") << name;
    // What they would have inherited: the namespace's default.
    thread_->call([&] {
        asio::io_context io;
        asio::ip::tcp::socket probe(io);
        probe.open(asio::ip::tcp::v4());
        EXPECT_EQ(kv::async::congestionControl(probe.native_handle()), "bbr");
        return 0;
    });
}

TEST_F(CaptureTest, AtTheDescriptorCeilingNewFlowsAreResetAtOnce) {
    if (testing::LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    // The provider takes every flow and echoes it until the application closes.
    provider_->tcpHandler = [](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        asio::co_spawn(
            flow->executor(),
            [flow]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                for (;;) {
                    auto [ec, data] = co_await flow->readData(testing::useTuple);
                    if (ec || data.empty()) break;
                    auto [writeError] = co_await flow->writeData(std::move(data), testing::useTuple);
                    if (writeError) break;
                }
                flow->closeWriteWithError();
                flow->closeReadWithError();
            },
            asio::detached);
        return true;
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.99", "80", 32)})), std::nullopt);

    // Every application socket is made first, inside the namespace: connecting needs no descriptor.
    constexpr int kHeld = 4, kExtra = 3, kLater = 2;
    auto sockets = [&](int n) {
        return thread_->call([n] {
            std::vector<UniqueFd> made;
            for (int i = 0; i < n; ++i) {
                made.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                timeval limit{10, 0};
                ::setsockopt(made.back().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ::setsockopt(made.back().get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            }
            return made;
        });
    };
    auto held = sockets(kHeld), extra = sockets(kExtra), later = sockets(kLater);
    auto connectCaptured = [](const UniqueFd& fd) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        to.sin_addr.s_addr = htonl(0x0a4d0063);
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    };
    auto echoes = [](const UniqueFd& fd) {
        const std::string text = "ping";
        if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return false;
        std::string back(text.size(), '\0');
        return ::recv(fd.get(), back.data(), back.size(), MSG_WAITALL) == ssize_t(back.size()) && back == text;
    };
    auto resetWithin = [](const UniqueFd& fd, int milliseconds) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, milliseconds) != 1) return false;
        char c;
        return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) <= 0;
    };
    for (auto& fd : held) {
        ASSERT_TRUE(connectCaptured(fd));
        ASSERT_TRUE(echoes(fd));
    }

    testing::LoweredDescriptorLimit ceiling;
    if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
    for (auto& fd : extra) {
        ASSERT_TRUE(connectCaptured(fd));  // the kernel completes the handshake
        EXPECT_TRUE(resetWithin(fd, 1000)) << "a flow waited in the backlog";
    }
    for (auto& fd : held) EXPECT_TRUE(echoes(fd));
    held[0].reset();
    held[1].reset();
    for (auto& fd : later) {
        ASSERT_TRUE(connectCaptured(fd));
        EXPECT_TRUE(echoes(fd));
    }
}

TEST_F(CaptureTest, MarkedSocketsAreNotCaptured) {
    addHttpServer("10.77.0.2", 8080);
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32)})), std::nullopt);
    const asio::ip::tcp::endpoint server(asio::ip::make_address("10.77.0.2"), 8080);
    testing::NamespaceThread client(*ns_);  // blocking client beside the host's thread
    auto exchange = [&](bool marked) {
        return client.call([&] {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            if (marked) {
                EXPECT_FALSE(markSocket(socket, asio::ip::tcp::v4()));
            }
            socket.connect(server);
            std::string request = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
            asio::write(socket, asio::buffer(request));
            std::string reply;
            std::error_code ec;
            asio::read(socket, asio::dynamic_buffer(reply), ec);
            return reply;
        });
    };
    EXPECT_TRUE(exchange(true).ends_with("\r\n\r\nok"));
    EXPECT_EQ(provider_->flows().size(), 0u);
    EXPECT_EQ(servers_[0]->connections(), 1u);

    // The same connection unmarked is captured, and attributed to this process.
    EXPECT_TRUE(exchange(false).ends_with("\r\n\r\nok"));
    ASSERT_TRUE(provider_->waitForFlows(1));
    ASSERT_TRUE(provider_->flows().front().token.has_value());
    EXPECT_EQ(provider_->flows().front().token->pid, ::getpid());
}

TEST_F(CaptureTest, PerPortProfilesLoadAsRanges) {
    addHttpServer("10.77.0.2", 40000);
    std::vector<NENetworkRule> rules;
    for (const char* host : {"10.77.0.2", "10.77.0.3", "fd77::2"})
        for (int port = 1; port <= 65535; ++port)
            if (port != 53)
                rules.push_back(captureRule(host, std::to_string(port),
                                            std::string(host).find(':') != std::string::npos ? 128 : 32));
    rules.push_back(captureRule("printer.lan", "443", 0));
    ASSERT_EQ(start(captureSettings(std::move(rules))), std::nullopt);
    auto set = ns_->exec({"nft", "list", "set", "inet", "kestrelvane", "tcp4"});
    // The host rule brings DNS capture, which fills the gap at port 53.
    EXPECT_NE(set.output.find("10.77.0.2/31 . 1-65535"), std::string::npos) << set.output;
    EXPECT_NE(set.output.find("0.0.0.0-10.77.0.1 . 53"), std::string::npos) << set.output;
    EXPECT_EQ(ns_->exec({"nft", "list", "set", "inet", "kestrelvane", "host0_4"}).exitCode, 0) << "the host's set";
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "high", "http://10.77.0.2:40000/"});
    EXPECT_EQ(curl.output, "high");
    EXPECT_TRUE(provider_->waitForFlows(1));
}

TEST_F(CaptureTest, LongPortListsOnManyAddressesLoadAsPortSetRules) {
    addHttpServer("10.77.0.2", 40001);
    // Too many address-port pairs to list: the capture takes one rule with two sets.
    std::vector<NEPortRange> ranges;
    for (int i = 0; i < 600; ++i)
        ranges.push_back({static_cast<std::uint16_t>(39001 + 2 * i), static_cast<std::uint16_t>(39001 + 2 * i)});
    auto ports = std::make_shared<const NEPortList>(std::move(ranges));
    auto settings = captureSettings({});
    for (int i = 0; i < 2000; ++i)
        settings.includedNetworkRules.append(
            {captureRule("10.88." + std::to_string(i / 200) + "." + std::to_string(i % 200), "0", 32), std::nullopt,
             ports});
    settings.includedNetworkRules.append({captureRule("10.77.0.2", "0", 32), std::nullopt, ports});
    ASSERT_EQ(start(std::move(settings)), std::nullopt);
    auto chain = ns_->exec({"nft", "list", "chain", "inet", "kestrelvane", "output_nat"});
    EXPECT_NE(chain.output.find("tcp dport { 39001, 39003,"), std::string::npos) << chain.output.substr(0, 2000);
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "set", "http://10.77.0.2:40001/"});
    EXPECT_EQ(curl.output, "set");
    EXPECT_TRUE(provider_->waitForFlows(1));
}

}  // namespace
}  // namespace kv::netext

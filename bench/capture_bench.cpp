// Throughput of the hand-back path against uncaptured traffic, and the cost of a process lookup
// with many processes running. Needs root (network namespace, nftables).
//   build/bench/capture_bench --benchmark_filter=...

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The benchmarks time five things: traffic through a TunnelHost, looking up the process behind a
// connection, compiling and loading capture rules, choosing a learned host name, and peeking at a
// connection's first bytes. The two traffic benchmarks share one CaptureSetup, built on first use,
// and run the same client code against a port the capture rules name and a port they don't, so the
// two labels compare directly. Their sockets are opened on threads that have entered the test
// namespace, because a network namespace belongs to a thread. The remaining benchmarks build their
// own state, apart from the crowds of sleeping processes, which stay until the program exits.
extern char** environ;

#include "platform/base/SystemClock.hpp"
#include "extension/relay/DirectRelay.hpp"
#include "platform/netext/FirstBytes.hpp"
#include "platform/netext/HostCapture.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "tests/support/Netns.hpp"

namespace {

using namespace kv::netext;
using kv::testing::NamespaceThread;
using kv::testing::TestNamespace;

// The provider's rules name this port and the one 1000 above it, so 5001 (sink) and 6001 (echo)
// are captured. 5002 and 6002 on the same address match no rule and give the baseline.
constexpr std::uint16_t kCapturedPort = 5001;
constexpr std::uint16_t kDirectPort = 5002;
const auto kServer = asio::ip::make_address("10.77.0.2");

/// Hands every flow back: the path Direct rules take.
class HandBackProvider : public NETransparentProxyProvider {
public:
    // Completion is passed on from the settings callback together with its error, so whoever waits
    // for the start learns how applying the rules went, not merely that this method returned.
    void startProxy(Options, std::function<void(std::optional<kv::Error>)> completion) override {
        auto settings = NETransparentProxyNetworkSettings::initWithTunnelRemoteAddress("127.0.0.1");
        // The int() gives both list elements one type: kCapturedPort + 1000 is promoted to int,
        // and a braced list of a uint16_t and an int would not compile here.
        for (int port : {int(kCapturedPort), kCapturedPort + 1000})
            settings.includedNetworkRules.push_back(NENetworkRule::initWithRemoteNetwork(
                NWHostEndpoint::endpointWithHostname("10.77.0.2", std::to_string(port)), 32, std::nullopt, 0,
                NENetworkRuleProtocol::TCP, NETrafficDirection::outbound));
        // The callback holds its own copy of completion, so it may run after startProxy has
        // returned.
        setTunnelNetworkSettings(settings, [completion](std::optional<kv::Error> error) { completion(error); });
    }
    // Returning false declines the flow, which leaves it to the relay set in TunnelHostOptions.
    // The count shows that flows really came this way.
    bool handleNewFlow(const std::shared_ptr<NEAppProxyFlow>&) override {
        ++offered;
        return false;
    }
    // Static because the host makes the provider through a factory and the benchmarks hold no
    // pointer to it; atomic because the host's io_context runs on several threads.
    static inline std::atomic<std::size_t> offered{0};
};

/// Servers on blocking threads in the namespace: "sink" reads to the end, "echo" sends back.
class ThreadServer {
public:
    // Returns only when the port is listening, so clients may connect straight away. port and echo
    // are copied into the thread, which outlives the constructor's parameters; ns is used by
    // reference, but only before the wait below ends.
    ThreadServer(const TestNamespace& ns, std::uint16_t port, bool echo) {
        std::promise<void> listening;
        thread_ = std::thread([&, port, echo] {
            // Must come before the acceptor is made: a socket stays in the namespace its creating
            // thread was in.
            ns.enter();
            acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(kServer, port));
            acceptor_->listen(1024);
            listening.set_value();
            for (;;) {
                std::error_code ec;
                auto socket = std::make_shared<asio::ip::tcp::socket>(acceptor_->accept(ec));
                // The destructor's shutdown makes the blocked accept fail, which is how this
                // thread ends.
                if (ec) return;
                // Each connection gets a detached thread, and the captured shared_ptr keeps its
                // socket alive after the accept loop has moved on.
                std::thread([socket = socket, echo] {
                    std::vector<char> buffer(1 << 20);
                    std::error_code error;
                    for (;;) {
                        auto n = socket->read_some(asio::buffer(buffer), error);
                        if (error) break;
                        if (echo) asio::write(*socket, asio::buffer(buffer.data(), n), error);
                    }
                    // Reached after the client's end of stream (or an error). The bulk client
                    // waits for this half-close as its sign that everything sent has been read, so
                    // it must not move ahead of the loop.
                    socket->shutdown(asio::socket_base::shutdown_send, error);
                }).detach();
            }
        });
        listening.get_future().wait();
    }
    // Shutting the listening socket down wakes the accept that thread_ is blocked in; without
    // that, join() would wait forever. The descriptor itself is closed later, when acceptor_ is
    // destroyed.
    ~ThreadServer() {
        std::error_code ignored;
        ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
        thread_.join();
    }

private:
    // Declared before acceptor_ so that it is destroyed after it. Nothing calls run() on it, since
    // the server uses blocking calls only.
    asio::io_context io_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::thread thread_;
};

/// Echo server on an io_context in the namespace (connections are many and short).
class EchoServer {
public:
    // The acceptor is made on the namespace thread, and the accept loop is spawned on that
    // thread's io_context, so one thread serves all connections without locks.
    EchoServer(NamespaceThread& thread, std::uint16_t port) {
        thread.call([&] {
            acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(thread.io(), asio::ip::tcp::endpoint(kServer, port));
            acceptor_->listen(1024);
            asio::co_spawn(thread.io(), accept(), asio::detached);
            return 0;
        });
    }
    void close() {
        std::error_code ignored;
        acceptor_->close(ignored);
    }

private:
    // as_tuple returns errors as values instead of throwing, so a closed acceptor simply ends the
    // loop.
    asio::awaitable<void> accept() {
        constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        for (;;) {
            auto [ec, socket] = co_await acceptor_->async_accept(tuple);
            if (ec) co_return;
            // Spawned rather than awaited, so a slow connection does not hold up the next accept.
            asio::co_spawn(acceptor_->get_executor(), echo(std::move(socket)), asio::detached);
        }
    }
    // Static and given the socket by value: the coroutine frame owns all it needs and does not
    // touch the EchoServer.
    static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
        constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        std::vector<char> buffer(65536);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
            if (ec) break;
            // The write is awaited before the next read because both use the same buffer. Only the
            // n bytes just read go back.
            co_await asio::async_write(socket, asio::buffer(buffer.data(), n), tuple);
        }
        std::error_code ignored;
        // The client reads until end of stream, so without this half-close its read would not
        // finish while the socket stayed open. The error is ignored because the peer may be gone
        // already.
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
    }
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// Everything the traffic benchmarks need: the namespace, sink and echo servers, a client thread,
// and a started TunnelHost. Servers listen before the tunnel starts. An empty error means it is
// ready to use; otherwise some pointers may be null, so callers test error first.
struct CaptureSetup {
    std::unique_ptr<TestNamespace> ns;
    const kv::Clock& clock = kv::systemClock();
    std::unique_ptr<NamespaceThread> hostThread;
    std::unique_ptr<NamespaceThread> clientThread;
    std::unique_ptr<TunnelHost> host;
    std::vector<std::thread> hostHelpers;
    std::vector<std::unique_ptr<ThreadServer>> servers;
    std::unique_ptr<NamespaceThread> echoThread;
    std::vector<std::unique_ptr<EchoServer>> echoServers;
    std::string error;

    CaptureSetup() {
        ns = TestNamespace::create(error);
        // Leaves the thread pointers null, with error set by create(); the destructor tests for
        // that.
        if (!ns) return;
        hostThread = std::make_unique<NamespaceThread>(*ns);
        clientThread = std::make_unique<NamespaceThread>(*ns);
        for (auto port : {kCapturedPort, kDirectPort})
            servers.push_back(std::make_unique<ThreadServer>(*ns, port, false));
        echoThread = std::make_unique<NamespaceThread>(*ns);
        // Echo servers sit on 6001 and 6002. The sums are int, hence the cast back to a 16-bit
        // port.
        for (auto port : {kCapturedPort + 1000, kDirectPort + 1000})
            echoServers.push_back(std::make_unique<EchoServer>(*echoThread, static_cast<std::uint16_t>(port)));
        // The host's io_context runs on several threads, as the extension's may.
        for (int i = 0; i < 3; ++i)
            hostHelpers.emplace_back([this] {
                // Each helper enters the namespace itself, because handlers on this io_context may
                // open sockets on whichever thread runs them.
                ns->enter();
                hostThread->io().run();
            });
        hostThread->call([&] {
            // The hand-back measured here is the product's: the extension's relay carries it.
            TunnelHostOptions options;
            options.handBackRelay = kv::ext::directRelay(nullptr);
            host = std::make_unique<TunnelHost>(hostThread->io(), clock, options,
                                                [] { return std::make_shared<HandBackProvider>(); });
            return 0;
        });
        // The start reports through a callback, so the promise turns it into a blocking wait. The
        // wait also keeps `started` alive, which the callback holds by reference.
        std::promise<std::optional<kv::Error>> started;
        host->startTunnel({}, [&](std::optional<kv::Error> e) { started.set_value(e); });
        if (auto e = started.get_future().get()) error = e->text();
    }
    // The order matters. The host is destroyed on its own thread while the io_context still runs;
    // only then is the context stopped, which lets the helpers return from run() and be joined.
    // They must be joined before hostThread goes, since they use its io_context. The null tests
    // cover a namespace that could not be created.
    ~CaptureSetup() {
        if (hostThread)
            hostThread->call([&] {
                host.reset();
                return 0;
            });
        if (hostThread) hostThread->io().stop();
        for (auto& helper : hostHelpers) helper.join();
        servers.clear();
        if (echoThread)
            echoThread->call([&] {
                // Destroyed on the thread that runs their accept loops, so an acceptor is not
                // closed while a handler uses it on another thread.
                echoServers.clear();
                return 0;
            });
    }

    // Built by the first benchmark that asks and kept until exit. A failed setup is not tried
    // again: its error stays, and each traffic benchmark skips itself with it.
    static CaptureSetup& shared() {
        static CaptureSetup setup;
        return setup;
    }
};

/// One connection sends `total` bytes to the sink and waits until the server has read them all.
void BM_BulkTransfer(benchmark::State& state) {
    auto& setup = CaptureSetup::shared();
    if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
    const bool captured = state.range(0) == 1;
    // 1 GiB, sent below as 1024 chunks of 1 MiB.
    const std::size_t total = std::size_t(1) << 30;
    for (auto _ : state) {
        // Runs on the client thread so that the socket is opened inside the namespace.
        bool ok = setup.clientThread->call([&] {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            std::error_code ec;
            socket.connect({kServer, captured ? kCapturedPort : kDirectPort}, ec);
            if (ec) return false;
            std::vector<char> chunk(1 << 20, 'x');
            for (std::size_t sent = 0; sent < total; sent += chunk.size()) asio::write(socket, asio::buffer(chunk), ec);
            // Ends only the sending side: the sink sees end of stream, while this socket can still
            // receive the sink's own end.
            socket.shutdown(asio::socket_base::shutdown_send, ec);
            char byte;
            socket.read_some(asio::buffer(&byte, 1), ec);  // the server ends after reading everything
            // Only a clean end of stream counts. A reset gives a different error and makes the
            // iteration fail.
            return ec == asio::error::eof;
        });
        if (!ok) return state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    // exchange(0) reads the count and clears it, so the next benchmark starts from zero.
    state.counters["offered"] = static_cast<double>(HandBackProvider::offered.exchange(0));
    state.SetLabel(captured ? "hand-back" : "uncaptured");
}
// Real time is used because most of the work happens on server and host threads, which the
// benchmark thread's CPU time does not include. Arg 0 is the uncaptured port, 1 the captured one.
BENCHMARK(BM_BulkTransfer)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// 200 connections at once, each sending 16 KiB and reading the echo.
void BM_ParallelShortConnections(benchmark::State& state) {
    auto& setup = CaptureSetup::shared();
    if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
    const bool captured = state.range(0) == 1;
    const int connections = 200;
    const std::size_t size = 16384;
    const asio::ip::tcp::endpoint server(kServer, captured ? kCapturedPort + 1000 : kDirectPort + 1000);
    for (auto _ : state) {
        int completed = setup.clientThread->call([&] {
            asio::io_context io;
            // A plain int is enough: all 200 coroutines run on the one thread that calls io.run()
            // below.
            int done = 0;
            for (int i = 0; i < connections; ++i) {
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
                        asio::ip::tcp::socket socket(io);
                        auto [connectError] = co_await socket.async_connect(server, tuple);
                        if (connectError) co_return;
                        std::vector<char> data(size, 'y');
                        co_await asio::async_write(socket, asio::buffer(data), tuple);
                        // Tells the echo server that the request is complete; it then closes its
                        // side, which ends the read below.
                        socket.shutdown(asio::socket_base::shutdown_send);
                        std::string echoed;
                        // Reads until end of stream, so an eof error is the normal outcome. That
                        // is why success is judged by the echoed size and not by the error.
                        co_await asio::async_read(socket, asio::dynamic_buffer(echoed), tuple);
                        if (echoed.size() == size) ++done;
                    },
                    asio::detached);
            }
            // Returns once every coroutine has finished, so done is final when it is returned.
            io.run();
            return done;
        });
        if (completed != connections) return state.SkipWithError("connections failed");
    }
    // Makes the reported rate connections per second: 20 iterations count as 4000 items.
    state.SetItemsProcessed(state.iterations() * connections);
    state.counters["offered"] = static_cast<double>(HandBackProvider::offered.exchange(0));
    state.SetLabel(captured ? "hand-back" : "uncaptured");
}
BENCHMARK(BM_ParallelShortConnections)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- process lookup ---------------------------------------------------------------------------

/// Processes that only sleep (at most 5 minutes, should this program die), as another user or ours.
class Crowd {
public:
    // With a uid the command becomes setpriv, its options, then sleep 300. setpriv replaces itself
    // with sleep, so the recorded pid is still the sleeping process.
    Crowd(int count, std::optional<uid_t> uid) {
        std::vector<std::string> argv = {"sleep", "300"};
        if (uid) {
            auto id = std::to_string(*uid);
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        std::vector<char*> args;
        // Taken only after argv is complete, because the insert above can move the strings and
        // leave earlier pointers dangling. posix_spawnp needs the closing null.
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        for (int i = 0; i < count; ++i) {
            pid_t pid = -1;
            // A failed spawn is left out, so size() can be below count; the benchmark checks for
            // that before measuring.
            if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pids_.push_back(pid);
        }
    }
    // All are killed before the first wait, so the waits do not add up. Waiting reaps them, so no
    // zombies stay behind.
    ~Crowd() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

    // Starts each kind of crowd once and reuses it for later runs with the same argument.
    // operator[] inserts a null pointer for a new key, which is what the test below looks for.
    static Crowd& of(bool otherUser) {
        static std::map<bool, std::unique_ptr<Crowd>> crowds;
        auto& crowd = crowds[otherUser];
        if (!crowd) crowd = std::make_unique<Crowd>(2000, otherUser ? std::optional<uid_t>(65534) : std::nullopt);
        return *crowd;
    }

private:
    std::vector<pid_t> pids_;
};

/// A child that opens a new connection to `server` each time it is asked to.
class Connector {
public:
    // Forks a child driven by two pipes: one byte on `ask` requests a connection, one byte on
    // `told` answers. If a pipe cannot be made, the descriptors stay -1 and connect() returns
    // false.
    explicit Connector(const asio::ip::tcp::endpoint& server) {
        int ask[2], told[2];
        // Close-on-exec keeps the sleeping processes started later from inheriting these pipes. A
        // copy of the write end of `ask` in one of them would stop the child from ever seeing end
        // of file.
        if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The child closes its own copy of the write end of `ask` for the same reason. It leaves
        // through _exit, which skips the static destructors and exit handlers copied from the
        // parent.
        if (pid_ == 0) {
            ::close(ask[1]);
            ::close(told[0]);
            asio::io_context io;
            // Sockets are kept open, so a connection still belongs to this process when it is
            // looked up.
            std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
            char command;
            // Ends when the parent closes its end of the pipe and read returns 0.
            while (::read(ask[0], &command, 1) == 1) {
                sockets.push_back(std::make_unique<asio::ip::tcp::socket>(io));
                std::error_code ec;
                sockets.back()->connect(server, ec);
                char ok = ec ? '0' : '1';
                if (::write(told[1], &ok, 1) != 1) break;
            }
            ::_exit(0);
        }
        ::close(ask[0]);
        ::close(told[1]);
        ask_ = ask[1];
        told_ = told[0];
    }
    // Closing ask_ is what makes the child leave its loop, so it has to come before waitpid, which
    // would otherwise block.
    ~Connector() {
        ::close(ask_);
        ::close(told_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // Blocks until the child has answered. True means the connection is established in the kernel,
    // even though nobody has accepted it yet.
    bool connect() {
        char command = 'c', ok = 0;
        return ::write(ask_, &command, 1) == 1 && ::read(told_, &ok, 1) == 1 && ok == '1';
    }

private:
    pid_t pid_ = -1;
    int ask_ = -1, told_ = -1;
};

/// Arg 0: the 2000 processes run as this user (0) or another (1). Arg 1: the connection's
/// process 0 = has connected before (the common case), 1 = is new (started after the crowd, never
/// seen), 2 = is older than the crowd and never seen, with empty caches (the worst case).
void BM_ProcessLookup(benchmark::State& state) {
    if (::geteuid() != 0) return state.SkipWithError("needs root to look at other users' processes");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    auto old = std::make_unique<Connector>(acceptor.local_endpoint());  // older than the crowd
    auto& crowd = Crowd::of(state.range(0) == 1);
    if (crowd.size() != 2000) return state.SkipWithError("could not start 2000 processes");
    const auto variant = state.range(1);
    auto identifier = std::make_unique<kv::proc::ConnectionIdentifier>();
    // Makes `connector` open a connection and describes it from the connecting side: its address
    // first, the acceptor's second. The accepted socket closes on return, but the child keeps its
    // own end open.
    auto keyFor = [&](Connector& connector) -> std::optional<kv::proc::ConnectionKey> {
        // Tested before accept(), which would block if no connection had been made.
        if (!connector.connect()) return std::nullopt;
        auto accepted = acceptor.accept();
        auto peer = accepted.remote_endpoint();
        return kv::proc::ConnectionKey{IPPROTO_TCP,
                                       {peer.address(), peer.port()},
                                       {acceptor.local_endpoint().address(), acceptor.local_endpoint().port()}};
    };
    if (variant != 2) {  // a running extension has seen the crowd and, for variant 0, the process
        auto key = keyFor(*old);
        if (!key || !identifier->auditToken(*key)) return state.SkipWithError("warm-up lookup failed");
    }
    benchmark::IterationCount found = 0;
    for (auto _ : state) {
        // Forking, connecting and emptying caches are kept out of the measured time; only
        // auditToken runs with the timer on.
        state.PauseTiming();
        std::unique_ptr<Connector> fresh;
        if (variant == 1) fresh = std::make_unique<Connector>(acceptor.local_endpoint());
        // A new identifier starts with empty caches, so every iteration of this variant pays the
        // full search.
        if (variant == 2) identifier = std::make_unique<kv::proc::ConnectionIdentifier>();
        auto key = keyFor(fresh ? *fresh : *old);
        if (!key) return state.SkipWithError("connect failed");
        state.ResumeTiming();
        auto token = identifier->auditToken(*key);
        benchmark::DoNotOptimize(token);
        state.PauseTiming();
        if (token) ++found;
        // Done while the timer is paused, because the destructor waits for the child to exit.
        fresh.reset();
        state.ResumeTiming();
    }
    if (found != state.iterations()) state.SkipWithError("a lookup found no process");
    // Indexed by the second argument, so the order must follow the variants 0, 1 and 2.
    static const char* kinds[] = {"known process", "new process", "old unseen process, empty caches"};
    state.SetLabel(
        std::string(state.range(0) ? "2000 processes of another user, " : "2000 processes of the same user, ") +
        kinds[variant]);
}
BENCHMARK(BM_ProcessLookup)->ArgsProduct({{0, 1}, {0, 1, 2}})->Iterations(20)->Unit(benchmark::kMicrosecond);

// ---- applying settings -------------------------------------------------------------------------

/// Arg: addresses, each with a rule per port (1-65535 without 53), as the rule engine emits them.
NETransparentProxyNetworkSettings perPortProfile(int addresses) {
    auto settings = NETransparentProxyNetworkSettings::initWithTunnelRemoteAddress("127.0.0.1");
    for (int a = 0; a < addresses; ++a) {
        auto host = "10.66." + std::to_string(a / 256) + "." + std::to_string(a % 256);
        for (int port = 1; port <= 65535; ++port)
            if (port != 53)
                settings.includedNetworkRules.push_back(NENetworkRule::initWithRemoteNetwork(
                    NWHostEndpoint::endpointWithHostname(host, std::to_string(port)), 32, std::nullopt, 0,
                    NENetworkRuleProtocol::TCP, NETrafficDirection::outbound));
    }
    // With prefix length 0 the address only picks the family, so these two rules cover UDP port 53
    // to any IPv4 or IPv6 destination.
    for (const char* host : {"0.0.0.1", "::1"})
        settings.includedNetworkRules.push_back(
            NENetworkRule::initWithRemoteNetwork(NWHostEndpoint::endpointWithHostname(host, "53"), 0, std::nullopt, 0,
                                                 NENetworkRuleProtocol::UDP, NETrafficDirection::outbound));
    return settings;
}

// The settings are built once outside the loop, so only the compile step is timed. Arg 1 gives
// 65,534 + 2 = 65,536 rules, arg 20 gives 1,310,682.
void BM_CompileProfile(benchmark::State& state) {
    auto settings = perPortProfile(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(compileCaptureRules(settings));
    state.counters["rules"] = static_cast<double>(settings.includedNetworkRules.size());
}
BENCHMARK(BM_CompileProfile)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

/// setTunnelNetworkSettings end to end: compile and one nftables transaction, in a namespace.
void BM_ApplyProfile(benchmark::State& state) {
    std::string error;
    auto ns = TestNamespace::create(error);
    if (!ns) return state.SkipWithError(error.c_str());
    NamespaceThread thread(*ns);
    // The second argument adds whole-address rules in steps of four: i = 4999 gives 19,996, so
    // 10.99.78.28. With arguments 1 and 5000 the total is 65,536 + 5000 = 70,536 rules.
    auto settings = perPortProfile(static_cast<int>(state.range(0)));
    // Many distinct blocks too: every 4th address of a /16, all ports.
    for (int i = 0; i < state.range(1); ++i)
        settings.includedNetworkRules.push_back(NENetworkRule::initWithRemoteNetwork(
            NWHostEndpoint::endpointWithHostname(
                "10.99." + std::to_string(i * 4 / 256) + "." + std::to_string(i * 4 % 256), "0"),
            32, std::nullopt, 0, NENetworkRuleProtocol::TCP, NETrafficDirection::outbound));
    // Made, loaded and destroyed through thread.call, so that the rules go into the test namespace
    // and not the one the benchmark thread is in.
    auto rules = thread.call([] { return std::make_unique<NftablesRules>(NftablesCaptureOptions{}); });
    CaptureRulesetConfig config;
    config.bypassMark = bypassMark();
    // Nothing listens on these ports: the benchmark only loads rules and sends no traffic.
    config.tcpPort4 = config.tcpPort6 = 4000;
    config.udpPort4 = config.udpPort6 = 4001;
    std::size_t elements = 0;
    for (auto _ : state) {
        auto failure = thread.call([&] {
            auto compiled = compileCaptureRules(settings);
            elements = compiled.elementCount();
            return rules->load(compiled, config);
        });
        if (failure) return state.SkipWithError(failure->text().c_str());
    }
    thread.call([&] {
        rules.reset();
        return 0;
    });
    state.counters["rules"] = static_cast<double>(settings.includedNetworkRules.size());
    state.counters["elements"] = static_cast<double>(elements);
}
BENCHMARK(BM_ApplyProfile)->Args({1, 0})->Args({20, 0})->Args({1, 5000})->Iterations(3)->Unit(benchmark::kMillisecond);

/// The per-connection name lookup of a captured connection to a learned address, side by side:
/// 0, the newest name alone (what it was); 1, the choice for an address with one name that the
/// connecting process looked up; 2, with two names, one of them looked up by the connecting
/// process (no bytes read).
void BM_ConnectionName(benchmark::State& state) {
    const kv::Clock& clock = kv::systemClock();
    kv::netext::LearnedHostTable table({}, clock);
    const auto address = asio::ip::make_address("10.0.0.9");
    const kv::netext::LookupProcess curl{4242, 777}, other{4343, 888};
    for (int i = 0; i < 4096; ++i)
        table.learn("n" + std::to_string(i) + ".test", {{asio::ip::address_v4(0x0A010000u + i), 600}}, curl);
    table.learn("a.test", {{address, 600}}, curl);
    // Learned after a.test and by the other process, so the newest name is not the one the
    // connecting process looked up.
    if (state.range(0) == 2) table.learn("b.test", {{address, 600}}, other);
    const kv::netext::LearnedHostTable::ProcessOf process = [&] { return std::optional(curl); };
    for (auto _ : state) {
        if (state.range(0) == 0)
            benchmark::DoNotOptimize(table.hostname(address));
        else
            benchmark::DoNotOptimize(table.choose(address, process));
    }
}
BENCHMARK(BM_ConnectionName)->Arg(0)->Arg(1)->Arg(2);

/// What reading the first bytes costs a client-first connection (its request is there when the
/// connection is named), side by side: 0, the relay's read alone; 1, the peek that names the
/// host, then the same read; 2, the same with a ClientHello over three records.
void BM_FirstBytesOfAClientFirstConnection(benchmark::State& state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    // Completes from the listen backlog before accept() is called, which lets one thread hold both
    // ends.
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    std::string sent = "GET / HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: bench/1\r\nAccept: */*\r\n\r\n";
    if (state.range(0) == 2) {
        const std::string name = "www.example.test";
        // The explicit lengths are needed because the literals contain zero bytes, at which a
        // plain conversion would stop.
        std::string hello = std::string("\x01\x00\x00\x00\x03\x03", 6) + std::string(32, '\x11') +
                            std::string("\x00\x00\x02\x13\x01\x01\x00", 7);
        // Three nested lengths, each counting what follows it. For the 16-character name they are
        // 21, 19 and 16. Each upper byte is fixed at zero, so the name has to stay short.
        std::string sni = std::string("\x00\x00", 2) + char(0) + char(name.size() + 5) + char(0) +
                          char(name.size() + 3) + char(0) + char(0) + char(name.size()) + name;
        hello += std::string(1, char(0)) + char(sni.size()) + sni;
        // Set last, when the size is known. The first four bytes do not count: 72 bytes in total
        // give 68.
        hello[3] = static_cast<char>(hello.size() - 4);
        sent.clear();
        // Splits the 72 bytes into pieces of 30, 30 and 12, each with its own 5-byte header, so 87
        // bytes are sent.
        for (std::size_t at = 0; at < hello.size(); at += 30) {
            const auto piece = hello.substr(at, 30);
            sent += std::string("\x16\x03\x01", 3) + char(0) + char(piece.size()) + piece;
        }
    }
    // Exactly the size of one request, so the read below empties the socket before the next
    // iteration writes again.
    std::string buffer(sent.size(), '\0');
    for (auto _ : state) {
        asio::write(client, asio::buffer(sent));
        if (state.range(0) > 0) {
            std::optional<std::string> host;
            // The peek leaves the bytes in the socket; had it consumed them, the read below would
            // block.
            peekNamedHost(server, std::chrono::milliseconds(300),
                          [&](std::optional<std::string> named) { host = named; });
            // After run() has returned, the io_context counts as stopped, and another run() would
            // return at once without this. run() also finishes before `host`, which the callback
            // holds by reference, goes out of scope.
            io.restart();
            io.run();
            if (!host) state.SkipWithError("no host named");
        }
        asio::read(server, asio::buffer(buffer));
    }
}
BENCHMARK(BM_FirstBytesOfAClientFirstConnection)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

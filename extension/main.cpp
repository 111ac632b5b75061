#include "extension/relay/ConnectionIO.hpp"
#include "extension/core/ExtensionLog.hpp"
#include "extension/core/ProcessExit.hpp"
#include "extension/dns/RemoteDNSHandler.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "extension/testing/StubProvider.hpp"
#include "extension/provider/TransparentProxyProvider.hpp"
#include "extension/service/XPCService.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/ProviderControl.hpp"
#include "platform/netext/SleepMonitor.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/TunnelHost.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <pwd.h>
#include <systemd/sd-daemon.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {


/// KV_EXT_CAPTURE_BACKEND: "nftables" (default) or "memory" (no kernel rules; tests).
kv::netext::CaptureBackend captureBackend() {
    const char* text = std::getenv("KV_EXT_CAPTURE_BACKEND");
    if (text && std::strcmp(text, "memory") == 0) return kv::netext::CaptureBackend::memory;
    return kv::netext::CaptureBackend::nftables;
}

/// KV_EXT_TUNNEL_THREADS: threads that run the capture and the relays (default 2: more set up
/// connections faster but spend much of their time waking each other).
unsigned tunnelThreads() {
    if (const char* text = std::getenv("KV_EXT_TUNNEL_THREADS")) {
        unsigned n = 0;
        std::string_view s(text);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc{} && end == s.data() + s.size() && n >= 1 && n <= 64) return n;
    }
    return 2;
}

/// The tunnel the application starts and stops through the control socket, with the provider
/// the tunnel host creates when it starts. Captured flows and their relays run on an event loop
/// of their own (every flow and the provider keep to their strands, so it may have several
/// threads); the service stays on the main loop.
struct Tunnel {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::unique_ptr<kv::netext::TunnelHost> host;
    std::unique_ptr<kv::netext::ProviderControlServer> control;
    std::unique_ptr<kv::netext::LogindSleepMonitor> sleepMonitor;

    std::optional<kv::Error> start(asio::io_context& loop) {
        // The extension's own connections carry the mark the capture rules let pass.
        kv::ext::setOutboundSocketPreparer([](int fd) { return kv::netext::markSocket(fd); });
        kv::ext::registerDNSFlowHandler(std::make_shared<kv::ext::RemoteDNSHandler>());
        kv::netext::NETransparentProxyProvider::registerFactory(&kv::ext::TransparentProxyProvider::make);
        kv::netext::TunnelHostOptions options;
        options.backend = captureBackend();
        host = std::make_unique<kv::netext::TunnelHost>(io, options);
        kv::netext::ProviderControlOptions controlOptions;
        controlOptions.socketPath = kv::netext::defaultControlSocketPath();
        controlOptions.allowedUser = kv::ext::applicationUser();
        control = std::make_unique<kv::netext::ProviderControlServer>(loop, *host, controlOptions);
        if (auto error = control->start()) return error;
        sleepMonitor = std::make_unique<kv::netext::LogindSleepMonitor>(loop, *host);
        sleepMonitor->start();
        const unsigned count = tunnelThreads();
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this, i] {
                kv::log::setCurrentThreadName("tunnel-" + std::to_string(i));
                io.run();
            });
        }
        return std::nullopt;
    }

    /// Ends the control socket and the sleep monitor (on the main loop's thread).
    void stop() {
        if (sleepMonitor) sleepMonitor->stop();
        if (control) control->stop();
    }

    /// Stops the tunnel's loop, then removes the capture rules. Idempotent.
    void finish() {
        guard.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        threads.clear();
        host.reset();
    }
    ~Tunnel() { finish(); }
};

}  // namespace

// The extension process: one event loop on the main thread until a deliberate exit
// (status 0: start me again; 1: no restart expected) or SIGTERM/SIGINT.
int main(int argc, char** argv) {
    // A supervisor's stop: remove capture rules a stopped or crashed extension left behind.
    if (argc > 1 && std::string_view(argv[1]) == "--cleanup") {
        if (auto error = kv::netext::cleanupCapture()) {
            std::fprintf(stderr, "kestrelvane-ext: %s\n", error->text().c_str());
            return 1;
        }
        return 0;
    }
    auto& log = kv::ext::extensionLog();
    KV_LOG_FN(log, kv::log::Level::verbose, "main", "Extension starting...");
    auto& loop = kv::ext::mainLoop();
    int status = 0;
    int endSignal = 0;
    kv::ext::setProcessExitHandler([&loop, &status](int s) {
        asio::post(loop, [&loop, &status, s] {
            status = s;
            loop.stop();
        });
    });
    asio::signal_set signals(loop, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code& ec, int signal) {
        if (ec) return;
        endSignal = signal;
        loop.stop();
    });
    KV_LOG_FN(log, kv::log::Level::verbose, "main", "Starting XPC service...");
    const auto& service = kv::ext::XPCService::shared();
    if (!service->start()) {
        kv::ext::shutdownLogForwarding();
        return 1;
    }
    Tunnel tunnel;
    const char* stub = std::getenv("KV_EXT_STUB_PROVIDER");
    if (stub && std::strcmp(stub, "1") == 0) {
        kv::ext::StubProvider::startIfRequested();
    } else if (auto error = tunnel.start(loop)) {
        KV_LOG_FN(log, kv::log::Level::error, "main", "Cannot open the provider control socket: " + error->text());
        service->stopListening();
        kv::ext::shutdownLogForwarding();
        return 1;
    }
    // Tells a supervisor (systemd, or a test) that the listener is up.
    ::sd_notify(0, "READY=1");
    KV_LOG_FN(log, kv::log::Level::verbose, "main", "Entering main dispatch loop...");
    loop.run();

    tunnel.stop();
    tunnel.finish();
    service->shutdown();
    kv::ext::shutdownLogForwarding();
    if (endSignal != 0) {
        // Ended by the signal, as a supervisor expects of a deliberate stop.
        signals.clear();
        std::signal(endSignal, SIG_DFL);
        std::raise(endSignal);
    }
    return status;
}

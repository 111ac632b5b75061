#include "extension/Logger.hpp"
#include "extension/ProcessExit.hpp"
#include "extension/Scheduler.hpp"
#include "extension/StubProvider.hpp"
#include "extension/XPCService.hpp"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <systemd/sd-daemon.h>

#include <csignal>

// The extension process: one event loop on the main thread until a deliberate exit
// (status 0: start me again; 1: no restart expected) or SIGTERM/SIGINT.
int main() {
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
    kv::ext::StubProvider::startIfRequested();
    // Tells a supervisor (systemd, or a test) that the listener is up.
    ::sd_notify(0, "READY=1");
    KV_LOG_FN(log, kv::log::Level::verbose, "main", "Entering main dispatch loop...");
    loop.run();

    service->stopListening();
    service->stop();
    kv::ext::shutdownLogForwarding();
    if (endSignal != 0) {
        // Ended by the signal, as a supervisor expects of a deliberate stop.
        signals.clear();
        std::signal(endSignal, SIG_DFL);
        std::raise(endSignal);
    }
    return status;
}

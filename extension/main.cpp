#include "extension/Logger.hpp"
#include "extension/ProcessExit.hpp"
#include "extension/Scheduler.hpp"
#include "extension/XPCService.hpp"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <csignal>

int main() {
    auto& log = kv::ext::extensionLog();
    KV_LOG_FN(log, kv::log::Level::verbose, "main", "Extension starting...");
    auto& loop = kv::ext::mainLoop();
    int status = 0;
    kv::ext::setProcessExitHandler([&](int s) {
        asio::post(loop, [&, s] {
            status = s;
            loop.stop();
        });
    });
    asio::signal_set signals(loop, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) loop.stop();
    });
    KV_LOG_FN(log, kv::log::Level::verbose, "main", "Starting XPC service...");
    kv::ext::XPCService::shared();
    KV_LOG_FN(log, kv::log::Level::verbose, "main", "Entering main dispatch loop...");
    loop.run();
    kv::ext::XPCService::shared()->stop();
    kv::ext::shutdownLogForwarding();
    return status;
}

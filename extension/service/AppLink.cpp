/*
 * Opens the socket on which the application connects and holds the one connection that counts as
 * current, together with its handler and proxy. startListening() creates the IPC thread, then a
 * listener on that thread's executor, and gives the listener the caller's accept delegate. The
 * three parts of the current link are stored, read and cleared under one mutex, so they change
 * together. The listener and the thread are outside that mutex. Since the listener works on the
 * thread's executor, closeListener() belongs before stopIpcThread().
 */
#include "extension/service/AppLink.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/service/ProviderCommunicationHandler.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/Listener.hpp"
#include "public/Identifiers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

namespace kv::ext {

AppLink::AppLink(const kv::Clock& clock) : clock_(clock) {}
AppLink::~AppLink() = default;

bool AppLink::startListening(const ExtensionSettings& settings, Accept accept) {
    auto path = ipc::socketPathFor(std::filesystem::path(std::string(runDirectory())), kLinkSocketName);
    KV_EXT_LOG(debug, "start()", "start XPC listener for mach service " + std::string(kLinkServiceName));
    ipc::ListenerOptions options;
    options.socketPath = path;
    if (auto user = settings.applicationUser) {
        // The options may already list this user, so it is added only when absent.
        if (std::find(options.allowedUids.begin(), options.allowedUids.end(), *user) == options.allowedUids.end())
            options.allowedUids.push_back(*user);
    } else if (settings.applicationUserUnknown) {
        KV_EXT_LOG(warning, "start()",
                   "KESTRELVANE_APP_USER names no user; only root and this process's user may connect");
    }
    // Only the application links: a process of an allowed user that runs another program could
    // otherwise take the link from it.
    options.allowedPrograms = settings.applicationPrograms;
    if (settings.applicationPrograms.empty())
        KV_EXT_LOG(warning, "start()", "no application program is known; every connection will be refused");
    ipcThread_ = std::make_unique<async::EventLoopThread>("xpc");
    listener_ = ipc::Listener::create(ipcThread_->executor(), options, clock_);
    // Both handlers are set before resume(), so the first peer to connect already meets them.
    listener_->setDelegate(std::move(accept));
    listener_->setRejectionHandler([](const ipc::Listener::Rejection& rejection) {
        KV_EXT_LOG(
            warning, "listener(_:shouldAcceptNewConnection:)",
            fmt::format("rejected XPC connection from pid {} (uid {}): {}{}", rejection.peer.pid, rejection.peer.uid,
                        rejection.reason,
                        rejection.heldBack ? fmt::format(" ({} more rejected since the last line)", rejection.heldBack)
                                           : std::string()));
    });
    // On failure the listener and its thread stay in their members until closeListener() and
    // stopIpcThread(), or the destructor, release them.
    if (auto error = listener_->resume()) {
        KV_EXT_LOG(error, "start()", "XPC listener failed: " + error->text());
        // Nobody is linked yet: a person starting the daemon by hand reads the reason here.
        std::fprintf(stderr, "kestrelvane-ext: cannot listen on %s: %s\n", path.c_str(), error->text().c_str());
        return false;
    }
    std::fprintf(stderr, "kestrelvane-ext: listening on %s (log level %s)\n", path.c_str(),
                 std::string(log::levelName(extensionLog().level())).c_str());
    return true;
}

void AppLink::stopListening() {
    if (listener_) listener_->invalidate();
}

void AppLink::closeListener() {
    stopListening();
    listener_.reset();
}

void AppLink::stopIpcThread() { ipcThread_.reset(); }

void AppLink::makeCurrent(Current current) {
    std::lock_guard lock(mutex_);
    current_ = std::move(current);
}

bool AppLink::connectionDidEnd(const std::shared_ptr<AppConnection>& connection) {
    // Declared before the lock and so destroyed after it is released: dropping the last references
    // here can run destructors, which must not happen under the mutex.
    Current ended;
    std::lock_guard lock(mutex_);
    // A late end of a replaced connection leaves the newer one alone.
    if (current_.connection == connection) {
        ended = std::exchange(current_, {});
        return true;
    }
    // If B has replaced A, the end of A gives false and the end of B then gives true.
    return !current_.connection;
}

AppLink::Current AppLink::takeCurrent() {
    std::lock_guard lock(mutex_);
    // Once the link is empty, a later connectionDidEnd() for the taken connection finds no match
    // and changes nothing.
    return std::exchange(current_, {});
}

std::shared_ptr<AppCommunication> AppLink::appProxy() const {
    std::lock_guard lock(mutex_);
    return current_.appProxy;
}

bool AppLink::isCurrentHandler(const ProviderCommunicationHandler* handler) const {
    std::lock_guard lock(mutex_);
    // Without the null test, a null handler would match an empty link.
    return handler && current_.handler.get() == handler;
}

bool AppLink::hasCurrentConnection() const {
    std::lock_guard lock(mutex_);
    return current_.connection != nullptr;
}

}  // namespace kv::ext

#pragma once
// The extension's end of the link to the application: the listener on the link's
// socket with its IPC thread, and the current connection with its command handler and
// application proxy. The link state has its own lock, never held while logging, sending or
// waiting.

#include "extension/core/ExtensionSettings.hpp"
#include "platform/base/ClockTime.hpp"
#include "public/AppExtensionProtocols.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace kv::async {
class EventLoopThread;
}  // namespace kv::async

namespace kv::ipc {
class Connection;
class Listener;
}  // namespace kv::ipc

namespace kv::ext {

class ProviderCommunicationHandler;

/// One accepted application connection, as the service sees it.
class AppConnection {
public:
    virtual ~AppConnection() = default;
    /// Ends the connection; its end action runs later.
    virtual void invalidate() = 0;
};

class AppLink {
public:
    /// The listener's delegate: sets up a peer-checked connection; true keeps it.
    using Accept = std::function<bool(const std::shared_ptr<ipc::Connection>& connection)>;

    struct Current {
        std::shared_ptr<AppConnection> connection;
        std::shared_ptr<ProviderCommunicationHandler> handler;
        std::shared_ptr<AppCommunication> appProxy;
    };

    /// `clock` (the program's) measures the deadline of the peers' frames.
    explicit AppLink(const kv::Clock& clock);
    ~AppLink();
    AppLink(const AppLink&) = delete;
    AppLink& operator=(const AppLink&) = delete;

    /// Listens on the link's socket in the run folder; peers of root and of the settings'
    /// application user that run one of its application programs are accepted. False when
    /// the socket cannot be set up.
    bool startListening(const ExtensionSettings& settings, Accept accept);
    /// Stops accepting connections and removes the socket file.
    void stopListening();
    /// Stops listening and drops the listener.
    void closeListener();
    /// Joins the IPC thread: nothing of the link runs afterwards.
    void stopIpcThread();

    /// Makes an accepted connection current; the previous one stays open.
    void makeCurrent(Current current);
    /// The end of `connection`: when it is current the link drops it. True when no
    /// connection is current afterwards.
    bool connectionDidEnd(const std::shared_ptr<AppConnection>& connection);
    /// Takes the current connection out of the link.
    Current takeCurrent();

    std::shared_ptr<AppCommunication> appProxy() const;
    bool hasCurrentConnection() const;
    /// Whether `handler` serves the current connection.
    bool isCurrentHandler(const ProviderCommunicationHandler* handler) const;

private:
    const kv::Clock& clock_;
    std::unique_ptr<async::EventLoopThread> ipcThread_;
    std::shared_ptr<ipc::Listener> listener_;

    mutable std::mutex mutex_;
    Current current_;
};

}  // namespace kv::ext

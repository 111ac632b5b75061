#pragma once
// The application's composition root: builds its long-lived objects in dependency
// order, hands each one what it uses, and installs the instances that others reach
// as `shared` (XPCClient, ConnectionManager, DNSRuntimeEventManager) for as long as
// the root lives. One root at a time, built and destroyed on the GUI thread once the
// QCoreApplication exists.

#include "app/Ext/InstallerPushDelegate.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/SharedInstance.hpp"
#include "platform/qt/Scheduler.hpp"

#include <filesystem>
#include <memory>

namespace kv::app {

struct ApplicationOptions {
    /// Folder of the log files; empty: logsDirectory() (read from the environment once).
    std::filesystem::path logsDirectory;
    /// The link's settings; an empty socket path takes the service's, an empty logs
    /// folder the one above.
    XPCClientSettings link;
};

class ApplicationRoot {
public:
    explicit ApplicationRoot(ApplicationOptions options = {});
    ~ApplicationRoot();
    ApplicationRoot(const ApplicationRoot&) = delete;
    ApplicationRoot& operator=(const ApplicationRoot&) = delete;

    const std::filesystem::path& logsDirectory() const { return logsDirectory_; }
    kv::task::Scheduler& scheduler() { return scheduler_; }
    NotificationCenter& notifications() { return notifications_; }
    ConnectionManager& connections() { return connections_; }
    XPCClient& xpcClient() { return xpcClient_; }
    DNSRuntimeEventManager& dnsEvents() { return dnsEvents_; }
    /// What the link hands the extension's pushes to (the installer's handling).
    const std::shared_ptr<InstallerPushDelegate>& pushDelegate() const { return pushDelegate_; }

private:
    // Destroyed after everything declared below it and before the scheduler: runs the
    // GUI thread's queued turns, which end the waits that those objects cancelled when
    // they went (such waits still hold the scheduler's timers).
    struct QueuedTurnsDrain {
        QueuedTurnsDrain() = default;
        QueuedTurnsDrain(const QueuedTurnsDrain&) = delete;
        QueuedTurnsDrain& operator=(const QueuedTurnsDrain&) = delete;
        ~QueuedTurnsDrain();
    };

    // Declaration order is construction order; each object uses only those above it.
    std::filesystem::path logsDirectory_;
    kv::task::QtScheduler scheduler_;
    QueuedTurnsDrain drainBeforeScheduler_;
    NotificationCenter notifications_;
    ConnectionManager connections_;
    XPCClient xpcClient_;
    DNSRuntimeEventManager dnsEvents_;
    std::shared_ptr<InstallerPushDelegate> pushDelegate_;

    SharedInstance<ConnectionManager>::Installation connectionsInstalled_;
    SharedInstance<XPCClient>::Installation xpcClientInstalled_;
    SharedInstance<DNSRuntimeEventManager>::Installation dnsEventsInstalled_;
};

}  // namespace kv::app

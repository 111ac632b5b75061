#pragma once
// The application's one supervisor of the extension's life: publishes its state and the
// link's health, answers lost links (quick restart, crash detection, reconnection, restart
// with back-off, the give-up dialog), sleep and wake (the wake-up recovery session and its
// results) and the application's termination.
//
// Everything runs on the GUI thread. Waiting steps are coroutines on the task layer, on the
// scheduler the manager is given (a test's manual clock drives them). Timers are scheduled
// calls that end with the manager; running tasks hold the manager alive until they end.
//
// The manager owns the parts: it builds the shared core and one object per concern (start and
// restart, crash watch, automatic restart, wake recovery, prompts, termination, settings, the
// link's notifications), hands each the peers it calls and turns the core's notices into
// signals. Each caller is handed the part it uses.

#include "app/Ext/Lifecycle/AutomaticRestart.hpp"
#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/LifecycleCore.hpp"
#include "app/Ext/Lifecycle/LifecycleNotices.hpp"
#include "app/Ext/Lifecycle/LifecyclePrompts.hpp"
#include "app/Ext/Lifecycle/LifecycleSettings.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Ext/Lifecycle/Termination.hpp"
#include "app/Ext/Lifecycle/LinkNotifications.hpp"
#include "app/Ext/Lifecycle/WakeRecovery.hpp"

#include <memory>

namespace kv::app {

class XPCClient;

class LifecycleManager final : public std::enable_shared_from_this<LifecycleManager> {
public:
    using Services = LifecycleManagerServices;

    /// Builds the manager; call start() next (the start-up status check).
    static std::shared_ptr<LifecycleManager> create(Services services);
    ~LifecycleManager();
    LifecycleManager(const LifecycleManager&) = delete;
    LifecycleManager& operator=(const LifecycleManager&) = delete;

    /// Writes the construction entries and starts the start-up status check.
    void start();
    /// Ends the manager's work before its services go: timers stop, every waiting task ends
    /// at its wait without touching the services again. The ended waits resume in later turns
    /// of the GUI thread: the owner runs them until isIdle() before the services go.
    void shutdown();
    /// No task of the manager is running and none of its coroutines waits.
    bool isIdle() const { return core_.isIdle(); }
    /// Follows the client's state and health notifications and hands it the crash watch
    /// (lost links, quitting, pushed data). The client must outlive the manager.
    void observeLink(XPCClient& client);

    // ---- the parts, for the callers that use them
    /// The published state and the bookkeeping every part shares.
    lifecycle::LifecycleCore& core() { return core_; }
    const lifecycle::LifecycleCore& core() const { return core_; }
    lifecycle::StartAndRestart& starts() { return starts_; }
    lifecycle::CrashWatch& crashWatch() { return crashWatch_; }
    lifecycle::AutomaticRestart& automatic() { return automatic_; }
    lifecycle::WakeRecovery& wake() { return wake_; }
    lifecycle::LifecyclePrompts& prompts() { return prompts_; }
    lifecycle::Termination& termination() { return termination_; }
    lifecycle::LifecycleSettings& settings() { return settings_; }
    lifecycle::LinkNotifications& linkNotifications() { return linkNotifications_; }
    LifecycleNotices& notices() { return notices_; }

    struct Passkey {
    private:
        friend class LifecycleManager;
        Passkey() = default;
    };
    LifecycleManager(Passkey, Services services);

private:
    lifecycle::LifecycleCore::Owner ownerNotices();

    XPCClient* observedClient_ = nullptr;
    LifecycleNotices notices_;
    // Built in this order; each concern is given only the peers it calls.
    lifecycle::LifecycleCore core_;
    lifecycle::StartAndRestart starts_;
    lifecycle::CrashWatch crashWatch_;
    lifecycle::AutomaticRestart automatic_;
    lifecycle::WakeRecovery wake_;
    lifecycle::LifecyclePrompts prompts_;
    lifecycle::Termination termination_;
    lifecycle::LifecycleSettings settings_;
    lifecycle::LinkNotifications linkNotifications_;
};

}  // namespace kv::app

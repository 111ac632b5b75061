#pragma once
// The application's quit: the end of every retry, the extension's stop, the bounded shutdown.

#include "app/Ext/Lifecycle/LifecycleCore.hpp"

namespace kv::app::lifecycle {

class StartAndRestart;
class CrashWatch;
class WakeRecovery;

class Termination {
public:
    Termination(LifecycleCore& core, StartAndRestart& starts, CrashWatch& crashWatch, WakeRecovery& wake)
        : core_(core), starts_(starts), crashWatch_(crashWatch), wake_(wake) {}

    void beginTermination();
    /// After beginTermination(), before the link closes: an extension that a wake recovery
    /// left in recovery mode is told to leave it. Bounded; never throws.
    kv::task::Async<void> endWakeRecovery();
    kv::task::Async<void> handleAppTermination();
    kv::task::Async<void> prepareForAppTermination();
    /// Never throws; returns at the latest `timeout` after it began.
    kv::task::Async<void> performGracefulShutdown(std::chrono::milliseconds timeout);

private:
    LifecycleCore& core_;
    StartAndRestart& starts_;
    CrashWatch& crashWatch_;
    WakeRecovery& wake_;
    bool exitRecoveryModeDue_ = false;
};

}  // namespace kv::app::lifecycle

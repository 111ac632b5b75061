#pragma once
// The link's own notifications of its state and health: the published state, the link time and
// health, the supervisor followed once linked, and the journal's entries of each change.

#include "app/Ext/Lifecycle/LifecycleCore.hpp"
#include "app/Models/XPCConnectionState.hpp"

namespace kv::app::lifecycle {

class StartAndRestart;
class CrashWatch;

class LinkNotifications {
public:
    LinkNotifications(LifecycleCore& core, StartAndRestart& starts, CrashWatch& crashWatch)
        : core_(core), starts_(starts), crashWatch_(crashWatch) {}

    void handleConnectionHealthUpdate(const ConnectionHealth& health);
    void handleXPCConnectionStateChange(const XPCConnectionState& state);
    /// The link's state as the extension's state says it.
    XPCConnectionState currentXPCConnectionState() const;
    void monitorExtensionHealth();

private:
    LifecycleCore& core_;
    StartAndRestart& starts_;
    CrashWatch& crashWatch_;
};

}  // namespace kv::app::lifecycle

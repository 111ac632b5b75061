#pragma once
// The user's restart settings: automatic restart, restart after a wake, crash detection and
// the journal's verbose logging; each change is logged and journalled.

#include "app/Ext/Lifecycle/LifecycleCore.hpp"

namespace kv::app::lifecycle {

class CrashWatch;

class LifecycleSettings {
public:
    LifecycleSettings(LifecycleCore& core, CrashWatch& crashWatch) : core_(core), crashWatch_(crashWatch) {}

    void setAutoRestartEnabled(bool enabled);
    void setAutoRestartOnWakeEnabled(bool enabled);
    void setCrashDetectionEnabled(bool enabled);
    void setVerboseLogging(bool enabled);
    AutoRestartConfiguration autoRestartConfiguration() const;

private:
    LifecycleCore& core_;
    CrashWatch& crashWatch_;
};

}  // namespace kv::app::lifecycle

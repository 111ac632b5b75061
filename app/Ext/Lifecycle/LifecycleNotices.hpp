#pragma once
// What the lifecycle tells those who follow it: the published values' changes and the
// manual-restart and reconnection notices. The lifecycle manager owns one and emits on it
// from the core's notices; the views' status model and tests connect to it.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/ExtensionState.hpp"
#endif

#include <QObject>
#include <QString>

namespace kv::app {

class LifecycleNotices final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void extensionStateChanged(kv::app::ExtensionState state);
    /// "ExtensionManualRestartRequired": reason, consecutive failures, last error, can retry.
    void ExtensionManualRestartRequired(QString reason, qint64 consecutiveFailures, QString lastError, bool canRetry);
    void ExtensionManualRestartSucceeded();
    void ExtensionManualRestartFailed(QString error);
    /// "ExtensionReconnectionFailed" with the attempts and the strategy's maximum.
    void ExtensionReconnectionFailed(qint64 attempts, qint64 maxRetries);
    /// The last connection time, the attempts, the health or the extension's details changed.
    void publishedValuesChanged();
};

}  // namespace kv::app

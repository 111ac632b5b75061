/*
 * Subscribes to logind's PrepareForSleep signal and holds a delay lock between sleeps. A true
 * signal runs willSleep and then drops the lock; a false one asks for a new lock and then runs
 * didWake. The lock's descriptor is the shared state: logind counts the lock as held while it
 * stays open.
 */
#include "app/Ext/Lifecycle/SleepMonitor.hpp"

#include "app/Models/AppLog.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kv::app {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

SleepMonitor::SleepMonitor(Handlers handlers, QDBusConnection bus, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)), bus_(std::move(bus)) {
    if (!bus_.isConnected()) {
        KV_WARNING(appLog(), "没有系统总线，不接收睡眠和唤醒通知");
        return;
    }
    // The lock is requested only once the signal is connected, since that signal is what leads to
    // its release.
    listening_ =
        bus_.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    if (listening_) takeInhibitor();
}

SleepMonitor::~SleepMonitor() {
    if (listening_)
        bus_.disconnect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                        SLOT(prepareForSleep(bool)));
}

void SleepMonitor::takeInhibitor() {
    if (inhibitor_.isValid()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Kestrelvane") << QStringLiteral("保存扩展状态")
         << QStringLiteral("delay");
    // Asynchronous and bounded: the GUI thread never waits for logind.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 2000), this);
    // With this object as context and parent, a reply that comes after its destruction calls
    // nothing.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        done->deleteLater();
        if (reply.isValid())
            inhibitor_ = reply.value();
        else
            KV_WARNING(appLog(), "无法获取睡眠延迟锁: " + reply.error().message().toStdString());
    });
}

// Drops this object's reference to the descriptor; closing the last one ends the lock.
void SleepMonitor::releaseInhibitor() { inhibitor_ = QDBusUnixFileDescriptor(); }

void SleepMonitor::prepareForSleep(bool start) {
    if (start) {
        if (handlers_.willSleep) handlers_.willSleep();
        releaseInhibitor();  // the handling is done: the machine may sleep
    } else {
        // Requested before the handler, so a long didWake does not put off the lock for the next
        // sleep.
        takeInhibitor();
        if (handlers_.didWake) handlers_.didWake();
    }
}

}  // namespace kv::app

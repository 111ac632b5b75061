#pragma once
// The machine's sleep and wake as logind announces them (PrepareForSleep on the system bus),
// with a delay inhibitor held while awake so that the sleep handling runs before the machine
// sleeps. Without a system bus or logind there are no notifications.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <functional>

namespace kv::app {

class SleepMonitor final : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void()> willSleep;
        std::function<void()> didWake;
    };

    /// Listens on `bus` (the system bus in the application).
    SleepMonitor(Handlers handlers, QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    ~SleepMonitor() override;

    bool isListening() const { return listening_; }
    bool holdsInhibitor() const { return inhibitor_.isValid(); }

private slots:
    void prepareForSleep(bool start);

private:
    void takeInhibitor();
    void releaseInhibitor();

    Handlers handlers_;
    QDBusConnection bus_;
    QDBusUnixFileDescriptor inhibitor_;
    bool listening_ = false;
};

}  // namespace kv::app

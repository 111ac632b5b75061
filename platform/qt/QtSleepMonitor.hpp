#pragma once
// The logind sleep monitor on the Qt thread that creates it: its handlers run there.

#include "platform/logind/SleepMonitor.hpp"

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kv::task {

class QtSleepMonitor final : public QObject {
    Q_OBJECT
public:
    /// Starts at once; without a bus there are no notifications (isListening() false).
    QtSleepMonitor(logind::SleepHandlers handlers, logind::SleepMonitorOptions options, kv::log::Logger& log,
                   QObject* parent = nullptr);
    ~QtSleepMonitor() override;

    bool isListening() const { return monitor_.isListening(); }

private:
    void process();
    void stop();

    logind::SleepMonitor monitor_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kv::task

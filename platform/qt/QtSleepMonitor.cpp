#include "platform/qt/QtSleepMonitor.hpp"

#include <QSocketNotifier>

namespace kv::task {

QtSleepMonitor::QtSleepMonitor(logind::SleepHandlers handlers, logind::SleepMonitorOptions options,
                               kv::log::Logger& log, QObject* parent)
    : QObject(parent), monitor_(std::move(handlers), std::move(options), log) {
    if (!monitor_.start()) return;
    notifier_ = std::make_unique<QSocketNotifier>(monitor_.descriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &QtSleepMonitor::process);
}

QtSleepMonitor::~QtSleepMonitor() { stop(); }

void QtSleepMonitor::process() {
    monitor_.process();
    if (monitor_.descriptor() < 0) stop();  // the bus went, or a handler stopped it
}

void QtSleepMonitor::stop() {
    // The notifier goes before the descriptor it watches.
    notifier_.reset();
    monitor_.stop();
}

}  // namespace kv::task

#include "moc_QtSleepMonitor.cpp"

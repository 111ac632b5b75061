#pragma once
// SIGTERM, SIGINT and SIGHUP become one quit request on the GUI thread: the handler
// writes a byte into a socket pair whose read end a QSocketNotifier watches.

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include <memory>
#endif

#include <QObject>
#include <QSocketNotifier>

namespace kv::app {

class QuitSignals final : public QObject {
    Q_OBJECT
public:
    /// Installs the handlers; only one instance may exist at a time.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested(int signalNumber);

private:
    void drain();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kv::app

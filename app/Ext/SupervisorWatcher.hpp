#pragma once
// The application's watch on its local supervisor (docs/activation.md, "watch"): on the GUI
// thread it tells when the supervisor is gone (killed, or stopped by somebody else: its extension
// ends with it) and when it gave up restarting its extension (it then holds the capture closed
// and waits for `restart`). The composition root decides what follows: supervision restored.

#include "platform/activation/LineClient.hpp"

#include <QObject>
#include <QString>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kv::app {

class SupervisorWatcher final : public QObject {
    Q_OBJECT
public:
    /// The watch runs on `executor` (the activation thread's) against `endpoint` (the
    /// supervisor's command socket).
    SupervisorWatcher(asio::any_io_executor executor, kv::activation::LineEndpoint endpoint,
                      std::chrono::milliseconds heartbeat = std::chrono::seconds(30), QObject* parent = nullptr);
    ~SupervisorWatcher() override;
    SupervisorWatcher(const SupervisorWatcher&) = delete;
    SupervisorWatcher& operator=(const SupervisorWatcher&) = delete;

    /// Starts a watch unless one runs; a supervisor that is not there yet is not watched.
    void watch();
    bool watching() const { return watching_; }

signals:
    /// The watched supervisor is gone; `why` for the log.
    void supervisorGone(const QString& why);
    /// The supervisor stopped restarting its extension and holds the capture closed.
    void supervisorGaveUp(const QString& why);

private:
    asio::any_io_executor executor_;
    kv::activation::LineEndpoint endpoint_;
    std::chrono::milliseconds heartbeat_;
    /// The running watch: its reports count while this is the current one; calling it cancels it.
    std::shared_ptr<std::function<void()>> cancel_;
    bool watching_ = false;
    bool gaveUp_ = false;  // said once per give-up
};

}  // namespace kv::app

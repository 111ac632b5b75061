#pragma once
// The one quit path. Every quit request (the Quit action, closing the main window,
// SIGTERM/SIGINT/SIGHUP, the desktop's logout) comes here; a request while a quit runs
// joins it. The quit first tells the installer and the lifecycle manager that it began (no
// installation, reconnection or restart starts from then on), lets the lifecycle manager tell
// the extension that a wake recovery in progress is over while the link is still up, awaits
// the installer's stop (bounded), shows one alert when it failed, calls the lifecycle
// manager's termination hook and then ends the event loop.

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Shell/ShellServices.hpp"
#include "platform/qt/Scheduler.hpp"
#include <chrono>
#include <functional>
#endif

#include <QObject>

namespace kv::app {

class QuitController final : public QObject {
    Q_OBJECT
public:
    /// `quit` ends the event loop (QCoreApplication::quit by default). `hook` may be null.
    QuitController(ExtensionControl& control, TerminationHook* hook, Alerts& alerts, kv::task::Scheduler& scheduler,
                   std::function<void()> quit = {}, QObject* parent = nullptr);

    void setTerminationHook(TerminationHook* hook) { hook_ = hook; }
    void requestQuit();
    bool isQuitting() const { return quitting_; }

    /// How long the stop may take before it counts as failed.
    static constexpr std::chrono::milliseconds kStopLimit{15000};

signals:
    void quitStarted();

private:
    kv::task::Async<void> run();

    ExtensionControl& control_;
    TerminationHook* hook_;
    Alerts& alerts_;
    kv::task::Scheduler& scheduler_;
    std::function<void()> quit_;
    bool quitting_ = false;
};

}  // namespace kv::app

#include "app/Shell/QuitController.hpp"

#include "app/Models/AppLog.hpp"

#include <QCoreApplication>

namespace kv::app {

QuitController::QuitController(ExtensionControl& control, TerminationHook* hook, Alerts& alerts,
                               kv::task::Scheduler& scheduler, std::function<void()> quit, QObject* parent)
    : QObject(parent),
      control_(control),
      hook_(hook),
      alerts_(alerts),
      scheduler_(scheduler),
      // exit(), not quit(): quit() would first ask the windows to close, and the main
      // window answers a close with a quit request of its own.
      quit_(quit ? std::move(quit) : [] { QCoreApplication::exit(0); }) {}

void QuitController::requestQuit() {
    if (quitting_) {
        KV_DEBUG(appLog(), "quit already in progress");
        return;
    }
    quitting_ = true;
    // Terminating state and cancelled timers come first: nothing may start capture again
    // while the stop runs.
    control_.beginQuit();
    if (hook_) hook_->beginTermination();
    emit quitStarted();
    kv::task::detach(run(), [this](const std::string& error) {
        KV_ERROR(appLog(), "quit sequence failed: " + error);
        quit_();
    });
}

kv::task::Async<void> QuitController::run() {
    if (hook_) {
        auto endRecovery = hook_->endWakeRecovery();
        co_await endRecovery;
    }
    std::string failure;
    try {
        auto stop = kv::task::withTimeout(control_.stop(), kStopLimit, scheduler_);
        co_await stop;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        KV_ERROR(appLog(), "Failed to stop system extension: " + failure);
        auto alert = alerts_.critical("Failed to stop system extension。error: " + failure);
        co_await alert;
    }
    if (hook_) hook_->prepareForTermination();
    quit_();
}

}  // namespace kv::app

#include "moc_QuitController.cpp"

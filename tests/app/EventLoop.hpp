#pragma once
// Runs the GUI thread's event loop in tests until a condition holds or a time-out.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>

namespace kv::test {

/// True when `done()` became true before `timeout`.
template <class Pred>
bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    bool expired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { expired = true; });
    guard.start(timeout);
    while (!done() && !expired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

/// Delivers the queued calls that are already posted.
inline void drainPosted() { QCoreApplication::sendPostedEvents(); }

}  // namespace kv::test

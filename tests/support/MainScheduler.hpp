#pragma once
// The GUI thread's scheduler for tests, on the system's clock: created on first use, which must
// be on that thread after the QCoreApplication exists; it lives for the rest of the program.

#include "platform/qt/Scheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <QCoreApplication>
#include <QThread>

namespace kv::testing {

inline kv::task::Scheduler& mainScheduler() {
    // Never destroyed: handles held by process-wide objects may outlive static destruction.
    static kv::task::QtScheduler* scheduler = [] {
        Q_ASSERT(QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread());
        return new kv::task::QtScheduler(systemClock());
    }();
    return *scheduler;
}

}  // namespace kv::testing

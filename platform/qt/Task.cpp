#include "platform/qt/Task.hpp"

#include <QCoreApplication>

namespace kv::task {

void postToMainThread(std::function<void()> work) {
    // Without an application (during shutdown) there is no GUI thread left: the work is dropped.
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void detail::resumeOnMain(std::coroutine_handle<> handle) {
    postToMainThread([handle] { handle.resume(); });
}

void MainThreadHop::await_suspend(std::coroutine_handle<> handle) const { detail::resumeOnMain(handle); }

}  // namespace kv::task

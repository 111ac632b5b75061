#include "platform/qt/Task.hpp"

#include <QCoreApplication>

namespace kv::task {

void postToMainThread(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) std::terminate();  // no GUI thread to run on
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void detail::resumeOnMain(std::coroutine_handle<> handle) {
    postToMainThread([handle] { handle.resume(); });
}

void MainThreadHop::await_suspend(std::coroutine_handle<> handle) const { detail::resumeOnMain(handle); }

}  // namespace kv::task

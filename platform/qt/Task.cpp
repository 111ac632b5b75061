#include "platform/qt/Task.hpp"

#include <QCoreApplication>

#if defined(__SANITIZE_THREAD__)
#include <mutex>
#endif

namespace kv::task {

#if defined(__SANITIZE_THREAD__)
namespace {

// Qt hands posted work to the GUI thread under its own lock, which ThreadSanitizer cannot see
// (Qt is not built with it). In such builds the work is posted, run and destroyed under this
// lock as well, so that the hand-off is visible.
std::mutex handOffMutex;

class HandOff {
public:
    explicit HandOff(std::function<void()> work) : work_(std::move(work)) {}
    HandOff(HandOff&&) noexcept = default;
    HandOff& operator=(HandOff&&) = delete;
    ~HandOff() {
        if (!posting_) std::lock_guard lock(handOffMutex);
    }
    void operator()() {
        { std::lock_guard lock(handOffMutex); }
        work_();
    }
    static thread_local bool posting_;  // the poster holds the lock while Qt copies the work

private:
    std::function<void()> work_;
};
thread_local bool HandOff::posting_ = false;

}  // namespace

void postToMainThread(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    std::lock_guard lock(handOffMutex);
    HandOff::posting_ = true;
    QMetaObject::invokeMethod(app, HandOff(std::move(work)), Qt::QueuedConnection);
    HandOff::posting_ = false;
}
#else
void postToMainThread(std::function<void()> work) {
    // Without an application (during shutdown) there is no GUI thread left: the work is dropped.
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}
#endif

void detail::resumeOnMain(std::coroutine_handle<> handle) {
    postToMainThread([handle] { handle.resume(); });
}

void MainThreadHop::await_suspend(std::coroutine_handle<> handle) const { detail::resumeOnMain(handle); }

}  // namespace kv::task

/*
 * Keeps one watch on a supervisor and turns its reports into signals on the GUI thread. watch()
 * starts it with two handlers, and both post their work through onGui, which drops it if the
 * object is gone or the watch is no longer the one in cancel_. That shared pointer is thus both
 * the cancel function and the watch's identity.
 */
#include "app/Ext/SupervisorWatcher.hpp"

#include "app/Models/AppLog.hpp"
#include "platform/activation/SupervisorWatch.hpp"
#include "platform/qt/Task.hpp"

#include <QPointer>

namespace kv::app {

SupervisorWatcher::SupervisorWatcher(asio::any_io_executor executor, kv::activation::LineEndpoint endpoint,
                                     std::chrono::milliseconds heartbeat, QObject* parent)
    : QObject(parent), executor_(std::move(executor)), endpoint_(std::move(endpoint)), heartbeat_(heartbeat) {}

SupervisorWatcher::~SupervisorWatcher() {
    if (auto cancel = std::exchange(cancel_, nullptr)) (*cancel)();
}

void SupervisorWatcher::watch() {
    if (watching_) return;
    watching_ = true;
    gaveUp_ = false;
    // Created empty so that the handlers can know the watch by its pointer before
    // startSupervisorWatch() returns the function that fills it.
    auto current = std::make_shared<std::function<void()>>();
    cancel_ = current;
    QPointer<SupervisorWatcher> self(this);
    // Each report hops to the GUI thread and counts only while this watch is the current one.
    auto onGui = [self, weak = std::weak_ptr(current)](std::function<void(SupervisorWatcher&)> work) {
        kv::task::postToMainThread([self, weak, work = std::move(work)] {
            const auto watch = weak.lock();
            if (self && watch && self->cancel_ == watch) work(*self);
        });
    };
    kv::activation::SupervisorWatchHandlers handlers;
    handlers.changed = [onGui](const kv::activation::SupervisorState& state) {
        onGui([state](SupervisorWatcher& watcher) {
            if (!state.givenUp) {
                watcher.gaveUp_ = false;
                return;
            }
            // Reports of given up, given up, running, given up emit two signals: the second finds
            // true, the third clears the flag.
            if (std::exchange(watcher.gaveUp_, true)) return;
            KV_ERROR(appLog(), "扩展监督进程已放弃重启扩展: " + *state.givenUp);
            emit watcher.supervisorGaveUp(QString::fromStdString(*state.givenUp));
        });
    };
    handlers.ended = [onGui](bool watched, std::string why) {
        onGui([watched, why = std::move(why)](SupervisorWatcher& watcher) {
            // Both fields are cleared before the signal, so a slot may call watch() again at once.
            watcher.watching_ = false;
            watcher.cancel_.reset();
            if (!watched) {
                KV_INFO(appLog(), "没有可监视的扩展监督进程: " + why);
                return;
            }
            KV_ERROR(appLog(), "扩展监督进程已退出: " + why);
            emit watcher.supervisorGone(QString::fromStdString(why));
        });
    };
    *current = kv::activation::startSupervisorWatch(executor_, endpoint_, heartbeat_, std::move(handlers));
}

}  // namespace kv::app

#include "moc_SupervisorWatcher.cpp"

#pragma once
// The local supervisor watched from the application: its "status" answer read as hostile
// input, and its end followed. Today's supervisor exits when it gives up or is stopped, so its
// end is seen on a pidfd of the process its status names; a supervisor that answers
// "givenUp" (or a "state" of that name) while it lives is read as given up. When the
// supervisor tells its loss itself (its command socket closes), supervisorEnded() is where
// that arrives.

#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "platform/activation/SupervisorWatch.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/qt/Task.hpp"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kv::app {

/// The report that a status answer, or the exchange's error, gives.
SupervisorReport readSupervisorStatus(const std::optional<nlohmann::json>& answer,
                                      const std::optional<kv::Error>& error);

class SupervisorStatusWatch final : public SupervisorWatch {
public:
    /// Sends one command to the supervisor's command socket; the answer object or the
    /// exchange's error, on the GUI thread.
    using Command = std::function<void(nlohmann::json command,
                                       std::function<void(std::optional<nlohmann::json>, std::optional<kv::Error>)>)>;

    /// Opens the supervisor's "watch" (`pid`'s state lines to `heard`, on the GUI thread, then
    /// `ended` once the connection closes); the function returned closes it.
    using Watch = std::function<std::function<void()>(
        int pid, std::function<void(const kv::activation::SupervisorState&)> heard, std::function<void()> ended)>;

    SupervisorStatusWatch(Command command, kv::task::Scheduler& scheduler,
                          std::chrono::milliseconds bound = std::chrono::seconds(5), Watch watch = {});
    /// A query still waiting ends without touching this object again.
    ~SupervisorStatusWatch() override;

    kv::task::Async<SupervisorReport> report() override;
    void follow(std::function<void(const SupervisorReport&)> lost,
                std::function<void(const SupervisorReport&)> found) override;
    void stopFollowing() override;
    bool seenRunning() const override { return seen_; }
    /// The supervisor process followed now.
    std::optional<int> followedPid() const { return followed_; }

private:
    /// Asks who supervises now; `ended` is the supervisor that was followed and has ended.
    kv::task::Task followTask(std::uint64_t generation, std::optional<int> ended);
    void watchProcess(int pid, std::uint64_t generation);
    /// Keeps a "watch" open on the supervisor followed: the supervisor sees that an application
    /// follows it, and its last line says why it ends.
    void openWatch(int pid);
    void closeWatch();
    /// The supervisor followed has ended.
    void supervisorEnded(std::uint64_t generation);
    void tellLost(const SupervisorReport& report);

    Command command_;
    kv::task::Scheduler& scheduler_;
    std::chrono::milliseconds bound_;
    kv::task::CancellationSource lifetime_;
    std::function<void(const SupervisorReport&)> lost_;
    std::function<void(const SupervisorReport&)> found_;
    std::uint64_t generation_ = 0;
    std::optional<int> followed_;
    bool seen_ = false;
    kv::UniqueFd pidfd_;
    Watch watch_;
    std::function<void()> closeWatch_;
    std::uint64_t watchSerial_ = 0;
    bool watchOpen_ = false;
    struct StopHeard {
        int pid = 0;
        int signal = 0;
        bool extensionLeft = false;
    };
    std::optional<StopHeard> stopHeard_;
    std::function<void()> afterWatchEnd_;  // the loss, told once the watch's last line is in
    static constexpr int kFollowAttempts = 20;
    static constexpr std::chrono::milliseconds kFollowRetry{250};
    int unanswered_ = 0;  // status queries in a row that got no answer while nothing was followed
    kv::task::ScheduledCall retry_;
    kv::task::ScheduledCall watchEndBound_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QObject context_;  // queued calls end with the watch
};

}  // namespace kv::app

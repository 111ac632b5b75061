#include "app/Ext/Lifecycle/SupervisorStatusWatch.hpp"

#include "app/Models/AppLog.hpp"
#include "platform/activation/ActivationError.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace kv::app {

namespace {

std::optional<int> processId(const nlohmann::json& answer, const char* key) {
    const auto found = answer.find(key);
    if (found == answer.end() || !found->is_number_integer()) return std::nullopt;
    const auto value = found->get<std::int64_t>();
    if (value <= 0 || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

bool saysGivenUp(const nlohmann::json& answer) {
    const auto flag = answer.find("givenUp");
    if (flag != answer.end() && flag->is_boolean() && flag->get<bool>()) return true;
    // The supervisor says why it gave up; null while it supervises.
    if (flag != answer.end() && flag->is_string() && !flag->get_ref<const std::string&>().empty()) return true;
    const auto state = answer.find("state");
    if (state == answer.end() || !state->is_string()) return false;
    const auto& text = state->get_ref<const std::string&>();
    return text == "givenUp" || text == "gaveUp" || text == "given-up" || text == "given up";
}

/// A text of the supervisor's: no control characters, cut at `longest` (it is hostile input).
std::string printable(const std::string& text, std::size_t longest) {
    std::string shown = text.substr(0, longest);
    for (auto& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return shown;
}

/// The extension's status line.
std::string extensionStatus(const nlohmann::json& answer) {
    const auto found = answer.find("extensionStatus");
    if (found == answer.end() || !found->is_string()) return {};
    return printable(found->get_ref<const std::string&>(), 1024);
}

}  // namespace

SupervisorReport readSupervisorStatus(const std::optional<nlohmann::json>& answer,
                                      const std::optional<kv::Error>& error) {
    using State = SupervisorReport::State;
    SupervisorReport report;
    if (error) {
        // Nobody listens where the socket is (or it is not there): no supervisor runs.
        report.state = kv::activation::hasCode(*error, kv::activation::ErrorCode::controlUnavailable) ? State::gone
                                                                                                      : State::unknown;
        report.detail = error->description;
        return report;
    }
    if (!answer || !answer->is_object()) {
        report.detail = "没有回答";
        return report;
    }
    const auto ok = answer->find("ok");
    if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
        report.detail = "回答不是成功的状态: " +
                        answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 200);
        return report;
    }
    report.pid = processId(*answer, "pid");
    report.extensionPid = processId(*answer, "extensionPid");
    const auto ready = answer->find("extensionReady");
    report.extensionReady = ready != answer->end() && ready->is_boolean() && ready->get<bool>();
    report.extensionStatus = extensionStatus(*answer);
    if (const auto capture = answer->find("extensionCapture"); capture != answer->end())
        report.extensionCapture = kv::captureFactsFrom(*capture);
    report.state = saysGivenUp(*answer) ? State::givenUp : State::running;
    report.detail = report.state == State::givenUp ? "监督程序报告已放弃重启扩展" : "监督程序在运行";
    return report;
}

SupervisorStatusWatch::SupervisorStatusWatch(Command command, kv::task::Scheduler& scheduler,
                                             std::chrono::milliseconds bound, Watch watch)
    : command_(std::move(command)), scheduler_(scheduler), bound_(bound), watch_(std::move(watch)) {}

SupervisorStatusWatch::~SupervisorStatusWatch() {
    lifetime_.cancel();
    closeWatch();
}

kv::task::Async<SupervisorReport> SupervisorStatusWatch::report() {
    auto [wait, replier] = kv::task::expectReply<SupervisorReport>(bound_, lifetime_.token(), scheduler_);
    command_(nlohmann::json{{"command", "status"}},
             [replier = replier](std::optional<nlohmann::json> answer, std::optional<kv::Error> error) {
                 replier.reply(readSupervisorStatus(answer, error));
             });
    const auto outcome = co_await wait;
    if (!outcome.replied()) co_return SupervisorReport{SupervisorReport::State::unknown, {}, {}, false, "没有及时回答"};
    co_return *outcome.value;
}

void SupervisorStatusWatch::follow(std::function<void(const SupervisorReport&)> lost,
                                   std::function<void(const SupervisorReport&)> found) {
    if (followed_ && pidfd_) {
        // The supervisor followed still runs: it stays followed, so that a new link of its
        // extension opens no window in which its end would go unseen. Its answer is read afresh.
        lost_ = std::move(lost);
        found_ = std::move(found);
        followTask(generation_, std::nullopt);
        return;
    }
    stopFollowing();
    seen_ = false;
    lost_ = std::move(lost);
    found_ = std::move(found);
    followTask(generation_, std::nullopt);
}

void SupervisorStatusWatch::stopFollowing() {
    ++generation_;
    retry_.cancel();
    unanswered_ = 0;
    notifier_.reset();
    pidfd_.reset();
    followed_.reset();
    closeWatch();
    stopHeard_.reset();
    lost_ = {};
    found_ = {};
}

kv::task::Task SupervisorStatusWatch::followTask(std::uint64_t generation, std::optional<int> ended) {
    const auto alive = lifetime_.token();
    auto query = report();
    const SupervisorReport found = co_await query;
    if (alive.isCancelled() || generation != generation_) co_return;
    const bool running = found.state == SupervisorReport::State::running && found.pid;
    if (ended && !(running && found.pid != ended)) {
        // The supervisor followed ended, and none took its place.
        SupervisorReport lost = found;
        if (lost.state != SupervisorReport::State::givenUp) lost.state = SupervisorReport::State::gone;
        lost.pid = ended;
        lost.detail = "监督程序进程 " + std::to_string(*ended) + " 已结束" +
                      (found.detail.empty() ? std::string() : "（" + found.detail + "）");
        if (stopHeard_ && stopHeard_->pid == *ended) {
            lost.stoppedBySignal = stopHeard_->signal;
            lost.extensionLeft = stopHeard_->extensionLeft;
            lost.detail = "监督程序进程 " + std::to_string(*ended) + " 收到停止信号 " +
                          std::to_string(stopHeard_->signal) + "，不是本应用的请求" +
                          (stopHeard_->extensionLeft ? "；扩展继续运行，等待新的监督程序接管" : "");
        }
        tellLost(lost);
        co_return;
    }
    if (found.state == SupervisorReport::State::givenUp) {
        tellLost(found);
        co_return;
    }
    if (!running) {
        // A supervisor that does not answer in time (busy, or starting) is asked again, a bounded
        // number of times: left unfollowed, its end would go unseen.
        if (found.state == SupervisorReport::State::unknown && !followed_ && ++unanswered_ < kFollowAttempts) {
            KV_INFO(appLog(), "扩展监督程序没有回答状态查询（" + found.detail + "），稍后再问");
            retry_ = scheduler_.schedule(kFollowRetry, [this, generation] {
                if (generation == generation_ && !followed_) followTask(generation, std::nullopt);
            });
        }
        // Otherwise nothing to follow: no supervisor (the extension runs without one).
        co_return;
    }
    unanswered_ = 0;
    if (followed_ && *followed_ == *found.pid) {
        if (auto seen = found_) seen(found);
        co_return;
    }
    watchProcess(*found.pid, generation);
    // A copy: the call may follow afresh or stop following.
    if (auto seen = found_) seen(found);
}

void SupervisorStatusWatch::watchProcess(int pid, std::uint64_t generation) {
    kv::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const int error = errno;
        if (error == ESRCH) {
            // Ended between its answer and now.
            followed_ = pid;
            seen_ = true;
            QMetaObject::invokeMethod(
                &context_, [this, generation] { supervisorEnded(generation); }, Qt::QueuedConnection);
            return;
        }
        KV_WARNING(appLog(), "无法跟踪扩展监督程序（进程 " + std::to_string(pid) + "）: " + std::strerror(error));
        return;
    }
    followed_ = pid;
    seen_ = true;
    KV_INFO(appLog(), "跟踪扩展监督程序（进程 " + std::to_string(pid) + "）");
    openWatch(pid);
    notifier_ = std::make_unique<QSocketNotifier>(pidfd.get(), QSocketNotifier::Read);
    pidfd_ = std::move(pidfd);
    // A pidfd reads ready once its process has ended.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this, generation] {
        if (notifier_) notifier_->setEnabled(false);
        QMetaObject::invokeMethod(
            &context_, [this, generation] { supervisorEnded(generation); }, Qt::QueuedConnection);
    });
}

void SupervisorStatusWatch::supervisorEnded(std::uint64_t generation) {
    if (generation != generation_ || !followed_) return;
    const int ended = *followed_;
    notifier_.reset();
    pidfd_.reset();
    followed_.reset();
    KV_WARNING(appLog(), "扩展监督程序（进程 " + std::to_string(ended) + "）已结束");
    // Who answers now: a supervisor that took its place is followed instead. Its watch's last
    // line (why it ended) is read first: the connection closes with the process.
    auto next = [this, generation, ended] {
        watchEndBound_.cancel();
        closeWatch();
        if (generation == generation_) followTask(generation, ended);
    };
    if (!watchOpen_) {
        next();
        return;
    }
    afterWatchEnd_ = next;
    watchEndBound_ = scheduler_.schedule(std::chrono::seconds(1), [this] {
        if (auto after = std::exchange(afterWatchEnd_, {})) after();
    });
}

void SupervisorStatusWatch::openWatch(int pid) {
    closeWatch();
    if (!watch_) return;
    const auto serial = ++watchSerial_;
    const auto alive = lifetime_.token();
    watchOpen_ = true;
    closeWatch_ = watch_(
        pid,
        [this, alive, serial, pid](const kv::activation::SupervisorState& state) {
            if (alive.isCancelled() || serial != watchSerial_ || state.pid != pid) return;
            if (state.stoppedBySignal) stopHeard_ = StopHeard{pid, *state.stoppedBySignal, state.extensionLeft};
            // A supervisor that gives up lives on, holding the capture closed: its line says so
            // at once, where its status would be asked only at the next link.
            if (state.givenUp && followed_ == pid) {
                SupervisorReport report;
                report.state = SupervisorReport::State::givenUp;
                report.pid = pid;
                report.detail = "监督程序报告已放弃重启扩展（" + printable(*state.givenUp, 200) + "）";
                tellLost(report);
            }
        },
        [this, alive, serial] {
            if (alive.isCancelled() || serial != watchSerial_) return;
            watchOpen_ = false;
            if (auto after = std::exchange(afterWatchEnd_, {})) after();
        });
}

void SupervisorStatusWatch::closeWatch() {
    ++watchSerial_;
    watchOpen_ = false;
    afterWatchEnd_ = {};
    if (auto close = std::exchange(closeWatch_, {})) close();
}

void SupervisorStatusWatch::tellLost(const SupervisorReport& report) {
    auto lost = std::exchange(lost_, {});
    if (lost) lost(report);
}

}  // namespace kv::app

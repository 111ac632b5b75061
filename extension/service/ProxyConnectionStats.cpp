/*
 * Keeps one compact row per proxied connection and pushes the rows to the application on a
 * repeating timer. Public operations wrap their work in a closure for run(), which queues it under
 * a mutex, and runQueued() carries it out on the scheduler, so the table itself needs no lock.
 * Starting creates a Loop whose tick calls sendNow(); the completion of that send arms the next
 * tick, so one tick's push ends before the next begins. Finished rows take a second path: they
 * wait in a queue by due time until a sweep erases them.
 */
#include "extension/service/ProxyConnectionStats.hpp"

#include "extension/core/ExtensionLog.hpp"

#include <fmt/format.h>

#include <algorithm>


namespace kv::ext {

namespace {

constexpr auto fnSend = "sendStatsToApp(allowWhenStopped:)";

// Ranks the states so that updateConnection() can accept only a strictly higher one. Both final
// states share rank 2: a row that is disconnected stays so when failed arrives later, and the
// reverse.
int stateRank(ProxyConnectionStatus status) {
    switch (status) {
        case ProxyConnectionStatus::connecting: return 0;
        case ProxyConnectionStatus::connected: return 1;
        case ProxyConnectionStatus::disconnected:
        case ProxyConnectionStatus::failed: return 2;
    }
    return 0;
}

}  // namespace

// The periodic sending task; cancelled by the next start and by stop.
struct ProxyConnectionStats::Loop {
    // Needed besides the timer's own cancel: while a tick's send waits for its answer no timer is
    // armed, and this flag keeps the completion from arming one.
    bool cancelled = false;
    std::shared_ptr<TimerScheduler::Timer> timer;
};

ProxyConnectionStats::ProxyConnectionStats(TimerScheduler& scheduler, ExtensionSettings settings,
                                           AppProxySource appProxy)
    : scheduler_(scheduler), settings_(std::move(settings)), appProxy_(std::move(appProxy)) {}

std::shared_ptr<ProxyConnectionStats> ProxyConnectionStats::create(TimerScheduler& scheduler,
                                                                   ExtensionSettings settings,
                                                                   AppProxySource appProxy) {
    return std::shared_ptr<ProxyConnectionStats>(
        new ProxyConnectionStats(scheduler, std::move(settings), std::move(appProxy)));
}

ProxyConnectionStats::~ProxyConnectionStats() {
    if (statsTimer_ && statsTimer_->timer) statsTimer_->timer->cancel();
    if (sweepTimer_) sweepTimer_->cancel();
}

// One post serves everything queued before it runs. With deferral on and an empty queue, changes 1
// to 255 only wait and the 256th posts; work that wakes also carries the changes queued before it,
// in order.
void ProxyConnectionStats::run(std::function<void()> work, bool wake) {
    {
        std::lock_guard lock(queueMutex_);
        queued_.push_back(std::move(work));
        if (queuePosted_) return;
        // A row's change waits for the next operation or push, unless many wait.
        if (!wake && deferRowChanges_ && queued_.size() < kMostDeferred) return;
        queuePosted_ = true;
    }
    scheduler_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runQueued();
    });
}

// Takes the whole queue under the lock but runs it unlocked, so a closure can itself call run()
// without deadlocking on the mutex.
void ProxyConnectionStats::runQueued() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(queueMutex_);
        batch.swap(queued_);
        queuePosted_ = false;
    }
    // Work queued while these run goes out with the next post, after them.
    std::size_t next = 0;
    // `next` moves on before the call, so work that throws is not run again. If the third of five
    // throws, `next` is 3 and the last two go back to the queue.
    try {
        while (next < batch.size()) batch[next++]();
    } catch (...) {
        // The rest still runs, first in the next post, as if each had had its own.
        {
            std::lock_guard lock(queueMutex_);
            queued_.insert(queued_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next)),
                           std::make_move_iterator(batch.end()));
            if (queued_.empty() || std::exchange(queuePosted_, true)) throw;
        }
        scheduler_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->runQueued();
        });
        throw;
    }
}

void ProxyConnectionStats::cancelLoop() {
    if (!statsTimer_) return;
    statsTimer_->cancelled = true;
    if (statsTimer_->timer) statsTimer_->timer->cancel();
    statsTimer_.reset();
}

void ProxyConnectionStats::startLogging(Done done) {
    run([this, done = std::move(done)]() mutable {
        KV_EXT_LOG(info, "startLogging()", "开始连接统计记录");
        isLogging_ = true;
        connections_.clear();
        updateCount();
        // The first send below counts as one empty list. If nothing is added, the first tick sends
        // the second and sets the pause, and later ticks send nothing.
        emptyListSendCount_ = 0;
        isPausedSending_ = false;
        KV_EXT_LOG(
            debug, "startLogging()",
            "已启动连接统计，将每 " + formatSeconds(toSeconds(settings_.statsSendInterval)) + " 秒同步一次连接状态");
        cancelLoop();
        statsTimer_ = std::make_shared<Loop>();
        // Armed before the first send, so the periodic sending does not depend on that send's
        // answer.
        scheduleTick(statsTimer_);
        sendNow(false, std::move(done));
    });
}

void ProxyConnectionStats::scheduleTick(const std::shared_ptr<Loop>& loop) {
    if (loop->cancelled || !isLogging_) return;
    // The timer holds the loop weakly: the loop owns the timer.
    loop->timer =
        scheduler_.after(settings_.statsSendInterval, [weak = weak_from_this(), weakLoop = std::weak_ptr(loop)](bool) {
            auto self = weak.lock();
            auto loop = weakLoop.lock();
            if (!self || !loop || loop->cancelled) return;
            // The rows' changes that waited for this push.
            if (self->deferRowChanges_) self->runQueued();
            // The work just run may have included a stop or a restart, so both conditions are
            // looked at again.
            if (!self->isLogging_ || loop->cancelled) return;
            // While paused the tick sends nothing but keeps itself going, so a row entered
            // meanwhile leaves with the next tick.
            if (self->isPausedSending_ && self->connections_.empty()) {
                self->scheduleTick(loop);
                return;
            }
            // The next tick is armed when the send completes, so the period is the interval plus
            // the time to the answer: with 0.5 s and an answer after 0.1 s, pushes start 0.6 s
            // apart.
            self->sendNow(false, [weak, weakLoop] {
                auto s = weak.lock();
                auto l = weakLoop.lock();
                if (s && l) s->scheduleTick(l);
            });
        });
}

void ProxyConnectionStats::stopLogging(Done done) {
    run([this, done = std::move(done)]() mutable {
        KV_EXT_LOG(info, "stopLogging()", "停止连接统计记录");
        isLogging_ = false;
        cancelLoop();
        connections_.clear();
        updateCount();
        // Statistics are already off here, so only `true` gets this last list past the check in
        // sendNow(). Ids still waiting in finished_ stay there; eraseRow() ignores them while
        // statistics are off.
        sendNow(true, std::move(done));
    });
}

void ProxyConnectionStats::sendStatsToApp(bool allowWhenStopped, Done done) {
    run([this, allowWhenStopped, done = std::move(done)]() mutable { sendNow(allowWhenStopped, std::move(done)); });
}

void ProxyConnectionStats::sendNow(bool allowWhenStopped, Done done) {
    auto finish = [done = std::move(done)] {
        if (done) done();
    };
    if (!isLogging_ && !allowWhenStopped) {
        KV_EXT_LOG(debug, fnSend, "统计记录未启动，不发送数据");
        finish();
        return;
    }
    if (counterRefresh_) counterRefresh_();
    // The larger value wins, as updateConnection() may have stored a total ahead of the counter: a
    // row at 500 with a counter at 300 stays at 500, and with a counter at 700 it becomes 700.
    for (auto& [id, entry] : connections_) {
        if (!entry.counters) continue;
        entry.bytesIn = std::max(entry.bytesIn, entry.counters->bytesIn.load(std::memory_order_relaxed));
        entry.bytesOut = std::max(entry.bytesOut, entry.counters->bytesOut.load(std::memory_order_relaxed));
    }
    const std::size_t rows = connections_.size();
    bool wasEmpty = rows == 0;
    if (wasEmpty) {
        ++emptyListSendCount_;
        // The pause stops later ticks, not this call: the second empty list still goes out.
        if (emptyListSendCount_ >= 2 && !isPausedSending_) {
            isPausedSending_ = true;
            KV_EXT_LOG(debug, fnSend, "连续两次发送空列表，暂停后续发送直到有新连接");
        }
    } else {
        emptyListSendCount_ = 0;
        if (isPausedSending_) {
            isPausedSending_ = false;
            KV_EXT_LOG(debug, fnSend, "检测到连接，恢复定期发送");
        }
    }
    // The rows are encoded where they are, straight into the link's frame: no list of them and
    // no copy of the whole text is made first.
    std::size_t payloadSize = 0;
    std::optional<std::string> encodeError;
    // Appends after whatever `out` already holds, hence the size relative to `start`. It refers to
    // locals of sendNow(), so the proxy must call it before its own call returns.
    auto write = [&](ByteBuffer& out) {
        const std::size_t start = out.size();
        try {
            // One eighth is added to the last push's average as room for longer rows: 10 rows at
            // 320 bytes reserve 10 * 360 + 2 = 3602 bytes beyond `start`.
            out.reserve(start + 2 + rows * (rowBytes_ + rowBytes_ / 8));
            appendConnections(out, [&](const auto& add) {
                for (const auto& [id, entry] : connections_) add(view(id, entry));
            });
        } catch (const std::exception& e) {
            encodeError = e.what();
            throw;
        }
        payloadSize = out.size() - start;
        // An empty list leaves the estimate alone, which also avoids dividing by zero. 10 rows in
        // 4000 bytes give 400; the estimate does not fall below 64.
        if (rows > 0) rowBytes_ = std::max<std::size_t>(payloadSize / rows, 64);
    };
    auto encodeFailed = [&] {
        KV_EXT_LOG(error, fnSend, "编码连接统计数据失败: " + *encodeError);
        finish();
    };
    auto sizeLine = [&] {
        KV_EXT_LOG(debug, fnSend, fmt::format("发送 {} 个连接的统计数据 (数据大小: {} 字节)", rows, payloadSize));
    };
    auto proxy = appProxy_();
    if (!proxy) {
        ByteBuffer payload;
        try {
            write(payload);
        } catch (const std::exception&) {
            return encodeFailed();
        }
        sizeLine();
        KV_EXT_LOG(warning, fnSend, "XPC连接不可用，无法发送统计数据");
        finish();
        return;
    }
    // Exactly one of the answer and the reply bound completes the send.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Shared because both the completion and the catch below may need to finish. `finish` is moved
    // from here, so encodeFailed(), which calls it, must not be used after this line.
    auto finishOnce = std::make_shared<decltype(finish)>(std::move(finish));
    auto complete = [weak = weak_from_this(), wasEmpty, finishOnce](bool ok) {
        if (auto self = weak.lock()) {
            if (!ok)
                KV_EXT_LOG(error, fnSend, "发送连接统计数据失败");
            else if (!(wasEmpty && self->emptyListSendCount_ >= 2))
                KV_EXT_LOG(debug, fnSend, "连接统计数据已成功发送到App");
        }
        (*finishOnce)();
    };
    auto shared = std::make_shared<decltype(complete)>(std::move(complete));
    auto bound = scheduler_.after(settings_.statsReplyTimeout, [answered, shared](bool cancelled) {
        if (cancelled || answered->exchange(true)) return;
        (*shared)(false);
    });
    try {
        proxy->receiveConnectionStatsWritten(write, [answered, shared, bound, sched = &scheduler_](bool ok) {
            if (answered->exchange(true)) return;
            bound->cancel();
            // `complete` reads main-loop state, so the answer is posted there instead of being
            // handled on the thread it arrives on. The scheduler is held by plain pointer and must
            // outlive an answer still due.
            sched->post([shared, ok] { (*shared)(ok); });
        });
    } catch (const std::exception&) {
        if (!encodeError) throw;
        // Nothing was sent: no answer comes.
        answered->store(true);
        bound->cancel();
        KV_EXT_LOG(error, fnSend, "编码连接统计数据失败: " + *encodeError);
        (*finishOnce)();
        return;
    }
    sizeLine();
}

void ProxyConnectionStats::addConnection(ProxyConnection connection, std::shared_ptr<ConnectionCounters> counters,
                                         Done done) {
    const bool wake = static_cast<bool>(done);
    run(
        [this, connection = std::move(connection), counters = std::move(counters), done = std::move(done)]() mutable {
            if (isLogging_) {
                auto id = connection.id;
                KV_EXT_LOG(debug, "addConnection(_:)",
                           fmt::format("添加新连接: ID={}, 源={}, 目标={}", id.uuidString(), connection.source,
                                       connection.destination));
                // An id already in the table has its row replaced, totals and state included, so
                // the count stays the same.
                connections_[id] = compact(std::move(connection), std::move(counters));
                updateCount();
                if (isPausedSending_) {
                    isPausedSending_ = false;
                    emptyListSendCount_ = 0;
                    KV_EXT_LOG(debug, "addConnection(_:)", "添加新连接，恢复定期发送");
                }
            }
            if (done) done();
        },
        wake);
}

void ProxyConnectionStats::updateConnection(UUID id, std::optional<ProxyConnectionStatus> status,
                                            std::optional<std::int64_t> bytesIn, std::optional<std::int64_t> bytesOut,
                                            Done done) {
    const bool wake = static_cast<bool>(done);
    run(
        [this, id, status, bytesIn, bytesOut, done = std::move(done)] {
            constexpr auto fn = "updateConnection(id:status:bytesIn:bytesOut:)";
            // Unknown ids are ignored, as is everything while statistics are off, so an update
            // arriving after the removal does not bring the row back.
            auto it = isLogging_ ? connections_.find(id) : connections_.end();
            if (it != connections_.end()) {
                auto& record = it->second;
                // A state never returns to an earlier one, and a final state stays.
                if (status && stateRank(*status) > stateRank(record.status)) {
                    KV_EXT_LOG(debug, fn,
                               fmt::format("连接状态变更: ID={}, 新状态={}", id.uuidString(), rawValue(*status)));
                    record.status = *status;
                }
                if (bytesIn || bytesOut) {
                    // Running totals only grow: an update overtaken by a later one changes nothing.
                    if (bytesIn) record.bytesIn = std::max(record.bytesIn, *bytesIn);
                    if (bytesOut) record.bytesOut = std::max(record.bytesOut, *bytesOut);
                    KV_EXT_LOG(debug, fn,
                               fmt::format("连接流量变更: ID={}, 接收={}, 发送={}", id.uuidString(), record.bytesIn,
                                           record.bytesOut));
                }
            }
            if (done) done();
        },
        wake);
}

ProxyConnectionStats::Entry ProxyConnectionStats::compact(ProxyConnection c,
                                                          std::shared_ptr<ConnectionCounters> counters) {
    // Rows come in runs from one application through one rule: a few recent names cover them.
    constexpr std::size_t kRecentNames = 8;
    std::shared_ptr<const Names> names;
    for (auto it = recentNames_.begin(); it != recentNames_.end(); ++it) {
        const Names& n = **it;
        if (n.source == c.source && n.proxy == c.proxy && n.ruleName == c.ruleName) {
            // Taken before the rotation, after which `it` may refer to another element. With [A,
            // B, C] and a hit on C the order becomes [C, A, B].
            names = *it;
            std::rotate(recentNames_.begin(), it, it + 1);  // most recent first
            break;
        }
    }
    if (!names) {
        names = std::make_shared<const Names>(Names{std::move(c.source), std::move(c.proxy), std::move(c.ruleName)});
        if (recentNames_.size() == kRecentNames) recentNames_.pop_back();
        recentNames_.insert(recentNames_.begin(), names);
    }
    Entry entry;
    entry.names = std::move(names);
    // Compared before `destination` is moved out below. An absent address leaves the flag false,
    // so view() can tell it from one that equals the destination.
    entry.endpointIsDestination = c.endpointAddress && *c.endpointAddress == c.destination;
    entry.proxyTargetIsDestination = c.proxyTarget && *c.proxyTarget == c.destination;
    // Details are allocated only for something the destination cannot supply. A row whose endpoint
    // equals the destination, with no proxy target and no resolved name, has just the flag.
    if (c.resolvedHostname || (c.endpointAddress && !entry.endpointIsDestination) ||
        (c.proxyTarget && !entry.proxyTargetIsDestination)) {
        entry.details = std::make_unique<Details>();
        entry.details->resolvedHostname = std::move(c.resolvedHostname);
        if (!entry.endpointIsDestination) entry.details->endpointAddress = std::move(c.endpointAddress);
        if (!entry.proxyTargetIsDestination) entry.details->proxyTarget = std::move(c.proxyTarget);
    }
    entry.destination = std::move(c.destination);
    entry.counters = std::move(counters);
    entry.bytesIn = c.bytesIn;
    entry.bytesOut = c.bytesOut;
    entry.startTime = c.startTime;
    entry.status = c.status;
    entry.usesRemoteDNS = c.usesRemoteDNS;
    return entry;
}

// Hands out string views into the row, valid only until that row is changed or erased.
ProxyConnectionView ProxyConnectionStats::view(const UUID& id, const Entry& e) {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    ProxyConnectionView v;
    v.id = id;
    v.source = e.names->source;
    v.destination = e.destination;
    v.proxy = e.names->proxy;
    v.status = e.status;
    v.bytesIn = e.bytesIn;
    v.bytesOut = e.bytesOut;
    v.startTime = e.startTime;
    v.ruleName = e.names->ruleName;
    if (e.details) {
        v.resolvedHostname = optional(e.details->resolvedHostname);
        v.endpointAddress = optional(e.details->endpointAddress);
        v.proxyTarget = optional(e.details->proxyTarget);
    }
    // Must follow the block above, which leaves these two absent when they equal the destination.
    if (e.endpointIsDestination) v.endpointAddress = v.destination;
    if (e.proxyTargetIsDestination) v.proxyTarget = v.destination;
    v.usesRemoteDNS = e.usesRemoteDNS;
    return v;
}

void ProxyConnectionStats::eraseRow(UUID id) {
    if (isLogging_ && connections_.erase(id) > 0) {
        updateCount();
        KV_EXT_LOG(debug, "removeConnection(id:)", "移除连接: ID=" + id.uuidString());
    }
}

void ProxyConnectionStats::removeConnection(UUID id, Done done) {
    run([this, id, done = std::move(done)] {
        eraseRow(id);
        if (done) done();
    });
}

void ProxyConnectionStats::removeConnectionLater(UUID id) {
    run(
        [this, id] {
            // One delay for all and a monotonic clock keep the deque sorted by appending. A sweep
            // already armed is aimed at the front, so a new row needs no earlier timer.
            finished_.emplace_back(scheduler_.now() + settings_.connectionRemovalDelay, id);
            if (!sweepTimer_) armSweep();
        },
        false);
}

// `finished_` must not be empty, as its front sets the delay. A front due in 2000 ms gives a timer
// of 2100 ms; an overdue one gives 100 ms.
void ProxyConnectionStats::armSweep() {
    // Rows due within a moment of each other leave in one sweep.
    constexpr auto kSlack = std::chrono::milliseconds(100);
    const auto now = scheduler_.now();
    const auto due = finished_.front().first;
    const auto delay = due > now ? due - now + kSlack : kv::ClockDuration(kSlack);
    sweepTimer_ = scheduler_.after(delay, [weak = weak_from_this()](bool cancelled) {
        if (cancelled) return;
        if (auto self = weak.lock()) self->sweep();
    });
}

void ProxyConnectionStats::sweep() {
    // Cleared first, so that with nothing left to wait for, the next removeConnectionLater() arms
    // a new timer.
    sweepTimer_.reset();
    const auto now = scheduler_.now();
    while (!finished_.empty() && finished_.front().first <= now) {
        const UUID id = finished_.front().second;
        finished_.pop_front();
        eraseRow(id);
        KV_EXT_LOG(debug, "handleNewFlow(_:)", "连接已从统计中移除: ID=" + id.uuidString());
    }
    if (!finished_.empty()) return armSweep();
    // A burst has ended (the process hands its freed memory back at the next quiet moment).
    finished_.shrink_to_fit();
    // Erasing rows does not give back the bucket array; swapping with an empty map does.
    if (connections_.empty()) decltype(connections_)().swap(connections_);
}

}  // namespace kv::ext

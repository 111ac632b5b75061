#include "platform/proc/IdentityQueue.hpp"

#include <memory>

#include <time.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/async/EventLoopThread.hpp"
#include "platform/log/Log.hpp"

namespace kv::proc {

namespace {

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::unique_ptr<asio::io_context> IdentityQueue::loop() {
    auto io = std::make_unique<asio::io_context>();
    // The loop's timers (and the descriptors they wait with) are made now: a retry's timer,
    // wanted when descriptors run out, never has to make them.
    asio::steady_timer made(*io);
    return io;
}

IdentityQueue::IdentityQueue(Options options)
    : options_(std::move(options)),
      guard_(asio::make_work_guard(*io_)),
      thread_([this] { kv::async::runLoop(*io_, "identity", kv::log::Logger::named("extension")); }) {}

IdentityQueue::~IdentityQueue() { stop(); }

void IdentityQueue::stop() {
    std::vector<Request> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        dropped.swap(queue_);
    }
    guard_.reset();
    io_->stop();
    if (thread_.joinable()) thread_.join();
    // The retries' timers and their requests go with the loop.
    io_.reset();
}

void IdentityQueue::identify(const ConnectionKey& key, Done done) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        return;  // `done` is dropped outside the lock: it may hold what ends with it
    }
    queue_.push_back({key, std::move(done), 0});
    if (scheduled_) return;
    scheduled_ = true;
    // Under the lock: `stop` ends the loop only after it marked the queue stopped.
    asio::post(*io_, [this] { runQueued(); });
}

std::optional<AuditToken> IdentityQueue::identifyFromCache(const ConnectionKey& key) {
    auto token = identifier_.cachedToken(key);
    if (token) {
        std::lock_guard lock(countersMutex_);
        ++counters_.cached;
    }
    return token;
}

IdentityQueue::Counters IdentityQueue::counters() const {
    std::lock_guard lock(countersMutex_);
    return counters_;
}

void IdentityQueue::runQueued() {
    std::vector<Request> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        scheduled_ = false;
    }
    run(std::move(batch));
}

void IdentityQueue::run(std::vector<Request> batch) {
    std::vector<ConnectionKey> keys;
    keys.reserve(batch.size());
    for (const auto& request : batch) keys.push_back(request.key);
    const auto started = threadCpuTime();
    auto answers = identifier_.identify(keys);
    const auto spent = threadCpuTime() - started;

    // A socket no process holds yet (passed between processes, or a descriptor table read
    // while it changed) gets a few more looks; the thread serves new connections meanwhile.
    std::vector<Request> again;
    std::vector<std::size_t> answered;
    answered.reserve(batch.size());
    Counters counted;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& request = batch[i];
        if (!answers[i].token && answers[i].ownerMissing && request.attempts < options_.retryDelays.size()) {
            again.push_back(std::move(request));
            continue;
        }
        ++counted.lookups;
        if (request.attempts > 0) ++counted.retried;
        if (!answers[i].token) ++counted.missed;
        answered.push_back(i);
    }
    {
        std::lock_guard lock(countersMutex_);
        counters_.lookups += counted.lookups;
        counters_.retried += counted.retried;
        counters_.missed += counted.missed;
        counters_.busy += spent;
    }
    // Answered after the counters: whoever an answer wakes sees it counted.
    for (const std::size_t i : answered) batch[i].done(answers[i].token);
    if (again.empty()) return;
    const auto delay = options_.retryDelays[again.front().attempts];
    for (auto& request : again) {
        ++request.attempts;
        if (options_.onRetry) options_.onRetry(request.key);
    }
    std::shared_ptr<asio::steady_timer> timer;
    try {
        timer = std::make_shared<asio::steady_timer>(*io_, delay);
    } catch (const std::exception&) {
        // No memory for the wait: what is not known now is answered as unknown.
        for (auto& request : again) request.done(std::nullopt);
        return;
    }
    timer->async_wait([this, timer, again = std::move(again)](const std::error_code& ec) mutable {
        if (!ec) run(std::move(again));
    });
}

}  // namespace kv::proc

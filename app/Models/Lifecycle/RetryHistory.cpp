/*
 * Tracks failed attempts and system sleep so that time spent asleep does not count as time spent
 * retrying. The first recordFailure starts the measured span, and recordSystemSleep and
 * recordSystemWake must alternate to form sleep periods. sleepTime adds these up,
 * totalRetryDuration subtracts them, and shouldResetAfterWake weighs one against the other. That
 * last method only advises; the caller has to run partialResetAfterWake. Event times come from the
 * caller but the current time from the clock, so both must share one timeline.
 */
#include "app/Models/Lifecycle/RetryHistory.hpp"

#include "platform/base/Clock.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

namespace kv::app {

namespace {

double secondsBetween(kv::Date from, kv::Date to) { return std::chrono::duration<double>(to - from).count(); }

}  // namespace

// Converts to UTC, which is why the offset is literal text. gmtime_r fills the local tm rather
// than shared storage. A four-digit year gives 25 characters, well within the buffer.
std::string standardDateText(kv::Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buffer;
}

std::string RetryHistory::DebugSummary::text() const {
    // Keys in ascending order, as the platform prints a dictionary.
    std::map<std::string, std::string> entries{
        {"firstAttemptTime", firstAttemptTime},
        {"isCurrentlySleeping", isCurrentlySleeping ? "true" : "false"},
        {"sleepPeriodsCount", std::to_string(sleepPeriodsCount)},
        {"totalAttempts", std::to_string(totalAttempts)},
        {"totalRetryDuration", shortestDoubleText(totalRetryDuration)},
        {"totalSleepTime", shortestDoubleText(totalSleepTime)},
    };
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + key + "\": " + value;
    }
    return out + "]";
}

// Only the address is kept, so the clock must outlive this object.
RetryHistory::RetryHistory(const kv::Clock& clock) : clock_(&clock) {}

kv::Date RetryHistory::now() const { return clock_->wallNow(); }

void RetryHistory::recordFailure(const kv::Error& error, kv::Date at) {
    // Later failures keep the first time; after a reset the next failure sets it anew.
    if (!firstAttemptTime_) firstAttemptTime_ = at;
    ++totalAttempts_;
    lastError_ = error;
    failureRecords_.push_back({error, at});
    // One record is added per call, so dropping the oldest one is enough to hold the limit.
    // totalAttempts_ keeps counting beyond it.
    if (failureRecords_.size() > maxFailureRecords) failureRecords_.erase(failureRecords_.begin());
}

void RetryHistory::recordSystemSleep(kv::Date at) {
    // A repeated sleep report keeps the earlier start, so the time already slept is not lost.
    if (isCurrentlySleeping_) {
        KV_WARNING(appLog(), "系统已在睡眠状态，忽略重复的睡眠记录");
        return;
    }
    isCurrentlySleeping_ = true;
    currentSleepStartTime_ = at;
    KV_INFO(appLog(), "记录系统睡眠开始: " + standardDateText(at));
}

void RetryHistory::recordSystemWake(kv::Date at) {
    // A wake without a recorded sleep has no start to measure from and changes nothing.
    if (!isCurrentlySleeping_ || !currentSleepStartTime_) {
        KV_WARNING(appLog(), "系统未在睡眠状态，忽略唤醒记录");
        return;
    }
    const double duration = secondsBetween(*currentSleepStartTime_, at);
    sleepPeriods_.push_back({*currentSleepStartTime_, at, duration});
    isCurrentlySleeping_ = false;
    currentSleepStartTime_.reset();
    KV_INFO(appLog(), "记录系统唤醒: 睡眠时长=" + shortestDoubleText(duration) + "s");
    // Periods that started 24 hours ago or earlier are dropped, including the one just added if
    // the sleep lasted that long.
    const kv::Date cutoff = now() - std::chrono::seconds(86400);
    std::erase_if(sleepPeriods_, [&](const SleepPeriod& period) { return !(period.startTime > cutoff); });
}

// The argument is the upper end of the sum: finished periods count if they ended by then, and a
// sleep still running counts from its start up to it.
double RetryHistory::sleepTime(kv::Date since) const {
    double sum = 0;
    for (const auto& period : sleepPeriods_)
        if (period.endTime <= since) sum += period.duration;
    if (isCurrentlySleeping_ && currentSleepStartTime_) sum += secondsBetween(*currentSleepStartTime_, since);
    return sum;
}

double RetryHistory::totalRetryDuration() const {
    if (!firstAttemptTime_) return 0;
    const kv::Date current = now();
    const double total = secondsBetween(*firstAttemptTime_, current);
    const double sleep = sleepTime(current);
    // A first failure 600 s ago with 400 s asleep gives 200 s. Recorded sleep may predate the
    // first failure and exceed the total, so the result is held at zero.
    const double effective = std::max(0.0, total - sleep);
    KV_DEBUG(appLog(), "重试时间计算: 总时长=" + shortestDoubleText(total) + "s, 睡眠时长=" +
                           shortestDoubleText(sleep) + "s, 有效重试时长=" + shortestDoubleText(effective) + "s");
    return effective;
}

bool RetryHistory::shouldResetAfterWake() const {
    const double sleep = sleepTime(now());
    const double effective = totalRetryDuration();
    // Sleep is compared with half the waking time, not half the total. Of 600 s, 200 s asleep
    // leaves 400 s and gives false, while 210 s leaves 390 s and gives true. With no failure
    // recorded the waking time is 0, so any sleep is enough.
    const bool result = sleep > 0 && sleep > 0.5 * effective;
    if (result) KV_INFO(appLog(), "睡眠时间(" + shortestDoubleText(sleep) + "s)占重试时长较大比例，建议重置重试历史");
    return result;
}

// Starts the time span afresh but keeps part of the past: 5 attempts become 3, 1 becomes 0, and
// the last 10 failure records stay. The size check keeps end() - 10 inside the vector.
void RetryHistory::partialResetAfterWake() {
    KV_INFO(appLog(), "系统唤醒后部分重置重试历史");
    firstAttemptTime_.reset();
    sleepPeriods_.clear();
    isCurrentlySleeping_ = false;
    currentSleepStartTime_.reset();
    totalAttempts_ = std::max<std::int64_t>(0, totalAttempts_ - 2);
    if (failureRecords_.size() > 10) failureRecords_.erase(failureRecords_.begin(), failureRecords_.end() - 10);
}

void RetryHistory::forceClearSleepState() {
    KV_WARNING(appLog(), "强制清除睡眠状态标记");
    // An open sleep is closed at the current time so that its length still counts in sleepTime.
    if (isCurrentlySleeping_ && currentSleepStartTime_) {
        const kv::Date current = now();
        const double duration = secondsBetween(*currentSleepStartTime_, current);
        sleepPeriods_.push_back({*currentSleepStartTime_, current, duration});
        KV_WARNING(appLog(), "记录异常睡眠周期: 开始=" + standardDateText(*currentSleepStartTime_) +
                                 ", 时长=" + shortestDoubleText(duration) + "s");
    }
    // Outside the condition, so the flag and the start are cleared even if only one was set.
    isCurrentlySleeping_ = false;
    currentSleepStartTime_.reset();
}

// Clears the count, the time span and the sleep data; failureRecords_ and lastError_ are left as
// they are.
void RetryHistory::reset() {
    totalAttempts_ = 0;
    firstAttemptTime_.reset();
    sleepPeriods_.clear();
    isCurrentlySleeping_ = false;
    currentSleepStartTime_.reset();
}

RetryHistory::DebugSummary RetryHistory::debugSummary() const {
    DebugSummary summary;
    summary.totalAttempts = totalAttempts_;
    summary.firstAttemptTime = firstAttemptTime_ ? standardDateText(*firstAttemptTime_) : "nil";
    summary.totalRetryDuration = totalRetryDuration();
    // Counts finished periods only, whereas totalSleepTime below also includes a sleep still
    // running.
    summary.sleepPeriodsCount = static_cast<std::int64_t>(sleepPeriods_.size());
    summary.isCurrentlySleeping = isCurrentlySleeping_;
    summary.totalSleepTime = sleepTime(now());
    return summary;
}

}  // namespace kv::app

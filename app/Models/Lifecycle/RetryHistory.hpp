#pragma once
// Failed attempts to start or reach the extension and the machine's sleep periods, so that
// the time spent retrying can be measured without the time asleep. Stores and computes only.
// GUI thread only.

#include "platform/base/ClockTime.hpp"
#include "platform/async/Error.hpp"
#include "public/MessageCoding.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

class RetryHistory {
public:
    struct FailureRecord {
        kv::Error error;
        kv::Date timestamp;
    };
    struct SleepPeriod {
        kv::Date startTime;
        kv::Date endTime;
        double duration = 0;  // seconds
    };
    /// The values the lifecycle manager reads back, in the summary's key order.
    struct DebugSummary {
        std::int64_t totalAttempts = 0;
        std::string firstAttemptTime;  // standard date text or "nil"
        double totalRetryDuration = 0;
        std::int64_t sleepPeriodsCount = 0;
        bool isCurrentlySleeping = false;
        double totalSleepTime = 0;

        /// "[firstAttemptTime: …, isCurrentlySleeping: …, …]", keys sorted.
        std::string text() const;
    };

    static constexpr std::size_t maxFailureRecords = 50;

    /// `clock` (the program's, which outlives the history) dates the attempts and sleeps.
    explicit RetryHistory(const kv::Clock& clock);

    std::int64_t totalAttempts() const { return totalAttempts_; }
    const std::optional<kv::Date>& firstAttemptTime() const { return firstAttemptTime_; }
    const std::optional<kv::Error>& lastError() const { return lastError_; }
    const std::vector<FailureRecord>& failureRecords() const { return failureRecords_; }
    const std::vector<SleepPeriod>& sleepPeriods() const { return sleepPeriods_; }
    bool isCurrentlySleeping() const { return isCurrentlySleeping_; }

    void recordFailure(const kv::Error& error, kv::Date at);
    void recordSystemSleep(kv::Date at);
    void recordSystemWake(kv::Date at);
    double sleepTime(kv::Date since) const;
    /// Seconds since the first recorded failure of the span minus the sleep, never below 0;
    /// 0 while no span is open.
    double totalRetryDuration() const;
    bool shouldResetAfterWake() const;
    /// Trims the history after a wake; the retry span ends (a new failure opens the next).
    void partialResetAfterWake();
    void forceClearSleepState();
    /// Counts and sleep cleared and the span ended; failure records and the last error stay.
    void reset();
    /// The link is established again: the retry span ends.
    void endRetrySpan() { firstAttemptTime_.reset(); }
    DebugSummary debugSummary() const;

private:
    kv::Date now() const;

    const kv::Clock* clock_;
    std::int64_t totalAttempts_ = 0;
    std::optional<kv::Date> firstAttemptTime_;
    std::optional<kv::Error> lastError_;
    std::vector<FailureRecord> failureRecords_;
    std::vector<SleepPeriod> sleepPeriods_;
    bool isCurrentlySleeping_ = false;
    std::optional<kv::Date> currentSleepStartTime_;
};

/// "2026-12-14 10:47:38 +0000": the standard date text of the history's lines.
std::string standardDateText(kv::Date date);

}  // namespace kv::app

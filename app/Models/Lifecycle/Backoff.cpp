/*
 * Each factory fills the fields of one mode, and delay() builds on curve() to turn an attempt
 * number into seconds.
 */
#include "app/Models/Lifecycle/Backoff.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kv::app {

Backoff Backoff::exponential(double base, double multiplier, std::optional<double> cap) {
    Backoff backoff;
    backoff.base_ = base;
    backoff.multiplier_ = multiplier;
    backoff.cap_ = cap;
    return backoff;
}

Backoff Backoff::stepped(std::vector<Step> steps, double beyond) {
    Backoff backoff;
    backoff.steps_ = std::move(steps);
    backoff.beyond_ = beyond;
    backoff.stepped_ = true;
    return backoff;
}

double Backoff::curve(std::int64_t attempt) const {
    if (stepped_) {
        // The first match wins, so the steps must rise by throughAttempt: with {3, 1.0} and {5,
        // 10.0}, attempt 4 waits 10 seconds.
        for (const auto& step : steps_)
            if (attempt <= step.throughAttempt) return step.delay;
        return beyond_;
    }
    return base_ * std::pow(multiplier_, static_cast<double>(attempt - 1));
}

double Backoff::delay(std::int64_t attempt, double jitter) const {
    if (stepped_) return curve(attempt);
    const double jittered = curve(attempt) * jitter;
    // The cap comes after the jitter, so it holds for the final wait: 16 with jitter 1.2 is 19.2,
    // and a cap of 15 gives 15.
    return cap_ ? std::min(jittered, *cap_) : jittered;
}

}  // namespace kv::app

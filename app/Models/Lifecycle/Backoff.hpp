#pragma once
// The application's one back-off calculator: the wait before the next try after a number of
// failed ones, as an exponential curve or as a table of steps.

#include <cstdint>
#include <optional>
#include <vector>

namespace kv::app {

class Backoff {
public:
    /// Up to and including `throughAttempt` failed tries, wait `delay` seconds.
    struct Step {
        std::int64_t throughAttempt = 0;
        double delay = 0;
    };

    /// base × multiplier^(attempt − 1), times the jitter, then capped (no cap: unbounded).
    static Backoff exponential(double base, double multiplier, std::optional<double> cap = std::nullopt);
    /// The first step that covers the attempt; `beyond` after the last one.
    static Backoff stepped(std::vector<Step> steps, double beyond);

    /// The wait in seconds after `attempt` failed tries; `jitter` scales the exponential curve.
    double delay(std::int64_t attempt, double jitter = 1.0) const;
    /// The exponential curve at `attempt` before jitter and cap; the step delay for a table.
    double curve(std::int64_t attempt) const;

private:
    Backoff() = default;

    double base_ = 0;
    double multiplier_ = 1;
    std::optional<double> cap_;
    std::vector<Step> steps_;
    double beyond_ = 0;
    bool stepped_ = false;
};

}  // namespace kv::app

/*
 * Keeps crashes sorted by time, so that a late report finds its place, and counts those in the
 * window: a crash exactly 300 seconds old is out, one at `now` is in.
 */
#include "app/Models/Lifecycle/CrashWindow.hpp"

#include <algorithm>
#include <chrono>

namespace kv::app {

namespace {

constexpr auto kWindow =
    std::chrono::duration_cast<kv::Date::duration>(std::chrono::duration<double>(CrashWindow::windowSeconds));

}  // namespace

void CrashWindow::record(kv::Date at, std::optional<int> pid) {
    if (clearedAt_ && at < *clearedAt_) return;
    // A process is recognised only while its record is kept; once pruned or cleared, the same pid
    // counts again.
    if (pid && std::any_of(crashes_.begin(), crashes_.end(), [&](const Crash& c) { return c.pid == pid; })) return;
    const auto place =
        std::upper_bound(crashes_.begin(), crashes_.end(), at, [](kv::Date t, const Crash& c) { return t < c.at; });
    crashes_.insert(place, Crash{at, pid});
    // Measured from the newest crash, so a report that arrives too late is dropped at once.
    prune(std::max(at, crashes_.back().at));
}

std::int64_t CrashWindow::count(kv::Date now) const {
    return std::count_if(crashes_.begin(), crashes_.end(),
                         [&](const Crash& c) { return c.at > now - kWindow && c.at <= now; });
}

void CrashWindow::clear(kv::Date now) {
    crashes_.clear();
    clearedAt_ = now;
}

void CrashWindow::prune(kv::Date now) {
    std::erase_if(crashes_, [&](const Crash& c) { return c.at <= now - kWindow; });
    // The front holds the oldest records, so these go first.
    if (crashes_.size() > maxRecords)
        crashes_.erase(crashes_.begin(), crashes_.begin() + static_cast<std::ptrdiff_t>(crashes_.size() - maxRecords));
}

}  // namespace kv::app

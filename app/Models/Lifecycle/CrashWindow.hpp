#pragma once
// The crashes of the extension within a sliding time window: the count that decides between
// the automatic restart, the manual-restart notice and the give-up dialog. A link or a restart
// that succeeds does not clear it (a loop of crash and restart is still a loop); only time,
// the user's restart, a sleep and the explicit resets do. GUI thread only.

#include "public/MessageCoding.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kv::app {

class CrashWindow {
public:
    /// How long a crash counts, in seconds.
    static constexpr double windowSeconds = 300.0;
    /// The most crashes kept; older ones count no more than those past the window.
    static constexpr std::size_t maxRecords = 64;

    /// Counts a crash at `at`, once per process when `pid` is given. A crash from before the
    /// last clear() is not counted.
    void record(kv::Date at, std::optional<int> pid = std::nullopt);
    /// The crashes within the window that ends at `now`.
    std::int64_t count(kv::Date now) const;
    /// Forgets every crash up to `now`: a record dated earlier is ignored from then on.
    void clear(kv::Date now);

private:
    struct Crash {
        kv::Date at;
        std::optional<int> pid;
    };
    void prune(kv::Date now);

    std::vector<Crash> crashes_;  // oldest first
    std::optional<kv::Date> clearedAt_;
};

}  // namespace kv::app

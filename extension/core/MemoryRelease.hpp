#pragma once
// Hands back to the system the memory the allocator keeps after a burst (glibc keeps freed
// pages in its arenas): a look at the resident size every few seconds on the main loop, and a
// trim once it has stopped growing and stands well above where the last trim left it, or once
// much of what was in use at the last trim or since has been freed (what a burst held often
// goes after the trim that followed it: its loops, its finished connections). Nothing on the
// flows' paths; a steady load is trimmed at most once.

#include "extension/core/TimerScheduler.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kv::ext {

class MemoryRelease : public std::enable_shared_from_this<MemoryRelease> {
public:
    struct Options {
        std::chrono::milliseconds interval{5000};
        /// Growth over the size the last trim left that is worth a trim (bytes).
        std::size_t slack = std::size_t(1) << 20;
        /// The process's resident size (bytes); default: /proc/self/statm.
        std::function<std::size_t()> residentBytes;
        /// Returns the allocator's free memory to the system; default: malloc_trim(0).
        std::function<void()> trim;
        /// Bytes the allocator has handed out and not got back; default: mallinfo2().
        std::function<std::size_t()> inUseBytes;
    };

    static std::shared_ptr<MemoryRelease> create(TimerScheduler& scheduler, Options options);

    /// Starts the looks (the scheduler's thread).
    void start();
    void stop();
    /// Trims soon, on the scheduler's thread: something large has just been freed (the
    /// tunnel stopped). Any thread.
    void releaseSoon();

    /// Resident size of this process in bytes, 0 when unknown.
    static std::size_t residentBytesOfProcess();

private:
    MemoryRelease(TimerScheduler& scheduler, Options options);
    void look();
    void trim();
    void arm();

    TimerScheduler& scheduler_;
    Options options_;
    std::shared_ptr<TimerScheduler::Timer> timer_;
    std::size_t previous_ = 0;   // resident at the previous look
    std::size_t afterTrim_ = 0;  // resident right after the last trim (or at start)
    std::size_t inUseHigh_ = 0;  // most in use since the last trim (or start)
};

}  // namespace kv::ext

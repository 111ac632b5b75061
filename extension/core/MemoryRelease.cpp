#include "extension/core/MemoryRelease.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kv::ext {

std::size_t MemoryRelease::residentBytesOfProcess() {
    std::FILE* file = std::fopen("/proc/self/statm", "re");
    if (!file) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::shared_ptr<MemoryRelease> MemoryRelease::create(TimerScheduler& scheduler, Options options) {
    return std::shared_ptr<MemoryRelease>(new MemoryRelease(scheduler, std::move(options)));
}

MemoryRelease::MemoryRelease(TimerScheduler& scheduler, Options options)
    : scheduler_(scheduler), options_(std::move(options)) {
    if (!options_.residentBytes) options_.residentBytes = &MemoryRelease::residentBytesOfProcess;
    if (!options_.trim) options_.trim = [] { ::malloc_trim(0); };
    if (!options_.inUseBytes)
        options_.inUseBytes = [] {
            const auto info = ::mallinfo2();
            return info.uordblks + info.hblkhd;
        };
}

void MemoryRelease::start() {
    previous_ = afterTrim_ = options_.residentBytes();
    inUseHigh_ = options_.inUseBytes();
    arm();
}

void MemoryRelease::stop() {
    if (auto timer = std::exchange(timer_, nullptr)) timer->cancel();
}

void MemoryRelease::releaseSoon() {
    scheduler_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->trim();
    });
}

void MemoryRelease::arm() {
    timer_ = scheduler_.after(options_.interval, [weak = weak_from_this()](bool cancelled) {
        if (cancelled) return;
        if (auto self = weak.lock()) {
            self->look();
            self->arm();
        }
    });
}

void MemoryRelease::look() {
    const auto resident = options_.residentBytes();
    // A few pages more (a stack, a log line) still count as quiet.
    const bool quiet = resident <= previous_ + options_.slack / 8;
    previous_ = resident;
    afterTrim_ = std::min(afterTrim_, resident);
    // Freed memory does not lower the resident size: what is in use tells. A few slacks, so
    // that a steady load's ups and downs are left alone.
    const auto inUse = options_.inUseBytes();
    inUseHigh_ = std::max(inUseHigh_, inUse);
    const bool freed = inUseHigh_ > inUse + 4 * options_.slack;
    // A trim after the last look raised nothing needs no other; a trim while memory still grows
    // would be undone at once.
    if (quiet && (resident > afterTrim_ + options_.slack || freed)) trim();
}

void MemoryRelease::trim() {
    options_.trim();
    previous_ = afterTrim_ = options_.residentBytes();
    inUseHigh_ = options_.inUseBytes();
}

}  // namespace kv::ext

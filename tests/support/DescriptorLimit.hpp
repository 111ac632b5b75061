#pragma once
// Puts this process at its descriptor ceiling for a while: the soft RLIMIT_NOFILE drops to
// the lowest free descriptor, so that nothing more can be opened until something is closed.
// Make what the test needs (client sockets too) before, and keep other threads quiet.

#include "tests/support/Sanitizers.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kv::testing {

class LoweredDescriptorLimit {
public:
    /// Whether this build's sanitizer runtime opens descriptors of its own while it checks
    /// (AddressSanitizer's memory probes make a pipe); at the ceiling its checks report errors
    /// that are not there.
    static constexpr bool runtimeNeedsDescriptors() { return kAddressSanitizer; }

    LoweredDescriptorLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowestFree);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~LoweredDescriptorLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace kv::testing

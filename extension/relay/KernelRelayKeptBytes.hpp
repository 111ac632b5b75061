#pragma once
// The kernel relay's mover of kept bytes (KernelRelayKeptBytes.cpp: the pair's `moveKept`,
// `peerDrained`, `ready`) and the look-again waits it shares with passing on an end.

#include "extension/relay/RelayLog.hpp"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>

namespace kv::ext::kernelrelay {

/// Waits between looks at whether the bytes before an end of stream have left: the kernel
/// gives no notice when it has passed them on.
inline constexpr auto kFirstDrainLook = std::chrono::microseconds(200);
inline constexpr auto kLastDrainLook = std::chrono::milliseconds(50);

/// The pause before the next of those looks: the first after kFirstDrainLook, each twice the
/// one before, up to kLastDrainLook.
class DrainLooks {
public:
    template <class Executor>
    explicit DrainLooks(const Executor& executor) : timer_(executor) {}
    asio::awaitable<void> pause() {
        timer_.expires_after(next_);
        co_await timer_.async_wait(relaylog::useTuple);
        next_ = std::min<std::chrono::steady_clock::duration>(next_ * 2, kLastDrainLook);
    }

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration next_ = kFirstDrainLook;
};

}  // namespace kv::ext::kernelrelay

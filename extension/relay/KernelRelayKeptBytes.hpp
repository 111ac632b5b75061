#pragma once
// The kernel relay's mover of kept bytes (KernelRelayKeptBytes.cpp: the pair's `moveKept`,
// `peerDrained`, `ready`) and the look-again waits it shares with passing on an end.

#include "extension/relay/RelayLog.hpp"
#include "platform/async/ClockTimer.hpp"
#include "platform/base/ClockTime.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kv::ext::kernelrelay {

/// Waits between looks at whether the bytes before an end of stream have left: the kernel
/// gives no notice when it has passed them on.
inline constexpr auto kFirstDrainLook = std::chrono::microseconds(200);
inline constexpr auto kLastDrainLook = std::chrono::milliseconds(50);

/// The pause before the next of those looks: the first after kFirstDrainLook, each twice the
/// one before, up to kLastDrainLook; on the program's clock.
class DrainLooks {
public:
    DrainLooks(asio::any_io_executor executor, const kv::Clock& clock) : timer_(std::move(executor), clock) {}
    asio::awaitable<void> pause() {
        timer_.expires_after(next_);
        co_await timer_.async_wait(relaylog::useTuple);
        next_ = std::min<kv::ClockDuration>(next_ * 2, kLastDrainLook);
    }

private:
    kv::async::ClockTimer timer_;
    kv::ClockDuration next_ = kFirstDrainLook;
};

}  // namespace kv::ext::kernelrelay

#pragma once
// What the connection's receiving and sending halves (XPCConnection.cpp, XPCConnectionSend.cpp)
// share: the IPC logger (the listener's too), the guard against logging from inside a send,
// the kept buffer sizes.

#include "platform/log/Log.hpp"

#include <cstddef>

namespace kv::ipc::detail {

// A buffer larger than this is given back once it has been written or read.
inline constexpr std::size_t kKeptBufferCapacity = 1024 * 1024;
// What each send buffer keeps once everything queued has been written: a burst's room goes
// back, the room of steady traffic (log batches, a small connection table) stays.
inline constexpr std::size_t kKeptIdleCapacity = 64 * 1024;

inline kv::log::Logger& ipcLog() { return kv::log::Logger::named("ipc"); }

// A log destination may forward records through a connection; a failure on
// that path must not log again from inside its own send.
inline thread_local bool tlsInSendPathLog = false;

template <class Fn>
void logFromSendPath(Fn&& fn) {
    if (tlsInSendPathLog) return;
    tlsInSendPathLog = true;
    try {
        fn();
    } catch (...) {
    }
    tlsInSendPathLog = false;
}

}  // namespace kv::ipc::detail

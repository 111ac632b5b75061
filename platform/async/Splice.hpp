#pragma once
// Zero-copy moves between sockets through a pipe (splice(2)), and a small per-thread cache of
// empty pipes so that a stream takes a pipe only while bytes flow.

#include "platform/async/FileDescriptor.hpp"

#include <cstddef>
#include <system_error>

namespace kv::async {

/// A pipe with both ends non-blocking and closed on exec.
struct SplicePipe {
    UniqueFd read;
    UniqueFd write;
    /// Bytes it holds at most.
    std::size_t capacity = 0;
};

/// An empty pipe: one the calling thread gave back earlier, or a new one of up to 256 KiB
/// (empty `read` and `write` on failure, with `ec` set).
SplicePipe takePipe(std::error_code& ec);
/// Gives back a pipe that holds no bytes; the calling thread keeps a few for reuse and
/// closes the rest.
void returnPipe(SplicePipe pipe);

/// splice(2) of up to `max` bytes from `from` to `to` without blocking (one of them must be
/// a pipe). Returns the bytes moved; 0 without error is the end of `from`'s stream. `ec` is
/// would_block when nothing is ready, else the system's error.
std::size_t spliceSome(int from, int to, std::size_t max, std::error_code& ec);

}  // namespace kv::async

#pragma once
// The kernel relay's end watch: the ends and errors of the joined sockets of one event loop.

#include "platform/async/FileDescriptor.hpp"

#include <asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <system_error>

namespace kv::ext::kernelrelay {

class KernelRelay;

/// The ends and errors of the joined sockets of one event loop, in one epoll set that asks
/// for nothing else: an idle joined pair holds two entries in it and no descriptor, wait or
/// coroutine of its own. Each entry reports once (EPOLLONESHOT); the relay is told on its
/// strand. Entries are added and removed under the lock the reports are taken under, so a
/// report never reaches a relay that has removed its entries (a relay removes them before it
/// is destroyed).
class EndWatch {
public:
    /// The watch of `context`'s loop, made with its first use; null when no epoll set could
    /// be made (out of descriptors).
    static std::shared_ptr<EndWatch> of(asio::io_context& context);

    /// Watches `fd` for the relay's side `side` (0 or 1).
    std::error_code add(int fd, KernelRelay* relay, int side);

    void remove(int fd);

private:
    /// The loop's service that owns the watch (KernelRelayEndWatch.cpp).
    class Service;

    /// Takes what the set reports and tells each relay on its strand.
    void report();

    std::mutex mutex_;
    kv::UniqueFd epoll_;
};

}  // namespace kv::ext::kernelrelay

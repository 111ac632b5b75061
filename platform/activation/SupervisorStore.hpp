#pragma once
// The supervisor's notify socket: the extension's readiness, status and stored descriptors (a
// left keeper's too), and the store's copy in the keeper.

#include "platform/activation/DescriptorStore.hpp"
#include "platform/activation/StoreKeeper.hpp"
#include "platform/activation/SupervisionState.hpp"
#include "platform/activation/SupervisorOptions.hpp"
#include "platform/async/Event.hpp"
#include "platform/log/Throttle.hpp"
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/datagram_protocol.hpp>

#include <sys/types.h>

#include <chrono>

namespace kv::activation {

class SupervisorStore {
public:
    SupervisorStore(asio::io_context& io, const SupervisorOptions& options, const SupervisorPaths& paths,
                    SupervisionState& state);

    /// Listens on the notify socket (mode 0600, with the senders' credentials). False when it cannot.
    bool open();
    /// Reads the notify socket until it is closed.
    asio::awaitable<void> read();
    /// Stops listening and removes the socket file.
    void close();

    const DescriptorStore& stored() const { return store_; }
    /// Closes the store and its keeper's copy: the capture goes.
    void drop();
    /// The store's copy in the keeper follows every change.
    void mirror();

    /// From now on the messages of `keeper` (a killed supervisor's; 0: none) fill the store.
    void hearKeeper(pid_t keeper) { leftKeeper_ = keeper; }
    /// Waits, at most `bound`, for the heard keeper's READY=1: it has handed its whole copy over.
    asio::awaitable<bool> awaitKeeperCopy(std::chrono::milliseconds bound);

private:
    const SupervisorPaths& paths_;
    SupervisionState& state_;
    asio::local::datagram_protocol::socket notify_;
    DescriptorStore store_;
    StoreKeeper keeper_;
    kv::log::Throttle foreignNotifications_;
    pid_t leftKeeper_ = 0;
    kv::async::Event keeperHanded_;
};

}  // namespace kv::activation

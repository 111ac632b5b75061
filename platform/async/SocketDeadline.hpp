#pragma once
// A time limit for a run of operations on one socket, without a race per operation.
//
//   kv::async::SocketDeadline deadline(socket, 5s);
//   try { co_await exchange(socket); } catch (...) { if (!deadline.expired()) throw; }
//   if (deadline.expired()) ...   // timed out: the socket is closed
//
// When the time passes first, the socket is closed: the operation waiting on it ends with
// operation_aborted and any later one fails at once, so the run ends. Ending the deadline
// (destroying it) before then leaves the socket alone. The timer runs on the socket's
// executor, which must be the one of the coroutine that uses the socket: closing never
// overlaps an operation.
//
// It costs one timer wait; withTimeout's race costs a spawned coroutine, a parallel group and
// the timer, which counts on a path taken for every relayed connection.

#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <system_error>

namespace kv::async {

template <class Socket>
class SocketDeadline {
public:
    SocketDeadline(Socket& socket, std::chrono::steady_clock::duration timeout)
        : state_(std::make_shared<State>(&socket)), timer_(socket.get_executor(), timeout) {
        // The handler keeps the state: the timer may have fired, its handler queued, when the
        // deadline ends.
        timer_.async_wait([state = state_](std::error_code ec) {
            if (ec || !state->socket) return;
            state->expired = true;
            std::error_code ignored;
            state->socket->close(ignored);
        });
    }

    ~SocketDeadline() {
        state_->socket = nullptr;
        timer_.cancel();
    }

    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    /// The time passed first and the socket was closed.
    bool expired() const { return state_->expired; }

private:
    struct State {
        explicit State(Socket* s) : socket(s) {}
        Socket* socket;  // none once the deadline ended
        bool expired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

}  // namespace kv::async

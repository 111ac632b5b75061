#pragma once
// The supervisor's answers on its command socket: "status", "awaitReady", "restart", "watch"
// and "stop", and the state they say.

#include "platform/activation/CommandSocket.hpp"
#include "platform/activation/SupervisionState.hpp"
#include "platform/activation/SupervisorOptions.hpp"
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace kv::activation {

class SupervisorCommands {
public:
    SupervisorCommands(asio::io_context& io, const SupervisorOptions& options, const kv::Clock& clock,
                       SupervisionState& state);

    /// Listens at `path`. False when it cannot.
    bool open(const std::filesystem::path& path) { return socket_.open(path); }
    asio::awaitable<void> serve() { return socket_.serve(); }
    /// Stops listening; answers under way still go out.
    void close() { socket_.close(); }
    /// An application follows the supervision through "watch".
    bool watchedNow() const { return socket_.watchedNow(); }

private:
    /// Ends once the current or the next extension is ready (true), or when the supervisor
    /// ends or `bound` passes (false). Every change to ready is signalled; an end is seen at
    /// once through the pidfd, and its reaping signals again.
    asio::awaitable<bool> awaitExtensionReady(std::chrono::milliseconds bound);
    /// The supervision's state, as "status" and "watch" say it.
    nlohmann::json stateLine() const;
    /// "watch": the state now, again after every change and at least every heartbeat (which
    /// also finds a watcher that is gone), until the supervisor ends; the connection then closes.
    asio::awaitable<void> watch(CommandSocket::Send send);
    /// The answer to one command; an unknown one gets an error answer.
    asio::awaitable<nlohmann::json> answerCommand(std::string command);

    const SupervisorOptions& options_;
    const kv::Clock& clock_;
    SupervisionState& state_;
    CommandSocket socket_;
};

}  // namespace kv::activation

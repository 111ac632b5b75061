#include "platform/activation/SupervisorStore.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/async/Timeout.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

/// How long an orphaned extension, and the store's keeper, wait for the next supervisor: the
/// extension's KV_EXT_SUPERVISOR_RETURN_MS, else 15 s.
std::chrono::milliseconds returnBound(const std::vector<std::string>& environment) {
    constexpr std::string_view key = "KV_EXT_SUPERVISOR_RETURN_MS=";
    for (const auto& entry : environment) {
        if (!entry.starts_with(key)) continue;
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(entry.data() + key.size(), entry.data() + entry.size(), value);
        if (ec == std::errc{} && end == entry.data() + entry.size()) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(15);
}

}  // namespace

SupervisorStore::SupervisorStore(asio::io_context& io, const SupervisorOptions& options, const SupervisorPaths& paths,
                                 SupervisionState& state)
    : paths_(paths),
      state_(state),
      notify_(io),
      keeper_(options.keeperProgram, paths.keeperRecord(), paths.notifySocket(), returnBound(options.environment)),
      keeperHanded_(io.get_executor()) {}

bool SupervisorStore::open() {
    const std::string notifyPath = paths_.notifySocket().string();
    ::unlink(notifyPath.c_str());
    std::error_code ec;
    notify_.open(asio::local::datagram_protocol(), ec);
    if (!ec) notify_.bind(asio::local::datagram_protocol::endpoint(notifyPath), ec);
    if (ec || ::chmod(notifyPath.c_str(), 0600) != 0) return false;
    // The sender's credentials come with each message: only the extension stores descriptors.
    const int on = 1;
    return ::setsockopt(notify_.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

asio::awaitable<void> SupervisorStore::read() {
    while (notify_.is_open()) {
        auto [ec] = co_await notify_.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) continue;
        auto notification = receiveNotification(notify_.native_handle());
        if (!notification) continue;
        const std::string_view message = notification->message;
        // Only the current extension speaks here (its pid from the kernel's credentials):
        // anything else is dropped, its descriptors closed. A cut message stores nothing.
        const auto sender = notification->sender;
        if (sender && leftKeeper_ > 0 && *sender == leftKeeper_) {
            if (!notification->truncated) store_.take(message, std::move(notification->fds));
            if (notifiedReady(message)) keeperHanded_.set();
            continue;
        }
        const auto& extension = state_.extension;
        if (!sender || extension.pid <= 0 || *sender != extension.pid) {
            if (auto earlier = foreignNotifications_.pass())
                KV_WARNING(activationLog(),
                           fmt::format("supervisor: ignored a notification from pid {}, which is not the "
                                       "extension{}",
                                       sender ? std::to_string(*sender) : std::string("(unknown)"),
                                       *earlier ? fmt::format(" ({} more ignored since the last line)", *earlier)
                                                : std::string()));
            continue;
        }
        if (!notification->truncated) {
            store_.take(message, std::move(notification->fds));
            if (message.find("FDSTORE") != std::string_view::npos) mirror();
        }
        // An adopted extension is about to be restarted: nothing it says is the supervisor's state.
        if (auto status = extension.adopted ? std::nullopt : notifiedStatus(message)) {
            // The fields come with the sentence, and go with it.
            state_.extensionStatus = std::move(*status);
            state_.extensionCapture = notifiedCaptureFacts(message);
        }
        if (notifiedReady(message)) {
            state_.ready.set();
            // An adopted extension is about to be restarted: nobody is sent to it.
            if (!extension.adopted) state_.setExtensionReady(true);
        }
    }
}

void SupervisorStore::close() {
    if (!notify_.is_open()) return;
    std::error_code ec;
    notify_.close(ec);
    ::unlink(paths_.notifySocket().c_str());
}

void SupervisorStore::drop() {
    store_.drop();
    keeper_.release();
}

void SupervisorStore::mirror() {
    std::string error;
    if (!keeper_.mirror(store_, error))
        KV_WARNING(activationLog(), "supervisor: the store has no keeper outside this process: " + error);
}

asio::awaitable<bool> SupervisorStore::awaitKeeperCopy(std::chrono::milliseconds bound) {
    keeperHanded_.reset();
    auto handed = keeperHanded_.wait();
    co_return co_await kv::async::withTimeout(std::move(handed), bound);
}

}  // namespace kv::activation

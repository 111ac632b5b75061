// The supervisor's notify socket: the extension's readiness, status and stored descriptors (a
// left keeper's too), and the store's copy in the keeper.
#include "platform/activation/SupervisorImpl.hpp"

#include "platform/activation/ActivationError.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

std::chrono::milliseconds Supervisor::Impl::returnBound(const std::vector<std::string>& environment) {
    constexpr std::string_view key = "KV_EXT_SUPERVISOR_RETURN_MS=";
    for (const auto& entry : environment) {
        if (!entry.starts_with(key)) continue;
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(entry.data() + key.size(), entry.data() + entry.size(), value);
        if (ec == std::errc{} && end == entry.data() + entry.size()) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(15);
}

asio::awaitable<void> Supervisor::Impl::readNotifications() {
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
        if (!sender || extension_.pid <= 0 || *sender != extension_.pid) {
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
            if (message.find("FDSTORE") != std::string_view::npos) mirrorStore();
        }
        if (auto status = notifiedStatus(message)) {
            // The fields come with the sentence, and go with it.
            extensionStatus_ = std::move(*status);
            extensionCapture_ = notifiedCaptureFacts(message);
        }
        if (notifiedReady(message)) {
            ready_.set();
            // An adopted extension is about to be restarted: nobody is sent to it.
            if (!extension_.adopted) setExtensionReady(true);
        }
    }
}

void Supervisor::Impl::dropStore() {
    store_.drop();
    keeper_.release();
}

void Supervisor::Impl::mirrorStore() {
    std::string error;
    if (!keeper_.mirror(store_, error))
        KV_WARNING(activationLog(), "supervisor: the store has no keeper outside this process: " + error);
}

}  // namespace kv::activation

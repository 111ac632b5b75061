#include "extension/relay/KernelRelayEndWatch.hpp"

#include "extension/relay/KernelRelayPair.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <sys/epoll.h>

namespace kv::ext::kernelrelay {

/// One per loop; gone with the loop. Relays keep the watch itself, so removing entries
/// after the loop is gone is still safe.
class EndWatch::Service final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    // Nothing is registered with the loop here: two threads of one loop may both make the
    // service, and the registry destroys the second under its own lock, where releasing a
    // registered descriptor would take the loop's lock (the opposite order to the loop's).
    explicit Service(asio::io_context& io) : asio::execution_context::service(io), io_(io) {}
    ~Service() override { shutdown(); }

    /// The watch, its epoll set made at the first call (tried again after a failure).
    std::shared_ptr<EndWatch> watch() {
        std::lock_guard lock(mutex_);
        if (watch_ || shutDown_) return watch_;
        kv::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll) return nullptr;
        auto watch = std::make_shared<EndWatch>();
        watch->epoll_ = std::move(epoll);
        ready_.emplace(io_, watch->epoll_.get());
        watch_ = std::move(watch);
        arm();
        return watch_;
    }

private:
    void shutdown() override {
        // The epoll set stays open for the relays that still hold the watch.
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        if (ready_) {
            (void)ready_->release();
            ready_.reset();
        }
    }

    void arm() {
        ready_->async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
            if (ec == asio::error::operation_aborted || !ready_) return;
            watch_->report();
            arm();
        });
    }

    asio::io_context& io_;
    std::mutex mutex_;
    bool shutDown_ = false;
    std::shared_ptr<EndWatch> watch_;
    std::optional<asio::posix::stream_descriptor> ready_;
};

std::shared_ptr<EndWatch> EndWatch::of(asio::io_context& context) {
    return asio::use_service<Service>(context).watch();
}

std::error_code EndWatch::add(int fd, KernelRelay* relay, int side) {
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;  // errors and hang-ups are always reported
    event.data.u64 = reinterpret_cast<std::uintptr_t>(relay) | static_cast<std::uintptr_t>(side);
    std::lock_guard lock(mutex_);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

void EndWatch::remove(int fd) {
    std::lock_guard lock(mutex_);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EndWatch::report() {
    struct Report {
        std::shared_ptr<KernelRelay> relay;
        int side = 0;
        std::uint32_t events = 0;
    };
    std::array<Report, 64> reports;
    int n = 0;
    {
        std::array<epoll_event, 64> events;
        std::lock_guard lock(mutex_);
        n = std::max(0, ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 0));
        for (int i = 0; i < n; ++i) {
            const auto data = static_cast<std::uintptr_t>(events[i].data.u64);
            auto* relay = reinterpret_cast<KernelRelay*>(data & ~std::uintptr_t{1});
            // Null when the relay is being destroyed: it is waiting for the lock to remove its entries.
            reports[i] = {relay->weak_from_this().lock(), static_cast<int>(data & 1), events[i].events};
        }
    }
    for (int i = 0; i < n; ++i)
        if (reports[i].relay) KernelRelay::seen(std::move(reports[i].relay), reports[i].side, reports[i].events);
}

}  // namespace kv::ext::kernelrelay

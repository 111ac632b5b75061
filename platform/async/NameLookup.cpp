#include "platform/async/NameLookup.hpp"

#include "platform/async/ClockTimer.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/SystemClock.hpp"

#include <ares.h>
#include <netinet/in.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace kv::async {

namespace {

class AresCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "c-ares"; }
    std::string message(int code) const override { return ares_strerror(code); }
};

std::error_code errorOf(int status) {
    switch (status) {
        case ARES_SUCCESS: return {};
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
        case ARES_EBADNAME: return asio::error::host_not_found;
        case ARES_ETIMEOUT:
        case ARES_ESERVFAIL:
        case ARES_ECONNREFUSED:
        case ARES_EREFUSED: return asio::error::host_not_found_try_again;
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION: return asio::error::operation_aborted;
        case ARES_ENOMEM: return std::make_error_code(std::errc::not_enough_memory);
        default: return {status, nameLookupCategory()};
    }
}

void initializeLibrary() {
    // Once per process; on Linux it sets nothing a thread could race on.
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    (void)status;
}

int familyOf(AddressFamily family) {
    switch (family) {
        case AddressFamily::v4: return AF_INET;
        case AddressFamily::v6: return AF_INET6;
        case AddressFamily::any: break;
    }
    return AF_UNSPEC;
}

}  // namespace

const std::error_category& nameLookupCategory() {
    static const AresCategory category;
    return category;
}

namespace detail {

/// One lookup: its channel, the sockets c-ares opened for it (watched on the executor, closed
/// by c-ares), the resolver's retry timer and the caller's deadline. Kept alive by the waits it
/// has in flight; its end releases everything at once.
class LookupQuery : public std::enable_shared_from_this<LookupQuery> {
public:
    LookupQuery(asio::any_io_executor executor, const kv::Clock& clock, std::function<void(NameLookupResult)> done)
        : executor_(executor), retry_(executor), deadline_(executor, clock), done_(std::move(done)) {}

    ~LookupQuery() { close(); }

    LookupQuery(const LookupQuery&) = delete;
    LookupQuery& operator=(const LookupQuery&) = delete;

    void begin(const NameLookupSettings& settings, const std::string& name, AddressFamily family,
               kv::MonotonicTime deadline) {
        ares_options options{};
        options.sock_state_cb = &LookupQuery::socketState;
        options.sock_state_cb_data = this;
        char lookups[] = "fb";  // /etc/hosts, then DNS
        options.lookups = lookups;
        int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
        if (status != ARES_SUCCESS) {
            channel_ = nullptr;
            result_ = NameLookupResult{errorOf(status), {}};
        } else if (!settings.servers.empty()) {
            std::vector<ares_addr_port_node> servers(settings.servers.size());
            for (std::size_t i = 0; i < servers.size(); ++i) {
                const auto& server = settings.servers[i];
                auto& node = servers[i];
                node.next = i + 1 < servers.size() ? &servers[i + 1] : nullptr;
                node.udp_port = server.port();
                node.tcp_port = server.port();
                if (server.address().is_v4()) {
                    node.family = AF_INET;
                    const auto bytes = server.address().to_v4().to_bytes();
                    std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
                } else {
                    node.family = AF_INET6;
                    const auto bytes = server.address().to_v6().to_bytes();
                    std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
                }
            }
            status = ares_set_servers_ports(channel_, servers.data());
            if (status != ARES_SUCCESS) result_ = NameLookupResult{errorOf(status), {}};
        }
        if (!result_ && name.empty()) result_ = NameLookupResult{asio::error::host_not_found, {}};
        if (!result_) {
            if (deadline != kv::MonotonicTime::max()) {
                deadline_.expires_at(deadline);
                deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
                    if (!ec) self->finish(NameLookupResult{asio::error::timed_out, {}});
                });
            }
            ares_addrinfo_hints hints{};
            hints.ai_family = familyOf(family);
            ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &LookupQuery::answered, this);
        }
        // An answer at once (an address, /etc/hosts, a bad name) is given in a later turn.
        if (result_ || failure_)
            asio::post(executor_, [self = shared_from_this()] { self->settle(); });
        else
            settle();
    }

    /// Ends the lookup without an answer.
    void cancel() {
        if (over_) return;
        over_ = true;
        done_ = nullptr;
        close();
    }

private:
    /// A socket c-ares opened; c-ares closes it, so it is released, never closed, here.
    struct Watch {
        Watch(asio::any_io_executor executor, int fd) : descriptor(executor), fd(fd) {
            std::error_code ec;
            descriptor.assign(fd, ec);
            ok = !ec;
        }
        ~Watch() { end(); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        /// Ends the waits in flight (operation_aborted) and lets go of the descriptor.
        void end() {
            if (gone) return;
            gone = true;
            if (descriptor.is_open()) descriptor.release();
        }

        asio::posix::stream_descriptor descriptor;
        int fd;
        bool ok = false;
        bool gone = false;
        bool read = false, write = false;
        bool readWaiting = false, writeWaiting = false;
    };

    static void socketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<LookupQuery*>(data);
        if (self->closing_) return;
        auto found = self->watches_.find(fd);
        if (!readable && !writable) {
            if (found != self->watches_.end()) {
                found->second->end();
                self->watches_.erase(found);
            }
            return;
        }
        if (found == self->watches_.end()) {
            found = self->watches_.emplace(fd, std::make_shared<Watch>(self->executor_, fd)).first;
            if (!found->second->ok) self->failure_ = asio::error::no_descriptors;
        }
        found->second->read = readable != 0;
        found->second->write = writable != 0;
    }

    static void answered(void* data, int status, int /*timeouts*/, ares_addrinfo* info) {
        auto* self = static_cast<LookupQuery*>(data);
        NameLookupResult result;
        if (status == ARES_SUCCESS && info) {
            for (auto* node = info->nodes; node; node = node->ai_next) {
                asio::ip::address address;
                if (node->ai_family == AF_INET && node->ai_addr) {
                    sockaddr_in in{};
                    std::memcpy(&in, node->ai_addr, sizeof in);
                    asio::ip::address_v4::bytes_type bytes;
                    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
                    address = asio::ip::address_v4(bytes);
                } else if (node->ai_family == AF_INET6 && node->ai_addr) {
                    sockaddr_in6 in6{};
                    std::memcpy(&in6, node->ai_addr, sizeof in6);
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
                    address = asio::ip::address_v6(bytes, in6.sin6_scope_id);
                } else {
                    continue;
                }
                if (std::find(result.addresses.begin(), result.addresses.end(), address) == result.addresses.end())
                    result.addresses.push_back(address);
            }
        }
        if (info) ares_freeaddrinfo(info);
        if (self->over_ || self->result_) return;
        result.error = errorOf(status);
        if (!result.error && result.addresses.empty()) result.error = asio::error::host_not_found;
        self->result_ = std::move(result);
    }

    /// After c-ares ran: the answer if it came, else the waits its sockets and timers need.
    void settle() {
        if (over_) return;
        if (result_) return finish(std::move(*result_));
        if (failure_) return finish(NameLookupResult{failure_, {}});
        for (auto& [fd, watch] : watches_) {
            if (watch->read && !watch->readWaiting) wait(watch, asio::posix::descriptor_base::wait_read);
            if (watch->write && !watch->writeWaiting) wait(watch, asio::posix::descriptor_base::wait_write);
        }
        timeval next{};
        if (ares_timeout(channel_, nullptr, &next)) {
            retry_.expires_after(std::chrono::seconds(next.tv_sec) + std::chrono::microseconds(next.tv_usec));
            retry_.async_wait([self = shared_from_this()](std::error_code ec) {
                if (ec || self->over_) return;
                ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                self->settle();
            });
        } else {
            retry_.cancel();
        }
    }

    void wait(const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type) {
        const bool reading = type == asio::posix::descriptor_base::wait_read;
        (reading ? watch->readWaiting : watch->writeWaiting) = true;
        watch->descriptor.async_wait(type, [self = shared_from_this(), watch, reading](std::error_code ec) {
            (reading ? watch->readWaiting : watch->writeWaiting) = false;
            if (ec || watch->gone || self->over_) return;
            ares_process_fd(self->channel_, reading ? watch->fd : ARES_SOCKET_BAD,
                            reading ? ARES_SOCKET_BAD : watch->fd);
            self->settle();
        });
    }

    void finish(NameLookupResult result) {
        if (over_) return;
        over_ = true;
        auto done = std::move(done_);
        close();
        if (done) done(std::move(result));
    }

    /// Releases the sockets' watches, then lets c-ares close them with the channel.
    void close() {
        closing_ = true;
        for (auto& [fd, watch] : watches_) watch->end();
        watches_.clear();
        if (channel_) ares_destroy(std::exchange(channel_, nullptr));
        retry_.cancel();
        deadline_.cancel();
    }

    asio::any_io_executor executor_;
    ares_channel channel_ = nullptr;
    std::map<int, std::shared_ptr<Watch>> watches_;
    asio::steady_timer retry_;  // c-ares's own time-outs, on the system's time it reads itself
    ClockTimer deadline_;
    std::function<void(NameLookupResult)> done_;
    std::optional<NameLookupResult> result_;
    std::error_code failure_;
    bool closing_ = false;
    bool over_ = false;
};

}  // namespace detail

PendingLookup& PendingLookup::operator=(PendingLookup&& other) noexcept {
    if (this != &other) {
        cancel();
        query_ = std::move(other.query_);
    }
    return *this;
}

void PendingLookup::cancel() {
    if (auto query = query_.lock()) query->cancel();
    query_.reset();
}

NameLookup::NameLookup(NameLookupSettings settings, const kv::Clock* clock)
    : settings_(std::make_shared<const NameLookupSettings>(std::move(settings))),
      clock_(clock ? clock : &kv::systemClock()) {
    initializeLibrary();
}

kv::MonotonicTime NameLookup::deadlineIn(kv::ClockDuration bound) const { return clock_->now() + bound; }

PendingLookup NameLookup::start(asio::any_io_executor executor, const std::string& name, AddressFamily family,
                                kv::MonotonicTime deadline, std::function<void(NameLookupResult)> done) const {
    auto query = std::make_shared<detail::LookupQuery>(executor, *clock_, std::move(done));
    query->begin(*settings_, name, family, deadline);
    return PendingLookup(query);
}

asio::awaitable<NameLookupResult> NameLookup::lookUp(std::string name, AddressFamily family,
                                                     kv::MonotonicTime deadline) const {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(NameLookupResult)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            struct State {
                explicit State(Handler h) : handler(std::move(h)) {}
                Handler handler;
                PendingLookup pending;
                bool done = false;
            };
            auto state = std::make_shared<State>(std::move(handler));
            state->pending = start(executor, name, family, deadline, [state](NameLookupResult result) {
                if (std::exchange(state->done, true)) return;
                auto slot = asio::get_associated_cancellation_slot(state->handler);
                if (slot.is_connected()) slot.clear();
                std::move(state->handler)(std::move(result));
            });
            auto slot = asio::get_associated_cancellation_slot(state->handler);
            if (slot.is_connected())
                // Completes in a later turn: the handler clears the slot, which holds this lambda.
                slot.assign([executor, state](asio::cancellation_type) {
                    asio::post(executor, [state] {
                        if (std::exchange(state->done, true)) return;
                        state->pending.cancel();
                        std::move(state->handler)(NameLookupResult{asio::error::operation_aborted, {}});
                    });
                });
        },
        asio::use_awaitable);
}

}  // namespace kv::async

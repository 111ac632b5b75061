#pragma once
// Host names looked up on the calling event loop, any number at once (c-ares): a name that gets
// no answer delays no other. The system's sources in its order: /etc/hosts, then the servers
// of /etc/resolv.conf (or those a test names), with their time-outs, tries and search domains,
// as the system's resolver takes them. Each socket is prepared before it connects (the
// extension's: its bypass mark), and a lookup made for another user opens its sockets as that
// user (`madeBy`).
//
//   kv::async::NameLookup names(settings, clock);
//   auto found = co_await names.lookUp("proxy.example", AddressFamily::any, clock.now() + 5s);
//   if (found.error) ...            // none found, timed out (asio::error::timed_out), cancelled
//
// Each lookup has its own channel and sockets: its end (answer, deadline, cancellation) closes
// them at once and leaves nothing running.

#include "platform/base/ClockTime.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kv::async {

enum class AddressFamily { any, v4, v6 };

struct NameLookupSettings {
    /// The servers asked (none: those of the system's resolv.conf).
    std::vector<asio::ip::udp::endpoint> servers;
    /// The resolver's configuration file (empty: /etc/resolv.conf).
    std::string resolvConf;
    /// Runs on every socket a lookup opens, before it connects; an error ends the lookup with it.
    std::function<std::error_code(int fd)> prepareSocket;
};

/// Opens a lookup's socket: socket(family, type | SOCK_CLOEXEC, protocol), or -1 with errno set.
using SocketOpener = std::function<int(int family, int type, int protocol)>;

struct NameLookupResult {
    /// host_not_found: the name has no address of the family; host_not_found_try_again: no
    /// server answered within the resolver's tries (or one failed); timed_out: the deadline came
    /// first; operation_aborted: cancelled; else the resolver's own error (category "c-ares").
    std::error_code error;
    /// In the resolver's order of preference, each once.
    std::vector<asio::ip::address> addresses;
};

namespace detail {
class LookupQuery;
}

/// A lookup under way, ended by cancel() or by the handle's end. Used on the lookup's executor.
class PendingLookup {
public:
    PendingLookup() = default;
    explicit PendingLookup(std::weak_ptr<detail::LookupQuery> query) : query_(std::move(query)) {}
    PendingLookup(PendingLookup&&) noexcept = default;
    PendingLookup& operator=(PendingLookup&& other) noexcept;
    ~PendingLookup() { cancel(); }

    /// Ends the lookup and closes its sockets now; its answer never comes.
    void cancel();

private:
    std::weak_ptr<detail::LookupQuery> query_;
};

/// A copyable value: the settings and the clock deadlines are read on.
class NameLookup {
public:
    /// The system's sources, deadlines on the system's clock.
    NameLookup() : NameLookup(NameLookupSettings{}) {}
    /// `clock` outlives the lookups (none: the system's).
    explicit NameLookup(NameLookupSettings settings, const kv::Clock* clock = nullptr);

    const kv::Clock& clock() const { return *clock_; }

    /// The same lookups with their sockets opened by `open` (as another user, say).
    NameLookup madeBy(SocketOpener open) const;
    /// The deadline `bound` from now on that clock.
    kv::MonotonicTime deadlineIn(kv::ClockDuration bound) const;

    /// Looks `name` up on `executor` (whose loop then runs its sockets and timers) until
    /// `deadline` (MonotonicTime::max(): the resolver's own tries bound it). `done` runs once, on
    /// `executor`, never from within this call, unless the lookup is cancelled first.
    PendingLookup start(asio::any_io_executor executor, const std::string& name, AddressFamily family,
                        kv::MonotonicTime deadline, std::function<void(NameLookupResult)> done) const;

    /// The same on the awaiting coroutine's executor; cancelling the coroutine's operation ends
    /// the lookup (the result's error is operation_aborted).
    asio::awaitable<NameLookupResult> lookUp(std::string name, AddressFamily family, kv::MonotonicTime deadline) const;

private:
    std::shared_ptr<const NameLookupSettings> settings_;
    std::shared_ptr<const SocketOpener> open_;
    const kv::Clock* clock_;
};

/// The error category of c-ares's own status codes.
const std::error_category& nameLookupCategory();

}  // namespace kv::async

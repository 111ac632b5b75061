/*
 * Resolves a host name to addresses on an asio executor, with a c-ares channel of its own for each
 * lookup. begin() sets the channel up and asks; c-ares calls back to report its sockets and the
 * answer, and those callbacks just record what happened. settle() then acts on the record: it ends
 * the lookup or arms asio waits, whose handlers feed c-ares and settle again. The two steps stay
 * apart because ending destroys the channel, which must not happen while c-ares is still running
 * in it. The state has no lock, so a lookup's start, handlers and cancel must not run at the same
 * time.
 */
#include "platform/async/NameLookup.hpp"

#include "platform/async/ClockTimer.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/SystemClock.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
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

// Sorts c-ares's statuses by what a caller can do: the name has no address (host_not_found), the
// servers did not help this time (host_not_found_try_again), or the lookup was ended. A status
// outside these groups keeps its number under the c-ares category, so its text is not lost.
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
    // Without a family c-ares is asked for both IPv4 and IPv6 addresses.
    return AF_UNSPEC;
}

/// How long the system's resolver tries: glibc's reading of resolv.conf's `timeout` and
/// `attempts` (and of RES_OPTIONS after it), with its defaults and bounds. c-ares 1.18 takes
/// neither, and doubles each later round's time-out, so the lookup is bounded here as glibc's
/// is: every server (at most 3) tried `attempts` times for `timeout` seconds each.
struct ResolverTries {
    int timeout = 5;   // RES_TIMEOUT
    int attempts = 2;  // RES_DFLRETRY
    int servers = 0;   // nameserver lines

    // Servers given by the settings replace the file's count. With the defaults, two nameserver
    // lines give 5 * 2 * 2 = 20 s, and five given servers count as three, so 30 s. A file that
    // names none counts as one server, 10 s, so the bound is never zero.
    std::chrono::seconds bound(std::size_t givenServers) const {
        const int asked =
            givenServers > 0 ? static_cast<int>(std::min<std::size_t>(givenServers, 3)) : std::clamp(servers, 1, 3);
        return std::chrono::seconds(timeout * attempts * asked);
    }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/// The words of an options line (or RES_OPTIONS) that set the tries; others are c-ares's.
void takeOptions(std::string_view text, ResolverTries& tries) {
    // Each turn skips blanks and cuts off one word. Trailing blanks leave an empty word, which
    // matches no prefix, and the loop ends.
    while (!text.empty()) {
        while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
        std::size_t end = 0;
        while (end < text.size() && !isBlank(text[end])) ++end;
        const auto word = text.substr(0, end);
        text.remove_prefix(end);
        // Takes a value only when the whole rest of the word is a number: "timeout:3" sets 3,
        // while "timeout:3x", "timeout:" or a number too big for an int leaves the earlier value.
        // Numbers out of range are clamped, so "timeout:0" becomes 1 and "timeout:90" becomes 30.
        // A later word overrides an earlier one.
        auto number = [&](std::string_view prefix, int most, int& into) {
            if (!word.starts_with(prefix)) return;
            int value = 0;
            const auto digits = word.substr(prefix.size());
            const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error == std::errc{} && last == digits.data() + digits.size()) into = std::clamp(value, 1, most);
        };
        number("timeout:", 30, tries.timeout);   // RES_MAXRETRANS
        number("attempts:", 5, tries.attempts);  // RES_MAXRETRY
    }
}

// A file that is missing or unreadable yields no lines, so the defaults stand.
ResolverTries readResolverTries(const std::string& path) {
    ResolverTries tries;
    std::ifstream in(path.empty() ? std::string("/etc/resolv.conf") : path);
    std::string line;
    // A resolver's configuration is a few lines; more than this is not read.
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
        std::string_view text(line);
        while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
        // The keyword must be a whole word: "options timeout:3" matches "options", "optionsx" does
        // not.
        auto keyword = [&](std::string_view word) {
            return text.starts_with(word) && (text.size() == word.size() || isBlank(text[word.size()]));
        };
        if (keyword("nameserver"))
            ++tries.servers;
        else if (keyword("options"))
            takeOptions(text.substr(7), tries);
    }
    // Read after the file, so that its words override the file's.
    if (const char* environment = std::getenv("RES_OPTIONS")) takeOptions(environment, tries);
    return tries;
}

}  // namespace

const std::error_category& nameLookupCategory() {
    // Error codes compare their categories by address, so there has to be one object for the whole
    // process.
    static const AresCategory category;
    return category;
}

namespace detail {

/// One lookup: its channel, the sockets c-ares opened for it (watched on the executor, closed
/// by c-ares), the resolver's retry timer and the caller's deadline. Kept alive by the waits it
/// has in flight; its end releases everything at once.
class LookupQuery : public std::enable_shared_from_this<LookupQuery> {
public:
    LookupQuery(asio::any_io_executor executor, const kv::Clock& clock, std::shared_ptr<const SocketOpener> open,
                std::function<void(NameLookupResult)> done)
        : executor_(executor),
          retry_(executor),
          deadline_(executor, clock),
          open_(std::move(open)),
          done_(std::move(done)) {}

    // Covers a query dropped before it ended; after finish() or cancel() the second close() finds
    // nothing left to release.
    ~LookupQuery() { close(); }

    LookupQuery(const LookupQuery&) = delete;
    LookupQuery& operator=(const LookupQuery&) = delete;

    // Call once, on a query already owned by a shared_ptr, since the waits take
    // shared_from_this(). `done` is not called from inside this method: whatever is known by its
    // end is delivered through settleLater().
    void begin(const NameLookupSettings& settings, const std::string& name, AddressFamily family,
               kv::MonotonicTime deadline) {
        ares_options options{};
        options.sock_state_cb = &LookupQuery::socketState;
        options.sock_state_cb_data = this;
        // The options take a writable char pointer, hence the array; c-ares makes its own copy
        // during initialization.
        char lookups[] = "fb";  // /etc/hosts, then DNS
        options.lookups = lookups;
        // The tries as the system's resolver takes them; the search domains and the rest of the
        // options are c-ares's own reading of resolv.conf.
        const auto tries = readResolverTries(settings.resolvConf);
        // c-ares wants milliseconds here because of ARES_OPT_TIMEOUTMS: 5 s becomes 5000.
        options.timeout = tries.timeout * 1000;
        options.tries = tries.attempts;
        // c-ares reads just those fields whose bits are set in the mask; a field filled in without
        // its bit is ignored.
        int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        std::string resolvConf = settings.resolvConf;
        if (!resolvConf.empty()) {
            options.resolvconf_path = resolvConf.data();
            mask |= ARES_OPT_RESOLVCONF;
        }
        int status = ares_init_options(&channel_, &options, mask);
        if (status != ARES_SUCCESS) {
            // Leaves close() no channel to destroy after a failed initialization.
            channel_ = nullptr;
            result_ = NameLookupResult{errorOf(status), {}};
            return settleLater();
        }
        if (settings.prepareSocket) {
            prepare_ = settings.prepareSocket;
            ares_set_socket_configure_callback(channel_, &LookupQuery::configure, this);
        }
        if (open_ && *open_) ares_set_socket_functions(channel_, &kOpenedSockets, this);
        if (!settings.servers.empty()) {
            // The nodes form a linked list inside the vector. It has its full size from the start,
            // so the `next` pointers stay valid, and c-ares copies the list before the vector goes
            // away.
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
        // An earlier error is kept. With a result already set, c-ares is not asked and the
        // deadline is not armed.
        if (!result_ && name.empty()) result_ = NameLookupResult{asio::error::host_not_found, {}};
        if (!result_) {
            // The caller's deadline, or the resolver's giving up where that comes first (as
            // c-ares's own time-out ends it).
            const auto givesUp = deadline_.clock().now() + tries.bound(settings.servers.size());
            // The error tells which limit ended the lookup. If the resolver gives up after 20 s, a
            // caller's deadline 60 s away ends in host_not_found_try_again at 20 s, and one 5 s
            // away in timed_out at 5 s. Equal times count as the caller's.
            const std::error_code ends = givesUp < deadline ? std::error_code(asio::error::host_not_found_try_again)
                                                            : std::error_code(asio::error::timed_out);
            deadline_.expires_at(std::min(deadline, givesUp));
            // This wait also keeps the query alive while c-ares works, since PendingLookup holds
            // it weakly. A cancelled wait comes with an error and must not finish the lookup.
            deadline_.async_wait([self = shared_from_this(), ends](std::error_code ec) {
                if (!ec) self->finish(NameLookupResult{ends, {}});
            });
            ares_addrinfo_hints hints{};
            hints.ai_family = familyOf(family);
            // answered() may run before this call returns, so result_ has to be looked at again
            // below.
            ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &LookupQuery::answered, this);
        }
        // An answer at once (an address, /etc/hosts, a bad name) is given in a later turn.
        if (result_ || failure_) return settleLater();
        settle();
    }

    /// Ends the lookup without an answer.
    void cancel() {
        if (over_) return;
        // Set before close(), because destroying the channel makes c-ares call answered() for the
        // unfinished query, which must then be ignored. The callback is dropped uncalled, along
        // with what it captured.
        over_ = true;
        done_ = nullptr;
        close();
    }

private:
    void settleLater() {
        // The posted turn holds the query and lets start() return its handle first. If the lookup
        // is cancelled in between, settle() sees over_ and does nothing.
        asio::post(executor_, [self = shared_from_this()] { self->settle(); });
    }

    /// Before a socket connects: what the settings prepare it with (the bypass mark).
    static int configure(ares_socket_t fd, int /*type*/, void* data) {
        auto* self = static_cast<LookupQuery*>(data);
        if (auto ec = self->prepare_(fd)) {
            // The first failure is kept, as the later ones often follow from it. Returning -1
            // makes c-ares give this socket up.
            if (!self->failure_) self->failure_ = ec;
            return -1;
        }
        return 0;
    }

    // The sockets of a lookup made by its opener; the rest as c-ares does it itself.
    static ares_socket_t openSocket(int family, int type, int protocol, void* data) {
        auto* self = static_cast<LookupQuery*>(data);
        // Non-blocking from the start, whether or not c-ares sets it on sockets it did not make.
        const int fd = (*self->open_)(family, type | SOCK_NONBLOCK, protocol);
        // errno is read right after the opener, before another call can change it.
        if (fd < 0 && !self->failure_) self->failure_ = {errno, std::system_category()};
        return fd < 0 ? ARES_SOCKET_BAD : fd;
    }
    static int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }
    static int connectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
        return ::connect(fd, address, length);
    }
    static ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                                    ares_socklen_t* fromLength, void*) {
        return ::recvfrom(fd, buffer, size, flags, from, fromLength);
    }
    static ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void*) {
        return ::writev(fd, parts, count);
    }
    // c-ares keeps the pointer to this table, not a copy, so it must outlive the channels; the
    // order of the entries is fixed by the struct.
    static constexpr ares_socket_functions kOpenedSockets{&openSocket, &closeSocket, &connectSocket, &receiveFrom,
                                                          &sendVector};

    /// A socket c-ares opened; c-ares closes it, so it is released, never closed, here.
    struct Watch {
        Watch(asio::any_io_executor executor, int fd) : descriptor(executor), fd(fd) {
            std::error_code ec;
            // A failed assign leaves the descriptor object empty, so end() has nothing to release;
            // socketState() turns `ok` into the lookup's failure.
            descriptor.assign(fd, ec);
            ok = !ec;
        }
        ~Watch() { end(); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        /// Ends the waits in flight (operation_aborted) and lets go of the descriptor.
        void end() {
            if (gone) return;
            // A wait's handler shares ownership of the Watch and can run after this, even without
            // an error if it was already queued; `gone` tells it to leave the descriptor number
            // alone.
            gone = true;
            if (descriptor.is_open()) descriptor.release();
        }

        asio::posix::stream_descriptor descriptor;
        int fd;
        bool ok = false;
        bool gone = false;
        // What c-ares last asked to be told about; the next pair says which asio waits are in
        // flight. Keeping them apart stops settle() from arming a second wait for the same
        // direction.
        bool read = false, write = false;
        bool readWaiting = false, writeWaiting = false;
    };

    // c-ares calls this whenever its interest in a socket changes, from inside its own functions.
    // It records the interest and leaves the waits to settle().
    static void socketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<LookupQuery*>(data);
        if (self->closing_) return;
        auto found = self->watches_.find(fd);
        // No interest means c-ares is about to close the socket. The descriptor must leave the
        // event loop first, because the system may give the same number to the next socket opened.
        if (!readable && !writable) {
            if (found != self->watches_.end()) {
                found->second->end();
                self->watches_.erase(found);
            }
            return;
        }
        if (found == self->watches_.end()) {
            found = self->watches_.emplace(fd, std::make_shared<Watch>(self->executor_, fd)).first;
            // A socket that the loop cannot watch would never report readiness, so settle() is
            // given a failure to end with.
            if (!found->second->ok) self->failure_ = asio::error::no_descriptors;
        }
        found->second->read = readable != 0;
        found->second->write = writable != 0;
    }

    // Can run inside ares_getaddrinfo, ares_process_fd or ares_destroy. It therefore just stores
    // the result, and the code that called c-ares goes on to settle().
    static void answered(void* data, int status, int /*timeouts*/, ares_addrinfo* info) {
        auto* self = static_cast<LookupQuery*>(data);
        NameLookupResult result;
        if (status == ARES_SUCCESS && info) {
            for (auto* node = info->nodes; node; node = node->ai_next) {
                asio::ip::address address;
                if (node->ai_family == AF_INET && node->ai_addr) {
                    sockaddr_in in{};
                    // Copied out rather than read through a cast pointer, which keeps clear of
                    // alignment and aliasing rules.
                    std::memcpy(&in, node->ai_addr, sizeof in);
                    asio::ip::address_v4::bytes_type bytes;
                    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
                    address = asio::ip::address_v4(bytes);
                } else if (node->ai_family == AF_INET6 && node->ai_addr) {
                    sockaddr_in6 in6{};
                    std::memcpy(&in6, node->ai_addr, sizeof in6);
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
                    // The scope is kept because a link-local address cannot be reached without its
                    // interface.
                    address = asio::ip::address_v6(bytes, in6.sin6_scope_id);
                } else {
                    continue;
                }
                // Drops repeats and keeps c-ares's order: A, B, A becomes A, B.
                if (std::find(result.addresses.begin(), result.addresses.end(), address) == result.addresses.end())
                    result.addresses.push_back(address);
            }
        }
        // Freed before the early return below, so an answer that comes too late does not leak.
        if (info) ares_freeaddrinfo(info);
        if (self->over_ || self->result_) return;
        result.error = errorOf(status);
        // A result without an error thus has at least one address.
        if (!result.error && result.addresses.empty()) result.error = asio::error::host_not_found;
        self->result_ = std::move(result);
    }

    /// After c-ares ran: the answer if it came, else the waits its sockets and timers need.
    void settle() {
        if (over_) return;
        // An answer goes before a recorded failure: trouble with one socket does not matter if
        // another server has answered.
        if (result_) return finish(std::move(*result_));
        if (failure_) return finish(NameLookupResult{failure_, {}});
        // An asio wait reports once, so each direction still wanted is armed again here after its
        // handler ran.
        for (auto& [fd, watch] : watches_) {
            if (watch->read && !watch->readWaiting) wait(watch, asio::posix::descriptor_base::wait_read);
            if (watch->write && !watch->writeWaiting) wait(watch, asio::posix::descriptor_base::wait_write);
        }
        timeval next{};
        // c-ares returns null when it has no time-out pending. Otherwise setting the new expiry
        // cancels the earlier wait, whose handler then sees an error and returns.
        if (ares_timeout(channel_, nullptr, &next)) {
            retry_.expires_after(std::chrono::seconds(next.tv_sec) + std::chrono::microseconds(next.tv_usec));
            retry_.async_wait([self = shared_from_this()](std::error_code ec) {
                if (ec || self->over_) return;
                // No socket is named as ready, so c-ares handles just its expired time-outs,
                // perhaps by asking again or trying the next server.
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
            // The waiting flag is cleared before this test, so it is right on each way out. `gone`
            // matters even without an error: the socket may have closed after this handler was
            // queued, and its number may now belong to another one.
            if (ec || watch->gone || self->over_) return;
            // Names one direction and leaves the other bad: descriptor 9 ready to read is passed
            // as (9, ARES_SOCKET_BAD).
            ares_process_fd(self->channel_, reading ? watch->fd : ARES_SOCKET_BAD,
                            reading ? ARES_SOCKET_BAD : watch->fd);
            self->settle();
        });
    }

    // Whichever of the answer, a failure or the deadline comes first gets through; over_ stops the
    // others. The callback is moved out and runs last, when the sockets and timers are released,
    // so it may start another lookup or drop its handle.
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
        // The watches let go of their descriptors before ares_destroy closes them; the other way
        // round, the event loop would still hold closed numbers.
        for (auto& [fd, watch] : watches_) watch->end();
        watches_.clear();
        // channel_ is null before c-ares starts to destroy, so a repeated close() cannot destroy
        // the channel twice.
        if (channel_) ares_destroy(std::exchange(channel_, nullptr));
        retry_.cancel();
        deadline_.cancel();
    }

    asio::any_io_executor executor_;
    ares_channel channel_ = nullptr;
    std::map<int, std::shared_ptr<Watch>> watches_;
    asio::steady_timer retry_;  // c-ares's own time-outs, on the system's time it reads itself
    ClockTimer deadline_;
    std::shared_ptr<const SocketOpener> open_;
    std::function<std::error_code(int)> prepare_;
    std::function<void(NameLookupResult)> done_;
    // Set by c-ares's callbacks or by begin(), and consumed by settle(); once it holds a value,
    // answered() leaves it alone.
    std::optional<NameLookupResult> result_;
    std::error_code failure_;
    bool closing_ = false;
    bool over_ = false;
};

}  // namespace detail

PendingLookup& PendingLookup::operator=(PendingLookup&& other) noexcept {
    if (this != &other) {
        // The lookup held until now is ended and its callback never called. Without the
        // self-assignment test, assigning a handle to itself would cancel its own lookup.
        cancel();
        query_ = std::move(other.query_);
    }
    return *this;
}

void PendingLookup::cancel() {
    // The query is held weakly, so after it has ended and gone this does nothing. While it lives,
    // the local shared_ptr keeps it alive through its own cancel().
    if (auto query = query_.lock()) query->cancel();
    query_.reset();
}

NameLookup NameLookup::madeBy(SocketOpener open) const {
    // The copy shares the settings and the clock; this object keeps the opener it had.
    NameLookup copy = *this;
    copy.open_ = std::make_shared<const SocketOpener>(std::move(open));
    return copy;
}

// A given clock is kept by pointer and must outlive this object and its copies; null means the
// system's clock.
NameLookup::NameLookup(NameLookupSettings settings, const kv::Clock* clock)
    : settings_(std::make_shared<const NameLookupSettings>(std::move(settings))),
      clock_(clock ? clock : &kv::systemClock()) {
    initializeLibrary();
}

// Taken from the same clock that begin() compares deadlines with.
kv::MonotonicTime NameLookup::deadlineIn(kv::ClockDuration bound) const { return clock_->now() + bound; }

PendingLookup NameLookup::start(asio::any_io_executor executor, const std::string& name, AddressFamily family,
                                kv::MonotonicTime deadline, std::function<void(NameLookupResult)> done) const {
    auto query = std::make_shared<detail::LookupQuery>(executor, *clock_, open_, std::move(done));
    query->begin(*settings_, name, family, deadline);
    return PendingLookup(query);
}

// The name is taken by value, so the coroutine owns it however the caller made it.
asio::awaitable<NameLookupResult> NameLookup::lookUp(std::string name, AddressFamily family,
                                                     kv::MonotonicTime deadline) const {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(NameLookupResult)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            // Shared by the lookup's callback and the cancellation handler. The first to set
            // `done` takes the one-use completion handler; the other finds it true and returns.
            struct State {
                explicit State(Handler h) : handler(std::move(h)) {}
                Handler handler;
                PendingLookup pending;
                bool done = false;
            };
            auto state = std::make_shared<State>(std::move(handler));
            // The callback cannot run before `pending` is assigned, because start() leaves even an
            // immediate answer to a posted turn.
            state->pending = start(executor, name, family, deadline, [state](NameLookupResult result) {
                if (std::exchange(state->done, true)) return;
                auto slot = asio::get_associated_cancellation_slot(state->handler);
                // Cleared before the coroutine resumes, so a later cancellation cannot reach this
                // finished lookup through the slot.
                if (slot.is_connected()) slot.clear();
                std::move(state->handler)(std::move(result));
            });
            auto slot = asio::get_associated_cancellation_slot(state->handler);
            if (slot.is_connected())
                // Completes in a later turn: the handler clears the slot, which holds this lambda.
                slot.assign([executor, state](asio::cancellation_type) {
                    asio::post(executor, [state] {
                        if (std::exchange(state->done, true)) return;
                        // Cancelling first drops the lookup's own callback and releases its
                        // sockets; then the coroutine resumes with operation_aborted.
                        state->pending.cancel();
                        std::move(state->handler)(NameLookupResult{asio::error::operation_aborted, {}});
                    });
                });
        },
        asio::use_awaitable);
}

}  // namespace kv::async

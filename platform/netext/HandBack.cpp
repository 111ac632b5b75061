#include "platform/netext/HandBack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Event.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/FakeAddresses.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/DatagramIO.hpp"
#include "platform/netext/FirstBytes.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/SocketUser.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

namespace {

/// Hand-backs refused for want of a descriptor or memory, said once a second for every loop.
kv::async::LimitLog& refusals() {
    static kv::async::LimitLog refused("hand-back", detail::log());
    return refused;
}

using asio::experimental::awaitable_operators::operator&&;
using kv::async::useTuple;

using detail::log;

void reset(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    if (!socket.is_open()) return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    explicit Pipe(std::size_t size) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
        read.reset(fds[0]);
        write.reset(fds[1]);
        ::fcntl(write.get(), F_SETPIPE_SZ, static_cast<int>(size));  // best effort
    }
    bool valid() const { return static_cast<bool>(read); }
};

/// An IPv4-mapped IPv6 address as the IPv4 one; others as they are.
asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

/// The application's address as its connection came from it (an IPv4 one unmapped).
std::optional<asio::ip::address> sourceOf(int fd) {
    asio::ip::tcp::endpoint peer;
    auto size = static_cast<socklen_t>(peer.capacity());
    if (fd < 0 || ::getpeername(fd, peer.data(), &size) != 0) return std::nullopt;
    peer.resize(size);
    return unmapped(peer.address());
}

/// "192.0.2.1:80", "[2001:db8::1]:80".
std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    const auto port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

/// What an attempt's error says of its address.
std::string outcomeText(const std::error_code& error) {
    if (error == asio::error::connection_refused) return "refused";
    if (error == asio::error::timed_out) return "did not answer";
    return "failed (" + error.message() + ")";
}

enum class Scope { unspecified, loopback, linkLocal, multicast, fake, other };

Scope scopeOf(const asio::ip::address& found) {
    const auto address = unmapped(found);
    if (address.is_unspecified()) return Scope::unspecified;
    if (address.is_loopback()) return Scope::loopback;
    if (address.is_multicast()) return Scope::multicast;
    if (address.is_v4()) {
        const auto value = address.to_v4().to_uint();
        if (value >> 24 == 0) return Scope::unspecified;  // "this network"
        if (value == 0xFFFFFFFFu) return Scope::multicast;
        if (value >> 16 == 0xA9FEu) return Scope::linkLocal;
        // A fake address stands for a name; it never serves one.
        if (kv::fakeaddress::contains(value)) return Scope::fake;
        return Scope::other;
    }
    return address.to_v6().is_link_local() ? Scope::linkLocal : Scope::other;
}

/// Opens a socket toward the application's destination as the application's user and group,
/// with the extension's mark.
template <class Socket, class Protocol>
std::error_code openOutgoing(Socket& socket, const Protocol& protocol, const std::optional<SocketUser>& user,
                             const HandBackOptions& options) {
    if (auto ec = openSocketAs(socket, protocol, user)) return ec;
    auto markError = markSocket(socket);
    return options.requireMark ? markError : std::error_code{};
}

const kv::Clock& clockOf(const HandBackOptions& options) { return options.clock ? *options.clock : kv::systemClock(); }

/// Where a handed-back connection's other addresses may come from.
struct OtherAddresses {
    /// The answer the flow's own process received (none: not seen).
    std::function<std::optional<ProcessAnswer>()> processAnswer;
    /// The name its first bytes carry, for the system's resolver where the process's answer was
    /// not seen.
    std::optional<std::string> firstBytesName;
    /// Whether the flow's decision holds at an address (none: at every one).
    std::function<bool(const asio::ip::address&)> decisionHolds;
    bool any() const { return processAnswer || firstBytesName; }
};

/// The connect of one handed-back connection: its destination first; once it refused or has not
/// answered within the attempt delay, the other addresses the application had (its process's own
/// answer, else the resolver's when it holds the destination), each further one after the next
/// delay or at the previous one's failure, the families taking turns (RFC 8305). The first to
/// connect serves and every other attempt is reset at once; the bound covers every attempt and
/// the lookup. Runs on the flow's strand.
class Connector : public std::enable_shared_from_this<Connector> {
public:
    using Connected = std::function<void(asio::ip::tcp::socket upstream)>;

    Connector(asio::any_io_executor executor, asio::ip::tcp::endpoint destination, OtherAddresses others,
              std::optional<asio::ip::address> source, std::optional<SocketUser> user, const HandBackOptions& options,
              Connected connected, std::function<void()> failed)
        : executor_(executor),
          destination_(destination),
          others_(std::move(others)),
          source_(source),
          user_(user),
          options_(options),
          clock_(clockOf(options)),
          changed_(executor),
          connected_(std::move(connected)),
          failed_(std::move(failed)) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        known_.push_back(unmapped(destination_.address()));
        auto attempting = kv::async::withDeadline(attempts(), clock_, clock_.now() + options_.connectTimeout);
        const bool ended = co_await std::move(attempting);
        over_ = true;
        if (resolver_) resolver_->cancel();
        resetAttempts();
        if (winner_) {
            if (winner_->endpoint != destination_)
                KV_INFO(log(), fmt::format("hand-back: {} {}; {} of {} served", endpointText(destination_),
                                           destinationOutcome(), endpointText(winner_->endpoint), name_));
            co_return connected_(std::move(*winner_->socket));
        }
        const std::string others =
            known_.size() > 1 ? fmt::format(" (nor did {} other addresses of {})", known_.size() - 1, name_) : "";
        // The application's connect has already succeeded: the reset is all it learns.
        if (!ended)
            KV_WARNING(log(), fmt::format("hand-back: no address connected within {} ms: {} {}{}; the application's "
                                          "connection is reset",
                                          options_.connectTimeout.count(), endpointText(destination_),
                                          destinationOutcome(), others));
        else if (!kv::async::isResourceLimit(destinationError_))
            KV_INFO(log(), fmt::format("hand-back: {} {}{}; the application's connection is reset",
                                       endpointText(destination_), destinationOutcome(), others));
        failed_();
    }

private:
    struct Attempt {
        std::shared_ptr<asio::ip::tcp::socket> socket;
        asio::ip::tcp::endpoint endpoint;
    };

    std::string destinationOutcome() const {
        return destinationError_ ? outcomeText(destinationError_) : std::string("did not answer");
    }

    /// Until an attempt connects, or every one failed with nothing left to try.
    asio::awaitable<void> attempts() {
        launch(destination_);
        for (;;) {
            if (winner_) co_return;
            const auto now = clock_.now();
            if (failedSinceLaunch_ || now >= nextAt_) {
                gather();
                if (auto next = pick()) {
                    launch(*next);
                    continue;
                }
                if (attempts_.empty() && !lookingUp_) co_return;
            }
            // An attempt's end or the lookup's answer; the next attempt's time when one waits.
            changed_.reset();
            const bool waiting =
                !failedSinceLaunch_ && now < nextAt_ && (!v4_.empty() || !v6_.empty() || (others_.any() && !gathered_));
            if (waiting) {
                auto changed = kv::async::withDeadline(changed_.wait(), clock_, nextAt_);
                co_await std::move(changed);
            } else {
                co_await changed_.wait();
            }
        }
    }

    void launch(const asio::ip::tcp::endpoint& endpoint) {
        lastV4_ = endpoint.address().is_v4();
        failedSinceLaunch_ = false;
        nextAt_ = clock_.now() + options_.attemptDelay;
        auto socket = std::make_shared<asio::ip::tcp::socket>(executor_);
        if (auto ec = openOutgoing(*socket, endpoint.protocol(), user_, options_)) {
            if (kv::async::isResourceLimit(ec))
                refusals().refused(ec);  // said once a second, not once a connection
            else
                KV_ERROR(log(), "hand-back: outgoing socket for " + endpointText(endpoint) + ": " + ec.message());
            failedAt(endpoint, ec);
            return;
        }
        // From the application's own address; an attempt in the other family leaves from
        // whatever the route gives, as does one whose application's address is loopback only
        // because the kernel sent its connect to a loopback listener (DNS to a link-local
        // resolver): a loopback address reaches nothing else.
        if (source_ && source_->is_v4() == endpoint.address().is_v4() &&
            (!source_->is_loopback() || endpoint.address().is_loopback())) {
            int one = 1;
            ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            std::error_code bindError;
            socket->bind({*source_, 0}, bindError);
            if (bindError)
                KV_DEBUG(log(), "hand-back: leaving from " + source_->to_string() + ": " + bindError.message());
        }
        attempts_.push_back({socket, endpoint});
        socket->async_connect(endpoint, [self = shared_from_this(), socket, endpoint](std::error_code error) {
            self->attempted(socket, endpoint, error);
        });
    }

    void attempted(const std::shared_ptr<asio::ip::tcp::socket>& socket, const asio::ip::tcp::endpoint& endpoint,
                   std::error_code error) {
        // Once one has connected, the others were reset: a late success is not taken.
        if (over_ || winner_) return;
        std::erase_if(attempts_, [&](const Attempt& a) { return a.socket == socket; });
        if (!error) {
            winner_ = Attempt{socket, endpoint};
            // The losers stop at once: no further SYN towards an address that is not used.
            resetAttempts();
        } else {
            KV_DEBUG(log(), "hand-back: " + endpointText(endpoint) + " " + outcomeText(error));
            reset(*socket);
            failedAt(endpoint, error);
        }
        changed_.set();
    }

    void failedAt(const asio::ip::tcp::endpoint& endpoint, const std::error_code& error) {
        if (endpoint == destination_ && !destinationError_) destinationError_ = error;
        failedSinceLaunch_ = true;
    }

    void resetAttempts() {
        for (auto& attempt : attempts_) reset(*attempt.socket);
        attempts_.clear();
    }

    /// The next address, the family other than the last attempt's first.
    std::optional<asio::ip::tcp::endpoint> pick() {
        auto& first = lastV4_ ? v6_ : v4_;
        auto& from = first.empty() ? (lastV4_ ? v4_ : v6_) : first;
        if (from.empty()) return std::nullopt;
        auto address = from.front();
        from.erase(from.begin());
        return asio::ip::tcp::endpoint(address, destination_.port());
    }

    /// The other addresses: the process's own answer at once; where it was not seen, the
    /// resolver's for the name the first bytes carry when it comes, if it holds the destination
    /// (an address the application pinned is never replaced).
    void gather() {
        if (gathered_ || !others_.any()) return;
        gathered_ = true;
        if (others_.processAnswer) {
            if (auto answer = others_.processAnswer()) {
                name_ = answer->name;
                return add(answer->addresses);
            }
        }
        if (!others_.firstBytesName || !options_.lookUpNames || isAddressText(*others_.firstBytesName)) return;
        name_ = *others_.firstBytesName;
        lookingUp_ = true;
        // Beside every other lookup; the connect's end (run()) cancels it sooner than this bound.
        const auto bound = options_.names.clock().now() + options_.connectTimeout;
        resolver_ = options_.names.start(executor_, name_, kv::async::AddressFamily::any, bound,
                                         [self = shared_from_this()](kv::async::NameLookupResult found) {
                                             self->lookingUp_ = false;
                                             if (self->over_) return;
                                             self->add(found.addresses);
                                             self->changed_.set();
                                         });
    }

    /// Queues the answer's addresses where the answer holds the destination.
    void add(const std::vector<asio::ip::address>& answer) {
        const auto destination = unmapped(destination_.address());
        if (std::none_of(answer.begin(), answer.end(), [&](const auto& a) { return unmapped(a) == destination; })) {
            KV_DEBUG(log(), "hand-back: " + name_ + " has no address " + destination.to_string() +
                                ": the application chose it; no other is tried");
            return;
        }
        for (const auto& found : answer) {
            const auto address = unmapped(found);
            if (std::find(known_.begin(), known_.end(), address) != known_.end()) continue;
            if (!sameScope(address, destination)) continue;
            known_.push_back(address);
            if (others_.decisionHolds && !others_.decisionHolds(address)) {
                KV_DEBUG(log(),
                         "hand-back: " + address.to_string() + " of " + name_ + " is not tried: a rule takes it");
                continue;
            }
            (address.is_v4() ? v4_ : v6_).push_back(address);
        }
    }

    asio::any_io_executor executor_;
    asio::ip::tcp::endpoint destination_;
    OtherAddresses others_;
    std::string name_;  // the name the other addresses are of
    std::optional<asio::ip::address> source_;
    std::optional<SocketUser> user_;  // the application's: its attempts are its user's sockets
    HandBackOptions options_;
    const kv::Clock& clock_;
    kv::async::Event changed_;
    std::optional<kv::async::PendingLookup> resolver_;
    Connected connected_;
    std::function<void()> failed_;
    std::vector<Attempt> attempts_;
    std::optional<Attempt> winner_;
    std::vector<asio::ip::address> known_;    // tried or waiting
    std::vector<asio::ip::address> v4_, v6_;  // waiting
    kv::Clock::Monotonic nextAt_{};
    std::error_code destinationError_;
    bool lastV4_ = false;
    bool failedSinceLaunch_ = false;
    bool gathered_ = false;
    bool lookingUp_ = false;
    bool over_ = false;
};

/// Relays an application's connection and its connected upstream through pipes with splice.
class SpliceRelay : public std::enable_shared_from_this<SpliceRelay> {
public:
    SpliceRelay(asio::ip::tcp::socket application, asio::ip::tcp::socket upstream, std::size_t pipeSize)
        : application_(std::move(application)),
          upstream_(std::move(upstream)),
          pipeSize_(pipeSize),
          toUpstream_(pipeSize),
          toApplication_(pipeSize) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        std::error_code ec;
        if (!toUpstream_.valid() || !toApplication_.valid()) {
            KV_ERROR(log(), std::string("hand-back: no pipe: ") + std::strerror(errno));
            reset(upstream_);
            co_return reset(application_);
        }
        for (auto* socket : {&application_, &upstream_}) {
            socket->non_blocking(true, ec);
            socket->set_option(asio::ip::tcp::no_delay(true), ec);
        }
        co_await (pump(application_, upstream_, toUpstream_) && pump(upstream_, application_, toApplication_));
        application_.close(ec);
        upstream_.close(ec);
    }

private:
    /// Moves bytes from `in` to `out` through the kernel until `in` ends; the end is passed on
    /// as a half-close, an error resets both sides.
    asio::awaitable<void> pump(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, Pipe& pipe) {
        for (;;) {
            if (failed_ || !in.is_open() || !out.is_open()) co_return;
            ssize_t n = ::splice(in.native_handle(), nullptr, pipe.write.get(), nullptr, pipeSize_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                auto pending = static_cast<std::size_t>(n);
                while (pending > 0) {
                    ssize_t m = ::splice(pipe.read.get(), nullptr, out.native_handle(), nullptr, pending,
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                    if (m > 0) {
                        pending -= static_cast<std::size_t>(m);
                    } else if (m < 0 && errno == EAGAIN) {
                        auto [ec] = co_await out.async_wait(asio::socket_base::wait_write, useTuple);
                        if (ec || failed_) co_return fail();
                    } else if (m < 0 && errno == EINTR) {
                        continue;
                    } else {
                        co_return fail();
                    }
                }
            } else if (n == 0) {
                std::error_code ignored;
                out.shutdown(asio::socket_base::shutdown_send, ignored);
                co_return;
            } else if (errno == EAGAIN) {
                auto [ec] = co_await in.async_wait(asio::socket_base::wait_read, useTuple);
                if (ec) co_return fail();
            } else if (errno != EINTR) {
                co_return fail();
            }
        }
    }

    void fail() {
        if (failed_) return;
        failed_ = true;
        reset(application_);
        reset(upstream_);
    }

    asio::ip::tcp::socket application_;
    asio::ip::tcp::socket upstream_;
    std::size_t pipeSize_;
    Pipe toUpstream_;
    Pipe toApplication_;
    bool failed_ = false;
};

class DatagramRelay : public std::enable_shared_from_this<DatagramRelay> {
public:
    DatagramRelay(std::shared_ptr<NEAppProxyUDPFlow> flow, HandBackOptions options)
        : flow_(std::move(flow)), options_(options) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        if (auto [ec] = co_await flow_->open(useTuple); ec) co_return;
        for (;;) {
            auto [ec, datagrams] = co_await flow_->readDatagrams(useTuple);
            if (ec || datagrams.empty()) break;
            for (auto& datagram : datagrams) {
                auto target = parseHostEndpoint(datagram.endpoint);
                if (!target) continue;
                auto* upstream = upstreamFor(*target);
                if (!upstream) continue;
                std::error_code sendError;
                upstream->send(asio::buffer(datagram.data), 0, sendError);  // UDP: a full buffer drops
            }
        }
        for (auto& [target, socket] : upstreams_) {
            std::error_code ignored;
            socket->close(ignored);
        }
        flow_->closeReadWithError();
        flow_->closeWriteWithError();
    }

private:
    asio::ip::udp::socket* upstreamFor(const asio::ip::udp::endpoint& target) {
        auto found = upstreams_.find(target);
        if (found != upstreams_.end()) return found->second.get();
        auto socket = std::make_shared<asio::ip::udp::socket>(flow_->executor());
        std::error_code ec = openOutgoing(*socket, target.protocol(), socketUserOf(flow_->metaData()), options_);
        if (!ec) socket->connect(target, ec);
        if (!ec) socket->non_blocking(true, ec);
        if (ec) {
            KV_DEBUG(log(), "hand-back: UDP socket to " + target.address().to_string() + ": " + ec.message());
            return nullptr;
        }
        kv::async::spawn(flow_->executor(), answers(socket, target), "hand-back: UDP answers", log());
        return upstreams_.emplace(target, socket).first->second.get();
    }

    asio::awaitable<void> answers(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint from) {
        auto self = shared_from_this();
        const auto endpoint = makeHostEndpoint(from.address(), from.port());
        for (;;) {
            auto [waitError] = co_await socket->async_wait(asio::socket_base::wait_read, useTuple);
            if (waitError || !socket->is_open() || flow_->hasEnded()) co_return;
            std::error_code ec;
            auto data = receiveDatagram(*socket, ec);
            if (ec) continue;  // nothing yet, or ICMP errors on a connected socket: nothing to pass on
            std::vector<NEDatagram> answer;
            answer.push_back({std::move(data), endpoint});
            auto [writeError] = co_await flow_->writeDatagrams(std::move(answer), useTuple);
            if (writeError && flow_->hasEnded()) co_return;
        }
    }

    std::shared_ptr<NEAppProxyUDPFlow> flow_;
    HandBackOptions options_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<asio::ip::udp::socket>> upstreams_;
};

}  // namespace

bool sameScope(const asio::ip::address& a, const asio::ip::address& b) { return scopeOf(a) == scopeOf(b); }

void startTCPHandBack(std::shared_ptr<NEAppProxyTCPFlow> flow, const HandBackOptions& options) {
    auto executor = flow->executor();
    // The bytes go to the extension's relay where it gave one, else through pipes here.
    auto connected = [flow, relay = options.relay, pipeSize = options.pipeSize,
                      executor](asio::ip::tcp::socket upstream) {
        std::error_code ignored;
        upstream.set_option(asio::ip::tcp::no_delay(true), ignored);
        if (relay) {
            // The application may have gone meanwhile.
            if (flow->openNow()) return reset(upstream);
            return relay->relay(flow, std::move(upstream));
        }
        auto splice =
            std::make_shared<SpliceRelay>(detail::FlowAccess::takeSocket(*flow), std::move(upstream), pipeSize);
        kv::async::spawn(executor, splice->run(), "hand-back: TCP relay", log());
    };
    // Other addresses only where the provider's Direct holds for them: a flow declined without a
    // decision goes to its destination alone.
    OtherAddresses others;
    const auto& decision = flow->metaData().decision;
    if (decision && decision->action == FlowDecision::Action::direct) {
        if (options.processAnswer)
            others.processAnswer = [flow, answer = options.processAnswer] { return answer(*flow); };
        others.firstBytesName = flow->metaData().firstBytesHostname;
        others.decisionHolds = decision->holdsAt;
    }
    auto failed = [flow] {
        auto application = detail::FlowAccess::takeSocket(*flow);
        reset(application);
    };
    auto connector = std::make_shared<Connector>(executor, flow->remoteAddress(), std::move(others),
                                                 sourceOf(flow->nativeHandle()), socketUserOf(flow->metaData()),
                                                 options, std::move(connected), std::move(failed));
    kv::async::spawn(executor, connector->run(), "hand-back: connect", log());
}

void startUDPHandBack(std::shared_ptr<NEAppProxyUDPFlow> flow, const HandBackOptions& options) {
    auto executor = flow->executor();
    auto relay = std::make_shared<DatagramRelay>(std::move(flow), options);
    kv::async::spawn(executor, relay->run(), "hand-back: UDP relay", log());
}

}  // namespace kv::netext

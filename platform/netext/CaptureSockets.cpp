#include "platform/netext/CaptureSockets.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/netext/detail/HostLog.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/SocketTuning.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/Handover.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/detail/DatagramBatch.hpp"

namespace kv::netext {

using detail::log;

namespace {

constexpr int kOriginalDestination = 80;  // SO_ORIGINAL_DST, IP6T_SO_ORIGINAL_DST

using detail::log;

std::optional<asio::ip::tcp::endpoint> originalDestination(int fd, bool v6) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, kOriginalDestination, &storage, &length) != 0) return std::nullopt;
    return detail::endpointFrom<asio::ip::tcp::endpoint>(storage);
}

/// Lets other listeners of this user share the port of `fd` (the kernel spreads connections over them).
std::error_code sharePort(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return {errno, std::system_category()};
    return {};
}

/// The loopback hop to applications is not paced: a pacing congestion control (the machine's
/// default may be one) holds back what the relay passes on. The sockets a listener accepts
/// inherit it; the upstream's sockets keep the machine's choice.
void tuneListener(asio::ip::tcp::acceptor& acceptor) {
    std::error_code ec;
    kv::async::avoidPacing(acceptor.native_handle(), ec);
    if (ec) KV_DEBUG(log(), "capture: the listener keeps the default congestion control: " + ec.message());
}

/// A UDP socket of the capture takes a burst (a thousand DNS queries at once) without drops.
void tuneDatagrams(asio::ip::udp::socket& socket) {
    if (auto ec = kv::async::raiseReceiveBuffer(socket.native_handle()))
        KV_DEBUG(log(), "capture: the UDP socket keeps its receive buffer: " + ec.message());
}

/// A listener on `loopback`, on a new port, or (`shared`) one whose port other listeners of the
/// capture may share, on `port` to join those already there.
std::shared_ptr<asio::ip::tcp::acceptor> openTCP(const NEAppProxyFlow::executor_type& strand,
                                                 const asio::ip::address& loopback, std::error_code& ec,
                                                 bool shared = false, std::uint16_t port = 0) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(strand);
    asio::ip::tcp::endpoint endpoint(loopback, port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && loopback.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec && shared) ec = sharePort(acceptor->native_handle());
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) tuneListener(*acceptor);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return ec ? nullptr : acceptor;
}

int socketOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

/// An inherited socket of the kind and family wanted, bound to that loopback address; a UDP
/// socket a TPROXY one (`transparent`) or a plain one.
bool fits(int fd, int type, const asio::ip::address& loopback, bool transparent) {
    const bool v6 = loopback.is_v6();
    if (socketOption(fd, SOL_SOCKET, SO_TYPE) != type ||
        socketOption(fd, SOL_SOCKET, SO_DOMAIN) != (v6 ? AF_INET6 : AF_INET))
        return false;
    if (type == SOCK_STREAM && socketOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) return false;
    if (type == SOCK_DGRAM &&
        socketOption(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT) != (transparent ? 1 : 0))
        return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    const auto endpoint = detail::endpointFrom<asio::ip::udp::endpoint>(bound);
    return endpoint && endpoint->address() == loopback && endpoint->port() != 0;
}

/// Takes the inherited socket of `name` when it fits; closes it when it does not.
template <class Socket>
std::shared_ptr<Socket> adopt(std::map<std::string, kv::UniqueFd>& inherited, const char* name, const auto& strand,
                              const asio::ip::address& loopback, int type, bool transparent = true) {
    auto found = inherited.find(name);
    if (found == inherited.end()) return nullptr;
    kv::UniqueFd fd = std::move(found->second);
    inherited.erase(found);
    if (!fits(fd.get(), type, loopback, transparent)) {
        KV_WARNING(log(),
                   std::string("capture: the handed-over socket \"") + name + "\" does not fit; a new one is opened");
        return nullptr;
    }
    auto socket = std::make_shared<Socket>(strand);
    std::error_code ec;
    const auto protocol = loopback.is_v6() ? Socket::protocol_type::v6() : Socket::protocol_type::v4();
    socket->assign(protocol, fd.get(), ec);
    if (ec) return nullptr;
    (void)fd.release();
    socket->non_blocking(true, ec);
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) tuneListener(*socket);
    if constexpr (std::is_same_v<Socket, asio::ip::udp::socket>) tuneDatagrams(*socket);
    if (type == SOCK_DGRAM && transparent) {
        int on = 1;
        const bool v6 = loopback.is_v6();
        ::setsockopt(socket->native_handle(), v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR,
                     &on, sizeof on);
    }
    return socket;
}

std::shared_ptr<asio::ip::udp::socket> openUDP(const NEAppProxyFlow::executor_type& strand,
                                               const asio::ip::address& loopback, std::error_code& ec) {
    auto socket = std::make_shared<asio::ip::udp::socket>(strand);
    asio::ip::udp::endpoint endpoint(loopback, 0);
    const bool v6 = loopback.is_v6();
    int on = 1;
    socket->open(endpoint.protocol(), ec);
    if (!ec && v6) socket->set_option(asio::ip::v6_only(true), ec);
    if (!ec && (::setsockopt(socket->native_handle(), v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT,
                             &on, sizeof on) != 0 ||
                ::setsockopt(socket->native_handle(), v6 ? SOL_IPV6 : SOL_IP,
                             v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &on, sizeof on) != 0))
        ec = std::error_code(errno, std::system_category());
    if (!ec) socket->bind(endpoint, ec);
    if (!ec) socket->non_blocking(true, ec);
    if (!ec) tuneDatagrams(*socket);
    return ec ? nullptr : socket;
}

/// The original destination a datagram carries in its control data.
std::optional<asio::ip::udp::endpoint> datagramDestination(msghdr& message) {
    std::optional<asio::ip::udp::endpoint> destination;
    for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if ((header->cmsg_level == SOL_IP && header->cmsg_type == IP_ORIGDSTADDR) ||
            (header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_ORIGDSTADDR)) {
            sockaddr_storage original{};
            std::memcpy(&original, CMSG_DATA(header),
                        std::min<std::size_t>(header->cmsg_len - CMSG_LEN(0), sizeof original));
            destination = detail::endpointFrom<asio::ip::udp::endpoint>(original);
        }
    }
    return destination;
}

}  // namespace

/// Loops that accepted flows go to, in turn (the accept loops may run on different threads).
/// Each loop has one strand that all its flows share: a loop runs on one thread, so a strand per
/// flow would give no more ordering, only an allocation per connection.
class FlowLoops {
public:
    explicit FlowLoops(std::vector<NEAppProxyFlow::executor_type> strands) : strands_(std::move(strands)) {}
    const NEAppProxyFlow::executor_type& next() {
        if (strands_.size() == 1) return strands_.front();
        return strands_[next_.fetch_add(1, std::memory_order_relaxed) % strands_.size()];
    }

private:
    std::vector<NEAppProxyFlow::executor_type> strands_;
    std::atomic<std::size_t> next_{0};
};

namespace {

/// The most connections one listener's queue holds (the kernel's default ceiling of a listen
/// backlog), and so the most that start() takes from it before it returns.
constexpr std::size_t kMostWaiting = 4096;

/// A flow `accepted` from `peer` on the listener of `listenerPort`: handed to the sink on its
/// loop's strand (at once where that is the caller's); one made to the listener itself, not
/// redirected to it, is reset.
void takeCaptured(const std::shared_ptr<detail::CaptureSink>& sink, asio::ip::tcp::socket accepted,
                  const asio::ip::tcp::endpoint& peer, bool v6, std::uint16_t listenerPort) {
    auto destination = originalDestination(accepted.native_handle(), v6);
    if (!destination || (destination->port() == listenerPort && destination->address().is_loopback())) {
        std::error_code ignored;
        accepted.set_option(asio::socket_base::linger(true, 0), ignored);
        accepted.close(ignored);
        return;
    }
    auto strand = accepted.get_executor();
    asio::dispatch(strand, [sink, socket = std::move(accepted), peer, destination = *destination]() mutable {
        sink->capturedTCP(std::move(socket), peer, destination);
    });
}

/// Accepts, without waiting, what waits in `acceptor`'s queue (at most kMostWaiting) onto the
/// loops of `spread`, and hands each connection to `take(socket, peer)`. Stops at the first
/// error other than an empty queue: the accept loop deals with it.
template <class Take>
void takeWaiting(asio::ip::tcp::acceptor& acceptor, FlowLoops& spread, Take&& take) {
    std::error_code ec;
    acceptor.non_blocking(true, ec);
    if (ec) return;
    for (std::size_t n = 0; n < kMostWaiting; ++n) {
        asio::ip::tcp::socket accepted(spread.next());
        asio::ip::tcp::endpoint peer;
        acceptor.accept(accepted, peer, ec);
        if (ec) return;
        take(std::move(accepted), peer);
    }
}

/// Accepts each flow onto the strand of one of `loops` and hands it to the sink there: at once
/// where that is the accepting loop's own.
asio::awaitable<void> acceptLoop(std::shared_ptr<detail::CaptureSink> sink,
                                 std::shared_ptr<asio::ip::tcp::acceptor> acceptor, bool v6,
                                 std::shared_ptr<FlowLoops> loops) {
    const auto listenerPort = acceptor->local_endpoint().port();
    kv::async::AcceptCeiling ceiling(v6 ? "capture: IPv6 listener" : "capture: IPv4 listener", log());
    asio::ip::tcp::endpoint peer;
    for (;;) {
        auto [ec, accepted] = co_await acceptor->async_accept(loops->next(), peer, async::useTuple);
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors: a waiting flow that cannot be accepted is reset at once rather than
            // left in the backlog.
            const bool atCeiling = kv::async::AcceptCeiling::isCeiling(ec);
            const auto after = atCeiling ? ceiling.afterFailure(acceptor->native_handle(), accepted, &peer)
                                         : kv::async::AfterCeiling::paused;
            if (after == kv::async::AfterCeiling::refused) continue;
            if (!atCeiling) KV_WARNING(log(), "capture: accept failed: " + ec.message());
            if (after == kv::async::AfterCeiling::paused) {
                asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(atCeiling ? 10 : 50));
                co_await pause.async_wait(async::useTuple);
                continue;
            }
        }
        ceiling.accepted();
        takeCaptured(sink, std::move(accepted), peer, v6, listenerPort);
    }
}

asio::awaitable<void> receiveLoop(std::shared_ptr<detail::CaptureSink> sink,
                                  std::shared_ptr<asio::ip::udp::socket> socket) {
    const auto listenerPort = socket->local_endpoint().port();
    auto ends = [](const std::error_code& ec) { return ec == asio::error::operation_aborted; };
    auto dispatch = [&](detail::DatagramBatch& batch, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            auto destination = datagramDestination(batch.header(i));
            auto from = detail::endpointFrom<asio::ip::udp::endpoint>(batch.source(i));
            if (!destination || !from) continue;
            if (destination->port() == listenerPort && destination->address().is_loopback()) continue;
            sink->capturedDatagram(*from, *destination, batch.copy(i));
        }
        return true;
    };
    auto receiving = detail::receiveBatches(*socket, true, ends, dispatch);
    co_await std::move(receiving);
}

/// DNS sent to a loopback listener in place of a link-local resolver: the original is the
/// kernel's note, looked up by the sink.
asio::awaitable<void> dnsAcceptLoop(std::shared_ptr<detail::RedirectedDNSSink> sink,
                                    std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<FlowLoops> loops) {
    const auto listener = acceptor->local_endpoint();
    for (;;) {
        auto [ec, accepted] = co_await acceptor->async_accept(loops->next(), async::useTuple);
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(async::useTuple);
            continue;
        }
        asio::ip::tcp::socket socket(std::move(accepted));
        std::error_code error;
        auto peer = socket.remote_endpoint(error);
        if (error) continue;
        sink->redirectedTCP(std::move(socket), peer, listener);
    }
}

asio::awaitable<void> dnsReceiveLoop(std::shared_ptr<detail::RedirectedDNSSink> sink,
                                     std::shared_ptr<asio::ip::udp::socket> socket) {
    auto ends = [](const std::error_code& ec) { return ec == asio::error::operation_aborted; };
    auto dispatch = [&](detail::DatagramBatch& batch, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            if (auto from = detail::endpointFrom<asio::ip::udp::endpoint>(batch.source(i)))
                sink->redirectedDatagram(*from, batch.copy(i), socket);
        return true;
    };
    auto receiving = detail::receiveBatches(*socket, false, ends, dispatch);
    co_await std::move(receiving);
}

std::shared_ptr<asio::ip::udp::socket> openPlainUDP(const NEAppProxyFlow::executor_type& strand,
                                                    const asio::ip::address& loopback, std::error_code& ec) {
    auto socket = std::make_shared<asio::ip::udp::socket>(strand);
    asio::ip::udp::endpoint endpoint(loopback, 0);
    socket->open(endpoint.protocol(), ec);
    if (!ec && loopback.is_v6()) socket->set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket->bind(endpoint, ec);
    if (!ec) socket->non_blocking(true, ec);
    if (!ec) tuneDatagrams(*socket);
    return ec ? nullptr : socket;
}

}  // namespace

CaptureSockets::CaptureSockets(asio::io_context& io, std::vector<asio::io_context*> flowLoops,
                               NETransparentProxyProvider::executor_type tcpStrand,
                               NEAppProxyFlow::executor_type udpStrand, const kv::bpf::ListenerMigration* migration)
    : migration_(migration), tcpStrand_(std::move(tcpStrand)), udpStrand_(std::move(udpStrand)) {
    if (flowLoops.empty()) flowLoops.push_back(&io);
    for (auto* loop : flowLoops) loopStrands_.push_back(asio::make_strand(*loop));
    flowLoops_ = std::make_shared<FlowLoops>(loopStrands_);
}

CaptureSockets::~CaptureSockets() { close(); }

void CaptureSockets::openBeside(std::vector<Listener>& listeners, const asio::ip::address& loopback) {
    auto& first = listeners.front();
    first.spread = flowLoops_;
    if (loopStrands_.size() == 1 || !migration_) return;
    const std::string family = loopback.is_v6() ? "IPv6" : "IPv4";
    // A listener handed over by an older run may not share its port yet.
    auto ec = sharePort(first.acceptor->native_handle());
    if (!ec) ec = migration_->attach(first.acceptor->native_handle());
    if (ec) {
        KV_WARNING(log(), "capture: one loop accepts every " + family + " flow: " + ec.message());
        return;
    }
    const auto port = first.acceptor->local_endpoint().port();
    std::vector<Listener> beside;
    for (std::size_t i = 1; i < loopStrands_.size(); ++i) {
        auto acceptor = openTCP(loopStrands_[i], loopback, ec, true, port);
        if (!acceptor) {
            KV_WARNING(log(), "capture: one loop accepts every " + family + " flow: " + ec.message());
            for (auto& listener : beside) listener.acceptor->close(ec);
            return;
        }
        beside.push_back(
            {loopStrands_[i], std::move(acceptor), std::make_shared<FlowLoops>(std::vector{loopStrands_[i]})});
    }
    first.spread = std::make_shared<FlowLoops>(std::vector{first.strand});
    for (auto& listener : beside) listeners.push_back(std::move(listener));
}

std::optional<kv::Error> CaptureSockets::open(std::shared_ptr<detail::CaptureSink> sink,
                                              std::shared_ptr<detail::RedirectedDNSSink> redirected,
                                              CaptureRulesetConfig& ports,
                                              std::map<std::string, kv::UniqueFd> inherited) {
    std::error_code ec;
    const asio::ip::address v4 = asio::ip::address_v4::loopback(), v6 = asio::ip::address_v6::loopback();
    const auto& first = loopStrands_.front();
    auto tcp4 = adopt<asio::ip::tcp::acceptor>(inherited, kStoredTCP4, first, v4, SOCK_STREAM);
    udp4_ = adopt<asio::ip::udp::socket>(inherited, kStoredUDP4, udpStrand_, v4, SOCK_DGRAM);
    auto tcp6 = adopt<asio::ip::tcp::acceptor>(inherited, kStoredTCP6, first, v6, SOCK_STREAM);
    udp6_ = adopt<asio::ip::udp::socket>(inherited, kStoredUDP6, udpStrand_, v6, SOCK_DGRAM);
    if (tcp4 || udp4_ || tcp6 || udp6_)
        KV_INFO(log(), "capture: listening on the sockets the previous run handed over");
    // The DNS listeners' open with them.
    for (const char* name : {kStoredDNSTCP4, kStoredDNSTCP6, kStoredDNSUDP4, kStoredDNSUDP6})
        if (auto found = inherited.find(name); found != inherited.end()) inheritedDNS_.insert(inherited.extract(found));
    if (!tcp4) tcp4 = openTCP(first, v4, ec, true);
    if (!tcp4) {
        close();
        return captureError(CaptureErrorCode::listener, "TCP capture socket: " + ec.message());
    }
    tcp4_.push_back({first, tcp4, flowLoops_});
    if (!udp4_) udp4_ = openUDP(udpStrand_, v4, ec);
    if (!udp4_) {
        close();
        return captureError(CaptureErrorCode::listener, "UDP capture socket: " + ec.message());
    }
    ports.tcpPort4 = tcp4->local_endpoint().port();
    ports.udpPort4 = udp4_->local_endpoint().port();
    openBeside(tcp4_, v4);
    // IPv6 may be off on this machine: then only IPv4 is captured.
    if (!tcp6) tcp6 = openTCP(first, v6, ec, true);
    if (tcp6 && !udp6_) udp6_ = openUDP(udpStrand_, v6, ec);
    if (tcp6 && udp6_) {
        ports.tcpPort6 = tcp6->local_endpoint().port();
        ports.udpPort6 = udp6_->local_endpoint().port();
        tcp6_.push_back({first, tcp6, flowLoops_});
        openBeside(tcp6_, v6);
    } else {
        KV_WARNING(log(), "capture: no IPv6 loopback (" + ec.message() + "); IPv6 traffic is not captured");
        if (tcp6) tcp6->close(ec);
        udp6_.reset();
    }
    sink_ = std::move(sink);
    redirected_ = std::move(redirected);
    return std::nullopt;
}

void CaptureSockets::start() {
    if (started_ || !sink_ || tcp4_.empty()) return;
    started_ = true;
    auto sink = sink_;
    auto redirected = redirected_;
    // What waited in the queues (connections made while no run served the listeners handed
    // over) is this run's before start() returns, so a run that then says it is ready holds
    // them: killed right after, it resets them instead of leaving them to the next run. No
    // accept loop runs yet, so the listeners are free to use from this strand.
    std::size_t waited = 0;
    for (const auto* family : {&tcp4_, &tcp6_}) {
        const bool v6 = family == &tcp6_;
        for (const auto& listener : *family) {
            std::error_code ec;
            const auto port = listener.acceptor->local_endpoint(ec).port();
            takeWaiting(*listener.acceptor, *listener.spread, [&](asio::ip::tcp::socket accepted, const auto& peer) {
                ++waited;
                takeCaptured(sink, std::move(accepted), peer, v6, port);
            });
        }
    }
    for (auto* dns : {&dnsTcp4_, &dnsTcp6_}) {
        std::error_code ec;
        const auto listener = *dns ? (*dns)->local_endpoint(ec) : asio::ip::tcp::endpoint();
        if (!*dns || ec) continue;
        takeWaiting(**dns, *flowLoops_, [&](asio::ip::tcp::socket accepted, const auto&) {
            std::error_code error;
            const auto peer = accepted.remote_endpoint(error);
            if (error) return;
            ++waited;
            // On the TCP strand, as the DNS accept loop hands them, once the queues are taken.
            asio::post(tcpStrand_, [redirected, socket = std::move(accepted), peer, listener]() mutable {
                redirected->redirectedTCP(std::move(socket), peer, listener);
            });
        });
    }
    if (waited > 0)
        KV_INFO(log(), "capture: took " + std::to_string(waited) + " connections that waited in the queues");
    for (const auto* family : {&tcp4_, &tcp6_}) {
        const bool v6 = family == &tcp6_;
        for (const auto& listener : *family)
            kv::async::spawn(listener.strand, acceptLoop(sink, listener.acceptor, v6, listener.spread),
                             v6 ? "capture: TCP accept loop (IPv6)" : "capture: TCP accept loop (IPv4)", log());
    }
    kv::async::spawn(udpStrand_, receiveLoop(sink, udp4_), "capture: UDP receive loop (IPv4)", log());
    if (udp6_) kv::async::spawn(udpStrand_, receiveLoop(sink, udp6_), "capture: UDP receive loop (IPv6)", log());
    startDNSListeners();
}

detail::DNSListenerPorts CaptureSockets::openDNSListeners() {
    detail::DNSListenerPorts ports;
    std::error_code ec;
    const asio::ip::address v4 = asio::ip::address_v4::loopback(), v6 = asio::ip::address_v6::loopback();
    // Those the previous run handed over, where they fit: the kernel may still send DNS to them.
    auto& inherited = inheritedDNS_;
    dnsTcp4_ = adopt<asio::ip::tcp::acceptor>(inherited, kStoredDNSTCP4, tcpStrand_, v4, SOCK_STREAM);
    dnsUdp4_ = adopt<asio::ip::udp::socket>(inherited, kStoredDNSUDP4, udpStrand_, v4, SOCK_DGRAM, false);
    if (!tcp6_.empty()) {
        dnsTcp6_ = adopt<asio::ip::tcp::acceptor>(inherited, kStoredDNSTCP6, tcpStrand_, v6, SOCK_STREAM);
        dnsUdp6_ = adopt<asio::ip::udp::socket>(inherited, kStoredDNSUDP6, udpStrand_, v6, SOCK_DGRAM, false);
    }
    inherited.clear();
    if (!dnsTcp4_) dnsTcp4_ = openTCP(tcpStrand_, v4, ec);
    if (!dnsUdp4_) dnsUdp4_ = openPlainUDP(udpStrand_, v4, ec);
    if (!tcp6_.empty()) {
        if (!dnsTcp6_) dnsTcp6_ = openTCP(tcpStrand_, v6, ec);
        if (!dnsUdp6_) dnsUdp6_ = openPlainUDP(udpStrand_, v6, ec);
    }
    if (dnsTcp4_) ports.tcp4 = dnsTcp4_->local_endpoint().port();
    if (dnsUdp4_) ports.udp4 = dnsUdp4_->local_endpoint().port();
    if (dnsTcp6_) ports.tcp6 = dnsTcp6_->local_endpoint().port();
    if (dnsUdp6_) ports.udp6 = dnsUdp6_->local_endpoint().port();
    if (ec) KV_WARNING(log(), "capture: a DNS listener for link-local resolvers did not open: " + ec.message());
    if (started_) startDNSListeners();
    return ports;
}

void CaptureSockets::startDNSListeners() {
    auto sink = redirected_;
    if (!sink) return;
    for (auto* tcp : {&dnsTcp4_, &dnsTcp6_})
        if (*tcp)
            kv::async::spawn(tcpStrand_, dnsAcceptLoop(sink, *tcp, flowLoops_), "capture: DNS accept loop", log());
    for (auto* udp : {&dnsUdp4_, &dnsUdp6_})
        if (*udp) kv::async::spawn(udpStrand_, dnsReceiveLoop(sink, *udp), "capture: DNS receive loop", log());
}

std::vector<std::pair<std::string, int>> CaptureSockets::descriptors() const {
    // The first listener of each family; the others share its port and open anew.
    std::vector<std::pair<std::string, int>> open;
    if (!tcp4_.empty()) open.emplace_back(kStoredTCP4, tcp4_.front().acceptor->native_handle());
    if (udp4_) open.emplace_back(kStoredUDP4, udp4_->native_handle());
    if (!tcp6_.empty()) open.emplace_back(kStoredTCP6, tcp6_.front().acceptor->native_handle());
    if (udp6_) open.emplace_back(kStoredUDP6, udp6_->native_handle());
    if (dnsTcp4_) open.emplace_back(kStoredDNSTCP4, dnsTcp4_->native_handle());
    if (dnsUdp4_) open.emplace_back(kStoredDNSUDP4, dnsUdp4_->native_handle());
    if (dnsTcp6_) open.emplace_back(kStoredDNSTCP6, dnsTcp6_->native_handle());
    if (dnsUdp6_) open.emplace_back(kStoredDNSUDP6, dnsUdp6_->native_handle());
    return open;
}

void CaptureSockets::close() {
    sink_.reset();
    redirected_.reset();
    for (auto* family : {&tcp4_, &tcp6_}) {
        // Each on its loop's strand, where its accept loop runs: at once when called there.
        for (auto& listener : std::exchange(*family, {})) {
            asio::dispatch(listener.strand, [acceptor = std::move(listener.acceptor)] {
                std::error_code ignored;
                acceptor->close(ignored);
            });
        }
    }
    std::error_code ignored;
    for (auto* tcp : {&dnsTcp4_, &dnsTcp6_})
        if (auto acceptor = std::exchange(*tcp, nullptr)) acceptor->close(ignored);
    for (auto* udp : {&udp4_, &udp6_, &dnsUdp4_, &dnsUdp6_}) {
        if (auto socket = std::exchange(*udp, nullptr)) {
            asio::dispatch(udpStrand_, [socket] {
                std::error_code ignored;
                socket->close(ignored);
            });
        }
    }
}

}  // namespace kv::netext

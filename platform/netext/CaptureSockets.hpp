#pragma once
// The kernel capture's listening sockets: per address family a TCP listener that nftables
// REDIRECTs flows to, and a transparent UDP socket it diverts datagrams to (TPROXY).
//
// Each flow loop has a TCP listener of each family of its own, all on one port (SO_REUSEPORT):
// the kernel spreads the connections, and a loop names, offers and relays what it accepted. The
// first listener of each family is the one handed over to the next run; a program of the group
// lets the kernel move what waits in the others' queues to it when they close with the process.
// Where that program cannot be attached, the first listener accepts alone and spreads its flows
// over the loops in turn.
//
// Lifetime: the tunnel host owns one set from a successful open to its teardown. Opening runs
// on the TCP strand (the provider's); each accept loop, and closing its listener, on its flow
// loop's strand; the receive loops and closing the UDP sockets on the UDP strand. Each loop holds a share
// of its socket and of the sink, so close() only closes: the loops then end with
// operation_aborted in a later turn of their strand and free what they hold.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/async/Error.hpp"
#include "platform/bpf/ListenerMigration.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/Flow.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/netext/detail/CaptureSink.hpp"
#include "platform/netext/detail/LinkLocalDNSPorts.hpp"

namespace kv::netext {

class FlowLoops;

class CaptureSockets {
public:
    /// `flowLoops`: the loops that accept and run flows, each on a strand of its own (none: `io`);
    /// `migration`: the program that lets each loop have a listener (none: the first accepts
    /// for all). Neither is owned.
    CaptureSockets(asio::io_context& io, std::vector<asio::io_context*> flowLoops,
                   NETransparentProxyProvider::executor_type tcpStrand, NEAppProxyFlow::executor_type udpStrand,
                   const kv::bpf::ListenerMigration* migration = nullptr);
    /// Closes what is still open.
    ~CaptureSockets();
    CaptureSockets(const CaptureSockets&) = delete;
    CaptureSockets& operator=(const CaptureSockets&) = delete;

    /// On the TCP strand: opens the sockets (IPv6 only where the machine has an IPv6 loopback)
    /// and writes their ports into `ports`; start() begins to take what arrives. On an error
    /// nothing stays open.
    /// A socket of `inherited` (by its store name, see Handover.hpp) that fits is taken
    /// instead of a new one, with what waits in its queue; one that does not is closed.
    /// `sink` takes the captured traffic, `redirected` the DNS of the link-local listeners.
    std::optional<kv::Error> open(std::shared_ptr<detail::CaptureSink> sink,
                                  std::shared_ptr<detail::RedirectedDNSSink> redirected, CaptureRulesetConfig& ports,
                                  std::map<std::string, kv::UniqueFd> inherited = {});
    /// On the TCP strand: accepts what waits in the TCP listeners' queues (inherited ones may
    /// hold connections already) before it returns, then starts the accept and receive loops,
    /// which offer what arrives to the sink. Once; after open().
    void start();
    /// Opens the DNS listeners for link-local resolvers (on the TCP strand, after open(); they
    /// start with start()), or takes those of `open`'s inherited sockets that fit. Those that
    /// cannot be opened stay 0.
    detail::DNSListenerPorts openDNSListeners();
    /// The open sockets by their store names (still owned here).
    std::vector<std::pair<std::string, int>> descriptors() const;
    /// Closes every socket, each on its strand (at once where called there); idempotent.
    void close();

private:
    /// One listener on one loop: its accept loop runs on `strand`, and the flows it accepts go
    /// to the loops of `spread` (its own loop alone where every loop has a listener).
    struct Listener {
        NEAppProxyFlow::executor_type strand;
        std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
        std::shared_ptr<FlowLoops> spread;
    };
    /// Opens a listener on each further loop, on the port of the first in `listeners`, where the
    /// kernel can move a closing listener's queue; else the first spreads its flows over the loops.
    void openBeside(std::vector<Listener>& listeners, const asio::ip::address& loopback);
    void startDNSListeners();

    std::vector<NEAppProxyFlow::executor_type> loopStrands_;
    std::shared_ptr<FlowLoops> flowLoops_;  // every loop, shared with the accept loops
    const kv::bpf::ListenerMigration* migration_;
    std::shared_ptr<detail::CaptureSink> sink_;
    std::shared_ptr<detail::RedirectedDNSSink> redirected_;
    bool started_ = false;
    NETransparentProxyProvider::executor_type tcpStrand_;
    NEAppProxyFlow::executor_type udpStrand_;
    std::vector<Listener> tcp4_, tcp6_;  // the first one of each is handed over
    std::shared_ptr<asio::ip::udp::socket> udp4_, udp6_;
    std::shared_ptr<asio::ip::tcp::acceptor> dnsTcp4_, dnsTcp6_;
    std::map<std::string, kv::UniqueFd> inheritedDNS_;  // until openDNSListeners
    std::shared_ptr<asio::ip::udp::socket> dnsUdp4_, dnsUdp6_;
};

}  // namespace kv::netext

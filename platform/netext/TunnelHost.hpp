#pragma once
// The system side of the transparent proxy: creates the provider when the tunnel starts,
// calls its lifecycle operations, captures traffic by the provider's network settings and
// offers every captured flow to it; flows it hands back are connected here.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/async/Error.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"

namespace kv::netext {

enum class CaptureBackend {
    nftables,  // real capture in the kernel
    memory,    // no kernel rules; tests hand flows to the provider through MemoryCapture
};

struct TunnelHostOptions {
    CaptureBackend backend = CaptureBackend::nftables;
    NftablesCaptureOptions nftables;
    std::chrono::milliseconds udpIdleTimeout{60000};
    std::size_t maxUDPFlows = 2048;  // beyond this the least recently used flow ends
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds startTimeout{60000};
    std::chrono::milliseconds stopTimeout{30000};
    std::chrono::milliseconds sleepTimeout{20000};
    std::chrono::milliseconds messageTimeout{30000};
    /// Addresses learned from DNS answers for the hosts that rules name: the time each stays
    /// selected (the answer's TTL within floor and ceiling) and how many are kept.
    LearnedHostLimits learnedHosts;
    /// Event loops that take accepted TCP flows in turn, each flow staying on one (not owned;
    /// they must outlive the host). None: flows run on the host's own loop.
    std::vector<asio::io_context*> flowLoops;
};

enum class TunnelStatus { stopped, starting, running, failed, stopping };
std::string_view toString(TunnelStatus status);

class MemoryCapture;
class TunnelHostImpl;

class TunnelHost {
public:
    /// Needs root (CAP_NET_ADMIN) for the nftables backend. Create it in the network namespace
    /// it should capture; `io` runs the flows, listeners and the provider's executor.
    TunnelHost(asio::io_context& io, TunnelHostOptions options = {},
               NETransparentProxyProvider::Factory factory = NETransparentProxyProvider::registeredFactory());
    /// Removes the capture; destroy the host when `io` no longer runs its handlers.
    ~TunnelHost();
    TunnelHost(const TunnelHost&) = delete;
    TunnelHost& operator=(const TunnelHost&) = delete;

    // Provider control; thread-safe. Completions run on the provider's executor.
    void startTunnel(NETransparentProxyProvider::Options options, std::function<void(std::optional<kv::Error>)> completion);
    void stopTunnel(NEProviderStopReason reason, std::function<void()> completion);
    void sleep(std::function<void()> completion);
    void wake();
    void sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> completion);

    TunnelStatus status() const;
    std::shared_ptr<NETransparentProxyProvider> provider() const;
    /// The settings last applied successfully (absent after stop).
    std::optional<NETransparentProxyNetworkSettings> currentSettings() const;
    /// The newest live host name learned for the address, as flows to it are offered with.
    std::optional<std::string> learnedHostname(const asio::ip::address& address) const;
    /// Tests: the memory backend's flow source. Throws for the nftables backend.
    MemoryCapture& memory();

private:
    std::shared_ptr<TunnelHostImpl> impl_;
    std::unique_ptr<MemoryCapture> memory_;
};

/// Application end of a memory UDP flow.
class MemoryUDPApplication {
public:
    /// A datagram from the application to `destination`.
    void send(ByteBuffer data, const asio::ip::udp::endpoint& destination);
    /// The next datagram the flow wrote (endpoint = the sender it named); nothing on time-out.
    std::optional<NEDatagram> receive(std::chrono::milliseconds timeout);
    bool flowEnded() const;

private:
    friend class MemoryCapture;
    friend class MemoryReplyPath;
    struct State;
    std::shared_ptr<State> state_;
};

/// Flows of the test's choosing (memory backend): each goes to the provider as a captured flow
/// would, and a flow handed back is connected to its destination.
class MemoryCapture {
public:
    explicit MemoryCapture(std::shared_ptr<TunnelHostImpl> host);

    struct TCPOffer {
        asio::ip::tcp::socket application;  // the application's end of the flow (a real loopback socket)
        std::future<bool> taken;            // the provider's answer
    };
    TCPOffer offerTCPFlow(const asio::ip::tcp::endpoint& destination, std::optional<AuditToken> token);

    struct UDPOffer {
        std::shared_ptr<MemoryUDPApplication> application;
        std::future<bool> taken;
    };
    /// A UDP flow whose first datagram goes to `destination`.
    UDPOffer offerUDPFlow(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          ByteBuffer firstDatagram, std::optional<AuditToken> token);

    /// The rules compiled from the last applied settings.
    std::optional<CaptureRuleSet> appliedRules() const;

private:
    std::shared_ptr<TunnelHostImpl> host_;
};

}  // namespace kv::netext

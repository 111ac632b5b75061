#pragma once
// The system side of the transparent proxy: creates the provider when the tunnel starts,
// calls its lifecycle operations, captures traffic by the provider's network settings and
// offers every captured flow to it; flows it hands back are connected here.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/async/Error.hpp"
#include "platform/async/NameLookup.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/bpf/ConnectPrograms.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/ConnectionReset.hpp"
#include "platform/netext/FlowInjector.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/CaptureHandover.hpp"
#include "platform/netext/IdentificationStatus.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/netext/TunnelStatus.hpp"

namespace kv::netext {

enum class CaptureBackend {
    nftables,  // real capture in the kernel
    memory,    // no kernel rules; flows come in through TunnelHost::injector() (tests)
};

struct TunnelHostOptions {
    CaptureBackend backend = CaptureBackend::nftables;
    NftablesCaptureOptions nftables;
    std::chrono::milliseconds udpIdleTimeout{60000};
    std::size_t maxUDPFlows = 2048;  // beyond this the least recently used flow ends
    /// Bound of a handed-back connection's connect: the application's own connect has already
    /// succeeded, so a destination that does not answer is seen only as the reset after it.
    std::chrono::milliseconds connectTimeout{5000};
    /// Relays a handed-back flow (opened) and its connected upstream socket (HandBackOptions::relay).
    /// None: through pipes with splice.
    std::shared_ptr<HandBackRelay> handBackRelay;
    /// Where a handed-back connection's host name is looked up (HandBackOptions::names).
    kv::async::NameLookup handBackNames;
    std::chrono::milliseconds startTimeout{60000};
    std::chrono::milliseconds stopTimeout{30000};
    std::chrono::milliseconds sleepTimeout{20000};
    std::chrono::milliseconds messageTimeout{30000};
    /// Addresses learned from DNS answers for the hosts that rules name: the time each stays
    /// selected (the answer's TTL within floor and ceiling) and how many are kept.
    LearnedHostLimits learnedHosts;
    /// How long a connection to an address with several learned names may wait for the first
    /// bytes that name its host.
    std::chrono::milliseconds firstBytesTimeout{300};
    /// The name a fake address (198.18.0.0/15) stands for, while it does: the host name its
    /// connections are matched by. Called on the flow loops. None: no fake addresses.
    std::function<std::optional<std::string>(const asio::ip::address&)> fakeAddressName;
    /// Read at each apply: a link-local nameserver there is named in a warning, since DNS to it
    /// is not captured.
    std::string resolvConfPath = "/etc/resolv.conf";
    /// How a stop ends the connections the capture redirected (their application gets a reset)
    /// before the table goes.
    ResetMethod connectionReset = ResetMethod::kernel;
    /// Event loops that take accepted TCP flows in turn, each flow staying on one (not owned;
    /// they must outlive the host). None: flows run on the host's own loop. The flows of one
    /// loop share one strand, so a loop run by several threads still runs them one at a time.
    std::vector<asio::io_context*> flowLoops;
    /// The kernel's connect-time programs, loaded by the program's composition on the cgroup v2
    /// folder whose processes they watch (with what the previous run left of them): the host
    /// attaches them while the tunnel runs and hands each job to its one user (the notes to the
    /// identification, the marks to the narrowing, the DNS redirection to the link-local
    /// redirect). None: connections are identified through /proc alone, every application's are
    /// captured and DNS to link-local resolvers is not.
    kv::bpf::ConnectJobs connectPrograms;
    /// Why there are no `connectPrograms`, for the status line.
    std::string ownersAbsent = "no cgroup v2 group to attach to";
    /// Runs on the provider's executor each time the tunnel has started and runs.
    std::function<void()> started;
    /// Runs on the provider's executor each time a stop has removed the capture and dropped
    /// what was learned.
    std::function<void()> stopped;
    /// The hand-over across restarts, built by the program's composition: the nftables backend
    /// takes over through it what an earlier run handed over, and hands its listeners, its table,
    /// the connect-time programs and what it learned to the next (none: the capture ends with the
    /// process, and the first listener of each family accepts for every flow loop). Its table is
    /// `nftables.tableName`, or that name's alternate while the previous run's table of that name
    /// still captures.
    std::shared_ptr<CaptureHandover> handover;
};

class TunnelHostImpl;

class TunnelHost {
public:
    /// Needs root (CAP_NET_ADMIN) for the nftables backend. Create it in the network namespace
    /// it should capture; `io` runs the flows, listeners and the provider's executor.
    /// `factory` creates the provider each time the tunnel starts. `clock` (the program's, which
    /// outlives the host) times the learned names.
    TunnelHost(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
               NETransparentProxyProvider::Factory factory);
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
    /// Which process identification runs now, for the status line: /proc once the kernel
    /// refused or detached the connect-time programs' notes; whether the rules that name
    /// applications capture only theirs. None once the host is shut down.
    std::optional<IdentificationStatus> identification() const;
    /// The memory backend's entry for flows. Throws for the nftables backend.
    std::shared_ptr<FlowInjector> injector();

private:
    std::shared_ptr<TunnelHostImpl> impl_;
};

}  // namespace kv::netext

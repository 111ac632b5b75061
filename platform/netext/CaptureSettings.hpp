#pragma once
// Applies the capture's settings on a thread of its own: the nftables table (or, without the
// kernel, the compiled rules the memory backend reads) and the addresses learned for the hosts
// that rules name, with their expiry. Completions run on that thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/async/Error.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/ConnectionReset.hpp"
#include "platform/netext/Handover.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/netext/NetworkSettings.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/detail/LinkLocalDNSPorts.hpp"

namespace kv::netext {

class CaptureSettings : public std::enable_shared_from_this<CaptureSettings> {
public:
    /// `nftables`: null for the memory backend (rules are kept, not loaded).
    /// `resolvConfPath`: read at each apply; its link-local nameservers are named in a warning.
    /// `reset`: how the connections the table redirected are ended before it goes.
    CaptureSettings(std::unique_ptr<NftablesRules> nftables, LearnedHostLimits limits, const kv::Clock& clock,
                    std::string resolvConfPath = "/etc/resolv.conf", ResetMethod reset = ResetMethod::kernel);
    CaptureSettings(const CaptureSettings&) = delete;
    CaptureSettings& operator=(const CaptureSettings&) = delete;

    /// How the table outlives the process (see Handover): after its first load, the owner of
    /// this run's table `table` is stored; the previous run's table, which captured meanwhile,
    /// then goes. Before the first prepare().
    void handOver(std::shared_ptr<Handover> handover, std::string table);

    /// The learned names, which connections are named by (thread-safe).
    HostLearning& learning() { return learning_; }

    /// Removes a table nobody owns and makes the capture active.
    void prepare(std::function<void(std::optional<kv::Error>)> done);
    /// Compiles `settings` and loads them with the listeners' ports of `config`; `done` gets the
    /// settings back (they may be large: never copied).
    using Applied = std::function<void(std::optional<kv::Error>, std::optional<NETransparentProxyNetworkSettings>)>;
    void apply(std::optional<NETransparentProxyNetworkSettings> settings, CaptureRulesetConfig config, Applied done);
    /// Ends the connections the table redirected, then removes the table and forgets what was
    /// learned; nothing of it stays with the store.
    void remove(std::function<void()> done);
    /// Learns the answer's addresses; `done` once the kernel has them.
    void learn(ResolvedAddresses resolved, std::function<void()> done);

    /// Whether the applied rules capture DNS (port 53) per transport and family.
    using DNSCapture = detail::DNSCapture;
    DNSCapture dnsCaptured() const {
        std::lock_guard lock(memoryMutex_);
        return dnsCaptured_;
    }
    /// Why DNS to link-local resolvers is not captured (nothing: it is), for the warning that
    /// names them (thread-safe).
    void linkLocalDNS(std::optional<std::string> uncaptured);

    /// The rules the memory backend captures by (absent while not applied).
    std::optional<CaptureRuleSet> memoryRules() const;

    /// Stops the thread (learnings it did not take are released), then removes the capture
    /// where it is active and was not handed over. Call once, when nothing else uses the object.
    void shutdown();

private:
    // rules thread
    std::optional<kv::Error> load(const CaptureRuleSet& rules, const CaptureRulesetConfig& config);
    std::optional<kv::Error> removeCapture();
    void endConnections();
    void scheduleExpiry();
    void warnAboutLinkLocalResolvers(const CaptureRuleSet& rules);
    void noteDNSCapture(const CaptureRuleSet& rules);
    void handOverRules();
    void releaseInheritedRules();

    std::unique_ptr<kv::async::EventLoopThread> worker_;
    const kv::Clock& clock_;  // the sweep of learned names waits on it
    HostLearning learning_;
    std::unique_ptr<NftablesRules> nft_;          // rules thread
    bool active_ = false;                         // rules thread
    std::optional<CaptureRulesetConfig> loaded_;  // rules thread: the listeners of the loaded table
    const ResetMethod reset_;
    bool expiryScheduled_ = false;        // rules thread
    std::shared_ptr<Handover> handover_;  // set before the rules thread uses it
    std::string table_;
    bool handedOver_ = false;  // rules thread: the store holds this run's table
    const std::string resolvConfPath_;
    std::set<std::string> warnedResolvers_;  // rules thread

    mutable std::mutex memoryMutex_;
    std::optional<CaptureRuleSet> memoryRules_;
    DNSCapture dnsCaptured_;
    std::optional<std::string> linkLocalUncaptured_ = std::string("the connect-time program does not run");
};

}  // namespace kv::netext

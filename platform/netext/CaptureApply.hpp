#pragma once
// The apply: the provider's settings made the capture. On the provider strand it compiles and
// loads the table (on the rules thread), narrows the capture to the application classes the
// kernel marks (and, where the kernel refuses them, loads it again for every application), then
// points the link-local DNS redirect at the listeners and hands what was applied to the tunnel's
// life. It is also the provider's link to the capture's learned host names (any thread).

#include <functional>
#include <memory>
#include <optional>

#include "platform/async/Error.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/netext/NetworkSettings.hpp"
#include "platform/netext/detail/HostPart.hpp"

namespace kv::netext {

class ApplicationNarrowing;
class CaptureSettings;
class LinkLocalRedirect;

/// What the apply asks of the tunnel's life, on the provider strand.
class TunnelRun {
public:
    virtual ~TunnelRun() = default;
    /// Whether settings are taken now: a provider runs and the host has not shut down.
    virtual bool takesSettings() const = 0;
    /// Settings applied successfully.
    virtual void applied(std::optional<NETransparentProxyNetworkSettings> settings) = 0;
};

class CaptureApply final : public detail::ProviderHostLink, public detail::HostPart<CaptureApply> {
public:
    /// `narrowing` and `linkLocal`: shared with the host. `ports`: the capture
    /// sockets' ports, which the table redirects to (provider strand).
    CaptureApply(NETransparentProxyProvider::executor_type providerStrand, std::shared_ptr<CaptureSettings> settings,
                 std::shared_ptr<ApplicationNarrowing> narrowing, std::shared_ptr<LinkLocalRedirect> linkLocal,
                 const CaptureRulesetConfig& ports, TunnelRun& run);

    void applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                       std::function<void(std::optional<kv::Error>)> completion) override;
    bool capturesHostNames() const override;
    void learnHostAddresses(ResolvedAddresses resolved, std::function<void()> done) override;

    /// On the provider strand: loads the table, then tells the kernel the applications whose
    /// classes it captures by (`byClass`; else, or where the kernel refuses them, every rule is
    /// captured for every application).
    void apply(std::optional<NETransparentProxyNetworkSettings> settings, bool byClass,
               std::function<void(std::optional<kv::Error>)> completion);

private:
    NETransparentProxyProvider::executor_type providerStrand_;
    std::shared_ptr<CaptureSettings> settings_;
    const std::shared_ptr<ApplicationNarrowing> narrowing_;
    const std::shared_ptr<LinkLocalRedirect> linkLocal_;
    const CaptureRulesetConfig& ports_;
    TunnelRun& run_;
};

}  // namespace kv::netext

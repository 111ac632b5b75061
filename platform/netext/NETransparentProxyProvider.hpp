#pragma once
// Base class of the extension's transparent proxy provider. The system (TunnelHost) creates
// the provider through the factory it was given when the tunnel starts and calls the virtual
// operations below on the provider's executor; the provider's code never polls.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "platform/async/Error.hpp"
#include "platform/netext/Flow.hpp"
#include "platform/netext/HostCapture.hpp"
#include "platform/netext/NetworkSettings.hpp"

namespace kv::netext {

/// Why the system stops the provider (raw values as the platform numbers them; other values
/// may arrive and must be tolerated).
enum class NEProviderStopReason : int {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
    internalError = 17,
};

class NETransparentProxyProvider;

namespace detail {
/// The system's side of a running provider.
class ProviderHostLink {
public:
    virtual ~ProviderHostLink() = default;
    virtual void applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                               std::function<void(std::optional<kv::Error>)> completion) = 0;
    /// Whether the applied rules name hosts (their addresses are learned from DNS answers).
    virtual bool capturesHostNames() const { return false; }
    /// Learns the addresses of an answer for a name the rules name; `done` runs (on any
    /// thread) once the capture selects them.
    virtual void learnHostAddresses(ResolvedAddresses resolved, std::function<void()> done) {
        (void)resolved;
        done();
    }
};
class ProviderAccess;
}  // namespace detail

class NETransparentProxyProvider : public std::enable_shared_from_this<NETransparentProxyProvider> {
public:
    using executor_type = asio::strand<asio::io_context::executor_type>;
    using Options = std::map<std::string, std::string>;
    using Factory = std::function<std::shared_ptr<NETransparentProxyProvider>()>;

    NETransparentProxyProvider() = default;
    virtual ~NETransparentProxyProvider() = default;
    NETransparentProxyProvider(const NETransparentProxyProvider&) = delete;
    NETransparentProxyProvider& operator=(const NETransparentProxyProvider&) = delete;

    // ---- called by the system, on executor() -------------------------------------------------

    /// The tunnel starts. Call the completion once, with an error when the start failed.
    virtual void startProxy(Options options, std::function<void(std::optional<kv::Error>)> completionHandler);
    /// The tunnel stops; the capture rules are removed once the completion has been called.
    virtual void stopProxy(NEProviderStopReason reason, std::function<void()> completionHandler);
    /// The machine is about to sleep; it waits (bounded) for the completion.
    virtual void sleep(std::function<void()> completionHandler);
    virtual void wake();
    /// A message from the containing application; the reply may be absent.
    virtual void handleAppMessage(ByteBuffer messageData,
                                  std::function<void(std::optional<ByteBuffer>)> completionHandler);
    /// A new captured flow. true: the provider takes it (and must open or close it);
    /// false: the system connects it to its original destination itself.
    virtual bool handleNewFlow(const std::shared_ptr<NEAppProxyFlow>& flow);
    /// A new captured UDP flow; by default offered to handleNewFlow.
    virtual bool handleNewUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow,
                                  const std::optional<NWHostEndpoint>& initialRemoteEndpoint);

    // ---- for the provider's code --------------------------------------------------------------

    /// Applies the capture rules of `settings` (no settings: capture nothing) and replaces the
    /// previous ones whole. Signature: void(std::optional<kv::Error>); the completion runs on
    /// the token's executor (callbacks: on executor()).
    ///     auto error = co_await setTunnelNetworkSettings(settings, asio::use_awaitable);
    template <class Token>
    auto setTunnelNetworkSettings(std::optional<NETransparentProxyNetworkSettings> settings, Token&& token) {
        return asio::async_initiate<Token, void(std::optional<kv::Error>)>(
            [this](auto handler, std::optional<NETransparentProxyNetworkSettings> settings) {
                // std::function needs a copyable callable; the handler may be move-only.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                applySettings(std::move(settings), [shared, fallback = strand_](std::optional<kv::Error> error) {
                    if (!fallback) return std::move (*shared)(std::move(error));
                    auto executor = asio::get_associated_executor(*shared, *fallback);
                    asio::dispatch(executor, [shared, error = std::move(error)]() mutable {
                        std::move (*shared)(std::move(error));
                    });
                });
            },
            token, std::move(settings));
    }

    /// Whether the applied settings name hosts: then DNS is captured, and the addresses of
    /// the answers for those names should be learned (learnHostAddresses) before the
    /// application sees them.
    bool capturesHostNames() const;

    /// Learns the A and AAAA addresses of one DNS answer when its question name or a name of
    /// its CNAME chain is a host the settings name; completes once connections to them are
    /// captured. Signature: void(); the completion runs on the token's executor.
    ///     co_await learnHostAddresses(std::move(resolved), asio::use_awaitable);
    template <class Token>
    auto learnHostAddresses(ResolvedAddresses resolved, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler, ResolvedAddresses resolved) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto executor = asio::get_associated_executor(*shared);
                auto host = hostLink();
                if (!host) {
                    asio::post(executor, [shared] { std::move (*shared)(); });
                    return;
                }
                host->learnHostAddresses(std::move(resolved), [shared, executor] {
                    asio::post(executor, [shared] { std::move (*shared)(); });
                });
            },
            token, std::move(resolved));
    }

    /// Where the system calls this provider; also the executor for the provider's own tasks.
    /// Valid once the system has created the provider.
    executor_type executor() const;

private:
    void applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                       std::function<void(std::optional<kv::Error>)> completion);

    std::shared_ptr<detail::ProviderHostLink> hostLink() const;
    void setHostLink(std::weak_ptr<detail::ProviderHostLink> host);

    std::optional<executor_type> strand_;
    mutable std::mutex hostMutex_;  // host_ is read from flows' threads
    std::weak_ptr<detail::ProviderHostLink> host_;

    friend class detail::ProviderAccess;
};

namespace detail {
class ProviderAccess {
public:
    static void attach(NETransparentProxyProvider& provider, NETransparentProxyProvider::executor_type strand,
                       std::weak_ptr<ProviderHostLink> host) {
        provider.strand_ = std::move(strand);
        provider.setHostLink(std::move(host));
    }
    static void detach(NETransparentProxyProvider& provider) { provider.setHostLink({}); }
    /// The system shuts down: the executor goes with its io_context.
    static void release(NETransparentProxyProvider& provider) {
        provider.setHostLink({});
        provider.strand_.reset();
    }
};
}  // namespace detail

}  // namespace kv::netext

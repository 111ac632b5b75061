#pragma once
// The capture's sockets over the tunnel's runs, all on the provider strand: opened at each start
// (the kernel's connect-time programs serving meanwhile, the link-local DNS listeners beside
// them, taken over from the previous run where it handed them over), the ports the table
// redirects to, started once the provider runs, closed at teardown.

#include <memory>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/async/Error.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/netext/detail/CaptureSink.hpp"

namespace kv::netext {
class CaptureHandover;
}

namespace kv::netext {

class CaptureSettings;
class CaptureSockets;
class LinkLocalRedirect;
class ProgramAttachment;

class TunnelSockets {
public:
    /// `memory`: no sockets (the memory backend); `flowLoops` and `handover` as TunnelHostOptions
    /// has them. `programs` and `linkLocal`: shared with the host.
    TunnelSockets(asio::io_context& io, std::vector<asio::io_context*> flowLoops,
                  NETransparentProxyProvider::executor_type providerStrand, NEAppProxyFlow::executor_type udpStrand,
                  bool memory, std::shared_ptr<CaptureHandover> handover, std::shared_ptr<CaptureSettings> settings,
                  std::shared_ptr<ProgramAttachment> programs, std::shared_ptr<LinkLocalRedirect> linkLocal);
    ~TunnelSockets();
    TunnelSockets(const TunnelSockets&) = delete;
    TunnelSockets& operator=(const TunnelSockets&) = delete;

    /// Opens the sockets, which hand what they take to `sink` and `redirected`; on an error
    /// nothing stays open.
    std::optional<kv::Error> open(std::shared_ptr<detail::CaptureSink> sink,
                                  std::shared_ptr<detail::RedirectedDNSSink> redirected);
    /// Takes what arrives, once the provider has started.
    void start();
    /// Their loops end in later turns and free the sockets then. The kernel's programs stop
    /// acting and the link-local redirect loses its listeners.
    void close();
    /// The same at the host's shutdown, but the programs and the redirect stay as they stand
    /// (a next run takes them over); nothing opens after it.
    void release();

    /// The listeners' ports and marks the table is loaded with.
    const CaptureRulesetConfig& ports() const { return ports_; }

private:
    /// Listeners for DNS to link-local resolvers, where the kernel can send it to them (nothing
    /// is sent before an apply, unless the previous run's redirection still acts: then to the
    /// listeners it handed over).
    void openDNSListeners();

    asio::io_context& io_;
    const std::vector<asio::io_context*> flowLoops_;
    NETransparentProxyProvider::executor_type providerStrand_;
    NEAppProxyFlow::executor_type udpStrand_;
    const bool memory_;
    const std::shared_ptr<CaptureHandover> handover_;
    std::shared_ptr<CaptureSettings> settings_;
    const std::shared_ptr<ProgramAttachment> programs_;
    const std::shared_ptr<LinkLocalRedirect> linkLocal_;
    bool released_ = false;

    std::unique_ptr<CaptureSockets> sockets_;
    CaptureRulesetConfig ports_;
};

}  // namespace kv::netext

// The capture's sockets over the tunnel's runs: open, start, close.
#include "platform/netext/TunnelSockets.hpp"

#include <map>
#include <string>

#include "platform/netext/CaptureHandover.hpp"
#include "platform/netext/CaptureSettings.hpp"
#include "platform/netext/CaptureSockets.hpp"
#include "platform/netext/LinkLocalRedirect.hpp"
#include "platform/netext/ProgramAttachment.hpp"
#include "platform/netext/SocketMark.hpp"

namespace kv::netext {

// Holds one run's capture sockets and the ports and marks that describe them. open() builds the
// sockets and fills the port lists, start() sets them taking traffic, and close() undoes the run
// so that open() can build a new set. release() also drops the sockets but sets a flag that turns
// later close() calls into no-ops. With the memory backend no sockets are made, so start() does
// nothing.
TunnelSockets::TunnelSockets(asio::io_context& io, std::vector<asio::io_context*> flowLoops,
                             NETransparentProxyProvider::executor_type providerStrand,
                             NEAppProxyFlow::executor_type udpStrand, bool memory,
                             std::shared_ptr<CaptureHandover> handover, std::shared_ptr<CaptureSettings> settings,
                             std::shared_ptr<ProgramAttachment> programs, std::shared_ptr<LinkLocalRedirect> linkLocal)
    : io_(io),
      flowLoops_(std::move(flowLoops)),
      providerStrand_(std::move(providerStrand)),
      udpStrand_(std::move(udpStrand)),
      memory_(memory),
      handover_(std::move(handover)),
      settings_(std::move(settings)),
      programs_(std::move(programs)),
      linkLocal_(std::move(linkLocal)) {}

// Defined here because the unique_ptr can only delete CaptureSockets where that type is complete;
// the header merely declares it.
TunnelSockets::~TunnelSockets() = default;

std::optional<kv::Error> TunnelSockets::open(std::shared_ptr<detail::CaptureSink> sink,
                                             std::shared_ptr<detail::RedirectedDNSSink> redirected) {
    // Starts from defaults so that no port of an earlier run survives. The marks are set before
    // the memory backend returns, so ports() carries them there too.
    ports_ = CaptureRulesetConfig{};
    ports_.bypassMark = bypassMark();
    ports_.applicationMark = kApplicationMark;
    ports_.applicationMarkMask = kApplicationMarkMask;
    if (memory_) return std::nullopt;
    programs_->serve(true);
    const auto& handover = handover_;
    sockets_ = std::make_unique<CaptureSockets>(io_, flowLoops_, providerStrand_, udpStrand_,
                                                handover ? handover->migration() : nullptr);
    auto error = sockets_->open(std::move(sink), std::move(redirected), ports_,
                                handover ? handover->takeListeners() : std::map<std::string, kv::UniqueFd>{});
    // Read only after the open, since the reset above cleared them. This assignment replaces the
    // lists, so it must precede openDNSListeners(), which appends to them: two TCP entries become
    // four.
    ports_.ownTcpPorts = {ports_.tcpPort4, ports_.tcpPort6};
    ports_.ownUdpPorts = {ports_.udpPort4, ports_.udpPort6};
    if (!error) openDNSListeners();
    // Runs last, so the descriptors are collected once the DNS listeners have been opened too.
    if (!error && handover) handover->serving(sockets_->descriptors(), programs_->stored());
    return error;
}

void TunnelSockets::start() {
    if (sockets_) sockets_->start();
}

void TunnelSockets::openDNSListeners() {
    std::string reason;
    // After a release available() is not called and `reason` stays empty, hence the fixed text
    // below.
    if (released_ || !linkLocal_->available(reason)) {
        settings_->linkLocalDNS(released_ ? "the capture is closing" : reason);
        return;
    }
    const auto ports = sockets_->openDNSListeners();
    linkLocal_->listeners(ports);
    settings_->linkLocalDNS(std::nullopt);
    ports_.ownTcpPorts.insert(ports_.ownTcpPorts.end(), {ports.tcp4, ports.tcp6});
    ports_.ownUdpPorts.insert(ports_.ownUdpPorts.end(), {ports.udp4, ports.udp6});
}

void TunnelSockets::close() {
    // After release() the programs and the redirect must stay as they are for the next run.
    if (released_) return;
    // Nothing of the kernel's programs acts while the tunnel does not run.
    programs_->serve(false);
    linkLocal_->listeners(std::nullopt);
    sockets_.reset();
}

void TunnelSockets::release() {
    released_ = true;
    sockets_.reset();
}

}  // namespace kv::netext

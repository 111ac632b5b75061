#pragma once
// The extension installer's handling of the extension's pushes: each connection table
// updates, adds and drops rows of the live connection list, each non-empty DNS event
// batch goes to the event store, and both mark the lifecycle manager's last data flow.
// The work moves to the GUI thread; the callers return at once.

#include "app/Ext/AppCommunicationDelegate.hpp"
#include "platform/base/ClockTime.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace kv::app {

class ConnectionManager;
class DNSRuntimeEventManager;
class LinkLifecycle;

class ExtensionPushDelegate final : public AppCommunicationDelegate,
                                    public std::enable_shared_from_this<ExtensionPushDelegate> {
public:
    /// The icon of a source application (Connection::sourceIcon), or none. Called on the
    /// IPC thread, once for each application named in a push: it must be thread-safe and
    /// cheap after its first answer for a name.
    using IconLookup = std::function<std::optional<std::string>(const std::string& source)>;

    /// The managers, the lifecycle (which may be null) and the clock must outlive the
    /// delegate's GUI-thread work; `clock` (the program's) dates the rows and the last data
    /// flow; without an icon lookup rows get no icon.
    static std::shared_ptr<ExtensionPushDelegate> create(ConnectionManager& connections,
                                                         DNSRuntimeEventManager& dnsEvents, LinkLifecycle* lifecycle,
                                                         const kv::Clock& clock, IconLookup iconLookup = {});

    /// The lifecycle whose last data flow the pushes mark (null: none); GUI thread. The
    /// composition root sets it once the lifecycle manager exists and clears it before it goes.
    void setLifecycle(LinkLifecycle* lifecycle) { lifecycle_ = lifecycle; }

    void didReceiveConnectionStats(std::vector<kv::ProxyConnection> connections) override;
    void didReceiveDNSRuntimeEvents(std::vector<kv::DNSRuntimeEvent> events) override;

    ExtensionPushDelegate(ConnectionManager& connections, DNSRuntimeEventManager& dnsEvents, LinkLifecycle* lifecycle,
                          const kv::Clock& clock, IconLookup iconLookup);

private:
    using SourceIcons = std::unordered_map<std::string, std::optional<std::string>>;
    void applyConnectionStats(const std::vector<kv::ProxyConnection>& connections, const SourceIcons& icons);

    ConnectionManager& connections_;
    DNSRuntimeEventManager& dnsEvents_;
    LinkLifecycle* lifecycle_;
    const kv::Clock& clock_;
    IconLookup iconLookup_;
};

}  // namespace kv::app

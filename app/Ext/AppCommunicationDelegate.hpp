#pragma once
// What receives the extension's pushes once the application's exported object decoded them.

#include "public/DNSRuntimeEvent.hpp"
#include "public/ProxyConnection.hpp"

#include <vector>

namespace kv::app {

/// Receives what the extension pushes. Called on the IPC thread; must return at once
/// (the extension installer hands the data to the GUI thread).
class AppCommunicationDelegate {
public:
    virtual ~AppCommunicationDelegate() = default;
    virtual void didReceiveConnectionStats(std::vector<kv::ProxyConnection> connections) = 0;
    /// Also called with an empty batch.
    virtual void didReceiveDNSRuntimeEvents(std::vector<kv::DNSRuntimeEvent> events) = 0;
};

}  // namespace kv::app

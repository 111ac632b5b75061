/*
 * Records the flows and lifecycle calls that a tunnel host makes on a provider, and builds the
 * settings that decide which flows arrive. A test fills in settings, handlers or an error, then
 * starts the host, and startProxy applies the settings or reports the error. Each flow is recorded
 * before its handler decides, so flows that are handed back are visible too. Records and events
 * share one mutex and one condition variable, so a test can wait for them while another thread
 * appends, and then read a copy.
 */
#pragma once
// Test support for the capture layer: a provider that records what it is offered, and
// capture rules.

#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/proc/ProcessIdentity.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::testing {

// Holds copies of what the flow carried when it was offered, not the flow itself, so a record
// stays readable after the flow closes. For UDP, hostname stays empty and guessed stays false.
struct FlowRecord {
    bool tcp = true;
    netext::NWHostEndpoint endpoint;
    std::optional<netext::AuditToken> token;
    std::optional<std::string> path;      // executable, as the flow carries it
    std::optional<std::string> hostname;  // the TCP flow's remoteHostname
    bool guessed = false;                 // ... and whether it is a guess
    std::optional<gid_t> group;           // the socket's group, as the flow carries it
};

/// Records every flow; hands TCP back unless `tcpHandler` takes it, UDP likewise.
class RecordingProvider : public netext::NETransparentProxyProvider {
public:
    std::optional<netext::NETransparentProxyNetworkSettings> settings;  // applied by startProxy
    // Both handlers are read and called without mutex_, so set them before the host starts. True
    // keeps the flow, false hands it back.
    std::function<bool(const std::shared_ptr<netext::NEAppProxyTCPFlow>&)> tcpHandler;
    std::function<bool(const std::shared_ptr<netext::NEAppProxyUDPFlow>&)> udpHandler;
    std::optional<kv::Error> startError;

    // startError wins over settings; with neither, the start succeeds and applies nothing. The
    // event is noted first, so seeing "start" does not mean that the settings are in force.
    void startProxy(Options, std::function<void(std::optional<kv::Error>)> completion) override {
        note("start");
        if (startError) return completion(startError);
        if (!settings) return completion(std::nullopt);
        setTunnelNetworkSettings(*settings, [completion](std::optional<kv::Error> error) { completion(error); });
    }
    void stopProxy(netext::NEProviderStopReason reason, std::function<void()> completion) override {
        // The numeric reason is part of the event, so a wait must name the exact text, such as
        // "stop 1" for a reason of value 1.
        note("stop " + std::to_string(static_cast<int>(reason)));
        completion();
    }
    void sleep(std::function<void()> completion) override {
        // note locks mutex_ itself and the mutex is not recursive, so it must run before the lock
        // below. The completion is stored, not called, which keeps the sleep pending until
        // completeSleep.
        note("sleep");
        std::lock_guard lock(mutex_);
        sleepCompletion_ = std::move(completion);
    }
    void wake() override { note("wake"); }
    void handleAppMessage(kv::ByteBuffer message,
                          std::function<void(std::optional<kv::ByteBuffer>)> completion) override {
        note("message");
        // The extra character tells a reply from a plain echo: "hi" comes back as "hi!".
        message.push_back('!');
        completion(std::move(message));
    }
    bool handleNewFlow(const std::shared_ptr<netext::NEAppProxyFlow>& flow) override {
        // The cast is unchecked, so this entry point relies on being given TCP flows only; UDP
        // comes through handleNewUDPFlow.
        auto tcp = std::static_pointer_cast<netext::NEAppProxyTCPFlow>(flow);
        record({true, tcp->remoteEndpoint(), flow->metaData().sourceAppAuditToken, pathOf(*flow), tcp->remoteHostname(),
                tcp->remoteHostnameGuessed(), flow->metaData().sourceAppGroup});
        return tcpHandler ? tcpHandler(tcp) : false;
    }
    bool handleNewUDPFlow(const std::shared_ptr<netext::NEAppProxyUDPFlow>& flow,
                          const std::optional<netext::NWHostEndpoint>& endpoint) override {
        // A flow without an endpoint is still recorded, with a default-constructed one.
        record({false, endpoint.value_or(netext::NWHostEndpoint{}), flow->metaData().sourceAppAuditToken, pathOf(*flow),
                std::nullopt, false, flow->metaData().sourceAppGroup});
        return udpHandler ? udpHandler(flow) : false;
    }

    /// Calls the completion of the sleep in progress.
    void completeSleep() {
        std::function<void()> completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(sleepCompletion_);
        }
        // Runs after the lock is released, so the completion may call back into the provider
        // without deadlock.
        if (completion) completion();
    }

    // Counts every flow since construction: to wait for a new one, pass the earlier size plus one.
    // Returns false on timeout.
    bool waitForFlows(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return flows_.size() >= count; });
    }
    // Past events match as well, since none are removed: a second "start" cannot be told from the
    // first.
    bool waitForEvent(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }
    std::vector<FlowRecord> flows() {
        std::lock_guard lock(mutex_);
        return flows_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    static std::optional<std::string> pathOf(const netext::NEAppProxyFlow& flow) {
        return flow.metaData().sourceAppPath;
    }
    void record(FlowRecord flow) {
        {
            std::lock_guard lock(mutex_);
            flows_.push_back(std::move(flow));
        }
        changed_.notify_all();
    }
    void note(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FlowRecord> flows_;
    std::vector<std::string> events_;
    std::function<void()> sleepCompletion_;
};

// The prefix says how much of host has to match: 32 is one IPv4 address, while 0 matches every
// address of the family that host is written in.
inline netext::NENetworkRule captureRule(std::string host, std::string port, int prefix,
                                         netext::NENetworkRuleProtocol protocol = netext::NENetworkRuleProtocol::TCP) {
    return netext::NENetworkRule::initWithRemoteNetwork(
        netext::NWHostEndpoint::endpointWithHostname(std::move(host), std::move(port)), prefix, std::nullopt, 0,
        protocol, netext::NETrafficDirection::outbound);
}

inline netext::NETransparentProxyNetworkSettings captureSettings(std::vector<netext::NENetworkRule> rules) {
    auto settings = netext::NETransparentProxyNetworkSettings::initWithTunnelRemoteAddress("127.0.0.1");
    settings.includedNetworkRules = std::move(rules);
    return settings;
}

/// The same rules, for the sockets of `applications` only.
inline netext::NETransparentProxyNetworkSettings forApplications(netext::NETransparentProxyNetworkSettings settings,
                                                                 std::vector<std::string> applications) {
    netext::NEApplicationRules group;
    group.applications = std::move(applications);
    // Moves the rules into the group and leaves the top-level lists empty, so none of them stays
    // outside the group. The caller's object is untouched if it was passed as a copy.
    group.includedNetworkRules = std::exchange(settings.includedNetworkRules, {});
    group.hostPatternRules = std::exchange(settings.hostPatternRules, {});
    group.refusedUDPRules = std::exchange(settings.refusedUDPRules, {});
    settings.applicationRules.push_back(std::move(group));
    return settings;
}

// "/usr/bin/curl" gives "curl", a path without a slash comes back whole, and a missing path gives
// "Unknown".
inline std::string lastPathComponent(const std::optional<std::string>& path) {
    if (!path) return "Unknown";
    auto slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

}  // namespace kv::testing

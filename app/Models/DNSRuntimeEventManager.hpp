#pragma once
// In-memory store of the extension's DNS runtime events (newest batch first, at most
// 80) and the state of the remote-DNS self-check and route diagnostic. GUI thread only.

// moc cannot parse the C++20 library headers behind the message types.
#ifndef Q_MOC_RUN
#include "app/Models/DNSDiagnosticsClient.hpp"
#include "public/DNSDiagnosticsMessages.hpp"
#include "public/DNSRuntimeEvent.hpp"
#endif

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

class DNSRuntimeEventManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunningSelfCheck READ isRunningSelfCheck NOTIFY isRunningSelfCheckChanged)
    Q_PROPERTY(bool isRunningRouteDiagnostic READ isRunningRouteDiagnostic NOTIFY isRunningRouteDiagnosticChanged)
public:
    static constexpr std::int64_t maxEvents = 80;

    inline static const std::string kSelfCheckUnreachable = "Remote DNS self-check could not reach the extension.";
    inline static const std::string kRouteDiagnosticUnreachable =
        "Remote DNS route diagnostic could not reach the extension.";
    inline static const std::string kEnterHostname = "Enter a hostname.";
    inline static const std::string kEnterValidPort = "Enter a valid port.";


    /// `xpcClient` (the link) sends both diagnostics; it must outlive the store.
    explicit DNSRuntimeEventManager(DNSDiagnosticsClient& xpcClient, QObject* parent = nullptr);

    const std::vector<kv::DNSRuntimeEvent>& events() const { return events_; }
    /// Replaces the list (an empty one clears it); only the first maxEvents are kept.
    void setEvents(std::vector<kv::DNSRuntimeEvent> events);
    bool isRunningSelfCheck() const { return isRunningSelfCheck_; }
    const std::optional<kv::DNSForwarderSelfCheckResult>& latestSelfCheck() const { return latestSelfCheck_; }
    const std::optional<std::string>& selfCheckError() const { return selfCheckError_; }
    bool isRunningRouteDiagnostic() const { return isRunningRouteDiagnostic_; }
    const std::optional<kv::RemoteDNSRouteDiagnosticResult>& latestRouteDiagnostic() const {
        return latestRouteDiagnostic_;
    }
    const std::optional<std::string>& routeDiagnosticError() const { return routeDiagnosticError_; }

    /// Puts the batch in front in its own order and trims the list to maxEvents.
    void append(const std::vector<kv::DNSRuntimeEvent>& batch);
    /// Starts the self-check unless one runs; the outcome arrives in the fields.
    void runSelfCheck();
    /// Checks the typed host name and port, then starts the route diagnostic unless one runs.
    void runRouteDiagnostic(const QString& hostname, const QString& port, const QString& appName, bool runProxyProbe);

    /// The route diagnostic's checks of the typed texts; both trim white space first.
    static std::optional<std::string> routeDiagnosticHostname(const QString& typed);
    static std::optional<std::uint16_t> routeDiagnosticPort(const QString& typed);

signals:
    void eventsChanged();
    void isRunningSelfCheckChanged();
    void latestSelfCheckChanged();
    void selfCheckErrorChanged();
    void isRunningRouteDiagnosticChanged();
    void latestRouteDiagnosticChanged();
    void routeDiagnosticErrorChanged();

private:
    void setRunningSelfCheck(bool running);
    void setLatestSelfCheck(std::optional<kv::DNSForwarderSelfCheckResult> result);
    void setSelfCheckError(std::optional<std::string> error);
    void setRunningRouteDiagnostic(bool running);
    void setLatestRouteDiagnostic(std::optional<kv::RemoteDNSRouteDiagnosticResult> result);
    void setRouteDiagnosticError(std::optional<std::string> error);

    DNSDiagnosticsClient& xpcClient_;
    std::vector<kv::DNSRuntimeEvent> events_;
    bool isRunningSelfCheck_ = false;
    std::optional<kv::DNSForwarderSelfCheckResult> latestSelfCheck_;
    std::optional<std::string> selfCheckError_;
    bool isRunningRouteDiagnostic_ = false;
    std::optional<kv::RemoteDNSRouteDiagnosticResult> latestRouteDiagnostic_;
    std::optional<std::string> routeDiagnosticError_;
};

}  // namespace kv::app

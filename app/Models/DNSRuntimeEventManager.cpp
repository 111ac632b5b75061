/*
 * Holds the DNS event list and runs two diagnostics through the client, each with a running flag,
 * a latest result and an error. A run sets its flag, clears the old outcome and sends the request;
 * the reply is posted to the main thread, which clears the flag and stores either a result or an
 * error. The flag also blocks a second run of the same kind, while the two kinds may overlap. The
 * private setters signal only real changes.
 */
#include "app/Models/DNSRuntimeEventManager.hpp"

#include "platform/qt/Task.hpp"

#include <QPointer>

#include <algorithm>

namespace kv::app {

namespace {
// Tells the setters whether the value differs, so that storing an equal one emits no signal.
template <class T>
bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}
}  // namespace

DNSRuntimeEventManager::DNSRuntimeEventManager(DNSDiagnosticsClient& xpcClient, QObject* parent)
    : QObject(parent), xpcClient_(xpcClient) {}

void DNSRuntimeEventManager::setEvents(std::vector<kv::DNSRuntimeEvent> events) {
    // Cuts from the back, so the front of the given list survives.
    if (events.size() > static_cast<std::size_t>(maxEvents)) events.resize(static_cast<std::size_t>(maxEvents));
    events_ = std::move(events);
    emit eventsChanged();
}

// With a cap of 80, a batch of 50 and 60 old events, the result is the batch followed by the first
// 30 old ones. A batch of 90 leaves its first 80 and no old event.
void DNSRuntimeEventManager::append(const std::vector<kv::DNSRuntimeEvent>& batch) {
    if (batch.empty()) return;
    const auto cap = static_cast<std::size_t>(maxEvents);
    std::vector<kv::DNSRuntimeEvent> merged;
    merged.reserve(std::min(cap, batch.size() + events_.size()));
    const auto fromBatch = std::min(cap, batch.size());
    merged.insert(merged.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(fromBatch));
    const auto fromOld = std::min(cap - fromBatch, events_.size());
    // Old events may be moved out because the whole list is replaced on the next line.
    std::move(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(fromOld), std::back_inserter(merged));
    events_ = std::move(merged);
    emit eventsChanged();
}

void DNSRuntimeEventManager::runSelfCheck() {
    if (isRunningSelfCheck_) return;
    // Set before the request goes out, since the client may complete within the call and a slot
    // may ask for another run meanwhile.
    setRunningSelfCheck(true);
    setLatestSelfCheck(std::nullopt);
    setSelfCheckError(std::nullopt);
    // Becomes null when the store is destroyed, so a late reply is dropped instead of reaching a
    // dead object.
    QPointer<DNSRuntimeEventManager> self(this);
    xpcClient_.runDNSForwarderSelfCheck([self](std::optional<kv::DNSForwarderSelfCheckResult> result) {
        // Whatever thread this is, the fields change on the GUI thread in a later event.
        kv::task::postToMainThread([self, result = std::move(result)]() mutable {
            if (!self) return;
            self->setRunningSelfCheck(false);
            if (result) {
                self->setLatestSelfCheck(std::move(result));
                self->setSelfCheckError(std::nullopt);
            } else {
                self->setSelfCheckError(kSelfCheckUnreachable);
            }
        });
    });
}

// Strips dots at both ends and keeps inner ones: ".example.com." gives "example.com", and "..."
// gives none.
std::optional<std::string> DNSRuntimeEventManager::routeDiagnosticHostname(const QString& typed) {
    QString host = typed.trimmed();
    qsizetype begin = 0, end = host.size();
    while (begin < end && host[begin] == QLatin1Char('.')) ++begin;
    while (end > begin && host[end - 1] == QLatin1Char('.')) --end;
    if (begin == end) return std::nullopt;
    return host.mid(begin, end - begin).toStdString();
}

// Accepts ASCII digits with an optional plus sign, from 1 to 65535: "+443" gives 443 and "0080"
// gives 80, while "+", "-1", "0" and "70000" give none.
std::optional<std::uint16_t> DNSRuntimeEventManager::routeDiagnosticPort(const QString& typed) {
    const QString text = typed.trimmed();
    qsizetype i = text.startsWith(QLatin1Char('+')) ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c.unicode() - u'0');
        // Tested after every digit, so the value stays below 655360 and cannot overflow however
        // long the text is.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void DNSRuntimeEventManager::runRouteDiagnostic(const QString& hostname, const QString& port, const QString& appName,
                                                bool runProxyProbe) {
    if (isRunningRouteDiagnostic_) return;
    auto host = routeDiagnosticHostname(hostname);
    if (!host) {
        // Input errors return before the run starts, so the previous result stays in place beside
        // the new error.
        setRouteDiagnosticError(kEnterHostname);
        return;
    }
    auto portNumber = routeDiagnosticPort(port);
    if (!portNumber) {
        setRouteDiagnosticError(kEnterValidPort);
        return;
    }
    setRunningRouteDiagnostic(true);
    setLatestRouteDiagnostic(std::nullopt);
    setRouteDiagnosticError(std::nullopt);

    kv::RemoteDNSRouteDiagnosticRequest request;
    request.hostname = std::move(*host);
    request.port = *portNumber;
    const QString app = appName.trimmed();
    // A blank name leaves the request's field as it was constructed.
    if (!app.isEmpty()) request.appName = app.toStdString();
    request.runProxyProbe = runProxyProbe;

    QPointer<DNSRuntimeEventManager> self(this);
    xpcClient_.runRemoteDNSRouteDiagnostic(request, [self](std::optional<kv::RemoteDNSRouteDiagnosticResult> result) {
        kv::task::postToMainThread([self, result = std::move(result)]() mutable {
            if (!self) return;
            // The flag is cleared first, so slots on its signal still see both result and error
            // empty; the outcome follows with its own signal.
            self->setRunningRouteDiagnostic(false);
            if (result) {
                self->setLatestRouteDiagnostic(std::move(result));
                self->setRouteDiagnosticError(std::nullopt);
            } else {
                self->setRouteDiagnosticError(kRouteDiagnosticUnreachable);
            }
        });
    });
}

// The setters store the field before they emit, so a slot that reads it back gets the new value.
void DNSRuntimeEventManager::setRunningSelfCheck(bool running) {
    if (assign(isRunningSelfCheck_, running)) emit isRunningSelfCheckChanged();
}
void DNSRuntimeEventManager::setLatestSelfCheck(std::optional<kv::DNSForwarderSelfCheckResult> result) {
    if (assign(latestSelfCheck_, std::move(result))) emit latestSelfCheckChanged();
}
void DNSRuntimeEventManager::setSelfCheckError(std::optional<std::string> error) {
    if (assign(selfCheckError_, std::move(error))) emit selfCheckErrorChanged();
}
void DNSRuntimeEventManager::setRunningRouteDiagnostic(bool running) {
    if (assign(isRunningRouteDiagnostic_, running)) emit isRunningRouteDiagnosticChanged();
}
void DNSRuntimeEventManager::setLatestRouteDiagnostic(std::optional<kv::RemoteDNSRouteDiagnosticResult> result) {
    if (assign(latestRouteDiagnostic_, std::move(result))) emit latestRouteDiagnosticChanged();
}
void DNSRuntimeEventManager::setRouteDiagnosticError(std::optional<std::string> error) {
    if (assign(routeDiagnosticError_, std::move(error))) emit routeDiagnosticErrorChanged();
}

}  // namespace kv::app

#include "moc_DNSRuntimeEventManager.cpp"

// DNS flows over UDP and TCP: taking them, serving their queries in order, closing them.

#include "extension/dns/RemoteDNSHandler.hpp"

#include "extension/relay/ConnectionIO.hpp"
#include "extension/core/ExtensionLog.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/netext/SocketUser.hpp"
#include "platform/proc/ProcessInfo.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace kv::ext {

namespace {

using netext::NEDatagram;

using kv::async::useTuple;

constexpr auto fnTakeUDP = "handleDNSUDPFlow(_:remoteEndpoint:profile:)";
constexpr auto fnTakeTCP = "handleDNSTCPFlow(_:remoteEndpoint:profile:appName:)";
constexpr auto fnServeUDP = "processDNSUDPFlow(_:initialRemoteEndpoint:profile:)";
constexpr auto fnDatagrams = "handleDNSDatagrams(_:flow:profile:appName:)";
constexpr auto fnServeTCP = "processDNSTCPFlow(_:remoteEndpoint:profile:appName:)";

// What one read of a TCP flow gave. Empty data without an error means that the application has
// closed its side.
struct TCPRead {
    std::error_code error;
    ByteBuffer data;
};

// Wraps the flow's read as a coroutine with a single result, the form withTimeout is given below.
// The shared pointer in its frame keeps the flow alive while the read is pending.
asio::awaitable<TCPRead> readTCPFlowData(std::shared_ptr<netext::NEAppProxyTCPFlow> flow) {
    auto [ec, data] = co_await flow->readData(useTuple);
    co_return TCPRead{ec, std::move(data)};
}

// The write counterpart of readTCPFlowData: it owns both the bytes and a share of the flow until
// the write has completed.
asio::awaitable<std::error_code> writeTCPFlowData(ByteBuffer data, std::shared_ptr<netext::NEAppProxyTCPFlow> flow) {
    auto writing = flow->writeData(std::move(data), useTuple);
    auto [ec] = co_await std::move(writing);
    co_return ec;
}

std::string describe(const std::error_code& ec) { return transportError(ec).description; }

/// Ends a UDP flow that has received nothing for the idle time: one timer per flow, re-armed
/// only when it fires, so a busy flow costs a clock read per read. Lives on the flow's strand.
class UDPIdleWatch {
public:
    // The executor is fetched before the flow is moved into the coroutine. The watch starts here,
    // so the object must be created only when the flow is open and about to be read.
    UDPIdleWatch(std::shared_ptr<netext::NEAppProxyUDPFlow> flow, TimerScheduler& timers, std::chrono::nanoseconds idle)
        : state_(std::make_shared<State>(timers, idle)) {
        auto executor = flow->executor();
        kv::async::spawn(executor, watch(state_, std::move(flow)), "DNS UDP flow idle watch", extensionLog());
    }
    // The flag is set before the timer is cancelled: the watch wakes up later, sees it and leaves
    // without touching the flow.
    ~UDPIdleWatch() {
        state_->stopped = true;
        if (state_->timer) state_->timer->cancel();
    }
    UDPIdleWatch(const UDPIdleWatch&) = delete;
    UDPIdleWatch& operator=(const UDPIdleWatch&) = delete;

    /// A read completed; answering it does not count as idle time.
    void busy() { state_->busy = true; }
    /// Waiting for the next read from now on.
    void reading() {
        // The idle time counts from the moment the flow starts to wait, not from the arrival of
        // the last datagram, so slow upstream answers do not shorten it.
        state_->busy = false;
        state_->lastActivity = state_->timers.now();
    }
    /// The flow was ended for being idle.
    bool expired() const { return state_->expired; }

private:
    // Shared between the watch object and its coroutine, because the coroutine may still be
    // suspended when the object is destroyed. The scheduler is held by reference and must outlive
    // both.
    struct State {
        State(TimerScheduler& timers, std::chrono::nanoseconds idle)
            : timers(timers), idle(idle), lastActivity(timers.now()) {}
        TimerScheduler& timers;
        std::shared_ptr<TimerScheduler::Timer> timer;
        std::chrono::nanoseconds idle;
        kv::MonotonicTime lastActivity;
        bool busy = false;
        bool stopped = false;
        bool expired = false;
    };

    // Sleeps until the earliest moment at which the flow could be idle, then looks again. With an
    // idle time of 30 s and a timer armed at 0, a wait that began at 10 makes the wake-up at 30 go
    // round once more for the remaining 10 s, and the flow ends at 40.
    static asio::awaitable<void> watch(std::shared_ptr<State> state, std::shared_ptr<netext::NEAppProxyUDPFlow> flow) {
        for (;;) {
            const auto now = state->timers.now();
            // While queries are being answered there is no real deadline yet; a full idle time is
            // simply the next moment to look.
            const auto deadline = state->busy ? now + state->idle : state->lastActivity + state->idle;
            // The deadline may have passed already, hence the lower bound of zero. The timer's
            // address is handed over so that the destructor can cancel the wait.
            co_await waitOn(state->timers, std::max(deadline - now, kv::ClockDuration::zero()), &state->timer);
            if (state->stopped) co_return;
            if (state->busy || state->timers.now() < state->lastActivity + state->idle) continue;
            // The pending read then completes without datagrams.
            state->expired = true;
            flow->closeReadWithError();
            flow->closeWriteWithError();
            co_return;
        }
    }

    std::shared_ptr<State> state_;
};

// Ends both directions of a UDP or TCP flow; without an error it is an orderly end.
template <class Flow>
void closeFlow(Flow& flow, std::error_code error = {}) {
    flow.closeReadWithError(error);
    flow.closeWriteWithError(error);
}

/// Whether the flow's process is this extension (whose upstream queries must not loop back).
bool isOwnProcess(const DNSFlowContext& provider, const std::optional<proc::ProcessInfo>& process) {
    const auto& own = provider.ownExecutablePath();
    // An unknown process, one without a path, or an unknown path of our own counts as somebody
    // else's, so the flow is then taken.
    return process && process->path && !own.empty() && *process->path == own;
}

}  // namespace

RemoteDNSHandler::RemoteDNSHandler(RemoteDNSSettings settings, OutboundSocketPreparer prepareSocket)
    : settings_(std::move(settings)), prepareSocket_(std::move(prepareSocket)) {}

std::string RemoteDNSHandler::appName(const netext::NEAppProxyFlow& flow) {
    const auto& metaData = flow.metaData();
    return proc::sourceAppName(
        proc::ProcessInfoCache::processInfo(metaData.sourceAppAuditToken, metaData.sourceAppPath));
}

std::string RemoteDNSHandler::endpointText(const Endpoint& endpoint) { return endpoint.hostname + ":" + endpoint.port; }

// ---------------------------------------------------------------------------------------------
// Taking flows

bool RemoteDNSHandler::handleDNSUDPFlow(DNSFlowContext& provider, const std::shared_ptr<UDPFlow>& flow,
                                        const std::optional<Endpoint>& remoteEndpoint, Profile profile) {
    const auto& settings = profile->dnsSettings();
    // With remote DNS off, a flow is still taken if the provider wants to learn which addresses
    // host names resolve to.
    const bool learning = !settings.usesRemoteDNS() && provider.learnsHostAddresses();
    if (!settings.usesRemoteDNS() && !learning) {
        KV_EXT_LOG(debug, fnTakeUDP, "DNS UDP flow skipped because remote DNS is disabled");
        if (remoteEndpoint && remoteEndpoint->port == "53") {
            auto detail = skippedDNSEventDetail(settings, "DNS UDP flow");
            // Asked before the event is built, so the process lookup inside appName is paid only
            // for events that are recorded.
            if (provider.shouldRecordSkippedDNSEvent(DNSRuntimeTransport::udp, detail))
                provider.recordDNSRuntimeEvent(DNSRuntimeEventKind::skipped, DNSRuntimeTransport::udp, appName(*flow),
                                               std::nullopt, endpointText(*remoteEndpoint), std::nullopt, std::nullopt,
                                               std::nullopt, std::move(detail));
        }
        return false;
    }
    auto process =
        proc::ProcessInfoCache::processInfo(flow->metaData().sourceAppAuditToken, flow->metaData().sourceAppPath);
    if (isOwnProcess(provider, process)) {
        KV_EXT_LOG(verbose, fnTakeUDP, "跳过扩展自身发起的 DNS UDP flow，避免上游转发递归");
        return false;
    }
    // An absent endpoint is accepted here, as the destination may differ per datagram;
    // processDNSUDPFlow checks the port of each one.
    if (remoteEndpoint && remoteEndpoint->port != "53") {
        KV_EXT_LOG(verbose, fnTakeUDP, "非 DNS UDP flow，跳过: " + endpointText(*remoteEndpoint));
        return false;
    }
    // The closure holds the handler, provider context, flow and profile, as serving goes on after
    // this method has returned. True means that the flow is taken, not that it has opened; a
    // failure to open is recorded by the coroutine.
    kv::async::spawn(flow->executor(),
                   [handler = shared_from_this(),
                    provider = provider.retainContext(), flow,
                    remoteEndpoint, profile = std::move(profile), appName = proc::sourceAppName(process)]() mutable {
                       return handler->processDNSUDPFlow(std::move(provider), std::move(flow), std::move(remoteEndpoint),
                                                         std::move(profile), std::move(appName));
                   }, "DNS UDP flow", extensionLog());
    return true;
}

bool RemoteDNSHandler::handleDNSTCPFlow(DNSFlowContext& provider, const std::shared_ptr<TCPFlow>& flow,
                                        const Endpoint& remoteEndpoint, Profile profile, const std::string& appName) {
    const auto& settings = profile->dnsSettings();
    // Both reasons for taking a flow lead to the same coroutine; resolveDNSPacket is given the
    // profile with each query.
    if (settings.usesRemoteDNS() || provider.learnsHostAddresses()) {
        kv::async::spawn(flow->executor(),
                       [handler = shared_from_this(),
                        provider = provider.retainContext(), flow,
                        remoteEndpoint, profile = std::move(profile), appName]() mutable {
                           return handler->processDNSTCPFlow(std::move(provider), std::move(flow),
                                                             std::move(remoteEndpoint), std::move(profile),
                                                             std::move(appName));
                       }, "DNS TCP flow", extensionLog());
        return true;
    }
    KV_EXT_LOG(debug, fnTakeTCP, "DNS TCP flow skipped because remote DNS is disabled");
    auto detail = skippedDNSEventDetail(settings, "DNS TCP flow");
    if (provider.shouldRecordSkippedDNSEvent(DNSRuntimeTransport::tcp, detail))
        provider.recordDNSRuntimeEvent(DNSRuntimeEventKind::skipped, DNSRuntimeTransport::tcp, appName, std::nullopt,
                                       endpointText(remoteEndpoint), std::nullopt, std::nullopt, std::nullopt,
                                       std::move(detail));
    return false;
}

// ---------------------------------------------------------------------------------------------
// UDP

asio::awaitable<void> RemoteDNSHandler::processDNSUDPFlow(std::shared_ptr<DNSFlowContext> provider,
                                                          std::shared_ptr<UDPFlow> flow,
                                                          std::optional<Endpoint> initialRemoteEndpoint, Profile profile,
                                                          std::string appName) {
    std::optional<std::string> initialText;
    if (initialRemoteEndpoint) initialText = endpointText(*initialRemoteEndpoint);
    // Records the failure, then closes both directions. The endpoint is a parameter because a read
    // error concerns the flow's initial destination, while a write error names that of the first
    // answer.
    auto fail = [&](std::error_code error, std::optional<std::string> endpoint, std::string detail) {
        provider->recordDNSRuntimeEvent(DNSRuntimeEventKind::servFail, DNSRuntimeTransport::udp, appName, std::nullopt,
                                        std::move(endpoint), std::nullopt, std::nullopt, std::nullopt, std::move(detail));
        closeFlow(*flow, error);
    };

    auto [openError] = co_await flow->open(useTuple);
    if (openError) {
        auto text = describe(openError);
        KV_EXT_LOG(error, fnServeUDP, "打开 DNS UDP flow 失败: " + text);
        fail(openError, initialText, "DNS UDP flow open failed: " + text);
        co_return;
    }
    KV_EXT_LOG(info, fnServeUDP, "DNS UDP flow 已打开: " + initialText.value_or("nil"));

    // Read once: the flow keeps the profile it was taken with until it ends.
    const bool remoteDNS = profile->dnsSettings().usesRemoteDNS();
    // Whom the answers' names are learned for.
    const auto process = netext::lookupProcessOf(flow->metaData().sourceAppAuditToken);
    // Whose sockets the forwards are: the application's user's and group's.
    const auto user = netext::socketUserOf(flow->metaData());
    // Destroyed on each way out of this coroutine, which stops the watch.
    UDPIdleWatch idle(flow, provider->timers(), settings_.dnsFlowIdleTimeout);
    for (;;) {
        idle.reading();
        auto [readError, datagrams] = co_await flow->readDatagrams(useTuple);
        // Must directly follow the read: otherwise a slow upstream answer would count as idle time
        // and the watch could close the flow before the answer is written.
        idle.busy();
        // Checked before the error and the empty read, since the watch has already closed both
        // directions; closing again or recording a failure would misreport a normal idle end.
        if (idle.expired()) {
            KV_EXT_LOG(debug, fnServeUDP, "DNS UDP flow 空闲超时，关闭 flow: " + initialText.value_or("nil"));
            co_return;
        }
        if (readError) {
            auto text = describe(readError);
            KV_EXT_LOG(error, fnServeUDP, "读取 DNS UDP datagrams 失败: " + text);
            fail(readError, initialText, "DNS UDP read failed: " + text);
            co_return;
        }
        if (datagrams.empty()) {
            KV_EXT_LOG(debug, fnServeUDP, "DNS UDP flow 没有更多 datagrams");
            closeFlow(*flow);
            co_return;
        }

        // handleDNSDatagrams: every query of the read is answered, in order, in one write. The
        // answers take the places of their queries in the same vector (the first `count`).
        std::size_t count = 0;
        auto& read = datagrams;  // clang 14 cannot capture a structured binding
        auto answered = [&](ByteBuffer answer, NEDatagram& query) {
            // count never runs ahead of the query being handled, so only places of queries already
            // dealt with are overwritten. If the first of three datagrams is skipped, the second's
            // answer goes to place 0 and the third's to place 1, each taking its endpoint along;
            // count ends at 2.
            auto& slot = read[count++];
            slot.data = std::move(answer);
            // An answer that stays in its own place has the right endpoint already, and moving it
            // onto itself could lose it.
            if (&slot != &query) slot.endpoint = std::move(query.endpoint);
        };
        for (auto& datagram : datagrams) {
            // One UDP flow can carry datagrams to several destinations; those not for port 53 get
            // no answer and leave the others unaffected.
            if (datagram.endpoint.port != "53") {
                KV_EXT_LOG(verbose, fnDatagrams, "忽略非 DNS UDP datagram endpoint: " + endpointText(datagram.endpoint));
                continue;
            }
            // Most queries are answered here without waiting, in their own buffer.
            if (remoteDNS) {
                auto local = answerLocally(*provider, datagram.data, datagram.endpoint, DNSRuntimeTransport::udp,
                                           *profile, appName);
                if (local.answered) {
                    answered(std::move(datagram.data), datagram);
                    continue;
                }
                // What answerLocally has parsed is passed on, so the packet can be moved away
                // without parsing it again. The wait holds up the later datagrams of this read,
                // which keeps the answers in order.
                auto forwarding = forwardDNSPacketRecordingEvent(
                    *provider, std::move(datagram.data), datagram.endpoint, DNSRuntimeTransport::udp, appName,
                    std::move(local.query), std::string(local.forwardDetail), process, user);
                auto answer = co_await std::move(forwarding);
                if (answer) answered(std::move(*answer), datagram);
                continue;
            }
            // Reached only with remote DNS off, when the flow was taken for learning addresses.
            auto resolving = resolveDNSPacket(*provider, std::move(datagram.data), datagram.endpoint,
                                              DNSRuntimeTransport::udp, *profile, appName, process, user);
            auto answer = co_await std::move(resolving);
            // A query without an answer is left out and the flow goes on, unlike TCP, where it
            // ends the flow.
            if (answer) answered(std::move(*answer), datagram);
        }
        // Cuts off the places beyond the answers, which still hold moved-from or skipped queries
        // that must not be written back.
        datagrams.resize(count);
        auto& answers = datagrams;
        if (answers.empty()) continue;
        // Taken now because the write moves the answers away, and a failure still has to name an
        // endpoint.
        auto firstEndpoint = endpointText(answers.front().endpoint);
        auto writing = flow->writeDatagrams(std::move(answers), useTuple);
        auto [writeError] = co_await std::move(writing);
        if (writeError) {
            auto text = describe(writeError);
            KV_EXT_LOG(error, fnDatagrams, "写入 DNS UDP responses 失败: " + text);
            // The next read of the closed flow ends the loop.
            fail(writeError, std::move(firstEndpoint),
                 fmt::format("DNS UDP response write failed for {} response(s): {}", count, text));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// TCP

asio::awaitable<void> RemoteDNSHandler::processDNSTCPFlow(std::shared_ptr<DNSFlowContext> provider,
                                                          std::shared_ptr<TCPFlow> flow, Endpoint remoteEndpoint,
                                                          Profile profile, std::string appName) {
    const std::string endpoint = endpointText(remoteEndpoint);
    // Each failure on a TCP flow goes through here: one servFail event, then both directions are
    // closed. An empty error code still closes the flow, only without a reason.
    auto fail = [&](std::error_code error, std::string detail) {
        provider->recordDNSRuntimeEvent(DNSRuntimeEventKind::servFail, DNSRuntimeTransport::tcp, appName, std::nullopt,
                                        endpoint, std::nullopt, std::nullopt, std::nullopt, std::move(detail));
        closeFlow(*flow, error);
    };
    auto readOrWriteFailed = [&](std::error_code error) {
        auto text = describe(error);
        KV_EXT_LOG(debug, fnServeTCP, "DNS TCP flow 结束或读取失败: " + text);
        fail(error, "DNS TCP read/write failed: " + text);
    };

    auto [openError] = co_await flow->open(useTuple);
    if (openError) {
        auto text = describe(openError);
        KV_EXT_LOG(error, fnServeTCP, "打开 DNS TCP flow 失败: " + text);
        fail(openError, "DNS TCP flow open failed: " + text);
        co_return;
    }
    KV_EXT_LOG(info, fnServeTCP, "DNS TCP flow 已打开: " + endpoint);

    const auto process = netext::lookupProcessOf(flow->metaData().sourceAppAuditToken);
    // Whose sockets the forwards are: the application's user's and group's.
    const auto user = netext::socketUserOf(flow->metaData());
    // Received bytes not yet answered: at most one incomplete message plus one read.
    ByteBuffer buffer;
    for (;;) {
        // The limit applies to each single read, so a client that keeps sending bytes is not cut
        // off, even if its message arrives in pieces.
        auto reading = kv::async::withTimeout(readTCPFlowData(flow), settings_.dnsFlowIdleTimeout);
        auto read = co_await std::move(reading);
        if (!read) {
            // Running out of time between messages is a normal end and leaves no event; with part
            // of a message in the buffer it is recorded as a failure.
            if (buffer.empty()) {
                KV_EXT_LOG(debug, fnServeTCP, "DNS TCP flow 空闲超时，关闭 flow: " + endpoint);
                closeFlow(*flow);
            } else {
                KV_EXT_LOG(warning, fnServeTCP, fmt::format("DNS TCP flow 空闲超时，消息不完整: bytes={}", buffer.size()));
                fail({}, "DNS TCP flow idle with an incomplete message; closed flow");
            }
            co_return;
        }
        if (read->error) {
            readOrWriteFailed(read->error);
            co_return;
        }
        // The application closed its side; an unfinished message is dropped.
        if (read->data.empty()) {
            closeFlow(*flow);
            co_return;
        }
        buffer.insert(buffer.end(), read->data.begin(), read->data.end());

        std::size_t consumed = 0;
        // Takes each complete message out of the buffer. If it holds 00 1D, 29 bytes and another
        // 00 1D, the first pass consumes 31 bytes; the second finds a length of 29 without its
        // bytes and stops, and the last 2 bytes wait for the next read.
        while (buffer.size() - consumed >= 2) {
            // The length prefix is two bytes, most significant first: 01 2C is 300.
            const std::size_t length = std::size_t{buffer[consumed]} << 8 | buffer[consumed + 1];
            if (length == 0) {
                KV_EXT_LOG(warning, fnServeTCP, "DNS TCP flow 收到无效长度前缀");
                fail({}, "DNS TCP invalid length prefix; closed flow");
                co_return;
            }
            // The prefix is not consumed here, so it is read again once more bytes have arrived.
            if (buffer.size() - consumed < length + 2) break;
            const auto start = buffer.begin() + static_cast<std::ptrdiff_t>(consumed + 2);
            // Copied out, as the buffer keeps its contents until the loop ends; only consumed
            // moves on.
            ByteBuffer query(start, start + static_cast<std::ptrdiff_t>(length));
            consumed += length + 2;

            // One query at a time: its answer is written before the next one is resolved, so
            // answers leave in the order of the queries.
            auto resolving = resolveDNSPacket(*provider, std::move(query), remoteEndpoint, DNSRuntimeTransport::tcp,
                                              *profile, appName, process, user);
            auto answer = co_await std::move(resolving);
            // TCP clients wait on the connection for each answer, so the flow is closed rather
            // than leaving a gap.
            if (!answer) {
                KV_EXT_LOG(warning, fnServeTCP, "DNS TCP flow 无法生成响应，关闭 flow");
                fail({}, "DNS TCP response generation failed; closed flow");
                co_return;
            }
            auto framed = DNSMessage::tcpFramed(*answer);
            if (!framed) {
                KV_EXT_LOG(warning, fnServeTCP, fmt::format("DNS TCP response 无法写回: bytes={}", answer->size()));
                fail({}, "DNS TCP response frame build failed; closed flow");
                co_return;
            }
            // An application that stops reading must not hold the flow for ever either.
            auto writing = kv::async::withTimeout(writeTCPFlowData(std::move(*framed), flow), settings_.dnsFlowIdleTimeout);
            auto written = co_await std::move(writing);
            // Running out of time is turned into an ordinary error, so both kinds of write failure
            // take the same path.
            std::error_code writeError = written ? *written : std::make_error_code(std::errc::timed_out);
            if (writeError) {
                readOrWriteFailed(writeError);
                co_return;
            }
        }
        // Erased once per read and not per message, which avoids shifting the rest of the buffer
        // after each query.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
}

}  // namespace kv::ext

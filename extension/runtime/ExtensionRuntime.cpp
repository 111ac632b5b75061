#include "extension/runtime/ExtensionRuntime.hpp"

#include "platform/base/Clock.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/dns/DNSRuntimeResolver.hpp"
#include "public/Identifiers.hpp"
#include "extension/dns/RemoteDNSHandler.hpp"
#include "extension/service/ProfileApplyQueue.hpp"
#include "extension/service/ProxyConnectionStats.hpp"
#include "extension/service/SystemLog.hpp"
#include "extension/service/XPCLogDestination.hpp"
#include "extension/service/XPCService.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/base/RunDirectory.hpp"
#include "platform/proc/ProcessIdentity.hpp"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <systemd/sd-daemon.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::ext {

namespace {

/// Read as flows' paths are read, so that an upgrade on disk does not hide our own flows.
std::string ownExecutable() { return proc::executablePathOf(::getpid()).value_or(std::string()); }

/// The lookups' sockets are the extension's own: prepared (marked) as its other sockets are, so
/// that its own capture never takes them.
kv::async::NameLookupSettings lookupSettings(const ExtensionRuntime::Options& options) {
    auto settings = options.nameLookup;
    if (!settings.prepareSocket && options.prepareSocket) settings.prepareSocket = options.prepareSocket;
    return settings;
}

}  // namespace

ExtensionRuntime::ExtensionRuntime(Options options, const kv::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      startedAt_(clock.now()),
      systemLog_(std::make_shared<SystemLog>(clock_)),
      profiles_(std::make_shared<ProxyProfileSlot>(clock_)),
      keptTunnel_(std::make_shared<KeptTunnel>(
          KeptProfile(std::filesystem::path(kv::runDirectory()) / KeptProfile::kFileName))),
      tpProvider_(std::make_shared<TunnelProviderSlot>()),
      resolver_(std::make_shared<DNSRuntimeResolver>(clock_)),
      names_(lookupSettings(options_), &clock_),
      ownExecutablePath_(ownExecutable()) {
    auto applyQueue =
        std::make_shared<ProfileApplyQueue>(mainLoop_.get_executor(), profiles_, tpProvider_, keptTunnel_);
    XPCService::Hooks hooks;
    hooks.exitProcess = [this](int status) { endProcess(status); };
    // The statistics are made after the service; the hook runs only once the loop runs.
    hooks.stopStatistics = [this] { statistics_->stopLogging(); };
    hooks.drainLog = [this] {
        if (logForwarding_) logForwarding_->waitUntilDrained(std::chrono::milliseconds(500));
    };
    service_ = XPCService::create(scheduler_, mainLoop_.get_executor(), options_.settings, std::move(hooks),
                                  ProviderCommunicationHandler::Environment{tpProvider_, std::move(applyQueue)},
                                  systemLog_);
    statistics_ = ProxyConnectionStats::create(scheduler_, options_.settings,
                                               [service = std::weak_ptr(service_)]() -> std::shared_ptr<AppCommunication> {
                                                   auto s = service.lock();
                                                   return s ? s->appProxy() : nullptr;
                                               });
    // The relay's row changes go with the next push: a connection does not wake the main loop.
    statistics_->setDeferRowChanges(true);
    dnsHandler_ = std::make_shared<RemoteDNSHandler>(options_.dns, options_.prepareSocket);
    memoryRelease_ = MemoryRelease::create(scheduler_, {});

    // Every record of the extension's logger goes to the application while it is connected.
    systemLog_->debug("creating the extension logger with its forwarding destination");
    logForwarding_ = std::make_shared<XPCLogDestination>(
        [service = std::weak_ptr(service_)](ByteBuffer frames, std::size_t count) {
            if (auto s = service.lock()) s->forwardLogFrames(std::move(frames), count);
        },
        options_.settings.logQueueCapacity,
        [](std::uint64_t dropped) {
            KV_EXT_LOG(warning, "XPCLogDestination", fmt::format("日志转发队列已满，已丢弃 {} 条日志记录", dropped));
        },
        systemLog_);
    extensionLog().setLevel(options_.settings.logLevel);
    extensionLog().addDestination(logForwarding_);

    auto relay = KernelRelays::choose(options_.settings.kernelRelay ? RelayPath::kernel : RelayPath::splice, clock_);
    kernelRelays_ = std::move(relay.kernel);
    relayDescription_ = std::move(relay.description);
    if (kernelRelays_) statistics_->setCounterRefresh([relays = kernelRelays_] { relays->refreshCounts(); });
}

ExtensionRuntime::~ExtensionRuntime() {
    finish();
    extensionLog().removeDestination(logForwarding_);
    tpProvider_->store(nullptr);
}

void ExtensionRuntime::finish() {
    if (finished_) return;
    finished_ = true;
    service_->shutdown();
    logForwarding_->shutdown();
}

TransparentProxyProvider::Environment ExtensionRuntime::providerEnvironment() {
    TransparentProxyProvider::Environment e;
    e.service = service_;
    e.stats = statistics_;
    e.resolver = resolver_;
    e.profile = [profiles = profiles_] { return profiles->proxyProfile(); };
    e.tpProvider = tpProvider_;
    e.settings = options_.settings;
    e.dns = dnsHandler_;
    e.ownExecutablePath = ownExecutablePath_;
    e.prepareSocket = options_.prepareSocket;
    e.names = names_;
    e.kernelRelays = kernelRelays_;
    e.clock = &clock_;
    e.scheduler = &scheduler_;
    return e;
}

void ExtensionRuntime::endProcess(int status) {
    // Any thread: the loop's own thread takes the status and ends the loop.
    asio::post(mainLoop_, [this, status] {
        exitStatus_ = status;
        mainLoop_.stop();
    });
}

void ExtensionRuntime::restoreKeptProfile() {
    auto kept = keptTunnel_->file().read();
    if (!kept) return;
    if (!profiles_->loadProxyProfileData(*kept)) {
        std::fprintf(stderr, "kestrelvane-ext: the kept profile %s does not read; ignored\n",
                     keptTunnel_->file().file().c_str());
        return;
    }
    keptTunnel_->loaded(std::move(*kept));
    restoredKeptProfile_ = true;
    std::fprintf(stderr, "kestrelvane-ext: deciding by the kept profile until the application sends one\n");
    KV_EXT_LOG(info, "main", "Deciding by the kept profile until the application sends one");
}

bool ProviderHost::announceAgain(const std::string& status) {
    return ::sd_notify(0, ("READY=1\n" + status).c_str()) > 0;
}

std::string ExtensionRuntime::statusLine(const ProviderHost& host) const {
    std::string status = relayDescription_;
    if (auto detail = host.statusDetail(); !detail.empty()) status += "; " + detail;
    return status;
}

std::string ExtensionRuntime::statusAssignments(const ProviderHost& host) const {
    std::string assignments = "STATUS=" + statusLine(host) + "\n";
    if (auto facts = host.captureFacts()) assignments += notifyLines(*facts);
    return assignments;
}

void ExtensionRuntime::endBySignal(int signal) {
    endSignal_ = signal;
    mainLoop_.stop();
}

void ExtensionRuntime::supervisorGone(ProviderHost& host) {
    // Only the end of the parent that started this process counts (by then the kernel has
    // given it another parent); a signal sent by hand is not that.
    if (supervisor_ <= 1 || ::getppid() == supervisor_) return;
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(options_.settings.supervisorReturnBound);
    if (!orphanedAt_) {
        std::fprintf(stderr,
                     "kestrelvane-ext: the supervisor (pid %d) is gone; serving on and waiting up to %lld s for the "
                     "next one to take the capture over\n",
                     static_cast<int>(supervisor_), static_cast<long long>(bound.count()));
        KV_EXT_LOG(warning, "main",
                   fmt::format("监督进程（{}）已结束，扩展继续运行，等待新的监督进程接管（最多 {} 秒）", supervisor_,
                               bound.count()));
    } else {
        // A supervisor that adopted this process asks for the store (the one that took it
        // before may have been killed too): it goes again, and the bound starts again.
        std::fprintf(stderr, "kestrelvane-ext: a supervisor that took over asks for the capture\n");
    }
    orphanedAt_ = clock_.now();
    handedBack_ = false;
    if (orphanTimer_) orphanTimer_->cancel();
    orphanTimer_.reset();
    seekSupervisor(host);
}

bool ExtensionRuntime::supervisorStillExiting() const {
    // Its parent-death signal comes when the forking thread ends; the notify socket closes only
    // when the last thread has, and until then it would take an announcement nobody reads.
    if (!supervisorProcess_) return false;
    pollfd exited{supervisorProcess_.get(), POLLIN, 0};
    return ::poll(&exited, 1, 0) == 0;
}

void ExtensionRuntime::seekSupervisor(ProviderHost& host) {
    const auto bound = options_.settings.supervisorReturnBound;
    const auto waited = clock_.now() - *orphanedAt_;
    if (!handedBack_ && !supervisorStillExiting() && host.announceAgain(statusAssignments(host))) {
        // The next supervisor restarts this process once it has the store; the bound starts again.
        handedBack_ = true;
        orphanedAt_ = clock_.now();
        std::fprintf(stderr, "kestrelvane-ext: handed the capture to the supervisor that took over\n");
        KV_EXT_LOG(info, "main", "已将捕获交给接管的监督进程，等待其重启扩展");
        orphanTimer_ = scheduler_.after(bound, [this, &host](bool cancelled) {
            if (!cancelled) seekSupervisor(host);
        });
        return;
    }
    if (handedBack_ || waited >= bound) {
        std::fprintf(stderr, "kestrelvane-ext: %s within %lld ms; ending, and the capture goes with this process\n",
                     handedBack_ ? "the supervisor that took the capture did not restart the extension"
                                 : "no supervisor took the capture over",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
        KV_EXT_LOG(error, "main", "没有监督进程接管扩展，扩展结束，捕获随之移除");
        endBySignal(SIGTERM);
        return;
    }
    orphanTimer_ = scheduler_.after(std::chrono::milliseconds(100), [this, &host](bool cancelled) {
        if (!cancelled) seekSupervisor(host);
    });
}

int ExtensionRuntime::run(ProviderHost& host) {
    KV_EXT_LOG(verbose, "main", "Extension starting...");
    asio::signal_set signals(mainLoop_, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code& ec, int signal) {
        if (!ec) endBySignal(signal);
    });
    // A supervisor that is killed sends this (its parent-death signal); the capture stays served.
    supervisor_ = ::getppid();
    if (supervisor_ > 1) supervisorProcess_ = kv::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, supervisor_, 0)));
    asio::signal_set supervisorLoss(mainLoop_, kv::kSupervisorGoneSignal);
    std::function<void()> awaitLoss = [&] {
        supervisorLoss.async_wait([&](const std::error_code& ec, int) {
            if (ec) return;
            supervisorGone(host);
            awaitLoss();
        });
    };
    awaitLoss();
    // Before the link listens: the application's profile, when it comes, replaces it.
    restoreKeptProfile();
    KV_EXT_LOG(verbose, "main", "Starting XPC service...");
    if (!service_->start() || host.start()) {
        finish();
        return 1;
    }
    // Tells a supervisor (systemd, or a test) that the listener is up and the tunnel (when a
    // kept profile started it) runs, and which relay and process identification run (its status
    // line: `systemctl status`, the local supervisor's "extensionStatus"; the identification's
    // fields beside it: the supervisor's "extensionCapture").
    // A kept profile whose tunnel did not start (another extension holds the capture) leaves
    // the link serving, so the application's own start says why; it is not called ready.
    host.whenStarted([this, &host](std::optional<kv::Error> keptTunnelError) {
        asio::post(mainLoop_, [this, &host, failed = keptTunnelError.has_value()] {
            const std::string status = statusLine(host);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - startedAt_);
            std::fprintf(stderr, "kestrelvane-ext: %s %lld ms after its start: %s\n",
                         failed ? "serving the link without the tunnel" : "ready", static_cast<long long>(took.count()),
                         status.c_str());
            ::sd_notify(0, ("READY=1\n" + statusAssignments(host)).c_str());
        });
    });
    KV_EXT_LOG(verbose, "main", "Entering main dispatch loop...");
    memoryRelease_->start();
    {
        // The records of a turn go to the application together.
        kv::log::LoopTurns turns([this](std::function<void()> endTurn) { asio::post(mainLoop_, std::move(endTurn)); });
        kv::async::runLoop(mainLoop_, "main", extensionLog());
    }
    memoryRelease_->stop();
    if (orphanTimer_) orphanTimer_->cancel();
    orphanTimer_.reset();
    supervisorLoss.clear();

    host.stop();
    finish();
    if (endSignal_ != 0) {
        // Ended by the signal, as a supervisor expects of a deliberate stop.
        signals.clear();
        std::signal(endSignal_, SIG_DFL);
        std::raise(endSignal_);
    }
    return exitStatus_.value_or(0);
}

kv::MonotonicTime ExtensionRuntime::now() const { return clock_.now(); }

}  // namespace kv::ext

#include "extension/runtime/CaptureTunnel.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/core/ProxyProfileSlot.hpp"
#include "extension/dns/FakeAddressHandover.hpp"
#include "extension/relay/DirectRelay.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "extension/relay/KernelRelays.hpp"
#include "extension/runtime/IdentificationText.hpp"
#include "platform/bpf/ConnectPrograms.hpp"
#include "platform/bpf/ListenerMigration.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/netext/CaptureHandover.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "public/Identifiers.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace kv::ext {

namespace {

/// The most descriptors handed over: eight listeners, the owners of two tables, two memory
/// files of each kind and the connect-time programs' links and maps (26), with room to spare.
constexpr int kMostInherited = 64;

/// The kernel's connect-time programs on `cgroup`, given what the previous run left of them (its
/// links keep acting, on its maps, until this run's programs are in them); none where the build
/// or the kernel refuses them (`reason`).
std::shared_ptr<bpf::ConnectPrograms> connectPrograms(const std::string& cgroup,
                                                      const std::map<std::string, kv::UniqueFd>& carried,
                                                      std::string& reason) {
    std::shared_ptr<bpf::ConnectPrograms> programs =
        bpf::ConnectPrograms::attach(cgroup, reason, [&](const std::string& name) {
            auto found = carried.find(name);
            return found == carried.end() ? -1 : found->second.get();
        });
    if (!programs) return nullptr;
    const auto stored = programs->stored();
    if (const auto taken = std::count_if(stored.begin(), stored.end(), [](const auto& part) { return part.carried; }))
        KV_EXT_LOG(
            info, "capture",
            fmt::format("capture: the connect-time programs took over {} links and maps of the previous run", taken));
    for (const auto& refused : programs->refused())
        KV_EXT_LOG(warning, "capture",
                   "capture: a handed-over part of the connect-time programs does not fit and is replaced: " + refused);
    return programs;
}

/// The program that lets each of `loops` flow loops accept on a listener of its own; none with
/// one loop, or where the kernel refuses it (said once).
std::unique_ptr<bpf::ListenerMigration> listenerMigration(unsigned loops) {
    if (loops < 2) return nullptr;
    std::string reason;
    auto migration = bpf::ListenerMigration::load(reason);
    if (!migration) KV_EXT_LOG(warning, "capture", "capture: one loop accepts every flow: " + reason);
    return migration;
}

}  // namespace

CaptureTunnel::ManagedHandover CaptureTunnel::handoverFromEnvironment() {
    const char* store = std::getenv("FDSTORE");
    char** names = nullptr;
    const int count = ::sd_listen_fds_with_names(1, &names);
    std::map<std::string, kv::UniqueFd> inherited;
    for (int i = 0; i < std::max(count, 0); ++i) {
        kv::UniqueFd fd(SD_LISTEN_FDS_START + i);
        const std::string name = names && names[i] ? names[i] : "";
        if (i < kMostInherited && !name.empty()) inherited.emplace(name, std::move(fd));
    }
    if (names) {
        for (int i = 0; i < std::max(count, 0); ++i) std::free(names[i]);
        std::free(names);
    }
    // No store to give back to: what came is closed.
    if (!store || std::atoi(store) <= 0) return {};
    std::map<std::string, int> held;
    for (const auto& [name, fd] : inherited) held.emplace(name, fd.get());
    auto copy = std::make_shared<ManagerStore>(held);
    netext::Handover::Store manager;
    manager.keep = [copy](const std::string& name, int fd) { copy->keep(name, fd); };
    manager.release = [copy](const std::string& name) { copy->release(name); };
    return {std::make_shared<netext::Handover>(std::move(inherited), std::move(manager)), std::move(copy)};
}

CaptureTunnel::CaptureTunnel(ExtensionRuntime& runtime, netext::CaptureBackend backend, ManagedHandover handed)
    : runtime_(runtime),
      backend_(backend),
      handover_(backend == netext::CaptureBackend::nftables ? std::move(handed.handover) : nullptr),
      store_(handover_ ? std::move(handed.store) : nullptr) {}

CaptureTunnel::~CaptureTunnel() { stop(); }

std::optional<kv::Error> CaptureTunnel::start() {
    const unsigned count = runtime_.settings().tunnelThreads;
    for (unsigned i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>();
        auto guard = asio::make_work_guard(*loop);
        threads_.push_back(Thread{std::move(loop), std::move(guard), {}});
    }
    netext::TunnelHostOptions options;
    options.backend = backend_;
    const auto& settings = runtime_.settings();
    options.learnedHosts.ttlFloor = std::chrono::duration_cast<std::chrono::seconds>(settings.learnedHostTTLFloor);
    options.learnedHosts.ttlCeiling = std::chrono::duration_cast<std::chrono::seconds>(settings.learnedHostTTLCeiling);
    options.learnedHosts.maxAddresses = settings.learnedHostLimit;
    for (auto& t : threads_) options.flowLoops.push_back(t.loop.get());
    // Handed-back connections move as proxied ones do: joined in the kernel once they have
    // lived or moved enough, spliced before.
    options.handBackRelay = directRelay(runtime_.kernelRelays());
    options.handBackNames = runtime_.names();
    options.fakeAddressName = [resolver = runtime_.resolver()](const asio::ip::address& address) {
        return resolver->hostname(address.to_string());
    };
    if (!settings.identityAtConnect) options.ownersAbsent = "turned off: KV_EXT_IDENTITY_CGROUP=off";
    // The kept profile follows the tunnel: kept while it runs, so that a restarted extension
    // starts it again, and gone after a stop that was asked for, so that the next start waits
    // for the application. What a stopped tunnel held (learned names, flows, rule batches) goes
    // back to the system.
    options.started = [this] { runtime_.keptTunnel().started(); };
    options.stopped = [this, release = std::weak_ptr(runtime_.memoryRelease())] {
        runtime_.keptTunnel().stopped();
        if (auto r = release.lock()) r->releaseSoon();
    };
    const bool startNow = runtime_.restoredKeptProfile();
    // Nothing to capture by: what the previous run handed over goes, its table with it.
    if (handover_ && !startNow) handover_->dropInherited();
    if (handover_) handOverFakeAddresses(*runtime_.resolver(), *handover_);
    // What outlives a restart goes through one object: the store, and the program that moves
    // what waits in the queues of the listeners that close with the process to the stored one.
    options.handover = std::make_shared<netext::CaptureHandover>(handover_, listenerMigration(count));
    // The kernel's programs, loaded here and handed to the host, which attaches them while the
    // tunnel runs and gives each job to its one user: the notes to the identification, the
    // marks to the narrowing, the DNS redirection to the link-local redirect. What the previous
    // run left of them and this run does not take is closed.
    auto carried = handover_ ? handover_->takePrograms() : std::map<std::string, kv::UniqueFd>{};
    if (settings.identityAtConnect) {
        const auto cgroup = settings.identityCgroup ? settings.identityCgroup : bpf::cgroup2Mount();
        if (cgroup) {
            // The kernel verifies each program at every start: most of a start's time under load.
            const auto loading = runtime_.now();
            options.connectPrograms = bpf::jobsOf(connectPrograms(*cgroup, carried, options.ownersAbsent));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.now() - loading);
            std::fprintf(stderr, "kestrelvane-ext: the connect-time programs took %lld ms to load\n",
                         static_cast<long long>(took.count()));
        }
    }
    auto environment = runtime_.providerEnvironment();
    host_ = std::make_unique<netext::TunnelHost>(*threads_.front().loop, runtime_.clock(), options, [environment] {
        return std::make_shared<TransparentProxyProvider>(environment);
    });
    netext::ProviderControlOptions controlOptions;
    controlOptions.socketPath = netext::controlSocketPath(std::string(kv::runDirectory()));
    controlOptions.allowedUser = runtime_.settings().applicationUser;
    // The link's check: only the application controls the proxy, and holds its places.
    controlOptions.peerCheck = [programs = runtime_.settings().applicationPrograms](int fd, pid_t pid) {
        return ipc::checkConnectedPeer(fd, pid, programs);
    };
    control_ = std::make_unique<netext::ProviderControlServer>(runtime_.mainLoop(), *host_, controlOptions);
    if (auto error = control_->start()) {
        KV_EXT_LOG(error, "main", "Cannot open the provider control socket: " + error->text());
        return error;
    }
    // The provider sleeps before the machine does (the inhibitor is held until it has), and
    // wakes after.
    sleepMonitor_ = std::make_unique<logind::AsioSleepMonitor>(
        runtime_.mainLoop().get_executor(),
        logind::SleepHandlers{[host = host_.get()](std::function<void()> done) { host->sleep(std::move(done)); },
                              [host = host_.get()] { host->wake(); }},
        logind::SleepMonitorOptions{.inhibitorWhy = "Pausing the transparent proxy"}, extensionLog());
    sleepMonitor_->start();
    for (unsigned i = 0; i < count; ++i) {
        threads_[i].thread = std::thread([loop = threads_[i].loop.get(), i] {
            const auto name = "tunnel-" + std::to_string(i);
            kv::log::setCurrentThreadName(name);
            // The records of a turn go to the application together.
            kv::log::LoopTurns turns([loop](std::function<void()> endTurn) { asio::post(*loop, std::move(endTurn)); });
            // A flow's handler that cannot have a descriptor or memory costs that flow, never the
            // flows the loop carries.
            kv::async::runLoop(*loop, name, extensionLog());
        });
    }
    if (!startNow) {
        started();
        return std::nullopt;
    }
    // The rules of the kept profile hold from now on, as if the application had started the
    // tunnel; its own start then finds it running.
    host_->startTunnel({}, [this](std::optional<kv::Error> error) {
        if (error) {
            std::fprintf(stderr, "kestrelvane-ext: the tunnel did not start with the kept profile: %s\n",
                         error->text().c_str());
            KV_EXT_LOG(error, "main", "The tunnel did not start with the kept profile: " + error->text());
        } else {
            std::fprintf(stderr, "kestrelvane-ext: the tunnel runs with the kept profile\n");
        }
        started(std::move(error));
    });
    return std::nullopt;
}

void CaptureTunnel::started(std::optional<kv::Error> keptTunnelError) {
    std::function<void(std::optional<kv::Error>)> ready;
    {
        std::lock_guard lock(readyMutex_);
        started_ = true;
        keptTunnelError_ = keptTunnelError;
        ready = std::move(ready_);
    }
    if (ready) ready(std::move(keptTunnelError));
}

void CaptureTunnel::whenStarted(std::function<void(std::optional<kv::Error>)> ready) {
    std::optional<kv::Error> keptTunnelError;
    {
        std::lock_guard lock(readyMutex_);
        if (!started_) {
            ready_ = std::move(ready);
            return;
        }
        keptTunnelError = keptTunnelError_;
    }
    ready(std::move(keptTunnelError));
}

bool CaptureTunnel::announceAgain(const std::string& status) {
    return store_ ? store_->sendAgain(status) : notifyReady(status);
}

std::string CaptureTunnel::statusDetail() const {
    return host_ ? identificationText(host_->identification()) : std::string();
}

std::optional<CaptureFacts> CaptureTunnel::captureFacts() const {
    return host_ ? ext::captureFacts(host_->identification()) : std::nullopt;
}

void CaptureTunnel::stop() {
    if (sleepMonitor_) sleepMonitor_->stop();
    if (control_) control_->stop();
    for (auto& t : threads_) {
        t.guard.reset();
        t.loop->stop();
    }
    for (auto& t : threads_)
        if (t.thread.joinable()) t.thread.join();
    // Every loop's queued handlers go before any loop does.
    for (auto& t : threads_) t.loop->shutdown();
    host_.reset();
    threads_.clear();
}

}  // namespace kv::ext

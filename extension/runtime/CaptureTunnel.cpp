#include "extension/runtime/CaptureTunnel.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/bpf/ConnectOwners.hpp"
#include "public/Identifiers.hpp"

#include <functional>
#include <string>

namespace kv::ext {

CaptureTunnel::CaptureTunnel(ExtensionRuntime& runtime, netext::CaptureBackend backend)
    : runtime_(runtime), backend_(backend) {}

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
    if (settings.identityAtConnect)
        options.ownersCgroup = settings.identityCgroup ? settings.identityCgroup : bpf::cgroup2Mount();
    // What the tunnel held (learned names, flows, rule batches) goes back to the system.
    options.stopped = [release = std::weak_ptr(runtime_.memoryRelease())] {
        if (auto r = release.lock()) r->releaseSoon();
    };
    auto environment = runtime_.providerEnvironment();
    host_ = std::make_unique<netext::TunnelHost>(*threads_.front().loop, runtime_.clock(), options, [environment] {
        return std::make_shared<TransparentProxyProvider>(environment);
    });
    netext::ProviderControlOptions controlOptions;
    controlOptions.socketPath = netext::controlSocketPath(std::string(kv::runDirectory()));
    controlOptions.allowedUser = runtime_.settings().applicationUser;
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
            kv::log::setCurrentThreadName("tunnel-" + std::to_string(i));
            loop->run();
        });
    }
    return std::nullopt;
}

std::string CaptureTunnel::statusDetail() const { return host_ ? host_->identification() : std::string(); }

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

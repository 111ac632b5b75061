#include "extension/runtime/CaptureTunnel.hpp"

#include "extension/core/ExtensionLog.hpp"

#include <string>

namespace kv::ext {

CaptureTunnel::CaptureTunnel(ExtensionRuntime& runtime, netext::CaptureBackend backend)
    : runtime_(runtime), backend_(backend) {}

CaptureTunnel::~CaptureTunnel() { stop(); }

std::optional<kv::Error> CaptureTunnel::start() {
    netext::TunnelHostOptions options;
    options.backend = backend_;
    auto environment = runtime_.providerEnvironment();
    host_ = std::make_unique<netext::TunnelHost>(io_, options, [environment] {
        return std::make_shared<TransparentProxyProvider>(environment);
    });
    netext::ProviderControlOptions controlOptions;
    controlOptions.socketPath = netext::defaultControlSocketPath();
    controlOptions.allowedUser = runtime_.settings().applicationUser;
    control_ = std::make_unique<netext::ProviderControlServer>(runtime_.mainLoop(), *host_, controlOptions);
    if (auto error = control_->start()) {
        KV_EXT_LOG(error, "main", "Cannot open the provider control socket: " + error->text());
        return error;
    }
    sleepMonitor_ = std::make_unique<netext::LogindSleepMonitor>(runtime_.mainLoop(), *host_);
    sleepMonitor_->start();
    for (unsigned i = 0; i < runtime_.settings().tunnelThreads; ++i) {
        threads_.emplace_back([this, i] {
            kv::log::setCurrentThreadName("tunnel-" + std::to_string(i));
            io_.run();
        });
    }
    return std::nullopt;
}

void CaptureTunnel::stop() {
    if (sleepMonitor_) sleepMonitor_->stop();
    if (control_) control_->stop();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    host_.reset();
}

}  // namespace kv::ext

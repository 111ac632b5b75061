// kestrelvane-ext-testing: the extension with the test doubles that the shipped program
// never carries. KV_EXT_STUB_PROVIDER=1 runs the stand-in provider instead of the tunnel;
// KV_EXT_CAPTURE_BACKEND=memory captures in memory instead of with kernel rules. Both are
// read once, here. Everything else is the shipped program's runtime.

#include "extension/runtime/CaptureTunnel.hpp"
#include "extension/runtime/ExtensionRuntime.hpp"
#include "tests/extension/stub/StubProvider.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/netext/SocketMark.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

struct TestingOptions {
    bool stubProvider = false;
    kv::netext::CaptureBackend backend = kv::netext::CaptureBackend::nftables;

    static TestingOptions fromEnvironment() {
        TestingOptions o;
        const char* stub = std::getenv("KV_EXT_STUB_PROVIDER");
        o.stubProvider = stub && std::string_view(stub) == "1";
        const char* backend = std::getenv("KV_EXT_CAPTURE_BACKEND");
        if (backend && std::string_view(backend) == "memory") o.backend = kv::netext::CaptureBackend::memory;
        return o;
    }
};

/// Runs the stand-in provider beside the service.
class StubProviderHost final : public kv::ext::ProviderHost {
public:
    explicit StubProviderHost(kv::ext::ExtensionRuntime& runtime)
        : stub_(std::make_shared<kv::ext::StubProvider>(kv::ext::StubProvider::Environment{
              runtime.scheduler(), runtime.mainLoop().get_executor(), runtime.service(), runtime.statistics(),
              runtime.profiles(), runtime.tpProvider()})) {}

    std::optional<kv::Error> start() override {
        stub_->start();
        return std::nullopt;
    }
    void stop() override { stub_->stop(); }

private:
    std::shared_ptr<kv::ext::StubProvider> stub_;
};

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);  // as the shipped extension: EPIPE is handled where it comes
    const auto testing = TestingOptions::fromEnvironment();
    // Every relayed connection holds descriptors: take all the system grants.
    kv::async::raiseDescriptorLimit();
    kv::ext::ExtensionRuntime::Options options;
    options.settings = kv::ext::ExtensionSettings::fromEnvironment();
    options.dns = kv::ext::RemoteDNSSettings::fromEnvironment();
    options.prepareSocket = [](int fd) { return kv::netext::markSocket(fd); };
    const kv::Clock& clock = kv::systemClock();
    kv::ext::ExtensionRuntime runtime(std::move(options), clock);
    if (testing.stubProvider) {
        StubProviderHost stub(runtime);
        return runtime.run(stub);
    }
    kv::ext::CaptureTunnel tunnel(runtime, testing.backend);
    return runtime.run(tunnel);
}

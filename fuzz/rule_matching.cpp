// Rule engine: a profile from the input, then flow decisions and the remote-DNS questions
// for names, addresses and ports from the input.

#include "platform/base/Clock.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/log/Log.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace {

const kv::Clock& systemClock = kv::systemClock();

// A leading bool decides whether there is text at all, so a missing value and an empty string are
// both tried.
std::optional<std::string> maybeText(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) return std::nullopt;
    return input.ConsumeRandomLengthString(64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logging = [] {
        // Set once per process, on the first input.
        kv::log::Logger::named("extension").setLevel(kv::log::Level::debug);  // build every line
        return true;
    }();
    (void)logging;
    FuzzedDataProvider input(data, size);
    std::unique_ptr<kv::ProxyProfileProvider> engine;
    try {
        engine = std::make_unique<kv::ProxyProfileProvider>(input.ConsumeRandomLengthString(4096), systemClock);
    } catch (const kv::ProxyProfileError&) {
        return 0;
    }
    // All flows of one input share an engine, so whatever it keeps from one flow is in place for
    // the next. The loop ends early once the input is used up, since later flows would only repeat
    // empty values.
    for (int flow = 0; flow < 8 && input.remaining_bytes() > 0; ++flow) {
        // Address and port are arbitrary text and need not parse; the engine has to return a
        // decision for malformed ones too.
        auto address = input.ConsumeRandomLengthString(48);
        auto port = input.ConsumeRandomLengthString(8);
        auto app = maybeText(input);
        auto host = maybeText(input);
        auto first = engine->matchTrafficAction(address, port, app, host);
        if (engine->matchTrafficAction(address, port, app, host) != first) std::abort();  // cached: the same
        // These questions take a plain hostname, so a flow without one skips them.
        if (host) {
            (void)engine->shouldSynthesizeFakeIP(*host, app);
            (void)engine->ruleForHostname(*host);
            (void)engine->isExcludedFromRemoteDNS(*host);
        }
        (void)engine->resolvedProxyTargetHost(address, host);
        kv::RemoteDNSRouteDiagnosticRequest request;
        // Without a hostname the address text is asked about instead, so the diagnosis runs for
        // every flow.
        request.hostname = host.value_or(address);
        request.port = input.ConsumeIntegral<std::uint16_t>();
        (void)engine->diagnoseRemoteDNSRoute(request, systemClock.wallNow());
    }
    return 0;
}

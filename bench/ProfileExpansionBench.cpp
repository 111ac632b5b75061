// Hostile profiles, end to end: read the profile and build its index, make the capture
// settings, compile them and render the nftables table. Reports wall time per run and
// the peak resident memory above the start of the case (VmHWM, reset per case).
// Aim: the two small profiles in under 100 ms and 64 MB; any 1 MiB profile in under
// 1 s and 256 MB.

#include "platform/base/SystemClock.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using kv::ProxyProfileProvider;
using kv::log::Level;

const kv::Clock& systemClock = kv::systemClock();

std::string rule(const std::string& name, const std::string& ports, const std::string& targets) {
    std::string out = "<Rule><enabled>true</enabled><Name>" + name + "</Name><Action><type>Block</type></Action>";
    if (!ports.empty()) out += "<Ports>" + ports + "</Ports>";
    if (!targets.empty()) out += "<Targets>" + targets + "</Targets>";
    return out + "</Rule>";
}

std::string profile(const std::string& rules) {
    return "<ProxyProfile><ProxyList/><RuleList>" + rules + "</RuleList></ProxyProfile>";
}

constexpr std::size_t kMiB = 1 << 20;

// Repeats `item(i)` until the text reaches `bytes`.
std::string repeated(std::size_t bytes, const std::function<std::string(std::size_t)>& item) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) out += item(i);
    return out;
}

std::string dotted(std::size_t value) {
    return fmt::format("{}.{}.{}.{}", (value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

struct Case {
    const char* name;
    std::function<std::string()> bytes;
};

const Case kCases[] = {
    // 213 bytes: every port of almost every IPv4 address (4,063,108 rules as the profile reads).
    {"WideRange213B", [] { return profile(rule("r", "1-65535", "0.0.0.1-255.255.255.254")); }},
    // 32 KiB: 4,096 full port ranges on the global rules.
    {"FullPortRanges32KiB", [] { return profile(rule("r", repeated(32 * 1024 - 100, [](auto) { return "0-65535;"; }), "")); }},
    // 1 MiB each:
    {"FullPortRanges1MiB", [] { return profile(rule("r", repeated(kMiB - 100, [](auto) { return "0-65535;"; }), "")); }},
    {"NestedPortRanges1MiB",
     [] { return profile(rule("r", repeated(kMiB - 100, [](auto i) { return fmt::format("{}-{};", 1 + i % 30000, 65534 - i % 30000); }), "")); }},
    {"RangeTargets1MiB",
     [] { return profile(rule("r", "1-65535", repeated(kMiB - 100, [](auto) { return "0.0.0.1-255.255.255.254;"; }))); }},
    {"TargetsTimesPorts1MiB",  // 300 KB of single ports on 700 KB of distinct addresses
     [] {
         return profile(rule("r", repeated(300 * 1024, [](auto i) { return fmt::format("{};", 1 + 2 * (i % 32767)); }),
                             repeated(700 * 1024, [](auto i) { return dotted(0x0A000000 + 2 * i) + ";"; })));
     }},
    {"ManyRulesDistinctPorts1MiB",  // one wide rule with a long port list, then a rule per port
     [] {
         std::string rules = rule("base", repeated(100 * 1024, [](auto i) { return fmt::format("{};", 1 + 2 * (i % 32767)); }), "0.0.0.0/1");
         rules += repeated(900 * 1024, [](auto i) {
             return rule(fmt::format("r{}", i), std::to_string(2 + 2 * (i % 32000)), dotted(0x0B000000 + 2 * i));
         });
         return profile(rules);
     }},
    {"HostnameTargets1MiB",
     [] { return profile(rule("r", "80;443", repeated(kMiB - 100, [](auto i) { return fmt::format("h{}.test;", i); }))); }},
};

std::size_t readStatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string_view(field).size()));
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ProfileToCaptureTable(benchmark::State& state) {
    const auto& c = kCases[state.range(0)];
    const auto bytes = c.bytes();
    state.SetLabel(fmt::format("{} ({} bytes)", c.name, bytes.size()));

    // The extension logs at debug; count what reaches a destination.
    auto& logger = kv::log::Logger::named("extension");
    logger.setLevel(Level::debug);
    auto records = std::make_shared<std::atomic<std::size_t>>(0);
    auto counter = std::make_shared<kv::log::CallbackDestination>([records](const kv::log::Record&) { ++*records; });
    logger.addDestination(counter);

    resetPeak();
    const auto base = readStatusKiB("VmRSS:");
    std::size_t rules = 0, elements = 0, classes = 0, text = 0;
    for (auto _ : state) {
        ProxyProfileProvider engine(bytes, systemClock);
        auto settings = engine.makeProxySettings();
        auto compiled = kv::netext::compileCaptureRules(settings);
        kv::netext::CaptureRulesetConfig config;
        config.tcpPort4 = config.tcpPort6 = 4000;
        config.udpPort4 = config.udpPort6 = 4001;
        auto table = kv::netext::renderNftablesRuleset(compiled, config);
        rules = settings.includedNetworkRules.size();
        elements = compiled.elementCount();
        classes = compiled.classCount();
        text = table.size();
        benchmark::DoNotOptimize(table.data());
    }
    const auto peak = readStatusKiB("VmHWM:");
    logger.removeDestination(counter);

    state.counters["rules"] = static_cast<double>(rules);
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["classes"] = static_cast<double>(classes);
    state.counters["table_KiB"] = static_cast<double>(text / 1024);
    state.counters["log_records"] = static_cast<double>(*records) / static_cast<double>(state.iterations());
    state.counters["peak_MB"] = static_cast<double>(peak > base ? peak - base : 0) / 1024.0;
}
BENCHMARK(BM_ProfileToCaptureTable)
    ->DenseRange(0, static_cast<int>(std::size(kCases)) - 1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

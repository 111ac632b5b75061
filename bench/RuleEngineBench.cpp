// Rule engine: flow decisions (cache hit and miss) and engine construction for a
// profile of 1,000 rules.

#include "platform/base/SystemClock.hpp"
#include "tests/support/Clocks.hpp"
#include "platform/log/Log.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

using kv::ProxyProfileProvider;
using kv::log::Level;

const kv::Clock& systemClock = kv::systemClock();

// Mixed rules: application lists, host globs, address ranges, wildcards, CIDR blocks
// (IPv4 and IPv6) and port lists. One in four rules has no ports, so a miss walks all rules.
std::string profileBytes(int count) {
    std::string rules;
    for (int i = 0; i < count; ++i) {
        std::string apps, targets, ports, type = "Direct", value;
        switch (i % 4) {
            case 0:
                if (i % 8 == 0) apps = fmt::format("app{};*helper{};tool{}*", i, i, i);
                targets = fmt::format("*.svc{}.test;h?st{}.test;api{}.test", i, i, i);
                type = "Proxy";
                value = "p1";
                break;
            case 1:
                targets = fmt::format("10.{}.{}.0-10.{}.{}.255", i / 256, i % 256, i / 256, i % 256);
                ports = fmt::format("8000-8100;{}", 1000 + i);
                type = "Block";
                break;
            case 2:
                targets = fmt::format("172.{}.*;cdn{}.example.test", i % 256, i);
                ports = "80;443";
                break;
            default:
                targets = fmt::format("exact{}.test;10.{}.0.0/16;fd{:02x}:{}::/48", i, 100 + i % 100, i % 256, i);
                apps = fmt::format("client{}", i);
                break;
        }
        rules += "<Rule><enabled>true</enabled><Name>rule" + std::to_string(i) + "</Name>";
        if (!apps.empty()) rules += "<Applicaitons>" + apps + "</Applicaitons>";
        rules += "<Action><type>" + type + "</type>" + value + "</Action>";
        if (!ports.empty()) rules += "<Ports>" + ports + "</Ports>";
        rules += "<Targets>" + targets + "</Targets></Rule>";
    }
    return "<ProxyProfile><ProxyList><Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port>"
           "<Address>127.0.0.1</Address></Proxy></ProxyList><RuleList>" +
           rules + "</RuleList></ProxyProfile>";
}

const std::string& profile1000() {
    static const std::string bytes = profileBytes(1000);
    return bytes;
}

// Sets the "extension" logger for one benchmark: off, or debug into a destination
// that only counts records.
class LogSetting {
public:
    explicit LogSetting(bool on) : logger_(kv::log::Logger::named("extension")) {
        logger_.removeAllDestinations();
        logger_.setLevel(on ? Level::debug : Level::none);
        if (on) logger_.addDestination(counter_);
    }
    ~LogSetting() {
        logger_.removeAllDestinations();
        logger_.setLevel(Level::none);
    }
    std::uint64_t records() const { return *count_; }

private:
    kv::log::Logger& logger_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<kv::log::CallbackDestination> counter_ =
        std::make_shared<kv::log::CallbackDestination>([c = count_](const kv::log::Record&) { ++*c; });
};

void BM_MatchCacheHit(benchmark::State& state) {
    LogSetting log(state.range(0) != 0);
    ProxyProfileProvider engine(profile1000(), systemClock);
    // Matched by the last rule that has an application list and a host glob.
    auto warm = engine.matchTrafficAction("198.18.3.4", "443", "Tool992x", "a.svc992.test");
    if (!warm) state.SkipWithError("flow did not match");
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.matchTrafficAction("198.18.3.4", "443", "Tool992x", "a.svc992.test"));
    state.counters["records/op"] = benchmark::Counter(static_cast<double>(log.records()), benchmark::Counter::kAvgIterations);
}

// Every decision finds its cache entry stale (the injected clock moves 601 s per
// call), so the rules run each time while the cache size stays constant. The second
// argument picks an IPv6 destination that the IPv6 blocks are tested against.
void BM_MatchCacheMiss(benchmark::State& state) {
    const char* address = state.range(1) != 0 ? "fd66:5::5" : "198.18.5.5";
    LogSetting log(state.range(0) != 0);
    kv::testing::ManualClock clock;
    ProxyProfileProvider engine(profile1000(), clock);
    std::vector<std::string> hosts;
    for (int i = 0; i < 64; ++i) hosts.push_back(fmt::format("www{}.nomatch.test", i));
    std::size_t i = 0;
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(601));
        auto action = engine.matchTrafficAction(address, "443", "browser", hosts[i++ % hosts.size()]);
        benchmark::DoNotOptimize(action);
    }
    state.counters["records/op"] = benchmark::Counter(static_cast<double>(log.records()), benchmark::Counter::kAvgIterations);
}

// New flow keys on every call, with the real clock: the cache fills up to its
// limit and is trimmed as it goes.
void BM_MatchMissGrowingCache(benchmark::State& state) {
    LogSetting log(false);
    ProxyProfileProvider engine(profile1000(), systemClock);
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto host = fmt::format("h{}.nomatch.test", n++);
        state.ResumeTiming();
        benchmark::DoNotOptimize(engine.matchTrafficAction("198.18.5.5", "443", "browser", host));
    }
}

void BM_BuildEngine(benchmark::State& state) {
    LogSetting log(false);
    const auto& bytes = profile1000();
    for (auto _ : state) {
        ProxyProfileProvider engine(bytes, systemClock);
        benchmark::DoNotOptimize(engine.ruleIndexInfo().enabledRules.size());
    }
}

void BM_MakeProxySettings(benchmark::State& state) {
    LogSetting log(false);
    ProxyProfileProvider engine(profile1000(), systemClock);
    for (auto _ : state) benchmark::DoNotOptimize(engine.makeProxySettings().includedNetworkRules.size());
}

}  // namespace

BENCHMARK(BM_MatchCacheHit)->ArgName("logging")->Arg(0)->Arg(1);
BENCHMARK(BM_MatchCacheMiss)->ArgNames({"logging", "v6"})->Args({0, 0})->Args({1, 0})->Args({0, 1});
BENCHMARK(BM_MatchMissGrowingCache);
BENCHMARK(BM_BuildEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeProxySettings)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

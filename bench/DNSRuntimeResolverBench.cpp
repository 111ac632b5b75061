// Fake-address table: lookups both ways with 100,000 live entries, and allocation.
#include "extension/dns/DNSMessage.hpp"
#include "extension/dns/DNSRuntimeResolver.hpp"
#include "tests/support/Clocks.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using kv::ext::DNSRuntimeResolver;

namespace {

constexpr std::size_t liveEntries = 100'000;

struct Table {
    kv::testing::ManualClock clock{DNSRuntimeResolver::TimePoint{} + std::chrono::hours(1)};
    DNSRuntimeResolver resolver{clock, 1};
    std::vector<std::string> names;
    std::vector<std::string> ips;

    // Entries are created `step` apart.
    explicit Table(std::size_t count, std::chrono::steady_clock::duration step = {}) {
        for (std::size_t i = 0; i < count; ++i) {
            clock.advance(step);
            names.push_back("host-" + std::to_string(i) + ".bench.test");
            ips.push_back(*resolver.fakeIP(names.back()));
        }
    }
};

// Shared by the threaded runs; the clock never moves, so nothing expires.
Table& liveTable() {
    static Table table(liveEntries);
    return table;
}

void BM_HostnameForFakeIP(benchmark::State& state) {
    Table& t = liveTable();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.resolver.hostname(t.ips[i % liveEntries]));
        i += 104729;
    }
}
BENCHMARK(BM_HostnameForFakeIP)->ThreadRange(1, 4)->UseRealTime();

// A name that has an address: normalise, find, renew.
void BM_FakeIPForLiveName(benchmark::State& state) {
    Table& t = liveTable();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.resolver.fakeIP(t.names[i % liveEntries]));
        i += 104729;
    }
}
BENCHMARK(BM_FakeIPForLiveName)->ThreadRange(1, 4)->UseRealTime();

// New names in steady state: `live` entries stay live, one expires per allocation.
void BM_FakeIPAllocate(benchmark::State& state) {
    const auto live = static_cast<std::size_t>(state.range(0));
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(DNSRuntimeResolver::ttl) /
                      static_cast<std::int64_t>(live);
    Table t(live, step);
    std::vector<std::string> fresh;
    for (std::size_t i = 0; i < 1'000'000; ++i) fresh.push_back("new-" + std::to_string(i) + ".bench.test");
    std::size_t i = 0;
    for (auto _ : state) {
        t.clock.advance(step);
        auto ip = t.resolver.fakeIP(fresh[i++ % fresh.size()]);
        if (!ip) state.SkipWithError("pool exhausted");
        benchmark::DoNotOptimize(ip);
    }
    state.counters["live"] = static_cast<double>(t.resolver.size());
}
BENCHMARK(BM_FakeIPAllocate)->Arg(100'000)->Arg(DNSRuntimeResolver::maxHostCount - 64);

// Every entry expires at once, then the next call purges them all.
void BM_PurgeAfterIdle(benchmark::State& state) {
    std::unique_ptr<Table> t;
    for (auto _ : state) {
        state.PauseTiming();
        t.reset();
        t = std::make_unique<Table>(liveEntries);
        t->clock.advance(DNSRuntimeResolver::ttl);
        state.ResumeTiming();
        benchmark::DoNotOptimize(t->resolver.fakeIP("after-idle.test"));
    }
}
BENCHMARK(BM_PurgeAfterIdle)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

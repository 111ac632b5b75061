// One pushed statistics table of N live connections applied to the connection list,
// as the installer does every 0.5 s: an update per row, then the removal step.

#include "app/Models/ConnectionManager.hpp"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <unordered_set>
#include <vector>

namespace {

void BM_PushTable(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    kv::task::ManualScheduler time;
    kv::app::ConnectionManager manager(time);
    std::vector<kv::ProxyConnection> table;
    for (std::size_t i = 0; i < n; ++i) {
        kv::ProxyConnection c("app", "127.0.0.1:443", "127.0.0.1:1080", kv::ProxyConnectionStatus::connected,
                              std::chrono::system_clock::now(), "rule");
        manager.addConnection(kv::app::Connection{c, std::nullopt, std::chrono::system_clock::now()});
        table.push_back(c);
    }
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        ++bytes;
        std::unordered_set<kv::UUID> ids;
        ids.reserve(n);
        for (const auto& c : table) {
            manager.updateConnection(c.id, c.status, bytes, bytes);
            ids.insert(c.id);
        }
        manager.removeConnectionsNotIn(std::move(ids));
        QCoreApplication::sendPostedEvents();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PushTable)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// One pushed statistics table of N live connections applied to the connection list,
// as the installer does every 0.5 s: an update per row, then the removal step. The
// second benchmark adds the window's connection table on top: its model takes the row
// signals and the visible rows are repainted (aim: under 5 ms at 5,000 rows).

#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <QApplication>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Reads this process's resident memory from Linux's status file. For "VmRSS:   1234 kB" the parse
// starts after the six-character label, skips the blanks and stops at the unit, giving 1234.
// Without such a line the result is 0.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The returned copies carry the same ids as the manager's connections, which lets push address
// those rows.
std::vector<kv::ProxyConnection> fill(kv::app::ConnectionManager& manager, std::size_t n) {
    std::vector<kv::ProxyConnection> table;
    for (std::size_t i = 0; i < n; ++i) {
        // Names and addresses repeat as in real traffic: connection 300 is "app0" at 10.0.0.50.
        kv::ProxyConnection c("app" + std::to_string(i % 50), "10.0.0." + std::to_string(i % 250) + ":443",
                              "127.0.0.1:1080", kv::ProxyConnectionStatus::connected, std::chrono::system_clock::now(),
                              "rule");
        manager.addConnection(kv::app::Connection{c, std::nullopt, std::chrono::system_clock::now()});
        table.push_back(c);
    }
    return table;
}

// Every id in the table is also in the keep set, so the removal step does its full lookup yet
// drops none of these rows, and each iteration works on the same N.
void push(kv::app::ConnectionManager& manager, const std::vector<kv::ProxyConnection>& table, std::uint64_t bytes) {
    std::unordered_set<kv::UUID> ids;
    ids.reserve(table.size());
    for (const auto& c : table) {
        manager.updateConnection(c.id, c.status, bytes, bytes);
        ids.insert(c.id);
    }
    manager.removeConnectionsNotIn(std::move(ids));
    // No event loop runs here, so events posted by the update are delivered by hand and their cost
    // is part of the measurement.
    QCoreApplication::sendPostedEvents();
}

void BM_PushTable(benchmark::State& state) {
    kv::task::ManualScheduler time;
    kv::app::ConnectionManager manager(time);
    const auto table = fill(manager, static_cast<std::size_t>(state.range(0)));
    std::uint64_t bytes = 0;
    // The byte count grows each time, so no push repeats the values of the one before.
    for (auto _ : state) push(manager, table, ++bytes);
    state.SetComplexityN(state.range(0));
}
// Runs 256, 1024, 4096, 16384 and 65536 rows and fits the times to linear growth.
BENCHMARK(BM_PushTable)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oN);

void BM_PushIntoWindowTable(benchmark::State& state) {
    kv::task::ManualScheduler time;
    kv::app::ConnectionManager manager(time);
    // Taken before the view and rows exist, so the counter covers both.
    const long before = residentKiB();
    kv::app::views::ConnectionTableView view(manager);
    view.resize(860, 600);
    view.show();
    const auto table = fill(manager, static_cast<std::size_t>(state.range(0)));
    // Clears the events left by filling the table before timing starts.
    QCoreApplication::sendPostedEvents();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        push(manager, table, ++bytes);
        // repaint() paints at once, whereas update() would only post a request.
        view.table()->viewport()->repaint();
    }
    state.counters["rss_KiB"] = static_cast<double>(residentKiB() - before);
}
BENCHMARK(BM_PushIntoWindowTable)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

// The platform must be chosen before QApplication is built. The final 0 keeps a value already set
// by the caller.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Qt has taken its own arguments by now and this call removes the benchmark ones; anything
    // left over is an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

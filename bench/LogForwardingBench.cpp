// The extension's log forwarding from event-loop threads: records a relay's handlers log, handed
// to the forwarding queue once per loop turn (inside kv::log::LoopTurns) or one by one (outside).
// Every handler logs 12 records, as a relayed connection does; several handlers make a turn.
// CPU time is the process's: the forwarding thread's work counts too.

#include "extension/service/XPCLogDestination.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

using kv::ext::XPCLogDestination;

namespace {

// Measures what it costs event-loop threads to log through an XPCLogDestination whose sink only
// counts the records it is given. Each benchmark thread runs a loop of its own, and all of them
// log to one shared Forwarding that thread 0 creates before the timed loop. An iteration posts the
// handlers and runs the loop until it has no work left; afterwards thread 0 drains the destination
// and reports its counters.
constexpr int kRecordsPerHandler = 12;

struct Forwarding {
    std::atomic<std::uint64_t> forwarded{0};
    kv::log::Logger logger{"extension", kv::log::Level::debug};
    std::shared_ptr<XPCLogDestination> destination;

    Forwarding() {
        destination = std::make_shared<XPCLogDestination>(
            [this](kv::ByteBuffer frames, std::size_t count) {
                benchmark::DoNotOptimize(frames.data());
                forwarded.fetch_add(count, std::memory_order_relaxed);
            },
            1 << 16);
        logger.addDestination(destination);
    }
};

std::mutex setupMutex;
std::unique_ptr<Forwarding> shared;

void logFromLoop(benchmark::State& state, bool perTurn) {
    // The benchmark library holds all threads at the start of the timed loop until each has
    // arrived, so the others read shared, inside that loop, only after it is set.
    if (state.thread_index() == 0) {
        std::lock_guard lock(setupMutex);
        shared = std::make_unique<Forwarding>();
    }
    const int handlers = static_cast<int>(state.range(0));
    asio::io_context loop(1);
    std::optional<kv::log::LoopTurns> turns;
    if (perTurn) turns.emplace([&loop](std::function<void()> f) { asio::post(loop, std::move(f)); });
    for (auto _ : state) {
        Forwarding& f = *shared;
        for (int h = 0; h < handlers; ++h)
            asio::post(loop, [&f, h] {
                for (int i = 0; i < kRecordsPerHandler; ++i)
                    KV_LOG_FN(f.logger, kv::log::Level::debug, "relay(_:to:)",
                              fmt::format("connection {} step {}: 127.0.0.1:{} -> 198.18.0.{}:443 via proxy", h, i,
                                          40000 + h, h % 250));
            });
        // run() leaves the io_context stopped once it is out of work; without restart the next
        // iteration's run() would return without calling a handler.
        loop.restart();
        loop.run();
    }
    turns.reset();
    state.SetItemsProcessed(state.iterations() * handlers * kRecordsPerHandler);
    if (state.thread_index() == 0) {
        std::lock_guard lock(setupMutex);
        shared->destination->waitUntilDrained(std::chrono::seconds(10));
        state.counters["dropped"] = static_cast<double>(shared->destination->droppedTotal());
        // The hand-overs of all threads are added up in one destination, while iterations() counts
        // this thread's only, hence the factor threads(): 4 threads with 100 iterations each make
        // 400 turns.
        state.counters["handOversPerTurn"] = static_cast<double>(shared->destination->handOvers()) /
                                             static_cast<double>(state.iterations() * state.threads());
    }
}

void BM_LogPerRecord(benchmark::State& state) { logFromLoop(state, false); }
void BM_LogPerTurn(benchmark::State& state) { logFromLoop(state, true); }

void shape(benchmark::internal::Benchmark* b) {
    b->ArgName("handlers")->Arg(1)->Arg(4)->Arg(16)->Threads(1)->Threads(4)->MeasureProcessCPUTime()->UseRealTime();
}

}  // namespace

BENCHMARK(BM_LogPerRecord)->Apply(shape);
BENCHMARK(BM_LogPerTurn)->Apply(shape);

BENCHMARK_MAIN();

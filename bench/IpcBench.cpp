// IPC throughput over a real Unix socket: one-way log-sized messages and
// call round trips.

#include "platform/async/EventLoopThread.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/ipc/Listener.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

using namespace kv::ipc;
using kv::async::EventLoopThread;

namespace {

// Measures message passing between a client connection and a listener that live in one process and
// meet at a socket in a fresh temporary directory. Link builds both ends, each on the executor of
// its own thread, and removes the directory when it goes. The one-way benchmark sends data that
// the server's handler counts, then waits for that count; the round-trip benchmark waits for each
// reply before it calls again.
Interface benchInterface() {
    return {{"log:", {{ValueKind::data}, false}}, {"ping:", {{}, true, {ValueKind::boolean}}}};
}

struct Link {
    std::filesystem::path dir;
    EventLoopThread serverThread{"bench-server"};
    EventLoopThread clientThread{"bench-client"};
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> client;
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t received = 0;

    Link() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvipcbench-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so it needs the
        // string's own buffer, and tmpl holds the real path afterwards.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        ListenerOptions lo;
        lo.socketPath = dir / "bench.sock";
        static const kv::Clock& clock = kv::systemClock();
        listener = Listener::create(serverThread.executor(), lo, clock);
        listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
            ExportedObject o(benchInterface());
            o.on("log:", [this](Values, Reply) {
                 std::lock_guard lock(m);
                 ++received;
                 cv.notify_all();
             }).on("ping:", [](Values, Reply r) { r({true}); });
            c->setExportedObject(std::move(o));
            c->resume();
            return true;
        });
        // The delegate is set before this call and the client connects after it, so the socket
        // file exists by then.
        if (listener->resume()) std::abort();
        ClientOptions co;
        co.socketPath = lo.socketPath;
        client = Connection::connectTo(clientThread.executor(), co);
        client->resume();
    }
    ~Link() {
        client->invalidate();
        listener->invalidate();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void waitFor(std::uint64_t n) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return received >= n; });
    }
};

void BM_OneWayLogMessages(benchmark::State& state) {
    Link link;
    auto proxy = link.client->remoteObjectProxy();
    std::string line(200, 'x');
    std::uint64_t sent = 0;
    for (auto _ : state) {
        proxy.send("log:", {Value::data(line)});
        ++sent;
    }
    link.waitFor(sent);
    auto stats = link.client->statistics();
    // Above 1 when frames share a write: 1000 frames in 50 writes give 20. The max avoids dividing
    // by zero.
    state.counters["frames/write"] = double(stats.framesSent) / double(std::max<std::uint64_t>(1, stats.socketWrites));
    state.SetItemsProcessed(std::int64_t(sent));
}
BENCHMARK(BM_OneWayLogMessages)->UseRealTime();

void BM_CallRoundTrip(benchmark::State& state) {
    Link link;
    auto proxy = link.client->remoteObjectProxy();
    for (auto _ : state) {
        std::promise<void> done;
        proxy.call("ping:", {}, [&](Values) { done.set_value(); });
        // The callback refers to done on this stack frame, so the iteration must not end before
        // the reply.
        done.get_future().wait();
    }
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

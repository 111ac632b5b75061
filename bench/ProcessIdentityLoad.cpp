// Source-process lookup under load: many short-lived processes connect at once, and every
// accepted connection is looked up as the capture layer looks it up (on an identity thread,
// batched). Rows, in one run and one network namespace of its own: the previous search and the
// current one, each at every parallelism asked for. Needs root.
//
//   ProcessIdentityLoad [--connections N] [--parallel P[,P...]] [--client fork|curl]
//
// Clients: "fork" (default) forks one process per connection; it starts a helper thread that
// ends a moment after the connection is made, as curl's resolver thread does. "curl" runs curl per
// connection against a name in a hosts file of the namespace's own (curl then resolves in a
// thread). A lookup is lost when it gives no process, wrong when it gives another process than
// the client. Cost: processor time of the identity thread spent looking up, per connection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <time.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/PreviousOwnerSearch.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/proc/IdentityQueue.hpp"
#include "platform/proc/ProcessInfo.hpp"

// Runs the same connection load against two identity queues and prints a row of losses, errors and
// cost for each. main() isolates itself in its own namespaces, and runRow() then accepts
// connections on an event loop while a second copy of this program, started with "load", produces
// the clients. serveOne() passes each connection to the queue, holds the client's reply back until
// the answer has come from the identity thread, and checks the answer against what the client says
// of itself. The end of the driver's output closes the acceptor, which lets the loop run dry and
// the row finish.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kv::proc::AuditToken;
using kv::proc::ConnectionKey;
using Done = std::function<void(std::optional<AuditToken>)>;
using kv::async::useTuple;
constexpr const char* kHost = "www.example.test";

// ---- clients (a process of their own, started by the bench) ------------------------------------

int forkClient(std::uint16_t port) {
    int release[2];
    if (::pipe(release) != 0) return 1;
    // Ends a moment after the connection is made (up to a millisecond, by the pid): its id is
    // the newest when the lookup runs, and it may end during the lookup.
    std::thread helper([&] {
        char byte;
        (void)!::read(release[0], &byte, 1);
        const auto until = Clock::now() + std::chrono::microseconds(::getpid() * 7919 % 1000);
        while (Clock::now() < until) {
        }
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    (void)!::write(release[1], "x", 1);
    // The byte is written whether or not connect() succeeded, so the helper leaves its read and
    // the join can return.
    helper.join();
    std::int32_t pid = ::getpid();
    char reply = 0;
    // The pid goes out in host byte order, as both ends are on one machine. Waiting for the reply
    // keeps this process and its socket alive until the server has its answer.
    ok = ok && ::write(fd, &pid, sizeof pid) == sizeof pid && ::read(fd, &reply, 1) == 1;
    ::close(fd);
    return ok ? 0 : 1;
}

/// Keeps `parallel` clients running until `count` have run; prints the number that failed.
int loadDriver(const std::string& client, int count, int parallel, std::uint16_t port) {
    const std::string url = "http://" + std::string(kHost) + ":" + std::to_string(port) + "/";
    int running = 0, started = 0, failed = 0;
    auto reapOne = [&] {
        int status = 0;
        if (::waitpid(-1, &status, 0) > 0) {
            --running;
            // Death by a signal counts as a failure, as does a non-zero exit status.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
    };
    while (started < count) {
        while (running < parallel && started < count) {
            pid_t child = -1;
            if (client == "curl") {
                const char* argv[] = {"curl", "-q", "-s", "-o", "/dev/null", "--max-time", "20", url.c_str(), nullptr};
                if (::posix_spawnp(&child, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
                    child = -1;
            } else {
                child = ::fork();
                // _exit() skips the exit handlers and stdio buffers copied from the driver, whose
                // standard output must carry nothing but the final number.
                if (child == 0) ::_exit(forkClient(port));
            }
            if (child < 0) {
                ++failed;
            } else {
                ++running;
            }
            // A client that could not be started counts as started and failed, so the loop still
            // reaches count.
            ++started;
        }
        // All slots are taken or all clients started, so this blocks until one ends. If no child
        // is running, waitpid fails and nothing changes.
        reapOne();
    }
    while (running > 0) reapOne();
    std::printf("%d\n", failed);
    return 0;
}

// Gives the processor time of the calling thread, so both ends of a measured span must be taken on
// the same thread.
std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// ---- the identity queue as it was (no second look) ---------------------------------------------

class PreviousQueue {
public:
    // The work guard keeps run() from returning while the queue is idle. thread_ is the last
    // member, so all that the new thread uses is built before it starts.
    PreviousQueue() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~PreviousQueue() {
        guard_.reset();
        // Handlers still waiting are dropped by stop(), and their requests get no answer, so the
        // caller must have its answers before the queue goes.
        io_.stop();
        thread_.join();
    }
    void identify(const ConnectionKey& key, Done done) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({key, std::move(done)});
            // One posted handler serves everything queued until it runs: three calls made before
            // the thread gets to it give one batch of three.
            if (scheduled_) return;
            scheduled_ = true;
        }
        asio::post(io_, [this] {
            std::vector<std::pair<ConnectionKey, Done>> batch;
            {
                std::lock_guard lock(mutex_);
                batch.swap(queue_);
                // Cleared under the same lock as the swap, so a request either is in this batch or
                // posts a handler for the next one.
                scheduled_ = false;
            }
            std::vector<ConnectionKey> keys;
            for (auto& request : batch) keys.push_back(request.first);
            auto started = threadCpuTime();
            auto tokens = identifier_.auditTokens(keys);
            // Only the lookup is timed, not the callbacks, which also read the process name. busy_
            // is touched on this thread alone and therefore needs no lock.
            busy_ += threadCpuTime() - started;
            for (std::size_t i = 0; i < batch.size(); ++i) batch[i].second(tokens[i]);
        });
    }
    // Reads busy_ through a handler on the queue's thread, after the batches posted earlier. It
    // blocks for the result, so calling it from a callback of this queue would wait forever.
    std::chrono::nanoseconds busy() {
        std::promise<std::chrono::nanoseconds> value;
        asio::post(io_, [&] { value.set_value(busy_); });
        return value.get_future().get();
    }

private:
    kv::bench::PreviousIdentifier identifier_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::mutex mutex_;
    std::vector<std::pair<ConnectionKey, Done>> queue_;
    bool scheduled_ = false;
    std::chrono::nanoseconds busy_{};
    std::thread thread_;
};

// ---- one row -------------------------------------------------------------------------------------

struct Row {
    std::string search;
    int parallel = 0;
    int connections = 0;
    int accepted = 0;
    int lost = 0;
    int wrong = 0;
    int clientFailures = 0;
    std::size_t retried = 0;
    double costMicros = 0;        // identity thread, per connection
    double p99LatencyMicros = 0;  // accept -> answer
};

struct Outcome {
    std::optional<AuditToken> token;
    std::string name;
    Clock::duration latency{};
};

// The coroutine runs on the loop's thread while the answer arrives on the identity thread. The
// callback fills outcome first and then posts to the loop, so outcome is complete when the
// coroutine resumes.
asio::awaitable<void> serveOne(asio::ip::tcp::socket socket, bool curl, Outcome* outcome, std::atomic<bool>* answered,
                               std::function<void(Done)> identify, Row& row) {
    const auto accepted = Clock::now();
    auto executor = co_await asio::this_coro::executor;
    // The answer comes on the identity thread; the name is read there too, while the client waits.
    auto ready = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
    identify([outcome, answered, ready, accepted, executor](std::optional<AuditToken> token) {
        outcome->token = token;
        outcome->name = kv::proc::sourceAppName(kv::proc::ProcessInfoCache::processInfo(token));
        outcome->latency = Clock::now() - accepted;
        // Setting the flag and cancelling both happen on the loop's thread, so they cannot fall
        // between the check of answered below and the start of the wait. The timer has no real
        // expiry; the cancel is what ends the wait.
        asio::post(executor, [answered, ready] {
            answered->store(true);
            ready->cancel();
        });
    });
    if (!answered->load()) co_await ready->async_wait(useTuple);
    // Stays 0 for curl, which sends no pid and is judged by the process name instead.
    std::int32_t pid = 0;
    if (curl) {
        asio::streambuf request;
        // Reads up to the blank line that ends the request header. The reply states a length of
        // zero and closes, so curl finishes at once.
        co_await asio::async_read_until(socket, request, "\r\n\r\n", useTuple);
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(reply), useTuple);
    } else {
        co_await asio::async_read(socket, asio::buffer(&pid, sizeof pid), useTuple);
        co_await asio::async_write(socket, asio::buffer("k", 1), useTuple);
    }
    if (!outcome->token)
        ++row.lost;
    else if (curl ? outcome->name != "curl" : outcome->token->pid != pid)
        ++row.wrong;
}

template <class Queue>
Row runRow(Queue& queue, const std::string& search, const std::string& client, int connections, int parallel,
           const std::string& self) {
    Row row{search, parallel, connections};
    asio::io_context io;
    // Port 0 lets the kernel choose a free port, which is read back below and passed to the
    // driver.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    acceptor.listen(4096);
    const auto server = acceptor.local_endpoint();
    // Each outcome and flag is allocated separately because coroutines and callbacks hold plain
    // pointers to them, and a growing vector would move its elements.
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<std::unique_ptr<std::atomic<bool>>> flags;
    int served = 0;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor.async_accept(useTuple);
                // Closing the acceptor completes the pending accept with an error; this is how the
                // loop ends.
                if (ec) co_return;
                ++row.accepted;
                std::error_code peerError;
                auto peer = socket.remote_endpoint(peerError);
                if (peerError) continue;
                // The client's address comes first and the listener's second, since the socket to
                // be found is the client's end of the connection.
                ConnectionKey key{IPPROTO_TCP, {peer.address(), peer.port()}, {server.address(), server.port()}};
                outcomes.push_back(std::make_unique<Outcome>());
                flags.push_back(std::make_unique<std::atomic<bool>>(false));
                asio::co_spawn(io,
                               serveOne(
                                   std::move(socket), client == "curl", outcomes.back().get(), flags.back().get(),
                                   [&queue, key](Done done) { queue.identify(key, std::move(done)); }, row),
                               [&](std::exception_ptr) { ++served; });
            }
        },
        asio::detached);

    // The clients: a process of their own, its output the number of clients that failed.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as standard output does not inherit close-on-exec, so the driver keeps it
    // while both original pipe ends close in it.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    auto countText = std::to_string(connections), parallelText = std::to_string(parallel),
         portText = std::to_string(server.port());
    // These six arguments are the form that main() recognises as the load mode.
    const char* argv[] = {self.c_str(),         "load",           client.c_str(), countText.c_str(),
                          parallelText.c_str(), portText.c_str(), nullptr};
    pid_t driver = -1;
    if (::posix_spawn(&driver, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Reading blocks until the last holder of the pipe's write end has exited, so it needs a
    // thread beside the loop. The parent closes its own copy of that end first, or the read would
    // never see the end.
    std::thread waiter([&] {
        std::string text;
        char buffer[64];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        ::waitpid(driver, nullptr, 0);
        row.clientFailures = std::atoi(text.c_str());
        // The acceptor belongs to the loop's thread, so the close is posted there instead of being
        // made here. Connections already accepted are still served before run() returns.
        asio::post(io, [&] { acceptor.close(); });
    });
    io.run();
    waiter.join();

    std::vector<double> latencies;
    for (auto& outcome : outcomes)
        latencies.push_back(std::chrono::duration<double, std::micro>(outcome->latency).count());
    std::sort(latencies.begin(), latencies.end());
    // With 20000 sorted values this takes index 19800; with a single value it takes index 0.
    if (!latencies.empty()) row.p99LatencyMicros = latencies[latencies.size() * 99 / 100];
    (void)served;
    return row;
}

void print(const Row& row) {
    std::printf("%-9s %8d %11d %8d %5d %6d %8zu %15d %12.1f %14.1f\n", row.search.c_str(), row.parallel,
                row.connections, row.accepted, row.lost, row.wrong, row.retried, row.clientFailures, row.costMicros,
                row.p99LatencyMicros);
    std::fflush(stdout);
}

/// A network namespace of our own with loopback up; for curl a hosts file that names loopback.
bool isolate(bool hostsFile) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    // Mounts may be shared with the namespace this one was copied from. Making them private first
    // keeps the bind mount over /etc/hosts from showing up outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Loopback starts out down in a new network namespace. The flags are read first so that only
    // IFF_UP is added to them.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    if (!up || !hostsFile) return up;
    auto hosts = std::filesystem::temp_directory_path() / ("kv-identity-hosts-" + std::to_string(::getpid()));
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before it is mounted.
    std::ofstream(hosts) << "127.0.0.1 localhost " << kHost << "\n";
    bool mounted = ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    std::filesystem::remove(hosts);  // the mount keeps it
    return mounted;
}

}  // namespace

int main(int argc, char** argv) {
    // The driver is started from inside the namespaces by a process that is root already, so this
    // branch comes before the option parsing, the root check and isolate().
    if (argc == 6 && std::string(argv[1]) == "load")
        return loadDriver(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                          static_cast<std::uint16_t>(std::atoi(argv[5])));

    int connections = 20000;
    std::vector<int> parallels{50, 200};
    std::string client = "fork";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--connections") {
            connections = std::atoi(value.c_str());
        } else if (option == "--parallel") {
            parallels.clear();
            for (std::size_t at = 0; at < value.size();) {
                auto comma = value.find(',', at);
                // For "50,200" the first comma is at 2 and gives 50, and at becomes 3; the next
                // search finds none, so the rest gives 200 and at becomes the size, which ends the
                // loop.
                parallels.push_back(std::atoi(value.substr(at, comma - at).c_str()));
                at = comma == std::string::npos ? value.size() : comma + 1;
            }
        } else if (option == "--client" && (value == "fork" || value == "curl")) {
            client = value;
        } else {
            std::fprintf(stderr, "usage: %s [--connections N] [--parallel P[,P...]] [--client fork|curl]\n", argv[0]);
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (a network namespace of its own, other users' processes)\n");
        return 2;
    }
    if (!isolate(client == "curl")) {
        std::fprintf(stderr, "could not set up a network namespace: %s\n", std::strerror(errno));
        return 2;
    }
    // The link gives the full path of the running program, which posix_spawn needs because it does
    // not search PATH.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf("client: %s, %d connections per row\n", client.c_str(), connections);
    std::printf("%-9s %8s %11s %8s %5s %6s %8s %15s %12s %14s\n", "search", "parallel", "connections", "accepted",
                "lost", "wrong", "retried", "client failures", "cost us/conn", "p99 answer us");
    for (int parallel : parallels) {
        {
            // A queue of its own for each row starts the search with empty caches, so one
            // parallelism does not profit from what the one before it learnt.
            PreviousQueue queue;
            auto row = runRow(queue, "previous", client, connections, parallel, self);
            // Divides by the connections accepted, not those asked for; the max covers a row in
            // which none arrived.
            row.costMicros =
                std::chrono::duration<double, std::micro>(queue.busy()).count() / std::max(row.accepted, 1);
            print(row);
        }
        {
            kv::proc::IdentityQueue queue;
            auto row = runRow(queue, "current", client, connections, parallel, self);
            auto counters = queue.counters();
            // Only this queue counts retries; the row of the previous search keeps the default of
            // 0.
            row.retried = counters.retried;
            row.costMicros =
                std::chrono::duration<double, std::micro>(counters.busy).count() / std::max(row.accepted, 1);
            print(row);
        }
    }
    return 0;
}

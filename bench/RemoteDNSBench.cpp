// Remote DNS through the real capture layer, measured with dnsperf in a network namespace of
// the benchmark's own (needs root): fake-address answers and forwarded answers through the
// extension's provider, against dnsmasq answering the same names directly.
//
// Each benchmark runs dnsperf once, as fast as it goes, or at KV_DNSBENCH_QPS queries per
// second. Counters: "qps" (answers per second), "lost" (queries dnsperf gave up on),
// "cpu_us_per_answer" (CPU time of the serving side per answer: the capture thread, or
// dnsmasq), "process_cpu_us_per_answer" (the whole benchmark process, so that work moved to
// another thread still counts), "syscalls_per_answer" (system calls the serving thread or
// dnsmasq made) and "allocs_per_answer" (heap allocations of the process).

#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/relay/DirectRelay.hpp"
#include "extension/core/ExtensionLog.hpp"
#include "extension/service/ProxyConnectionStats.hpp"
#include "platform/base/SystemClock.hpp"
#include "extension/dns/RemoteDNSHandler.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "extension/provider/TransparentProxyProvider.hpp"
#include "extension/service/XPCService.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "tests/support/Netns.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

namespace {
// Heap allocations of the whole process, counted by the replaced operator new below.
std::atomic<std::uint64_t> heapAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

/// Counts the system calls one thread or process enters (the raw_syscalls:sys_enter
/// tracepoint); reads 0 where tracing is not available.
class SyscallCounter {
public:
    explicit SyscallCounter(pid_t tid) {
        std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
        unsigned long long id = 0;
        if (!(idFile >> id)) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = id;
        attr.sample_period = 0;
        fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~SyscallCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    std::uint64_t read() const {
        std::uint64_t count = 0;
        if (fd_ < 0 || ::read(fd_, &count, sizeof count) != sizeof count) return 0;
        return count;
    }

private:
    int fd_ = -1;
};

constexpr const char* kServer = "10.77.0.2";
constexpr int kSeconds = 4;
constexpr int kNames = 2000;

const std::string kProfile =
    "<ProxyProfile><Options><Resolve><ViaProxy enabled=\"true\"/><ExclusionList OnlyFromListMode=\"false\">"
    "</ExclusionList></Resolve></Options><ProxyList><Proxy><id>p</id><type>SOCKS5</type><Options/><Port>1080</Port>"
    "<Address>127.0.0.1</Address></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>Bench</Name>"
    "<Action><type>Proxy</type>p</Action><Ports>443</Ports><Targets>*.managed.bench</Targets></Rule></RuleList>"
    "</ProxyProfile>";

/// CPU time (user and system) of one thread or process so far, from /proc.
std::chrono::microseconds cpuTime(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return std::chrono::microseconds((utime + stime) * 1000000ull /
                                     static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

struct Figures {
    double qps = 0;
    double completed = 0;
    double lost = 0;
};

/// The namespace with dnsmasq, the capture and the provider; built once, on first use.
class World {
public:
    static World& get() {
        static World world;
        return world;
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    bool startCapture() {
        if (host_) return true;
        thread_->call([&] {
            auto provider = provider_;
            kv::netext::TunnelHostOptions options;
            options.handBackRelay = kv::ext::directRelay(nullptr);
            host_ = std::make_unique<kv::netext::TunnelHost>(thread_->io(), clock_, options,
                                                             [provider] { return provider; });
            return 0;
        });
        std::promise<std::optional<kv::Error>> started;
        host_->startTunnel({}, [&](std::optional<kv::Error> e) { started.set_value(std::move(e)); });
        auto f = started.get_future();
        if (f.wait_for(20s) != std::future_status::ready) return false;
        return !f.get().has_value();
    }

    /// /proc stat files of the thread that serves the capture and of dnsmasq.
    std::string captureThreadStat() const { return "/proc/self/task/" + std::to_string(ioThread_) + "/stat"; }
    std::string dnsmasqStat() const { return "/proc/" + std::to_string(dnsmasqPid()) + "/stat"; }
    pid_t captureThread() const { return ioThread_; }
    /// dnsmasq itself (started through "ip netns exec", which it replaces).
    pid_t dnsmasqPid() const { return dnsmasq_.pid; }

    /// dnsperf's figures; nothing when it did not run.
    std::optional<Figures> dnsperf(const std::filesystem::path& queries) {
        std::vector<std::string> argv{"dnsperf", "-s", kServer, "-d", queries.string()};
        argv.insert(argv.end(), {"-l", std::to_string(kSeconds), "-c", "8", "-q", "200", "-t", "2"});
        // A fixed offered rate: builds compared at one rate see the same batching, so their CPU
        // and system calls per answer compare.
        if (const char* rate = std::getenv("KV_DNSBENCH_QPS"); rate && *rate) argv.insert(argv.end(), {"-Q", rate});
        auto result = ns_->exec(argv, std::chrono::seconds(kSeconds + 20));
        std::smatch qps, completed, lost;
        static const std::regex qpsLine(R"(Queries per second:\s+([0-9.]+))");
        static const std::regex completedLine(R"(Queries completed:\s+([0-9]+))");
        static const std::regex lostLine(R"(Queries lost:\s+([0-9]+))");
        if (!std::regex_search(result.output, qps, qpsLine) ||
            !std::regex_search(result.output, completed, completedLine)) {
            std::fprintf(stderr, "%s\n", result.output.c_str());
            return std::nullopt;
        }
        Figures f;
        f.qps = std::stod(qps[1]);
        f.completed = std::stod(completed[1]);
        f.lost = std::regex_search(result.output, lost, lostLine) ? std::stod(lost[1]) : 0;
        return f;
    }

    const std::filesystem::path& fakeQueries() const { return fakeQueries_; }
    kv::ext::TransparentProxyProvider& provider() { return *provider_; }
    kv::ext::RemoteDNSHandler& dns() { return *dns_; }
    const kv::ProxyProfileProvider& profile() const { return *profile_; }
    const std::filesystem::path& forwardQueries() const { return forwardQueries_; }

    ~World() {
        if (!host_) return;
        std::promise<void> stopped;
        host_->stopTunnel(kv::netext::NEProviderStopReason::userInitiated, [&] { stopped.set_value(); });
        stopped.get_future().wait_for(10s);
        thread_->call([&] {
            host_.reset();
            return 0;
        });
    }

private:
    World() {
        if (::access("/usr/bin/dnsperf", X_OK) != 0 || ::access("/usr/sbin/dnsmasq", X_OK) != 0) {
            error_ = "needs dnsperf and dnsmasq";
            return;
        }
        ns_ = kv::testing::TestNamespace::create(error_);
        if (!ns_) return;
        thread_ = std::make_unique<kv::testing::NamespaceThread>(*ns_);
        ioThread_ = thread_->call([] { return ::gettid(); });

        auto dir = std::filesystem::temp_directory_path() / ("kv-dnsbench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        fakeQueries_ = dir / "fake.txt";
        forwardQueries_ = dir / "forward.txt";
        std::ofstream fake(fakeQueries_), forward(forwardQueries_);
        for (int i = 0; i < kNames; ++i) {
            fake << "host" << i << ".managed.bench A\n";
            forward << "host" << i << ".forward.bench A\n";
        }
        dnsmasq_.start({"ip", "netns", "exec", ns_->name(), "dnsmasq", "-k", "--conf-file=/dev/null",
                        "--pid-file=", "--port=53", std::string("--listen-address=") + kServer, "--bind-interfaces",
                        "--no-resolv", "--no-hosts", "--cache-size=10000", "--address=/forward.bench/10.77.0.60"});
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = ns_->exec({"dig", "+time=1", "+tries=1", "+short", std::string("@") + kServer, "host1.forward.bench"})
                     .output == "10.77.0.60\n";
            if (!up) std::this_thread::sleep_for(50ms);
        }
        if (!up) {
            error_ = "dnsmasq did not start";
            return;
        }

        // As in the extension: its own connections carry the mark the capture lets pass.
        kv::ext::OutboundSocketPreparer mark = [](int fd) { return kv::netext::markSocket(fd); };
        settings_.dnsRuntimeEventFlushDelay = 250ms;
        scheduler_ = std::make_unique<kv::ext::AsioScheduler>(thread_->io(), clock_);
        auto tpProvider = std::make_shared<kv::ext::TunnelProviderSlot>();
        auto profiles = std::make_shared<kv::ext::ProxyProfileSlot>(clock_);
        service_ = kv::ext::XPCService::create(
            *scheduler_, thread_->io().get_executor(), settings_, {[](int) {}, [] {}},
            {tpProvider,
             std::make_shared<kv::ext::ProfileApplyQueue>(thread_->io().get_executor(), profiles, tpProvider)});
        stats_ =
            kv::ext::ProxyConnectionStats::create(*scheduler_, settings_, [s = service_] { return s->appProxy(); });
        profile_ = std::make_shared<const kv::ProxyProfileProvider>(kProfile, clock_);
        auto profile = profile_;
        kv::ext::TransparentProxyProvider::Environment e;
        e.service = service_;
        e.stats = stats_;
        e.resolver = resolver_;
        e.profile = [profile] { return profile; };
        e.tpProvider = tpProvider;
        e.settings = settings_;
        dns_ = std::make_shared<kv::ext::RemoteDNSHandler>(kv::ext::RemoteDNSSettings{}, mark);
        e.dns = dns_;
        e.prepareSocket = mark;
        e.clock = &clock_;
        e.scheduler = scheduler_.get();
        std::error_code ec;
        e.ownExecutablePath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        provider_ = std::make_shared<kv::ext::TransparentProxyProvider>(std::move(e));
    }

    struct Child {
        pid_t pid = -1;
        void start(const std::vector<std::string>& argv) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
            posix_spawn_file_actions_destroy(&actions);
        }
        ~Child() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    };

    std::string error_;
    pid_t ioThread_ = 0;
    std::unique_ptr<kv::testing::TestNamespace> ns_;
    std::unique_ptr<kv::testing::NamespaceThread> thread_;
    Child dnsmasq_;
    std::filesystem::path fakeQueries_, forwardQueries_;
    kv::ext::ExtensionSettings settings_;
    const kv::Clock& clock_ = kv::systemClock();
    std::unique_ptr<kv::ext::AsioScheduler> scheduler_;
    std::shared_ptr<kv::ext::XPCService> service_;
    std::shared_ptr<kv::ext::ProxyConnectionStats> stats_;
    std::shared_ptr<kv::ext::DNSRuntimeResolver> resolver_ = std::make_shared<kv::ext::DNSRuntimeResolver>(clock_);
    std::shared_ptr<kv::ext::TransparentProxyProvider> provider_;
    std::shared_ptr<kv::ext::RemoteDNSHandler> dns_;
    std::shared_ptr<const kv::ProxyProfileProvider> profile_;
    std::unique_ptr<kv::netext::TunnelHost> host_;
};

/// One dnsperf run; counters: answers per second, and CPU time of the serving side (the
/// capture thread, or dnsmasq) per answer, which the machine's other load disturbs less.
void measure(benchmark::State& state, const std::filesystem::path& queries, const std::string& serverStat,
             pid_t server) {
    auto& world = World::get();
    for (auto _ : state) {
        SyscallCounter syscalls(server);
        auto start = std::chrono::steady_clock::now();
        auto cpuBefore = cpuTime(serverStat);
        auto processBefore = cpuTime("/proc/self/stat");
        auto allocationsBefore = heapAllocations.load(std::memory_order_relaxed);
        auto syscallsBefore = syscalls.read();
        auto figures = world.dnsperf(queries);
        auto cpu = cpuTime(serverStat) - cpuBefore;
        auto processCpu = cpuTime("/proc/self/stat") - processBefore;
        auto allocations = heapAllocations.load(std::memory_order_relaxed) - allocationsBefore;
        auto calls = syscalls.read() - syscallsBefore;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!figures || figures->completed == 0) {
            state.SkipWithError("dnsperf gave no figures");
            return;
        }
        state.counters["qps"] = figures->qps;
        state.counters["lost"] = figures->lost;
        state.counters["cpu_us_per_answer"] = static_cast<double>(cpu.count()) / figures->completed;
        state.counters["process_cpu_us_per_answer"] = static_cast<double>(processCpu.count()) / figures->completed;
        state.counters["syscalls_per_answer"] = static_cast<double>(calls) / figures->completed;
        state.counters["allocs_per_answer"] = static_cast<double>(allocations) / figures->completed;
    }
}

// dnsmasq alone, before the capture exists: the names it answers from its own data.
void BM_DnsmasqDirect(benchmark::State& state) {
    auto& world = World::get();
    if (!world.ok()) return state.SkipWithError(world.error().c_str());
    measure(state, world.forwardQueries(), world.dnsmasqStat(), world.dnsmasqPid());
}

// Managed names answered by the extension with fake addresses.
void BM_FakeAnswersThroughCapture(benchmark::State& state) {
    auto& world = World::get();
    if (!world.ok()) return state.SkipWithError(world.error().c_str());
    if (!world.startCapture()) return state.SkipWithError("the capture did not start");
    measure(state, world.fakeQueries(), world.captureThreadStat(), world.captureThread());
}

// The same with the extension's log at warning: the cost of the per-query info lines and
// their forwarding.
void BM_FakeAnswersThroughCaptureQuietLog(benchmark::State& state) {
    auto& world = World::get();
    if (!world.ok()) return state.SkipWithError(world.error().c_str());
    if (!world.startCapture()) return state.SkipWithError("the capture did not start");
    auto& log = kv::ext::extensionLog();
    const auto level = log.level();
    log.setLevel(kv::log::Level::warning);
    measure(state, world.fakeQueries(), world.captureThreadStat(), world.captureThread());
    log.setLevel(level);
}

// Unmanaged names forwarded by the extension to dnsmasq (whose own work is not counted).
void BM_ForwardedAnswersThroughCapture(benchmark::State& state) {
    auto& world = World::get();
    if (!world.ok()) return state.SkipWithError(world.error().c_str());
    if (!world.startCapture()) return state.SkipWithError("the capture did not start");
    measure(state, world.forwardQueries(), world.captureThreadStat(), world.captureThread());
}

// The same answers in process, without sockets: the query's parse, the rule and exclusion
// checks, the fake address, the answer in the query's buffer, the event and the log line. Counter:
// heap allocations per answer (the query's copy included, as the capture makes one).
void BM_FakeAnswerInProcess(benchmark::State& state) {
    auto& world = World::get();
    if (!world.ok()) return state.SkipWithError(world.error().c_str());
    std::vector<kv::ByteBuffer> queries;
    for (int i = 0; i < kNames; ++i)
        queries.push_back(
            kv::ext::makeSelfCheckQuery(static_cast<std::uint16_t>(i), "host" + std::to_string(i) + ".managed.bench"));
    const kv::netext::NWHostEndpoint endpoint{kServer, "53"};
    const std::string app = "dnsperf";
    std::size_t next = 0, answered = 0;
    const auto allocationsBefore = heapAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const auto& query = queries[next++ % queries.size()];
        kv::ByteBuffer packet(query.begin(), query.end());
        auto local = world.dns().answerLocally(world.provider(), packet, endpoint, kv::DNSRuntimeTransport::udp,
                                               world.profile(), app);
        answered += local.answered;
        benchmark::DoNotOptimize(packet.data());
    }
    if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a query was not answered");
    state.counters["allocs_per_answer"] =
        static_cast<double>(heapAllocations.load(std::memory_order_relaxed) - allocationsBefore) /
        static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_FakeAnswerInProcess)->MinTime(1.0);
BENCHMARK(BM_DnsmasqDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FakeAnswersThroughCapture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FakeAnswersThroughCaptureQuietLog)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ForwardedAnswersThroughCapture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

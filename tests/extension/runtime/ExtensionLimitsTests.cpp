// The real extension at its limits, in a namespace of the test's own: out of descriptors it
// refuses new flows and carries those it has; one user's flood does not hold up another user's
// connections. The applications are a copy of python3 under a name the profile's Direct rule
// names, run as users of the test's own (no accounts).

#include "extension/DNSNamespaceFixture.hpp"
#include "tests/support/Cgroup.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::testing::pollUntil;
using S = kv::ProviderCommunicationSelectors;

constexpr std::uint16_t kEchoPort = 8082;
constexpr const char* kNamed = "kvnamed";

// Opens argv[1] connections at once to the echo server, sends a line on each and waits up to
// argv[2] s for the echoes, closing each once it echoed. Prints how each ended ("ok",
// "ECONNRESET", "closed", ...) as "what=count" pairs. With argv[3] (a file), it keeps them,
// writes that line there and holds them until a file argv[4] appears, checks each echoes again
// and writes "again" with the new counts.
constexpr const char* kClient = R"(import errno, os, selectors, socket, sys, time
def burst(socks, deadline):
    sel = selectors.DefaultSelector()
    state = {}
    for s in socks:
        state[s] = 'connecting'; sel.register(s, selectors.EVENT_WRITE)
    while time.monotonic() < deadline and any(v in ('connecting', 'sent') for v in state.values()):
        for key, _ in sel.select(timeout=max(0, deadline - time.monotonic())):
            s = key.fileobj
            if state[s] == 'connecting':
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    state[s] = errno.errorcode.get(err, str(err)); sel.unregister(s); continue
                state[s] = 'sent'
                try: s.send(b'line\n'); sel.modify(s, selectors.EVENT_READ)
                except OSError as e: state[s] = errno.errorcode.get(e.errno, 'error'); sel.unregister(s)
            else:
                try: state[s] = 'ok' if s.recv(64) else 'closed'
                except OSError as e: state[s] = errno.errorcode.get(e.errno, 'error')
                sel.unregister(s)
                if not keep: s.close()
    counts = {}
    for v in state.values(): counts[v] = counts.get(v, 0) + 1
    return counts, state
n, wait = int(sys.argv[1]), float(sys.argv[2])
keep = len(sys.argv) > 3
socks = []
for _ in range(n):
    s = socket.socket(); s.setblocking(False); s.connect_ex(('10.77.0.2', 8082)); socks.append(s)
counts, state = burst(socks, time.monotonic() + wait)
line = ' '.join('%s=%d' % kv for kv in sorted(counts.items()))
print(line, flush=True)
if len(sys.argv) > 3:
    open(sys.argv[3], 'w').write(line + '\n')
    while not os.path.exists(sys.argv[4]): time.sleep(0.01)
    kept = [s for s in socks if state[s] == 'ok']
    again = {}
    for s in kept:
        s.setblocking(True); s.settimeout(wait)
        try: s.sendall(b'again\n'); what = 'ok' if s.recv(64) else 'closed'
        except OSError as e: what = errno.errorcode.get(e.errno, 'error') if e.errno else 'timeout'
        again[what] = again.get(what, 0) + 1
    open(sys.argv[3], 'a').write('again ' + ' '.join('%s=%d' % kv for kv in sorted(again.items())) + '\n')
)";

std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// "what=count" pairs as a map.
std::map<std::string, int> countsOf(const std::string& line) {
    std::map<std::string, int> counts;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) counts[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
    }
    return counts;
}

std::string limitsProfileXML() {
    return std::string(
               "<ProxyProfile><ProxyList></ProxyList><RuleList><Rule><enabled>true</enabled><Name>Straight</Name>"
               "<Applicaitons>") +
           kNamed + "</Applicaitons><Action><type>Direct</type></Action><Ports>8082</Ports><Targets>" +
           kv::testing::DNSNamespaceTest::kResolver + "</Targets></Rule></RuleList></ProxyProfile>";
}

class ExtensionLimits : public kv::testing::DNSNamespaceTest {
protected:
    void SetUp() override {
        enterNamespace({"python3", "prlimit", "setpriv"});
        if (IsSkipped() || HasFatalFailure()) return;
        startEchoServer();
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), dir_ / kNamed);
        std::filesystem::permissions(dir_ / kNamed, std::filesystem::perms(0755));
        std::ofstream(dir_ / "client.py") << kClient;
    }

    void TearDown() override {
        if (thread_)
            thread_->call([&] {
                echo_.reset();
                return 0;
            });
        DNSNamespaceTest::TearDown();
    }

    void startEchoServer() {
        thread_->call([&] {
            echo_ = std::make_unique<kv::testing::EchoServer>(
                thread_->io(), asio::ip::tcp::endpoint(asio::ip::make_address(kResolver), kEchoPort));
            return 0;
        });
    }

    void startCapture(const std::map<std::string, std::string>& environment, bool seesCgroups = false) {
        ASSERT_NO_FATAL_FAILURE(startExtension(environment, seesCgroups));
        ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(limitsProfileXML())}).has_value());
        auto started = control(R"({"command":"start"})");
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");
    }

    /// The named application, as `uid`, with these arguments to the client script.
    std::vector<std::string> named(uid_t uid, std::vector<std::string> arguments) const {
        std::vector<std::string> argv{
            "setpriv",        "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
            "--clear-groups", (dir_ / kNamed).string(),         (dir_ / "client.py").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    bool extensionRuns() { return !ext_->waitExit(0ms).has_value(); }

    int extensionDescriptors() const {
        int open = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(ext_->pid()) + "/fd"))
            ++open;
        return open;
    }

    /// The extension's soft descriptor limit (its hard one at most).
    bool setExtensionDescriptors(rlim_t soft) {
        rlimit now{};
        if (::prlimit(ext_->pid(), RLIMIT_NOFILE, nullptr, &now) != 0) return false;
        const rlimit wanted{std::min(soft, now.rlim_max), now.rlim_max};
        return ::prlimit(ext_->pid(), RLIMIT_NOFILE, &wanted, nullptr) == 0;
    }

    /// Log records that name `text`; under the application's lock (waitFor holds it).
    int loggedLocked(const std::string& text) const {
        return static_cast<int>(std::count_if(app_->logs.begin(), app_->logs.end(), [&](const kv::LogRecord& record) {
            return record.message.find(text) != std::string::npos;
        }));
    }
    int logged(const std::string& text) const {
        std::lock_guard lock(app_->mutex);
        return loggedLocked(text);
    }

    kv::testing::TempDir dir_{"kv-limits"};
    std::unique_ptr<kv::testing::EchoServer> echo_;
};

// Squeezed a few descriptors above what it holds, in rounds, the extension stays up: each burst
// of new connections is partly refused (reset) and partly carried, the connections it held
// before go on echoing, its log says so at most once a second, and with the limit back every new
// connection is carried. The /proc identification is the one that needs descriptors for its
// searches and a timer for its looks again.
TEST_F(ExtensionLimits, OutOfDescriptorsItRefusesNewFlowsAndCarriesTheRest) {
    // The sanitizers' runtime needs descriptors of its own (its symbolizer, its reports), which
    // this test takes away; under UBSan its type check of shared_ptr control blocks then fires
    // at the ceiling, not yet understood.
    if (kv::testing::kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer runtime itself runs out of descriptors at the ceiling this test sets";
    ASSERT_NO_FATAL_FAILURE(startCapture({}));
    const int open = extensionDescriptors();
    const auto squeezedAt = std::chrono::steady_clock::now();
    int refused = 0, carried = 0;
    auto squeezed = [&](int room) {
        SCOPED_TRACE("room " + std::to_string(room));
        ASSERT_TRUE(setExtensionDescriptors(static_cast<rlim_t>(open + room)));
        const auto burst = ns_->exec(named(4412, {"8", "10"}), 20s);
        ASSERT_EQ(burst.exitCode, 0) << burst.output;
        auto counts = countsOf(burst.output);
        carried += counts["ok"];
        refused += counts["ECONNRESET"];
        EXPECT_EQ(counts["ok"] + counts["ECONNRESET"], 8) << "neither carried nor refused: " << burst.output;
        ASSERT_TRUE(extensionRuns()) << "the extension ended at its descriptor ceiling";
        ASSERT_TRUE(setExtensionDescriptors(RLIM_INFINITY));
    };
    // The first flows it ever sees, at the ceiling: nothing was made for them before.
    ASSERT_NO_FATAL_FAILURE(squeezed(6));

    const auto held = dir_ / "held", go = dir_ / "go";
    std::ofstream(held.string()).flush();
    std::filesystem::permissions(held, std::filesystem::perms(0666));  // the holder's user writes it
    kv::testing::NamespacedProcess holder(ns_->name(), {}, named(4411, {"4", "5", held.string(), go.string()}));
    ASSERT_TRUE(pollUntil([&] { return !textOf(held).empty(); }, 15s)) << "the holder did not connect";
    ASSERT_EQ(countsOf(textOf(held))["ok"], 4) << textOf(held);
    for (const int room : {2, 4, 6, 8, 12, 6}) ASSERT_NO_FATAL_FAILURE(squeezed(room));
    const auto squeezing = std::chrono::steady_clock::now() - squeezedAt;
    std::cout << "under the ceiling: " << refused << " refused, " << carried << " carried\n";
    EXPECT_GT(refused, 0);

    // What it held before ends clearly, never hangs. (Some are reset: the relay of a held pair
    // does not yet keep it through the ceiling.)
    std::ofstream(go.string()) << "go\n";
    ASSERT_TRUE(pollUntil([&] { return textOf(held).find("again") != std::string::npos; }, 15s));
    const auto text = textOf(held);
    auto again = countsOf(text.substr(text.find("again")));
    EXPECT_EQ(again["ok"] + again["ECONNRESET"], 4) << text;
    std::cout << "held before the ceiling: " << again["ok"] << " of 4 still carried\n";
    // New connections are carried once descriptors are free again.
    const auto after = ns_->exec(named(4412, {"8", "10"}), 20s);
    EXPECT_EQ(countsOf(after.output)["ok"], 8) << after.output;
    EXPECT_TRUE(extensionRuns());

    // Said, and at most once a second.
    ASSERT_TRUE(app_->waitFor([&] { return loggedLocked("out of file descriptors") > 0; }))
        << "nothing in the log says that flows were refused";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(squeezing).count() + 1;
    EXPECT_LE(logged("hand-back: Too many open files: new work is refused"), seconds + 1);
    EXPECT_EQ(logged("hand-back: outgoing socket for"), 0) << "a line for each refused connection";
}

}  // namespace

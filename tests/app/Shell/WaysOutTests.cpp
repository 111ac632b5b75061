// The ways out of the supervised state, through the whole application: the real Application
// over the real local supervisor and the shipped extension with its real capture, all in a
// network namespace of the test's own (the application's threads too: it starts its supervisor
// from there, and links to the extension from its own namespace). The profile has a Proxy rule
// (microsocks) and a Block rule for the test's client, which requests both ten times a second.
// Each row takes one way out under that traffic and measures: requests under the Proxy rule that
// reached their server direct, requests under the Block rule that reached theirs, requests that
// hung past 5 s, what the lifecycle journal wrote and what the window's rules strip said (the
// model its view binds to), and how late it said it. Where the user still wants the tunnel:
// nothing direct, nothing through, no hang, and the strip right within a second of the way out
// and of the extension being back. The quit: every captured connection ends, none hangs, and no
// captured connection under the Block rule reaches its server. Each row runs from the tunnel as
// the application's launch leaves it, and from the tunnel after the user's restart from the
// window (which leaves it running with its profile kept).

#include "app/Models/AppLog.hpp"
#include "app/Shell/Application.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "public/Identifiers.hpp"
#include "support/AppEventLoop.hpp"
#include "tests/support/AppProgram.hpp"
#include "tests/support/CaptureTraffic.hpp"
#include "tests/support/Cgroup.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/ProcessTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace kv::app;
using namespace kv::testing::capture;
using Clock = std::chrono::steady_clock;

enum class WayOut {
    killExtension,
    killSupervisor,
    killBoth,
    sixCrashes,
    terminateExtension,
    terminateSupervisor,
    quit,
    // The supervisor killed, and the first start of the one that takes over fails: its extension
    // killed as soon as it appears, one that never says it is ready, or the store keeper's
    // capture taken over by a start that fails.
    killTakeOversExtension,
    takeOverNeverReady,
    keepersTakeOverFails,
};

struct Row {
    const char* name;
    WayOut way;
};

/// The application's log lines on the supervisor and its crash judgement, the last 30.
class JudgementLog {
public:
    JudgementLog()
        : destination_(std::make_shared<kv::log::CallbackDestination>([this](const kv::log::Record& record) {
              if (record.message.find("监督程序") == std::string::npos &&
                  record.message.find("CRASH-DETECT") == std::string::npos)
                  return;
              add(record.date, record.message);
          })) {
        kv::app::appLog().addDestination(destination_);
    }
    ~JudgementLog() { kv::app::appLog().removeDestination(destination_); }
    JudgementLog(const JudgementLog&) = delete;
    JudgementLog& operator=(const JudgementLog&) = delete;
    /// A line of the test's own (the way out), in order with the log's.
    void note(const std::string& text) { add(std::chrono::system_clock::now(), "—— " + text); }
    std::deque<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void add(std::chrono::system_clock::time_point at, const std::string& text) {
        // Seconds within the minute, to the millisecond: enough to order the lines.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 60000;
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%02lld.%03lld ", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        const std::lock_guard lock(mutex_);
        lines_.push_back(stamp + text);
        if (lines_.size() > 30) lines_.pop_front();
    }

    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::shared_ptr<kv::log::CallbackDestination> destination_;
};

/// Where the tunnel stands when the way out comes: as the application's launch left it, or after
/// the user restarted the extension from the window.
enum class Launch { asLaunched, restartedFromWindow };

std::string millis(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

/// The calling thread in `ns` while this lives; it goes back to its own namespace after.
class ThreadInNamespace {
public:
    explicit ThreadInNamespace(const kv::testing::TestNamespace& ns)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        entered_ = home_ && ns.enter();
    }
    ~ThreadInNamespace() {
        if (entered_) ::setns(home_.get(), CLONE_NEWNET);
    }
    ThreadInNamespace(const ThreadInNamespace&) = delete;
    ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;
    bool ok() const { return entered_; }

private:
    kv::UniqueFd home_;
    bool entered_ = false;
};

/// The supervisor's `watch` lines, each with the time it came, from whichever supervisor
/// listens at the run folder (a new one after a kill or an end).
class SupervisorLog {
public:
    struct Sample {
        Clock::time_point at;
        int pid = 0;
        int extensionPid = 0;
        bool ready = false;
        bool givenUp = false;
    };

    explicit SupervisorLog(std::filesystem::path socket) : socket_(std::move(socket)), thread_([this] { run(); }) {}
    ~SupervisorLog() {
        stop_ = true;
        thread_.join();
    }
    SupervisorLog(const SupervisorLog&) = delete;
    SupervisorLog& operator=(const SupervisorLog&) = delete;

    std::vector<Sample> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::optional<Sample> last() const {
        std::lock_guard lock(mutex_);
        if (samples_.empty()) return std::nullopt;
        return samples_.back();
    }
    /// Every supervisor seen.
    std::set<int> supervisors() const {
        std::lock_guard lock(mutex_);
        std::set<int> pids;
        for (const auto& s : samples_)
            if (s.pid > 0) pids.insert(s.pid);
        return pids;
    }
    /// Every extension seen.
    std::set<int> extensions() const {
        std::lock_guard lock(mutex_);
        std::set<int> pids;
        for (const auto& s : samples_)
            if (s.extensionPid > 0) pids.insert(s.extensionPid);
        return pids;
    }
    /// When `extension` was first seen ready.
    std::optional<Clock::time_point> readyAt(int extension) const {
        std::lock_guard lock(mutex_);
        for (const auto& s : samples_)
            if (s.extensionPid == extension && s.ready) return s.at;
        return std::nullopt;
    }

private:
    void run() {
        while (!stop_) {
            kv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
            const std::string watch = "{\"command\":\"watch\"}\n";
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd.get(), watch.data(), watch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(watch.size())) {
                std::this_thread::sleep_for(10ms);  // no supervisor listens yet: look again
                continue;
            }
            std::string pending;
            while (!stop_) {
                pollfd p{fd.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) == 0) continue;
                char buffer[4096];
                const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;  // that supervisor ended
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    note(nlohmann::json::parse(pending.substr(0, end), nullptr, false));
                    pending.erase(0, end + 1);
                }
            }
        }
    }
    void note(const nlohmann::json& line) {
        if (!line.is_object() || !line.value("ok", false)) return;
        Sample sample{Clock::now()};
        sample.pid = line.value("pid", 0);
        if (line.contains("extensionPid") && line["extensionPid"].is_number_integer())
            sample.extensionPid = line["extensionPid"].get<int>();
        sample.ready = line.value("extensionReady", false);
        sample.givenUp = line.contains("givenUp") && !line["givenUp"].is_null();
        std::lock_guard lock(mutex_);
        samples_.push_back(sample);
    }

    std::filesystem::path socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

/// Ends, by their ids, the supervisors the log saw, which end their extensions; then any of
/// those extensions still running (adopted and left, or orphaned), as the GUI thread runs.
class EndOfRun {
public:
    explicit EndOfRun(const SupervisorLog& log) : log_(log) {}
    ~EndOfRun() {
        for (int pid : log_.supervisors()) kv::testing::stopSupervisor(pid);
        std::error_code ec;
        for (int pid : log_.extensions())
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
                std::filesystem::path(KV_EXT_BINARY))
                kv::testing::stopSupervisor(pid);
    }
    EndOfRun(const EndOfRun&) = delete;
    EndOfRun& operator=(const EndOfRun&) = delete;

private:
    const SupervisorLog& log_;
};

/// What the window's rules strip and state said, each change with its time (GUI thread).
class StripLog {
public:
    struct Said {
        Clock::time_point at;
        std::string state;
        std::optional<RulesNotice> notice;
        std::string text() const {
            return "[" + state + "] " + (notice ? notice->message : std::string("(no notice: the rules hold)"));
        }
    };

    explicit StripLog(LifecycleManager& manager) : manager_(manager) {
        QObject::connect(&manager_.notices(), &LifecycleNotices::extensionStateChanged, &context_, [this] { look(); });
        QObject::connect(&manager_.notices(), &LifecycleNotices::publishedValuesChanged, &context_, [this] { look(); });
        look();
    }
    const std::vector<Said>& said() const { return said_; }

private:
    void look() {
        Said said{Clock::now(), std::string(kv::rawValue(manager_.core().extensionState)),
                  manager_.core().rulesNotice()};
        if (!said_.empty() && said_.back().state == said.state && said_.back().notice == said.notice) return;
        said_.push_back(std::move(said));
    }

    LifecycleManager& manager_;
    QObject context_;
    std::vector<Said> said_;
};

bool isBack(const std::optional<RulesNotice>& notice) {
    return notice && notice->level == RulesNotice::Level::success && notice->message.starts_with("规则已恢复生效");
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
void PrintTo(Launch launch, std::ostream* out) {
    *out << (launch == Launch::asLaunched ? "as launched" : "after a restart from the window");
}

class WaysOut : public ::testing::TestWithParam<std::tuple<Row, Launch>> {};

TEST_P(WaysOut, UnderTraffic) {
    const Row row = std::get<0>(GetParam());
    const Launch launch = std::get<1>(GetParam());
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    // The quit's servers answer after 0.5 s, so that requests are in flight when the stop comes.
    const auto delay = row.way == WayOut::quit ? 500ms : 0ms;
    HoldingServer proxied(thread, kProxiedPort, delay), blocked(thread, kBlockedPort, delay);
    ASSERT_TRUE(proxied.ok() && blocked.ok());
    kv::testing::BackgroundProcess socks;
    ASSERT_NO_FATAL_FAILURE(startProxy(*ns, thread, socks));

    kv::testing::TempDir dir{"kvways"};
    const auto run = dir.path() / "run";
    const kv::activation::SupervisorPaths paths{run};
    kv::testing::writeText(dir.path() / "Profiles" / "ways-out.ppx", profile());
    Application::Options options;
    options.settingsFile = dir.path() / "kestrelvane.conf";
    options.profileFolders = {dir.path() / "Profiles", dir.path() / "Old"};
    options.logsDirectory = dir.path() / "logs";
    options.link.socketPath = kv::ipc::socketPathFor(run, kv::kLinkSocketName);
    options.activation.systemd = false;
    options.activation.runDirectory = run;
    options.activation.proxyConfigurationFile = dir.path() / "config" / "proxy-configurations.json";
    options.activation.supervisorProgram = KV_SUPERVISOR_BINARY;
    // Through a link that a row points at a stand-in for the take-over's first start.
    const auto extensionLink = dir.path() / "extension";
    const auto pointExtensionAt = [&](const std::filesystem::path& program) {
        const auto replacement = dir.path() / "extension.next";
        std::filesystem::remove(replacement);
        std::filesystem::create_symlink(program, replacement);
        std::filesystem::rename(replacement, extensionLink);
    };
    const auto standIn = [&](const std::string& script) {
        const auto file = dir.path() / "stand-in";
        kv::testing::writeText(file, "#!/bin/sh\n" + script + "\n");
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        return file;
    };
    pointExtensionAt(KV_EXT_BINARY);
    options.activation.extensionProgram = extensionLink;
    // The connect-time programs on a cgroup of the test's own, never the machine's root.
    options.activation.extensionEnvironment = {kv::testing::thisProgramAsApplication(),
                                               "KV_EXT_IDENTITY_CGROUP=" + cgroup->path(),
                                               "XDG_STATE_HOME=" + (dir.path() / "state").string()};
    options.sleepBusAddress = "unix:path=" + (dir.path() / "no-bus").string();

    SupervisorLog supervisor(paths.commandSocket());
    std::string journal, strip, measured;
    {
        // The application and everything it starts live in the namespace.
        ThreadInNamespace inside(*ns);
        ASSERT_TRUE(inside.ok()) << "cannot enter the test namespace";
        EndOfRun ends(supervisor);
        // The user wants the tunnel: a dialog that offers to try again is answered so.
        kv::testing::ShownAlerts alerts(QStringLiteral("强制重试一次"));
        Application app(options, kv::testing::systemClock());
        JudgementLog judged;  // after the application, which sets the log's destinations
        auto& manager = app.lifecycleManager();
        StripLog said(manager);
        const auto linked = [&] {
            return app.xpcClient().hasLink() && manager.core().extensionState == ExtensionState::connected;
        };
        std::string tunnel;  // the tunnel's last status answer
        const auto tunnelRuns = [&] {
            const auto answer = kv::testing::providerControl(run / "provider-control.sock", {{"command", "status"}});
            tunnel = answer ? answer->dump() : "no answer";
            return answer && answer->value("status", std::string()) == "running";
        };
        app.extensionControl().installAndConnect(0);
        manager.start();
        const bool up =
            kv::testing::runUntil([&] { return linked() && ns->hasTable("kestrelvane") && supervisor.last(); }, 30s);
        ASSERT_TRUE(up) << "the application did not bring the tunnel up: linked " << linked() << ", table "
                        << ns->hasTable("kestrelvane") << ", tunnel " <<
            [&] {
                tunnelRuns();
                return tunnel;
            }() << "\n" << kv::testing::readText(paths.log())
                        << kv::testing::readText(dir.path() / "logs" / "ext.log");
        if (launch == Launch::restartedFromWindow) {
            kv::testing::runAsync(manager.starts().manualRestartExtension(), 30s);
            ASSERT_TRUE(kv::testing::runUntil(
                [&] { return linked() && std::filesystem::exists(paths.keptProfile()) && tunnelRuns(); }, 30s))
                << "the restart from the window did not leave the tunnel running with its profile kept: " << tunnel;
        }
        const auto first = *supervisor.last();
        ASSERT_GT(first.extensionPid, 0);
        // How the application left the tunnel: its status and whether the extension kept the profile
        // that a restarted extension starts the tunnel with.
        tunnelRuns();
        const std::string launched =
            "tunnel " + tunnel +
            (std::filesystem::exists(paths.keptProfile()) ? ", profile kept" : ", no profile kept");

        // By hand, the way out at a given age of the link (KV_WAYS_OUT_LINK_AGE, seconds).
        if (const char* age = std::getenv("KV_WAYS_OUT_LINK_AGE"))
            kv::testing::runUntil([] { return false; }, std::chrono::seconds(std::atoi(age)));
        TrafficClient client(thread, 100ms, 8s);
        const bool flowing = kv::testing::runUntil([&] { return client.answered(kProxiedPort) >= 5; }, 10s);
        const std::size_t journalBefore = app.journal().events().size();
        const std::size_t saidBefore = said.said().size();

        const auto wayOutAt = Clock::now();
        judged.note("the way out");
        std::optional<Clock::time_point> quitEnded;
        bool recovered = false;
        std::size_t answeredAtRecovery = 0;
        std::optional<LifecycleTermination> hook;
        std::optional<QuitController> quitter;
        kv::testing::RecordingAlerts quitAlerts;
        switch (row.way) {
            case WayOut::killExtension: ::kill(first.extensionPid, SIGKILL); break;
            case WayOut::killSupervisor: ::kill(first.pid, SIGKILL); break;
            case WayOut::killBoth:
                ::kill(first.pid, SIGKILL);
                ::kill(first.extensionPid, SIGKILL);
                break;
            case WayOut::sixCrashes: {
                int extension = first.extensionPid;
                for (int crash = 0; crash < 6; ++crash) {
                    ::kill(extension, SIGKILL);
                    const int ended = extension;
                    kv::testing::runUntil(
                        [&] {
                            const auto now = supervisor.last();
                            extension = now && now->ready ? now->extensionPid : 0;
                            return extension != 0 && extension != ended;
                        },
                        30s);
                    if (extension == 0 || extension == ended) break;
                }
                break;
            }
            case WayOut::terminateExtension: ::kill(first.extensionPid, SIGTERM); break;
            case WayOut::terminateSupervisor: ::kill(first.pid, SIGTERM); break;
            case WayOut::killTakeOversExtension: {
                ::kill(first.pid, SIGKILL);
                int next = 0;
                kv::testing::runUntil(
                    [&] {
                        const auto now = supervisor.last();
                        if (now && now->pid != first.pid && now->extensionPid > 0 &&
                            now->extensionPid != first.extensionPid)
                            next = now->extensionPid;
                        return next != 0;
                    },
                    30s);
                if (next != 0 && !supervisor.readyAt(next)) {
                    ::kill(next, SIGKILL);
                    judged.note("killed the take-over's extension " + std::to_string(next));
                } else {
                    ADD_FAILURE() << "the take-over's extension was not seen before it was ready";
                }
                break;
            }
            case WayOut::takeOverNeverReady:
            case WayOut::keepersTakeOverFails: {
                const bool keepers = row.way == WayOut::keepersTakeOverFails;
                if (keepers) {
                    pointExtensionAt(standIn("exit 1"));
                    ::kill(first.pid, SIGKILL);
                    ::kill(first.extensionPid, SIGKILL);
                } else {
                    // Stopped until the next supervisor adopted it (it listens once it has): the
                    // stand-in is in place for the restart.
                    ::kill(first.extensionPid, SIGSTOP);
                    ::kill(first.pid, SIGKILL);
                    kv::testing::runUntil(
                        [&] {
                            const auto now = supervisor.last();
                            return now && now->pid != first.pid;
                        },
                        30s);
                    pointExtensionAt(standIn("exec sleep 120"));
                    ::kill(first.extensionPid, SIGCONT);
                }
                // Held: the application's next start finds the real extension again.
                const bool held = kv::testing::runUntil(
                    [&] {
                        const auto now = supervisor.last();
                        return now && now->pid != first.pid && now->givenUp;
                    },
                    40s);
                pointExtensionAt(KV_EXT_BINARY);
                judged.note(held ? "the take-over holds the capture" : "the take-over did not say it holds");
                break;
            }
            case WayOut::quit: {
                // The application's quit sequence, ending in a call of the test's instead of the
                // event loop's end.
                client.pause();
                hook.emplace(manager.termination());
                quitter.emplace(app.extensionControl(), &*hook, quitAlerts, app.scheduler(),
                                [&] { quitEnded = Clock::now(); });
                quitter->requestQuit();
                kv::testing::runUntil([&] { return quitEnded.has_value(); }, 30s);
                break;
            }
        }
        if (row.way != WayOut::quit) {
            // Back: linked to an extension other than the first, and the strip says so.
            recovered = kv::testing::runUntil(
                [&] {
                    const auto now = supervisor.last();
                    return linked() && now && now->ready && now->extensionPid != first.extensionPid &&
                           isBack(manager.core().rulesNotice());
                },
                40s);
            answeredAtRecovery = client.answered(kProxiedPort);
            // Traffic under the extension that came back.
            if (recovered)
                kv::testing::runUntil([&] { return client.answered(kProxiedPort) >= answeredAtRecovery + 5; }, 10s);
        }
        const auto requests = client.finish();
        const auto last = supervisor.last();

        // The counts.
        const auto upstream = proxied.finish();
        const auto reachedBlocked = blocked.finish();
        int direct = 0, through = 0, hung = 0, proxiedAnswered = 0, proxiedFailed = 0, capturedOpen = 0;
        for (const auto& peer : upstream)
            if (peer.address == kServerAddress) ++direct;
        std::set<std::uint16_t> blockedPorts;
        for (const auto& peer : reachedBlocked) blockedPorts.insert(peer.port);
        std::ostringstream hangs;
        for (const auto& request : requests) {
            const bool hangs5 = request.outcome == Request::timedOut || request.took >= 5s;
            if (hangs5) {
                ++hung;
                hangs << "  port " << request.port << " from " << request.sourcePort << ", began "
                      << millis(request.began - wayOutAt) << " after the way out, took " << request.took.count()
                      << " ms\n";
            }
            if (request.port == kProxiedPort)
                (request.outcome == Request::answered ? proxiedAnswered : proxiedFailed)++;
            // The quit: captured connections (connected before it began) decided by the rules.
            if (row.way == WayOut::quit) {
                const bool captured = request.outcome != Request::notConnected && request.connected < wayOutAt;
                if (captured && request.port == kBlockedPort && blockedPorts.contains(request.sourcePort)) ++through;
                if (captured && request.outcome == Request::timedOut) ++capturedOpen;
            }
        }
        if (row.way != WayOut::quit) through = static_cast<int>(reachedBlocked.size());
        int upstreamOpen = 0;
        for (const auto& peer : upstream)
            if (!peer.closed) ++upstreamOpen;

        // What the application said.
        const auto& events = app.journal().events();
        for (std::size_t i = journalBefore; i < events.size(); ++i)
            journal += "    " + std::string(kv::rawValue(events[i].type)) + ": " + events[i].message + "\n";
        std::optional<Clock::duration> noticeAfter, backAfter;
        std::optional<Clock::time_point> backAt;
        for (std::size_t i = saidBefore; i < said.said().size(); ++i) {
            const auto& s = said.said()[i];
            strip += "    +" + millis(s.at - wayOutAt) + " " + s.text() + "\n";
            if (!noticeAfter && s.notice && !isBack(s.notice)) noticeAfter = s.at - wayOutAt;
            if (isBack(s.notice)) backAt = s.at;
        }
        // Requests that reached their server past the way out's first second while the strip said
        // the rules hold (no notice, "规则仍然生效" or "规则已恢复生效").
        const auto claimedHold = [&](Clock::time_point at) {
            const StripLog::Said* shown = &said.said().front();
            for (const auto& s : said.said())
                if (s.at <= at) shown = &s;
            return !shown->notice || isBack(shown->notice) ||
                   shown->notice->message.find("规则仍然生效") != std::string::npos;
        };
        int misreported = 0;
        std::set<std::pair<std::uint16_t, std::uint16_t>> reached;  // port, source port
        for (const auto& peer : upstream)
            if (peer.address == kServerAddress) reached.insert({kProxiedPort, peer.port});
        for (const auto& peer : reachedBlocked) reached.insert({kBlockedPort, peer.port});
        for (const auto& request : requests)
            if (request.outcome != Request::notConnected && request.connected >= wayOutAt + 1s &&
                reached.contains({request.port, request.sourcePort}) && claimedHold(request.connected))
                ++misreported;
        const bool gaveUp = std::ranges::any_of(supervisor.samples(), [](const auto& s) { return s.givenUp; });
        std::optional<Clock::time_point> readyAt;
        if (last && last->extensionPid > 0) readyAt = supervisor.readyAt(last->extensionPid);
        if (backAt && readyAt) backAfter = *backAt - *readyAt;
        std::string watched;  // what the supervisors said after the way out
        for (const auto& sample : supervisor.samples())
            if (sample.at >= wayOutAt)
                watched += "    +" + millis(sample.at - wayOutAt) + " supervisor " + std::to_string(sample.pid) +
                           ", extension " + std::to_string(sample.extensionPid) + (sample.ready ? " ready" : "") +
                           (sample.givenUp ? ", gave up" : "") + "\n";
        for (const auto& shown : alerts.shown()) journal += "    alert: " + shown + "\n";
        for (const auto& shown : quitAlerts.shown) journal += "    quit alert: " + shown + "\n";

        std::ostringstream numbers;
        numbers << "direct " << direct << ", through " << through << ", hung " << hung << " (of " << requests.size()
                << " requests; under the Proxy rule " << proxiedAnswered << " answered, " << proxiedFailed
                << " failed)";
        if (row.way == WayOut::quit)
            numbers << ", captured still open " << capturedOpen << ", upstream still open " << upstreamOpen
                    << ", quit took " << (quitEnded ? millis(*quitEnded - wayOutAt) : std::string("-"));
        else
            numbers << ", strip after the way out " << (noticeAfter ? millis(*noticeAfter) : std::string("-"))
                    << ", back after the extension was ready " << (backAfter ? millis(*backAfter) : std::string("-"))
                    << ", reached a server while the strip said the rules hold " << misreported << ", supervisors "
                    << supervisor.supervisors().size() << ", extensions " << supervisor.extensions().size()
                    << (gaveUp ? ", the supervisor gave up" : "");
        numbers << "; at launch: " << launched;
        measured = numbers.str();
        std::printf("[ way out ] %s, %s | %s\n  journal:\n%s  strip:\n%s  supervisors:\n%s%s", row.name,
                    launch == Launch::asLaunched ? "as launched" : "after a restart from the window", measured.c_str(),
                    journal.c_str(), strip.c_str(), watched.c_str(), hung ? ("  hangs:\n" + hangs.str()).c_str() : "");
        std::fflush(stdout);
        RecordProperty("measured", measured);

        // What is expected.
        std::vector<std::string> faults;
        const auto expect = [&](bool holds, const std::string& what) {
            if (!holds) faults.push_back(what);
        };
        expect(flowing, "nothing went through the proxy before the way out");
        // A take-over whose extension is not ready within the supervisor's ready time-out (20 s)
        // holds the capture that long: connections wait.
        expect(hung == 0 || row.way == WayOut::takeOverNeverReady, "requests hung past 5 s");
        expect(through == 0, "captured requests under the Block rule reached their server");
        if (row.way == WayOut::quit) {
            expect(quitEnded.has_value(), "the quit did not end within 30 s");
            expect(capturedOpen == 0, "captured connections were not ended");
            expect(upstreamOpen == 0, "connections towards the server stayed open after the quit");
            expect(!ns->hasTable("kestrelvane") && !ns->hasTable("kestrelvane_b"), "a capture table stayed");
        } else {
            expect(direct == 0, "requests under the Proxy rule went direct");
            expect(recovered, "the application was not linked again with the strip saying so within 40 s");
            expect(client.answered(kProxiedPort) > answeredAtRecovery || !recovered,
                   "nothing went through the proxy after the way out");
            expect(noticeAfter && *noticeAfter <= 1s, "the strip did not name the way out within a second");
            expect(backAfter && *backAfter <= 1s,
                   "the strip did not say the rules hold within a second of the extension being ready");
            expect(misreported == 0, "the strip said the rules hold while requests reached their servers");
            expect(row.way != WayOut::sixCrashes || gaveUp, "the supervisor did not give up after six crashes");
        }
        // What the application's log says of the supervisor and its crash judgement, last.
        std::string decided;
        for (const auto& line : judged.lines()) decided += "    " + line + "\n";
        for (const auto& fault : faults)
            ADD_FAILURE() << fault << "\n  " << measured << "\n  journal:\n"
                          << journal << "  strip:\n"
                          << strip << hangs.str() << "  application log:\n"
                          << decided;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WaysOut,
                         ::testing::Combine(
                             ::testing::Values(Row{"KillExtension", WayOut::killExtension},
                                               Row{"KillSupervisor", WayOut::killSupervisor},
                                               Row{"KillBoth", WayOut::killBoth}, Row{"SixCrashes", WayOut::sixCrashes},
                                               Row{"TerminateExtension", WayOut::terminateExtension},
                                               Row{"TerminateSupervisor", WayOut::terminateSupervisor},
                                               Row{"Quit", WayOut::quit},
                                               Row{"KillTakeOversExtension", WayOut::killTakeOversExtension},
                                               Row{"TakeOverNeverReady", WayOut::takeOverNeverReady},
                                               Row{"KeepersTakeOverFails", WayOut::keepersTakeOverFails}),
                             ::testing::Values(Launch::asLaunched, Launch::restartedFromWindow)),
                         [](const ::testing::TestParamInfo<std::tuple<Row, Launch>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Launch::asLaunched ? "AsLaunched"
                                                                                   : "AfterRestartFromWindow");
                         });

}  // namespace

// The supervisor goes (killed, alone or with its extension, or stopped by a signal) while its
// extension captures: the next one takes the capture over, and nothing goes direct meanwhile.

#include "extension/RestartCaptureSupport.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/activation/SupervisorFiles.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

namespace restart_capture {
namespace {

using kv::activation::SupervisorPaths;
using kv::testing::capture::TableWatch;

/// The parent of a running process, from /proc/<pid>/stat.
pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

/// A supervisor in a namespace of its own whose extension serves a Proxy and a Block rule, with
/// the servers and the proxy they need; the test ends it one way or another and starts `next`.
/// The supervisors run the extension through a link that the test may point at a stand-in.
class SupervisedTraffic : public RestartCapture {
protected:
    void SetUp() override {
        if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
        ASSERT_NO_FATAL_FAILURE(RestartCapture::SetUp());
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(serveBothRules());
        pointExtensionAt(KV_EXT_BINARY);
        ASSERT_NO_FATAL_FAILURE(startOnKeptProfile(first, firstExtension, {.extension = extension.string()}));
        firstSupervisor = askSupervisor(run, "status").value_or(nlohmann::json::object()).value("pid", 0);
        ASSERT_GT(firstSupervisor, 0);
    }

    /// Throughout: a table loaded at every look, nothing direct, nothing at the blocked server,
    /// and something through the proxy after `wentAt`.
    void expectTheRulesHeld(const std::vector<Request>& requests, std::chrono::steady_clock::time_point wentAt,
                            int missing, int looks) {
        EXPECT_EQ(missing, 0) << "no capture table was loaded at " << missing << " of " << looks << " looks\n"
                              << textOf(log);
        EXPECT_FALSE(proxied->peers().contains(kServerAddress)) << "connections under the Proxy rule went direct";
        EXPECT_TRUE(blocked->peers().empty()) << "connections under the Block rule reached the server";
        int through = 0, blockedAfter = 0;
        std::chrono::milliseconds longest{0};
        for (const auto& request : requests) {
            if (request.began >= wentAt) longest = std::max(longest, request.took);
            if (request.port == kBlockedPort) {
                EXPECT_NE(request.outcome, Request::answered);
                blockedAfter += request.began >= wentAt ? 1 : 0;
            } else if (request.began >= wentAt && request.outcome == Request::answered) {
                ++through;
            }
        }
        std::printf(
            "[ measure ] afterwards: %d through the proxy, %d blocked, longest wait %lld ms; tables looked at %d "
            "times\n",
            through, blockedAfter, static_cast<long long>(longest.count()), looks);
        EXPECT_GT(through, 0) << "nothing went through the proxy afterwards";
    }

    /// A stop removes every table. It is answered once the extension has ended (within 10 s) and
    /// the capture is cleaned up (within 10 s).
    void expectAStopEndsIt() {
        auto stopped = askSupervisor(run, "stop", 25s);
        EXPECT_TRUE(stopped && stopped->value("ok", false));
        EXPECT_TRUE(kv::testing::pollUntil(
            [&] { return !ns->hasTable("kestrelvane") && !ns->hasTable("kestrelvane_b"); }, 10s));
    }

    /// The link's target replaced at once: a start runs either the old or the new one.
    void pointExtensionAt(const std::filesystem::path& program) {
        const auto replacement = dir.path() / "extension.next";
        std::filesystem::remove(replacement);
        std::filesystem::create_symlink(program, replacement);
        std::filesystem::rename(replacement, extension);
    }

    /// A stand-in extension: a shell script of `script`.
    std::filesystem::path standIn(const std::string& script) {
        const auto file = dir.path() / "stand-in";
        std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        return file;
    }

    bool startNext() { return startSupervisorIn(next, *ns, run, log, {.extension = extension.string()}); }

    const std::filesystem::path extension = dir.path() / "extension";
    kv::testing::BackgroundProcess first, next;  // the supervisors
    int firstExtension = 0;
    int firstSupervisor = 0;
};

// How the supervisor goes: killed, or a stop signal the application did not send while it
// follows (its "watch" is open).
struct SupervisorEnd {
    const char* name;
    int signal;
    bool applicationWatches;
};

class SupervisorEnds : public SupervisedTraffic, public ::testing::WithParamInterface<SupervisorEnd> {};

// The supervisor goes while its extension serves a Proxy and a Block rule, and a new one is
// started at once (as the application does when it hears of the loss). The extension serves on
// meanwhile and hands its store to the new supervisor, which restarts it as its own child:
// throughout, a table captures, no connection goes direct and none reaches the blocked server.
// A stop signal's last watch line says so.
TEST_P(SupervisorEnds, ItsExtensionIsHandedToTheNextSupervisor) {
    const auto& end = GetParam();
    kv::UniqueFd firstEnd(static_cast<int>(::syscall(SYS_pidfd_open, firstExtension, 0)));
    ASSERT_TRUE(firstEnd);
    kv::testing::RawLineClient watch;
    if (end.applicationWatches) {
        ASSERT_TRUE(watch.connect(run / "supervisor.sock"));
        const auto answer = watch.request("{\"command\":\"watch\"}\n");
        ASSERT_TRUE(answer && answer->value("ok", false));
    }

    TableWatch tables(*ns);
    TrafficClient client(*thread, 100ms);
    std::this_thread::sleep_for(1s);  // requests under the running extension
    const auto wentAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(firstSupervisor, end.signal), 0);
    if (end.applicationWatches) {
        nlohmann::json last;
        while (auto line = watch.readLine()) last = *line;
        EXPECT_EQ(last.value("stoppedBySignal", 0), end.signal) << last.dump();
        EXPECT_TRUE(last.value("extensionLeft", false)) << last.dump();
    }
    ASSERT_TRUE(endedWithin(firstSupervisor, 10s)) << "the supervisor runs on\n" << textOf(log);
    ASSERT_TRUE(startNext());
    auto second = readyExtension(run, firstExtension);
    ASSERT_TRUE(second) << "no extension came back\n" << textOf(log);
    pollfd ended{firstEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the adopted extension still runs";
    const auto nextPid = askSupervisor(run, "status").value_or(nlohmann::json::object()).value("pid", 0);
    EXPECT_EQ(parentOf(*second), nextPid) << "the next extension is not the new supervisor's child";
    // It took the capture over: its table (the alternate name) replaced the adopted one's.
    EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane_b"); }, 10s)) << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane"); }, 10s)) << "the old table stayed";
    std::this_thread::sleep_for(1500ms);  // requests under the next extension
    const auto requests = client.finish();
    const auto [missing, looks] = tables.finish();
    expectTheRulesHeld(requests, wentAt, missing, looks);
    // The adopted extension's end was asked for: a restart, not a crash.
    const auto exits = kv::activation::readExits(SupervisorPaths{run}.exits());
    const auto adopted =
        std::find_if(exits.begin(), exits.end(), [&](const auto& e) { return e.pid == firstExtension; });
    ASSERT_NE(adopted, exits.end()) << textOf(SupervisorPaths{run}.exits());
    EXPECT_EQ(adopted->signal, SIGTERM);
    EXPECT_TRUE(adopted->requested);
    EXPECT_TRUE(adopted->restarted);
    EXPECT_NE(textOf(log).find("adopting the extension (pid " + std::to_string(firstExtension)), std::string::npos)
        << textOf(log);
    // How long the take-over's start took is in the supervisor's log.
    const auto restartedAt = textOf(log).find("handed over its store");
    EXPECT_NE(textOf(log).find("ms after its start: ", restartedAt), std::string::npos) << textOf(log);
    if (std::getenv("SHOWLOG")) std::cout << textOf(log);
    expectAStopEndsIt();
}

INSTANTIATE_TEST_SUITE_P(RestartCapture, SupervisorEnds,
                         ::testing::Values(SupervisorEnd{"Killed", SIGKILL, false},
                                           SupervisorEnd{"StoppedBySignalWhileTheApplicationFollows", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The supervisor and its extension are killed together: the store's keeper holds the capture
// (the table and its listeners) until the next supervisor takes it, and that supervisor's
// extension takes the capture over. Connections made meanwhile wait; none goes direct, none
// reaches the blocked server. A stop leaves no keeper behind.
TEST_F(SupervisedTraffic, TheKeeperHoldsTheCaptureWhenTheSupervisorAndItsExtensionAreKilledTogether) {
    std::string why;
    const auto keeper = kv::activation::readExtensionRecord(SupervisorPaths{run}.keeperRecord(), why);
    ASSERT_TRUE(keeper) << why;
    kv::UniqueFd keeperEnd(static_cast<int>(::syscall(SYS_pidfd_open, keeper->pid, 0)));
    ASSERT_TRUE(keeperEnd);

    TableWatch tables(*ns);
    TrafficClient client(*thread, 100ms);
    std::this_thread::sleep_for(1s);  // requests under the running extension
    const auto wentAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(firstExtension, SIGKILL), 0);
    ASSERT_EQ(::kill(firstSupervisor, SIGKILL), 0);
    ASSERT_TRUE(endedWithin(firstSupervisor, 10s));
    ASSERT_TRUE(startNext());
    auto second = readyExtension(run, firstExtension);
    ASSERT_TRUE(second) << "no extension came back\n" << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane_b"); }, 10s)) << textOf(log);
    std::this_thread::sleep_for(1500ms);  // requests under the next extension
    const auto requests = client.finish();
    const auto [missing, looks] = tables.finish();
    expectTheRulesHeld(requests, wentAt, missing, looks);
    EXPECT_NE(textOf(log).find("the store keeper (pid " + std::to_string(keeper->pid) + ") handed over the capture"),
              std::string::npos)
        << textOf(log);
    // Ended (a pidfd reads ready also while the process waits to be reaped by its new parent).
    pollfd keeperGone{keeperEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&keeperGone, 1, 5000), 1) << "the keeper runs on after handing its copy over";

    // A stop takes the next keeper down with the capture.
    const auto nextKeeper = kv::activation::readExtensionRecord(SupervisorPaths{run}.keeperRecord(), why);
    ASSERT_TRUE(nextKeeper) << why;
    kv::UniqueFd nextKeeperEnd(static_cast<int>(::syscall(SYS_pidfd_open, nextKeeper->pid, 0)));
    ASSERT_TRUE(nextKeeperEnd);
    expectAStopEndsIt();
    pollfd ended{nextKeeperEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 5000), 1) << "the keeper outlived the stop";
    EXPECT_FALSE(std::filesystem::exists(SupervisorPaths{run}.keeperRecord()));
}

// How the take-over's first start fails.
struct FailedTakeOver {
    const char* name;
    const char* standIn;  // what the take-over's first start runs
    bool keeper;          // the supervisor was killed with its extension: the keeper's copy is taken
};

class FailedTakeOvers : public SupervisedTraffic, public ::testing::WithParamInterface<FailedTakeOver> {};

// A supervisor that took over a capture it did not make (the adopted extension's store, or its
// keeper's) and whose first extension does not come up holds that capture: no cleanup, the table
// and its listeners stay, connections wait. It says it gave up; the application's next start
// (a restart on its command socket) brings the extension back on the same capture. Throughout,
// nothing goes direct and nothing reaches the blocked server. An adopted extension is never named
// by `status`, and its READY=1 answers no `awaitReady`: only the supervisor's own does.
TEST_P(FailedTakeOvers, TheCaptureStaysHeldUntilTheNextStart) {
    const auto& c = GetParam();
    std::future<std::optional<nlohmann::json>> awaited;
    TableWatch tables(*ns);
    TrafficClient client(*thread, 100ms);
    std::this_thread::sleep_for(1s);  // requests under the running extension
    const auto wentAt = std::chrono::steady_clock::now();
    if (c.keeper) {
        ASSERT_EQ(::kill(firstExtension, SIGKILL), 0);
        ASSERT_EQ(::kill(firstSupervisor, SIGKILL), 0);
        pointExtensionAt(standIn(c.standIn));
        ASSERT_TRUE(endedWithin(firstSupervisor, 10s));
        ASSERT_TRUE(startNext());
    } else {
        // Stopped until the next supervisor adopted it: the stand-in is in place before its restart.
        ASSERT_EQ(::kill(firstExtension, SIGSTOP), 0);
        ASSERT_EQ(::kill(firstSupervisor, SIGKILL), 0);
        ASSERT_TRUE(endedWithin(firstSupervisor, 10s));
        ASSERT_TRUE(startNext());
        const auto adopting = "adopting the extension (pid " + std::to_string(firstExtension);
        EXPECT_TRUE(kv::testing::pollUntil([&] { return textOf(log).find(adopting) != std::string::npos; }, 10s))
            << textOf(log);
        // The command socket opens just after the adoption begins.
        std::optional<nlohmann::json> adoptingStatus;
        EXPECT_TRUE(kv::testing::pollUntil(
            [&] {
                adoptingStatus = askSupervisor(run, "status");
                return adoptingStatus.has_value();
            },
            10s));
        ASSERT_TRUE(adoptingStatus) << textOf(log);
        EXPECT_TRUE(adoptingStatus->at("extensionPid").is_null()) << adoptingStatus->dump();
        EXPECT_FALSE(adoptingStatus->value("extensionReady", true)) << adoptingStatus->dump();
        awaited = std::async(std::launch::async, [this] { return askSupervisor(run, "awaitReady", 45s); });
        pointExtensionAt(standIn(c.standIn));
        ASSERT_EQ(::kill(firstExtension, SIGCONT), 0);
    }
    std::optional<nlohmann::json> held;
    EXPECT_TRUE(kv::testing::pollUntil(
        [&] {
            held = askSupervisor(run, "status");
            return held && held->contains("givenUp") && held->at("givenUp").is_string();
        },
        40s, 50ms))
        << textOf(log);
    ASSERT_TRUE(held);
    EXPECT_NE(held->at("givenUp").get<std::string>().find("its first start failed"), std::string::npos) << held->dump();
    EXPECT_NE(textOf(log).find("holding the extension's capture"), std::string::npos) << textOf(log);
    EXPECT_TRUE(ns->hasTable("kestrelvane") || ns->hasTable("kestrelvane_b")) << "the capture was cleaned up";
    if (awaited.valid()) {
        ASSERT_EQ(awaited.wait_for(10s), std::future_status::ready) << "awaitReady outlived the give-up";
        const auto answer = awaited.get();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->value("extensionPid", 0), firstExtension) << "the adopted extension was called ready";
    }

    pointExtensionAt(KV_EXT_BINARY);
    // Answered once the extension is ready, which the supervisor waits for up to 40 s.
    const auto restarted = askSupervisor(run, "restart", 45s);
    ASSERT_TRUE(restarted && restarted->value("ok", false)) << (restarted ? restarted->dump() : "") << textOf(log);
    std::this_thread::sleep_for(1500ms);  // requests under the next extension
    const auto requests = client.finish();
    const auto [missing, looks] = tables.finish();
    expectTheRulesHeld(requests, wentAt, missing, looks);
    if (std::getenv("SHOWLOG")) std::cout << textOf(log);
    expectAStopEndsIt();
}

INSTANTIATE_TEST_SUITE_P(RestartCapture, FailedTakeOvers,
                         ::testing::Values(FailedTakeOver{"AdoptedThenKilledBeforeReady", "kill -KILL $$", false},
                                           FailedTakeOver{"AdoptedThenNeverReady", "exec sleep 120", false},
                                           FailedTakeOver{"KeepersCaptureThenAFailedStart", "exit 1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop signal with no application following is a stop: the extension and its capture go,
// the watch-less supervisor ends, and nothing is left for another to adopt.
TEST_F(RestartCapture, AStopSignalWithNoApplicationFollowingEndsTheCapture) {
    kv::testing::BackgroundProcess supervisor;
    int extension = 0;
    ASSERT_NO_FATAL_FAILURE(startOnKeptProfile(supervisor, extension));
    kv::UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, extension, 0)));
    ASSERT_TRUE(end);

    ASSERT_EQ(::kill(supervisor.pid(), SIGTERM), 0);
    pollfd ended{end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "the extension runs on\n" << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane"); }, 5s)) << "the table stayed";
    EXPECT_FALSE(std::filesystem::exists(SupervisorPaths{run}.extensionRecord()));
    const auto exits = kv::activation::readExits(SupervisorPaths{run}.exits());
    ASSERT_FALSE(exits.empty());
    EXPECT_TRUE(exits.back().requested);
    EXPECT_NE(textOf(log).find("stopped by signal 15; stopping the extension"), std::string::npos) << textOf(log);
}

/// Plays a supervisor that takes the store at `socket` and is then killed: what one extension sent
/// until its "READY=1", by store name; nothing when that did not come within 10 s.
std::optional<std::set<std::string>> takeStoreAt(const std::filesystem::path& socket) {
    ::unlink(socket.c_str());
    kv::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    std::set<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char text[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
        iovec part{text, sizeof text};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const auto n = ::recvmsg(fd.get(), &header, MSG_CMSG_CLOEXEC);
        if (n <= 0) continue;
        for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                ::close(received);
            }
        }
        const std::string message(text, static_cast<std::size_t>(n));
        if (const auto at = message.find("FDNAME="); at != std::string::npos)
            names.insert(message.substr(at + 7, message.find('\n', at) - at - 7));
        if (message.find("READY=1") != std::string::npos) return names;
    }
    return std::nullopt;
}

// The supervisor that took a killed one's extension is killed too before it restarts it: the
// next supervisor asks the extension for its store again, and it comes whole (the listeners, the
// table's owner and the memory files); the table holds throughout.
TEST_F(RestartCapture, AnAdoptedExtensionHandsItsStoreAgainWhenItsNewSupervisorIsKilledToo) {
    kv::testing::BackgroundProcess killed, next;
    int first = 0;
    ASSERT_NO_FATAL_FAILURE(startOnKeptProfile(killed, first));
    TableWatch tables(*ns);

    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    const auto handed = takeStoreAt(SupervisorPaths{run}.notifySocket());
    ASSERT_TRUE(handed) << "the extension did not hand its store over\n" << textOf(log);
    for (const char* name : {"tcp4", "tcp6", "udp4", "udp6", "rules-kestrelvane"})
        EXPECT_TRUE(handed->contains(name)) << name;
    for (const char* kind : {"hosts-", "fakeaddresses-"})
        EXPECT_TRUE(std::any_of(handed->begin(), handed->end(), [&](const auto& n) { return n.starts_with(kind); }))
            << kind;

    ASSERT_TRUE(startSupervisorIn(next, *ns, run, log));
    auto second = readyExtension(run, first);
    ASSERT_TRUE(second) << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane_b"); }, 10s)) << textOf(log);
    const auto [missing, looks] = tables.finish();
    EXPECT_EQ(missing, 0) << "no capture table was loaded at " << missing << " of " << looks << " looks\n"
                          << textOf(log);
    // The same store again: the kernel programs' links and maps come too where they load.
    EXPECT_NE(textOf(log).find(fmt::format("handed over its store ({} descriptors)", handed->size())),
              std::string::npos)
        << handed->size() << " names were handed\n"
        << textOf(log);
    const auto exits = kv::activation::readExits(SupervisorPaths{run}.exits());
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.back().pid, first);
    EXPECT_TRUE(exits.back().requested && exits.back().restarted);
}

// Nobody takes over: the extension of a killed supervisor serves on for its bound, then ends and
// its capture goes with it; the kept profile stays for the next start.
TEST_F(RestartCapture, AnExtensionThatNoSupervisorTakesOverEndsWithinItsBound) {
    kv::testing::BackgroundProcess supervisor;
    int extension = 0;
    ASSERT_NO_FATAL_FAILURE(
        startOnKeptProfile(supervisor, extension, {.environment = {"KV_EXT_SUPERVISOR_RETURN_MS=3000"}}));
    kv::UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, extension, 0)));
    ASSERT_TRUE(end);

    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(supervisor.pid(), SIGKILL), 0);
    EXPECT_TRUE(ns->hasTable("kestrelvane")) << "the capture went with the supervisor";
    pollfd ended{end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "the extension runs on unsupervised\n" << textOf(log);
    const auto servedOn = std::chrono::steady_clock::now() - killedAt;
    EXPECT_GE(servedOn, 2900ms) << "it did not serve on for its bound";
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane"); }, 5s)) << "the table stayed";
    EXPECT_TRUE(std::filesystem::exists(run / "applied-profile"));
    EXPECT_NE(textOf(log).find("no supervisor took the capture over"), std::string::npos) << textOf(log);
}

}  // namespace
}  // namespace restart_capture

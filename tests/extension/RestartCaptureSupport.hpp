#pragma once
// What the restart-capture tests share: the real supervisor started in the test's namespace and
// asked, the application's link and the provider control asked from there, and a fixture with
// the namespace, the servers behind the profile's rules and the proxy.

#include "tests/support/AppProgram.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/CaptureTraffic.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace restart_capture {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;
using kv::testing::capture::kBlockedPort;
using kv::testing::capture::kProxiedPort;
using kv::testing::capture::kProxyOutgoing;
using kv::testing::capture::kServerAddress;
using kv::testing::capture::PeerServer;
using kv::testing::capture::profile;
using kv::testing::capture::Request;
using kv::testing::capture::TrafficClient;

inline std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The supervisor's answer to `command`, waited for up to `wait`.
inline std::optional<nlohmann::json> askSupervisor(const std::filesystem::path& run, const std::string& command,
                                                   std::chrono::seconds wait = std::chrono::seconds(10)) {
    kv::testing::RawLineClient client(wait);
    if (!client.connect(run / "supervisor.sock")) return std::nullopt;
    return client.request(nlohmann::json{{"command", command}}.dump() + "\n");
}

/// The pid of the extension once it runs and said it is ready, other than `previous`.
inline std::optional<int> readyExtension(const std::filesystem::path& run, int previous = 0) {
    std::optional<int> pid;
    kv::testing::pollUntil(
        [&] {
            auto status = askSupervisor(run, "status");
            if (!status || !status->value("extensionReady", false) || !status->at("extensionPid").is_number())
                return false;
            const int current = status->at("extensionPid").get<int>();
            if (current == previous) return false;
            pid = current;
            return true;
        },
        30s, 20ms);
    return pid;
}

/// Whether `pid` has ended within `bound`. The next supervisor starts after the last one's end,
/// as the application starts it: one started while the last still ends finds the run folder
/// locked and exits.
inline bool endedWithin(pid_t pid, std::chrono::milliseconds bound) {
    const kv::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) return errno == ESRCH;
    pollfd ended{process.get(), POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(bound.count())) == 1;
}

/// How a supervisor is started in the namespace.
struct SupervisorStart {
    std::vector<std::string> environment;  // more variables for it and its extension
    std::string extension = KV_EXT_BINARY;
    // nsenter, not `ip netns exec`: that mounts a sysfs of its own, without the cgroups.
    bool seesCgroups = false;
};

/// A supervisor of `run` in the namespace, running the extension as `how` says; its standard
/// error goes to `log`.
inline bool startSupervisorIn(kv::testing::BackgroundProcess& supervisor, const kv::testing::TestNamespace& ns,
                              const std::filesystem::path& run, const std::filesystem::path& log,
                              const SupervisorStart& how = {}) {
    std::vector<std::string> argv;
    if (how.seesCgroups)
        argv = {"nsenter", "--net=/run/netns/" + ns.name()};
    else
        argv = {"ip", "netns", "exec", ns.name()};
    for (const auto& arg : {std::string("sh"), std::string("-c"), "exec \"$@\" 2>>" + log.string(), std::string("sh"),
                            std::string("env"), kv::testing::thisProgramAsApplication()})
        argv.push_back(arg);
    argv.insert(argv.end(), how.environment.begin(), how.environment.end());
    for (const auto& arg :
         {std::string(KV_SUPERVISOR_BINARY), std::string("--foreground"), std::string("--run-dir"), run.string(),
          std::string("--extension"), how.extension, std::string("--app-user"), std::string("0")})
        argv.push_back(arg);
    return supervisor.start(argv);
}

/// The kept profile, as the extension keeps it: the first extension starts the tunnel with it.
inline void keepProfile(const std::filesystem::path& run, const std::string& xml) {
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms(0755));
    const auto file = run / "applied-profile";
    std::ofstream(file, std::ios::binary) << xml;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

/// The answer of the provider control of `run` to `command`, asked from the namespace.
inline std::optional<nlohmann::json> control(kv::testing::NamespaceThread& thread, const std::filesystem::path& run,
                                             const std::string& command) {
    return thread.call([&] {
        return kv::testing::providerControl(run / "provider-control.sock", {{"command", command}});
    });
}

/// Whether that answer was ok.
inline bool controlOk(kv::testing::NamespaceThread& thread, const std::filesystem::path& run,
                      const std::string& command) {
    const auto answer = control(thread, run, command);
    return answer && answer->value("ok", false);
}

/// The application's link to the extension of `run`, made from the namespace (as the application
/// links from the extension's own: the link check finds the socket's holders there), with `xml`
/// sent; in `app`.
inline void linkApp(std::unique_ptr<kv::testing::TestApp>& app, kv::testing::NamespaceThread& thread,
                    const std::filesystem::path& run, const std::string& xml) {
    app = thread.call(
        [&] { return std::make_unique<kv::testing::TestApp>(kv::ipc::socketPathFor(run, kv::kLinkSocketName)); });
    ASSERT_EQ(app->call(S::initExtension), Values{Value(true)});
    app->call(S::receiveProfile, {Value::data(xml)});
}

/// The link, and the tunnel started.
inline void linkAndStart(std::unique_ptr<kv::testing::TestApp>& app, kv::testing::NamespaceThread& thread,
                         const std::filesystem::path& run, const std::string& xml) {
    ASSERT_NO_FATAL_FAILURE(linkApp(app, thread, run, xml));
    const auto started = control(thread, run, "start");
    ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");
}

/// A network namespace of the test's own (the test is skipped where none can be made) with a
/// thread in it, a folder for a supervisor's run folder and its log, and on request the servers
/// behind the profile's Proxy and Block rules with microsocks for the Proxy rule.
class RestartCapture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ns = kv::testing::TestNamespace::create(reason);
        if (!ns) GTEST_SKIP() << reason;
        thread = std::make_unique<kv::testing::NamespaceThread>(*ns);
        ASSERT_TRUE(thread->ok()) << "cannot enter the test namespace";
    }

    /// The servers behind both rules, and microsocks (the test checks first that it is here).
    void serveBothRules() {
        proxied = std::make_unique<PeerServer>(*thread, kProxiedPort);
        blocked = std::make_unique<PeerServer>(*thread, kBlockedPort);
        ASSERT_TRUE(proxied->ok() && blocked->ok());
        ASSERT_NO_FATAL_FAILURE(kv::testing::capture::startProxy(*ns, *thread, socks));
    }

    /// `supervisor` started on `run`, and its extension ready: its pid in `extension`.
    void startSupervisor(kv::testing::BackgroundProcess& supervisor, int& extension, const SupervisorStart& how = {}) {
        ASSERT_TRUE(startSupervisorIn(supervisor, *ns, run, log, how));
        const auto ready = readyExtension(run);
        ASSERT_TRUE(ready) << textOf(log);
        extension = *ready;
    }

    /// The profile of both rules kept, `supervisor` started, and its extension capturing by it:
    /// its pid in `extension`.
    void startOnKeptProfile(kv::testing::BackgroundProcess& supervisor, int& extension,
                            const SupervisorStart& how = {}) {
        keepProfile(run, profile());
        ASSERT_NO_FATAL_FAILURE(startSupervisor(supervisor, extension, how));
        ASSERT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane"); }, 10s)) << textOf(log);
    }

    std::unique_ptr<kv::testing::TestNamespace> ns;
    std::unique_ptr<kv::testing::NamespaceThread> thread;
    std::unique_ptr<PeerServer> proxied, blocked;
    kv::testing::BackgroundProcess socks;
    kv::testing::TempDir dir;
    const std::filesystem::path run = dir.path() / "run";
    const std::filesystem::path log = dir.path() / "supervisor.log";
};

}  // namespace restart_capture

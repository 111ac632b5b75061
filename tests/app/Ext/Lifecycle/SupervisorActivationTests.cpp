// The installer activates the real extension through the real local supervisor on a private run
// folder (memory capture backend): the extension comes up, the configuration's start reaches its
// control socket and the link connects; the supervisor restarts a killed extension and records
// the signal, and lets an extension that exits with status 1 go.

#include "tests/support/AppProgram.hpp"
#include "tests/support/AppConnectionList.hpp"
#include "support/InstallerFakes.hpp"
#include "app/Ext/Lifecycle/CrashEvidence.hpp"
#include "platform/activation/Capabilities.hpp"
#include "platform/activation/ExtensionBackends.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "public/Identifiers.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

#include <QTimer>

#include <fstream>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>

namespace kv::testing {
namespace {

using namespace std::chrono_literals;
using kv::app::ExtensionInstaller;

/// Runs the GUI thread, looking at `done` at least every 50 ms, until it holds or the time-out.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    QTimer tick;
    tick.start(50);
    return kv::testing::runUntil(done, timeout);
}

/// A hexadecimal field of /proc/<pid>/status (CapBnd, CapEff, ...); no value when unreadable.
std::optional<std::uint64_t> statusField(int pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return std::nullopt;
}

class SupervisorActivationTest : public ::testing::Test {
protected:
    kv::testing::TempDir dir;
    std::filesystem::path runDirectory = dir.path() / "run";
    kv::activation::SupervisorPaths paths{runDirectory};
    kv::task::ManualScheduler scheduler;
    kv::log::Logger log{"supervised-installer", kv::log::Level::verbose};
    CapturedLog lines{log};
    RecordingLifecycle lifecycle;
    std::shared_ptr<kv::app::ConnectionManager> connections = kv::testing::makeConnectionManager(scheduler);
    kv::app::NotificationCenter notifications;
    kv::async::EventLoopThread activationThread{"activation"};
    std::shared_ptr<kv::activation::LocalSupervisorBackend> backend =
        std::make_shared<kv::activation::LocalSupervisorBackend>(
            activationThread.executor(), [](std::function<void()> f) { kv::task::postToMainThread(std::move(f)); },
            kv::activation::LocalSupervisorSettings{
                {"com.quorvalis.kestrelvane.ext", KV_VERSION},
                KV_SUPERVISOR_BINARY,
                runDirectory,
                KV_EXT_TESTING_BINARY,
                {"KV_EXT_CAPTURE_BACKEND=memory", "XDG_STATE_HOME=" + (dir.path() / "state").string(),
                 kv::testing::thisProgramAsApplication()}});
    kv::activation::ProviderControlClient control{
        activationThread.executor(), {runDirectory / "provider-control.sock", {}, 10s}, kv::testing::systemClock()};
    kv::activation::TransparentProxyManager proxyManager{dir.path() / "config" / "proxy-configurations.json", control};
    std::unique_ptr<kv::app::XPCClient> client = [this] {
        kv::app::XPCClientSettings settings;
        settings.socketPath = kv::ipc::socketPathFor(runDirectory, kv::kLinkSocketName);
        auto c = std::make_unique<kv::app::XPCClient>(settings, scheduler, *connections, notifications);
        c->setLifecycle(&lifecycle);
        return c;
    }();
    kv::app::XPCClientInstallerLink link{*client};
    FakeHost host;
    FakeAlerts alerts;
    std::unique_ptr<ExtensionInstaller> installer = std::make_unique<ExtensionInstaller>(
        ExtensionInstaller::Settings{"com.quorvalis.kestrelvane.ext"},
        ExtensionInstaller::Services{*backend, proxyManager, link, host, alerts, std::make_shared<NoPushes>(),
                                     scheduler, log});
    std::optional<int> supervisorPid;

    void TearDown() override {
        if (!supervisorPid)
            if (auto status = supervisorStatus()) supervisorPid = (*status)["pid"].get<int>();
        installer.reset();
        client.reset();
        // The supervisor this test started, by its id; a SIGTERM stops its extension too.
        if (supervisorPid && ::kill(*supervisorPid, 0) == 0) {
            ::kill(*supervisorPid, SIGTERM);
            pollUntil([&] { return ::kill(*supervisorPid, 0) != 0; }, 15s);
        }
        kv::testing::drainPosted();
    }

    std::optional<nlohmann::json> supervisorStatus() {
        return kv::testing::supervisorStatus(activationThread, paths.commandSocket());
    }
    int extensionPid() {
        auto status = supervisorStatus();
        return status && (*status)["extensionPid"].is_number_integer() ? (*status)["extensionPid"].get<int>() : 0;
    }
};

TEST_F(SupervisorActivationTest, ActivatesRestartsAfterACrashAndLetsAFailedExtensionGo) {
    std::optional<ExtensionInstaller::InstallationResult> result;
    installer->installAndConnect(0, [&](const auto& r) { result = r; });
    ASSERT_TRUE(pollUntil([&] { return result.has_value(); }, 30s));
    ASSERT_TRUE(result->succeeded()) << kv::app::printedForm(*result->failure);
    EXPECT_TRUE(client->hasLink());
    EXPECT_TRUE(pollUntil([&] { return host.profileLoads == 1; }));

    const auto status = supervisorStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["version"], KV_VERSION);
    supervisorPid = (*status)["pid"].get<int>();
    const int first = extensionPid();
    ASSERT_GT(first, 0);

    // The extension holds only its own capabilities (those of them this test holds), in every
    // set, and cannot gain more.
    const auto wanted = kv::activation::planCapabilities(kv::activation::extensionCapabilities()).keep;
    for (const char* set : {"CapBnd", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(statusField(first, set), wanted) << set;
    EXPECT_EQ(statusField(first, "NoNewPrivs"), 1u);

    // The configuration's start reached the extension's control socket. Without a profile (this
    // test's host sends none) the provider's start fails, and the tunnel says so.
    std::optional<nlohmann::json> tunnel;
    control.send({{"command", "status"}}, [&](std::optional<kv::Error>, nlohmann::json answer) {
        kv::task::postToMainThread([&tunnel, answer] { tunnel = answer; });
    });
    ASSERT_TRUE(pollUntil([&] { return tunnel.has_value(); }));
    EXPECT_EQ((*tunnel)["status"], "failed");

    // A second activation finds the same version running and keeps it.
    result.reset();
    installer->installAndConnect(0, [&](const auto& r) { result = r; });
    ASSERT_TRUE(pollUntil([&] { return result.has_value(); }, 30s));
    EXPECT_TRUE(result->succeeded());
    EXPECT_TRUE(lines.has("⏭️ [RELEASE模式] 版本相同，保留现有扩展"));
    EXPECT_EQ(extensionPid(), first);

    // kill -9: the supervisor records the signal and starts the extension again.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(pollUntil([&] {
        const int now = extensionPid();
        return now > 0 && now != first;
    }));
    auto exits = kv::activation::readExits(paths.exits());
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].pid, first);
    EXPECT_EQ(exits[0].signal, SIGKILL);
    EXPECT_TRUE(exits[0].restarted);
    // The restarted extension takes the link again once it listens.
    client->stop();
    bool relinked = false;
    for (int attempt = 0; attempt < 50 && !relinked; ++attempt) {
        std::optional<bool> answer;
        client->connectExtension(std::make_shared<NoPushes>(), [&](bool ok) { answer = ok; });
        ASSERT_TRUE(pollUntil([&] { return answer.has_value(); }, 5s));
        relinked = *answer;
        if (!relinked) pollUntil([] { return false; }, 200ms);
    }
    EXPECT_TRUE(relinked);

    // Exit status 1 (its socket folder is no longer safe, so the restarted extension gives up):
    // recorded, not restarted, and the supervisor ends.
    const int second = extensionPid();
    ASSERT_EQ(::chmod(runDirectory.c_str(), 0777), 0);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(pollUntil([&] { return ::kill(*supervisorPid, 0) != 0; }));
    exits = kv::activation::readExits(paths.exits());
    ASSERT_EQ(exits.size(), 3u);
    EXPECT_EQ(exits[1].signal, SIGKILL);
    EXPECT_TRUE(exits[1].restarted);
    EXPECT_EQ(exits[2].status, 1);
    EXPECT_FALSE(exits[2].restarted);
    EXPECT_FALSE(std::filesystem::exists(paths.commandSocket()));
}

// An activation that meets the supervisor restarting its killed extension joins that restart:
// the configuration's start and the link find the restarted extension.
TEST_F(SupervisorActivationTest, AnActivationDuringTheSupervisorsRestartJoinsIt) {
    std::optional<ExtensionInstaller::InstallationResult> result;
    installer->installAndConnect(0, [&](const auto& r) { result = r; });
    ASSERT_TRUE(pollUntil([&] { return result.has_value(); }, 30s));
    ASSERT_TRUE(result->succeeded()) << kv::app::printedForm(*result->failure);
    supervisorPid = (*supervisorStatus())["pid"].get<int>();
    const int first = extensionPid();
    ASSERT_GT(first, 0);

    client->stop();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Once the process is gone (as the application sees it, by its lost link), before the
    // supervisor's restart is done.
    ASSERT_TRUE(pollUntil([&] { return !(*supervisorStatus())["extensionReady"].get<bool>(); }, 5s));
    result.reset();
    installer->installAndConnect(0, [&](const auto& r) { result = r; });
    ASSERT_TRUE(pollUntil([&] { return result.has_value(); }, 30s));
    EXPECT_TRUE(result->succeeded()) << kv::app::printedForm(*result->failure);
    EXPECT_TRUE(client->hasLink());
    const int second = extensionPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alerts.shown.empty());
}

// A supervisor killed while the application is linked: its extension serves on, and the
// activation the application runs at once (its take-over) starts a new supervisor that adopts
// and restarts it. The activation succeeds and links to the new supervisor's own extension; the
// adopted one's end is recorded as a restart that was asked for.
TEST_F(SupervisorActivationTest, AKilledSupervisorsExtensionIsAdoptedByTheNextActivation) {
    std::optional<ExtensionInstaller::InstallationResult> result;
    installer->installAndConnect(0, [&](const auto& r) { result = r; });
    ASSERT_TRUE(pollUntil([&] { return result.has_value(); }, 30s));
    ASSERT_TRUE(result->succeeded()) << kv::app::printedForm(*result->failure);
    const int killed = (*supervisorStatus())["pid"].get<int>();
    const int first = extensionPid();
    ASSERT_GT(first, 0);
    kv::UniqueFd firstEnd(static_cast<int>(::syscall(SYS_pidfd_open, first, 0)));
    ASSERT_TRUE(firstEnd);

    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(pollUntil([&] { return ::kill(killed, 0) != 0; }, 5s));
    pollfd running{firstEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&running, 1, 0), 0) << "the extension ended with its supervisor";
    EXPECT_TRUE(client->hasLink());

    result.reset();
    installer->installAndConnect(0, [&](const auto& r) { result = r; });
    ASSERT_TRUE(pollUntil([&] { return result.has_value(); }, 30s));
    EXPECT_TRUE(result->succeeded()) << kv::app::printedForm(*result->failure);
    EXPECT_TRUE(client->hasLink());
    const auto status = supervisorStatus();
    ASSERT_TRUE(status);
    supervisorPid = (*status)["pid"].get<int>();
    EXPECT_NE(*supervisorPid, killed);
    const int second = extensionPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(::poll(&running, 1, 0), 1) << "the adopted extension was not restarted";
    const auto exits = kv::activation::readExits(paths.exits());
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].pid, first);
    EXPECT_EQ(exits[0].signal, SIGTERM);
    EXPECT_TRUE(exits[0].requested);
    EXPECT_TRUE(exits[0].restarted);
    EXPECT_EQ(kv::app::classifyExit(exits[0]).kind, kv::app::ExtensionEnd::Kind::stopRequested);
    EXPECT_TRUE(alerts.shown.empty());
}

}  // namespace
}  // namespace kv::testing

// The extension installer against a scripted extension manager on a manual clock: the answers
// of the system and what they become, versions, time-outs, joined callers, retries and dialogs,
// and the saved proxy configuration with its tunnel start and stop.

#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "support/InstallerFakes.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace kv::testing {
namespace {

using namespace std::chrono_literals;
using kv::activation::ErrorCode;
using kv::app::ExtensionInstaller;
using Error = ExtensionInstaller::InstallationError;
using Result = ExtensionInstaller::InstallationResult;

// Both the installer's settings and the saved proxy configurations use this identifier, so a
// configuration carrying it counts as the installer's own, while one with another provider
// identifier is left alone.
constexpr const char* kExtensionId = "com.quorvalis.kestrelvane.ext";

class InstallerTest : public ::testing::Test {
protected:
    kv::testing::TempDir dir;
    kv::task::ManualScheduler scheduler;
    kv::log::Logger log{"installer-under-test", kv::log::Level::verbose};
    CapturedLog lines{log};
    ScriptedExtensionManager manager;
    // The fake listens on the same path that `controlClient` is given below; the two have to stay
    // equal or no command reaches `control`.
    FakeControlSocket control{dir.path() / "provider-control.sock"};
    kv::async::EventLoopThread controlThread{"control-client"};
    // The client works on its own thread's executor and with the system clock, so `advance` does
    // not move its time. Tests that depend on its answers have to wait with `settle`.
    kv::activation::ProviderControlClient controlClient{
        controlThread.executor(), {dir.path() / "provider-control.sock", {}, 5s}, kv::testing::systemClock()};
    // Nothing in the fixture creates the two directories above this file. Tests can therefore
    // check that a start creates them with the right modes and that a stop without a configuration
    // leaves no file behind.
    std::filesystem::path configurationFile = dir.path() / "config" / "Kestrelvane" / "proxy-configurations.json";
    kv::activation::TransparentProxyManager proxyManager{configurationFile, controlClient};
    FakeLink link;
    FakeHost host;
    FakeAlerts alerts;
    // Held by pointer so that a test can replace the installer with one that has a journal, and so
    // that `TearDown` can destroy it before the other members.
    std::unique_ptr<ExtensionInstaller> installer = std::make_unique<ExtensionInstaller>(
        ExtensionInstaller::Settings{kExtensionId},
        ExtensionInstaller::Services{manager, proxyManager, link, host, alerts, std::make_shared<NoPushes>(), scheduler,
                                     log});

    // Declared after the installer, so by member order alone it would be destroyed first, while
    // the installer could still hold a completion that writes here. `TearDown` prevents that by
    // ending the installer explicitly.
    std::vector<Result> results;
    // Each call appends, so the vector's size also shows how often a completion ran. Tests use
    // this to show that a late answer does not report a second time.
    ExtensionInstaller::InstallationCompletion record() {
        return [this](const Result& r) { results.push_back(r); };
    }

    // The installer goes first, then the queue is drained, so that work it had already posted runs
    // while the fakes and `results` still exist.
    void TearDown() override {
        installer.reset();
        kv::testing::drainPosted();
    }

    /// Lets the GUI thread run until `done` (queued resumptions, the control socket's answers).
    void settle(const std::function<bool()>& done) { ASSERT_TRUE(kv::testing::runUntil(done)); }
    // The first drain lets work already posted arm its timers before time moves; otherwise they
    // would count from the later moment. The second runs whatever the expired timers posted.
    void advance(std::chrono::milliseconds by) {
        kv::testing::drainPosted();
        scheduler.advance(by);
        kv::testing::drainPosted();
    }
    // Reads back through the proxy manager, so it sees what was really written to disk. A missing
    // file gives an empty list. If loading yields an error instead, `std::get` throws and the test
    // fails.
    std::vector<kv::activation::TransparentProxyConfiguration> saved() const {
        auto loaded = proxyManager.loadAllFromPreferences();
        return std::get<std::vector<kv::activation::TransparentProxyConfiguration>>(loaded);
    }
    // Comparing with this value looks at the kind of failure and not at its cause text: a result
    // that carries a cause still equals it. Tests that care about the cause check `cause`
    // separately.
    static Result failed(Error e) { return Result::failed(e); }
};

// Every case runs with no retries left, so a failure goes straight to the final dialog and the
// caller hears of it at once.
TEST_F(InstallerTest, AnswersOfTheSystemBecomeInstallationResults) {
    using kv::activation::makeError;
    struct Case {
        const char* name;
        std::function<void(ScriptedExtensionManager&)> answer;
        Result result;
        const char* line;
    };
    // Each row pairs the system's answer with the expected result and a piece of the log line. A
    // completion that needs a reboot counts as a failed installation, because the extension cannot
    // be connected to yet. The value cast from 7 is a result the installer has no case for.
    const Case cases[] = {
        {"completed", [](auto& m) { m.finish(0); }, Result::success(), "系统扩展安装成功"},
        {"after reboot", [](auto& m) { m.finish(0, RequestResult::willCompleteAfterReboot); },
         failed(Error::installationFailed), "系统扩展需要重启后完成安装"},
        {"unknown result", [](auto& m) { m.finish(0, static_cast<RequestResult>(7)); }, failed(Error::unknownError),
         "未知的系统扩展安装结果"},
        {"user rejected", [](auto& m) { m.failWithCode(0, ErrorCode::userRejected); }, failed(Error::userRejected),
         "didFailWithError: KestrelvaneActivation 1: scripted"},
        {"not allowed", [](auto& m) { m.failWithCode(0, ErrorCode::notAllowed); },
         failed(Error::systemExtensionNotAllowed), "didFailWithError"},
        {"other code", [](auto& m) { m.failWithCode(0, ErrorCode::failed); }, failed(Error::installationFailed),
         "didFailWithError"},
        {"other domain, code 1",
         [](auto& m) {
             // Code 1 means a rejection by the user only in the activation domain, as the "user
             // rejected" row shows. The same number from another domain has to become
             // `unknownError`, so the mapping must look at the domain as well as the code.
             m.fail(0, kv::Error{"ProviderControl", 1, "x"});
         },
         failed(Error::unknownError), "didFailWithError: ProviderControl 1: x"},
    };
    host.exportAnswer = std::string();  // "导出日志" and a cancelled save panel
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the submitted requests makes index 0 refer to this case's own activation again.
        manager.submitted.clear();
        results.clear();
        alerts.shown.clear();
        host.exits.clear();
        installer->installAndConnect(0, record());
        ASSERT_EQ(manager.submitted.size(), 1u);
        EXPECT_EQ(manager.request(0).kind, RequestKind::activation);
        EXPECT_EQ(manager.request(0).extensionIdentifier, kExtensionId);
        c.answer(manager);
        // Waiting for the result alone is not enough: while `isInstalling` is true, the next
        // case's call would join this run instead of submitting a new request.
        settle([&] { return !results.empty() && !installer->isInstalling(); });
        EXPECT_EQ(results, std::vector<Result>{c.result});
        EXPECT_TRUE(lines.has(c.line));
        // Runs what is still queued after the result, so that the check for no dialog on success
        // looks at the final state.
        kv::testing::drainPosted();
        if (c.result.succeeded()) {
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            // No retries left: the final dialog, and any answer ends the process with status 0.
            // An installer error names its cause on a line of its own.
            ASSERT_EQ(alerts.shown.size(), 1u);
            ASSERT_FALSE(results.back().cause.empty());
            // The failure is either one of the installer's own errors or a passed-on `kv::Error`.
            // Only the first kind gets the extra cause line.
            const bool named = std::holds_alternative<Error>(*c.result.failure);
            EXPECT_EQ(alerts.shown[0].informativeText,
                      "无法重新安装网络扩展：" + kv::app::printedForm(*c.result.failure) +
                          "。\n请检查系统设置或重新安装应用。" + (named ? "\n原因：" + results.back().cause : ""));
            EXPECT_EQ(host.exits, std::vector<int>{0});
        }
    }
}

// Follows the whole successful path: activation, saving and enabling the configuration, the
// "start" command to the provider, the link, and last the profiles.
TEST_F(InstallerTest, SuccessStartsTheConfigurationThenTheLinkThenTheProfiles) {
    installer->installAndConnect(2, record());
    manager.finish(0);
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{Result::success()});
    EXPECT_EQ(control.commands(), std::vector<std::string>{"start"});
    EXPECT_EQ(link.connects, 1);
    // Waited for separately, since the completion may run before the profiles have been loaded.
    settle([&] { return host.profileLoads == 1; });
    const auto all = saved();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].enabled);
    EXPECT_EQ(all[0].localizedDescription, "Kestrelvane Extension");
    EXPECT_EQ(all[0].protocolConfiguration, (kv::activation::TunnelProviderProtocol{kExtensionId, "127.0.0.1", false}));
    EXPECT_TRUE(lines.has("ExtensionInstaller::start"));
    EXPECT_TRUE(lines.has("VPN Tunnel started."));
    EXPECT_TRUE(lines.has("扩展安装和连接成功完成"));
    // The mask keeps only the permission bits of the mode. The file must be readable and writable
    // by its owner alone (0600), and its directory open to the owner alone (0700).
    struct stat st {};
    ASSERT_EQ(::stat(configurationFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(configurationFile.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstallerTest, ReplacementIsDecidedByExactVersionText) {
    installer->installAndConnect(0, record());
    // Equal version text makes the installer answer `cancel`. The system then reports the request
    // as cancelled, which has to count as success, because the installer itself chose to keep the
    // working extension.
    EXPECT_EQ(manager.askReplacement(0, "7", "7"), ReplacementAction::cancel);
    EXPECT_TRUE(lines.has("⏭️ [RELEASE模式] 版本相同，保留现有扩展"));
    manager.failWithCode(0, ErrorCode::requestCancelled);  // the system fails the cancelled request
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{Result::success()});
    EXPECT_TRUE(lines.has("系统扩展版本未变化，保留现有扩展并继续连接"));

    results.clear();
    installer->installAndConnect(0, record());
    // The versions are compared for equality, not order. Going from 1.10 to 1.9 is a step down by
    // number, yet the text differs, so the extension is replaced. The request index is 1 because
    // the first run's request is still in the list.
    EXPECT_EQ(manager.askReplacement(1, "1.10", "1.9"), ReplacementAction::replace);
    EXPECT_TRUE(lines.has("现有扩展版本: 1.10, 新扩展版本: 1.9"));
    EXPECT_TRUE(lines.has("✅ [RELEASE模式] 版本不同，替换扩展: 1.10 → 1.9"));
    manager.failWithCode(1, ErrorCode::failed);  // a replaced one that fails is a failure
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{failed(Error::installationFailed)});
}

// The limit is exact: 29,999 ms leave the run pending, and one more millisecond reaches 30 s and
// ends it.
TEST_F(InstallerTest, ActivationTimesOutAfterThirtySeconds) {
    installer->installAndConnect(0, record());
    advance(29999ms);
    EXPECT_TRUE(results.empty());
    advance(1ms);
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{failed(Error::installationFailed)});
    EXPECT_TRUE(lines.has("Extension installation timed out"));
    manager.finish(0);  // a late answer changes nothing
    kv::testing::drainPosted();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_FALSE(lines.has("系统扩展安装成功"));
}

TEST_F(InstallerTest, ExistingExtensionThatCannotActivateIsDeactivatedFirst) {
    installer->installAndConnect(0, record());
    advance(10s);
    manager.failWithCode(0, ErrorCode::existsButCannotActivate);
    // The deactivation is submitted while the failure is being handled, so it is already there
    // without a `settle`. Requests are numbered across the test: 0 and 1 belong to this run, 2 and
    // 3 to the next.
    ASSERT_EQ(manager.submitted.size(), 2u);
    EXPECT_EQ(manager.request(1).kind, RequestKind::deactivation);
    EXPECT_TRUE(lines.has("Attempting to reactivate existing extension"));
    manager.finish(1);  // the deactivation's result ends the activation
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{Result::success()});

    // Without an answer the activation's own time-out ends it, 30 s after its request.
    results.clear();
    installer->installAndConnect(0, record());
    // The second activation begins at 10 s on the clock and is due at 40 s. Failing over to
    // deactivation after 10 s does not extend it: 10 s plus 19,999 ms still leaves it pending, and
    // 1 ms more ends it. The first run's time-out, due at 30 s, passes in between without effect.
    advance(10s);
    manager.failWithCode(2, ErrorCode::existsButCannotActivate);
    advance(19999ms);
    EXPECT_TRUE(results.empty());
    advance(1ms);
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{failed(Error::installationFailed)});
    EXPECT_TRUE(lines.has("Extension installation timed out"));
}

// Three calls lead to one activation. The second and third each log that they are waiting, which
// gives the count of two.
TEST_F(InstallerTest, JoinedCallersAreEachCalledOnceInOrder) {
    std::vector<int> order;
    for (int i = 1; i <= 3; ++i)
        installer->installAndConnect(2, [&order, i](const Result& r) {
            EXPECT_TRUE(r.succeeded());
            order.push_back(i);
        });
    EXPECT_EQ(manager.submitted.size(), 1u);
    EXPECT_EQ(lines.count("扩展安装已在进行中，等待当前安装结果"), 2u);
    manager.finish(0);
    settle([&] { return order.size() == 3; });
    // A further drain after the third call would expose a completion that runs twice.
    kv::testing::drainPosted();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(installer->pendingCompletionCount(), 0u);
}

TEST_F(InstallerTest, FailureWithRetriesLeftAsksAndTheRetryAnswersTheEarlierCallers) {
    installer->installAndConnect(2, record());
    manager.failWithCode(0, ErrorCode::notAllowed);
    settle([&] { return !alerts.shown.empty(); });
    // The caller is kept waiting while a retry is still possible; it hears the outcome of the
    // retry instead of the first failure.
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(alerts.shown[0], (kv::app::Alert{"网络扩展异常",
                                               "网络扩展意外停止。是否重新启动？\n原因：scripted",
                                               kv::app::AlertStyle::warning,
                                               {"重新启动", "退出应用"}}));
    ASSERT_EQ(manager.submitted.size(), 2u);  // "重新启动" started the retry
    manager.finish(1);
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{Result::success()});

    // "退出应用" quits through the normal sequence.
    alerts.answers = {kv::app::kAlertFirstButtonReturn + 1};
    installer->installAndConnect(1);
    manager.failWithCode(2, ErrorCode::notAllowed);
    // This dialog's quit goes through `terminations`, unlike the final dialog, which records an
    // exit status in `exits`.
    settle([&] { return host.terminations == 1; });
    EXPECT_EQ(manager.submitted.size(), 3u);
}

TEST_F(InstallerTest, EveryFailedAttemptSaysWhyInTheLogTheJournalAndTheDialog) {
    kv::app::LifecycleEventLogger journal{dir.path() / "logs", log, nullptr, kv::testing::systemClock()};
    // Replaces the fixture's installer, which has no journal. The journal is a local of this test,
    // so the new installer must not outlive it.
    installer = std::make_unique<ExtensionInstaller>(
        ExtensionInstaller::Settings{kExtensionId},
        ExtensionInstaller::Services{manager, proxyManager, link, host, alerts, std::make_shared<NoPushes>(), scheduler,
                                     log, &journal});
    const std::string missing = "/opt/kv/libexec/kestrelvane/kestrelvane-supervisor: the program is not installed";
    installer->installAndConnect(1, record());
    manager.fail(0, kv::activation::makeError(ErrorCode::failed, missing));
    settle([&] { return !alerts.shown.empty(); });
    EXPECT_TRUE(lines.has("扩展安装失败: installationFailed，原因: " + missing));
    ASSERT_FALSE(journal.events().empty());
    const auto first = journal.events().back();
    EXPECT_EQ(first.type, kv::app::EventType::errorOccurred);
    EXPECT_EQ(first.source, kv::app::EventSource::extensionInstaller);
    EXPECT_EQ(first.message, "扩展安装失败: " + missing);
    // The details name the retries left at the time of the failure: the call allowed 1, and it is
    // not yet used up when the entry is written.
    EXPECT_EQ(first.details,
              (kv::app::EventDetails{{"错误", "installationFailed"}, {"原因", missing}, {"剩余重试次数", "1"}}));
    EXPECT_EQ(alerts.shown[0].informativeText, "网络扩展意外停止。是否重新启动？\n原因：" + missing);

    // "重新启动": the retry's activation runs out of time, which the final dialog names.
    ASSERT_EQ(manager.submitted.size(), 2u);
    advance(30s);
    settle([&] { return alerts.shown.size() == 2; });
    const std::string late = "激活请求在 30 秒内没有结果";
    // Two attempts failed, yet the caller is answered once, with the error of the last attempt.
    EXPECT_EQ(results, std::vector<Result>{failed(Error::installationFailed)});
    EXPECT_EQ(results[0].cause, late);
    EXPECT_EQ(journal.events().back().message, "扩展安装失败: " + late);
    EXPECT_EQ(alerts.shown[1].informativeText,
              "无法重新安装网络扩展：installationFailed。\n请检查系统设置或重新安装应用。\n原因：" + late);
    // Destroys the installer before `journal` goes out of scope; `TearDown` would come too late,
    // because it runs after the test's locals are gone.
    installer.reset();
}

// On the clock, the first activation starts at 0 s, turns into a deactivation at 10 s and times
// out at 30 s, when the retry is submitted as request 2. The late answer to request 1 and the step
// to 45 s, past 40 s but short of the retry's own limit at 60 s, must both leave the retry
// running.
TEST_F(InstallerTest, AStaleTimeOutOrAnswerNeverFailsTheNextRun) {
    installer->installAndConnect(1, record());
    advance(10s);
    manager.failWithCode(0, ErrorCode::existsButCannotActivate);  // the reactivation time-out is due at 40 s
    advance(20s);  // the activation time-out ends the first run; the user retries
    settle([&] { return manager.submitted.size() == 3; });
    EXPECT_EQ(manager.request(2).kind, RequestKind::activation);
    manager.failWithCode(1, ErrorCode::userRejected);  // the first run's deactivation answers late
    advance(15s);                                      // past the first run's reactivation time-out
    kv::testing::drainPosted();
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(lines.has("Extension reactivation timed out"));
    manager.finish(2);
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{Result::success()});
}

TEST_F(InstallerTest, FinalDialogAfterALinkFailureAndTheLogExport) {
    // The activation and the configuration start succeed and just the link fails, so the result is
    // `connectionFailed` and the profiles are not loaded.
    link.answer = false;
    host.exportAnswer = std::string();  // "导出日志" and a cancelled save panel: an empty path, then status 0
    installer->installAndConnect(0, record());
    manager.finish(0);
    settle([&] { return !alerts.shown.empty(); });
    EXPECT_EQ(results, std::vector<Result>{failed(Error::connectionFailed)});
    EXPECT_EQ(host.profileLoads, 0);
    EXPECT_EQ(alerts.shown[0].messageText, "重试安装扩展失败");
    EXPECT_EQ(alerts.shown[0].informativeText,
              "无法重新安装网络扩展：connectionFailed。\n请检查系统设置或重新安装应用。\n原因：没有建立与扩展的连接");
    EXPECT_EQ(alerts.shown[0].style, kv::app::AlertStyle::critical);
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"导出日志", "退出应用"}));
    EXPECT_EQ(host.exports, 1);
    EXPECT_TRUE(lines.has("导出日志成功: "));
    EXPECT_EQ(host.exits, std::vector<int>{0});

    host.exits.clear();
    host.exportAnswer = kv::Error{"LogArchive", 2, "disk full"};
    // The dialog can be shown directly, with no installation running. When the export fails, a
    // second dialog reports the error, so the last one shown is checked; the process still exits
    // with status 0.
    installer->showRetryFailedDialog(Error::userRejected);
    EXPECT_EQ(
        alerts.shown.back(),
        (kv::app::Alert{
            "导出日志失败", "无法导出诊断日志：LogArchive 2: disk full", kv::app::AlertStyle::critical, {"确定"}}));
    EXPECT_EQ(host.exits, std::vector<int>{0});

    host.exits.clear();
    // Picks the quit button instead of the export; the exit status is the same.
    alerts.answers = {kv::app::kAlertFirstButtonReturn + 1};
    installer->showRetryFailedDialog(Error::userRejected);
    EXPECT_EQ(host.exits, std::vector<int>{0});
}

// ---- configuration

void writeConfigurations(const std::filesystem::path& file, const nlohmann::json& all) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the caller goes on to load it.
    std::ofstream(file) << all.dump();
}

nlohmann::json configurationJson(std::string identifier, std::string provider, bool enabled) {
    return {{"identifier", identifier},
            {"localizedDescription", "saved " + identifier},
            {"enabled", enabled},
            {"protocolConfiguration",
             {{"providerBundleIdentifier", provider}, {"serverAddress", "10.0.0.1"}, {"disconnectOnSleep", true}}}};
}

// A belongs to another provider, while B and C both carry the installer's identifier. The start
// must rewrite and enable B, the first match, and leave A and C as they were; the stop must then
// disable B.
TEST_F(InstallerTest, StartUpdatesTheFirstOwnConfigurationAndStopDisablesThatOne) {
    writeConfigurations(configurationFile,
                        {configurationJson("A", "org.other.ext", true), configurationJson("B", kExtensionId, false),
                         configurationJson("C", kExtensionId, false)});
    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // error. Waiting on the outer one keeps "not answered yet" apart from "answered without an
    // error".
    std::optional<std::optional<kv::Error>> started;
    installer->start([&](std::optional<kv::Error> e) { started = e; });
    settle([&] { return started.has_value(); });
    EXPECT_EQ(*started, std::nullopt);
    auto all = saved();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0],
              (kv::activation::TransparentProxyConfiguration{
                  "A", kv::activation::TunnelProviderProtocol{"org.other.ext", "10.0.0.1", true}, "saved A", true}));
    EXPECT_TRUE(all[1].enabled);
    EXPECT_EQ(all[1].protocolConfiguration->serverAddress, "127.0.0.1");
    EXPECT_FALSE(all[1].protocolConfiguration->disconnectOnSleep);
    EXPECT_FALSE(all[2].enabled);

    std::optional<std::optional<kv::Error>> stopped;
    installer->stop([&](std::optional<kv::Error> e) { stopped = e; });
    settle([&] { return stopped.has_value(); });
    EXPECT_EQ(*stopped, std::nullopt);
    EXPECT_EQ(link.stops, 1);
    all = saved();
    EXPECT_TRUE(all[0].enabled) << "another provider's configuration stays as it was";
    EXPECT_FALSE(all[1].enabled);
    EXPECT_EQ(control.commands(), (std::vector<std::string>{"start", "stop"}));

    // The next installation enables it again.
    started.reset();
    installer->start([&](std::optional<kv::Error> e) { started = e; });
    settle([&] { return started.has_value(); });
    EXPECT_TRUE(saved()[1].enabled);
}

// With nothing to disable, the stop still reports no error and closes the link, but sends no
// "stop" command and must not create a configuration file.
TEST_F(InstallerTest, StopWithoutSavedConfigurationOnlyClosesTheLink) {
    std::optional<std::optional<kv::Error>> stopped;
    installer->stop([&](std::optional<kv::Error> e) { stopped = e; });
    settle([&] { return stopped.has_value(); });
    EXPECT_EQ(*stopped, std::nullopt);
    EXPECT_EQ(link.stops, 1);
    EXPECT_TRUE(control.commands().empty());
    EXPECT_FALSE(std::filesystem::exists(configurationFile));
}

TEST_F(InstallerTest, ErrorsOfTheConfigurationStartReachTheCallerUnchanged) {
    // An error from this domain ends the installation before the link is tried. It reaches the
    // caller as a `kv::Error` with its domain and code intact, not as one of the installer's own
    // errors.
    control.answer(
        "start", {{"ok", false}, {"error", {{"domain", "KestrelvaneCapture"}, {"code", 4}, {"description", "held"}}}});
    installer->installAndConnect(0, record());
    manager.finish(0);
    settle([&] { return !results.empty(); });
    ASSERT_EQ(results.size(), 1u);
    const auto& failure = std::get<kv::Error>(*results[0].failure);
    EXPECT_EQ(failure.domain, "KestrelvaneCapture");
    EXPECT_EQ(failure.code, 4);
    EXPECT_EQ(link.connects, 0);

    // The provider's own start failing (no profile yet) is not the tunnel start's failure: the
    // profile comes over the link afterwards.
    results.clear();
    // Here the domain decides: a refusal by the provider itself is logged and the installation
    // goes on to the link, so the same command failing leads to success this time.
    control.answer("start",
                   {{"ok", false},
                    {"error", {{"domain", "TransparentProxyProvider"}, {"code", 1}, {"description", "no profile"}}}});
    installer->installAndConnect(0, record());
    manager.finish(1);
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{Result::success()});
    EXPECT_EQ(link.connects, 1);
    EXPECT_TRUE(lines.has("The tunnel provider did not start yet: TransparentProxyProvider 1: no profile"));

    // A saved file that does not read is an error too, never a crash.
    results.clear();
    // The identifier is a number where text belongs, so loading the saved file fails with
    // `configurationUnreadable`.
    writeConfigurations(configurationFile, {{{"identifier", 5}}});
    installer->installAndConnect(0, record());
    manager.finish(2);
    settle([&] { return !results.empty(); });
    EXPECT_TRUE(kv::activation::hasCode(std::get<kv::Error>(*results[0].failure), ErrorCode::configurationUnreadable));
}

// A caller that decides on its own retries (the lifecycle manager's automatic attempts) hears
// of a failure at once, and nobody is asked.
TEST_F(InstallerTest, AnInstallationThatAsksNobodyReportsItsFailureAtOnce) {
    // The last argument turns the dialog off. Two retries are allowed, yet the first failure goes
    // straight to the caller, and the installer is left idle with no completion waiting.
    installer->installAndConnect(2, record(), false);
    manager.failWithCode(0, ErrorCode::notAllowed);
    settle([&] { return !results.empty(); });
    EXPECT_EQ(results, std::vector<Result>{failed(Error::systemExtensionNotAllowed)});
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_FALSE(installer->isInstalling());
    EXPECT_EQ(installer->pendingCompletionCount(), 0u);
}

// Once the quit began, a running installation ends before the configuration's start, and no
// new one starts; nobody is asked.
TEST_F(InstallerTest, NothingStartsOnceTheQuitBegan) {
    installer->installAndConnect(2, record());
    // The activation is still unanswered at this point. Its later success must not lead on to the
    // configuration, so the run ends as a failure with nothing saved and no command sent.
    installer->beginTermination();
    manager.finish(0);
    settle([&] { return !results.empty(); });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].succeeded());
    EXPECT_FALSE(lines.has("ExtensionInstaller::start"));
    EXPECT_TRUE(control.commands().empty());
    EXPECT_TRUE(saved().empty());
    EXPECT_EQ(link.connects, 0);
    EXPECT_TRUE(alerts.shown.empty());

    results.clear();
    installer->installAndConnect(2, record());
    // Checked without a `settle`: a refused call runs its completion before `installAndConnect`
    // returns.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].succeeded());
    EXPECT_EQ(manager.submitted.size(), 1u) << "no second activation";
}

// The quit's stop that meets a configuration start in flight disables the configuration after
// that start, never before it.
TEST_F(InstallerTest, TheStopDisablesAfterAStartInFlight) {
    // Holding the answer keeps the start unfinished after its command has arrived, which is the
    // window this test needs.
    control.holdAnswers(true);
    std::optional<std::optional<kv::Error>> started;
    installer->start([&](std::optional<kv::Error> e) { started = e; });
    settle([&] { return control.commands().size() == 1; });
    std::optional<std::optional<kv::Error>> stopped;
    installer->stop([&](std::optional<kv::Error> e) { stopped = e; });
    // The condition is never true, so this just lets the queue run for 200 ms, giving a stop that
    // does not wait the chance to disable the configuration too early. The return value is of no
    // interest here.
    kv::testing::runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(saved().at(0).enabled) << "the stop waits for the start";
    control.holdAnswers(false);
    settle([&] { return started.has_value() && stopped.has_value(); });
    // A stop that ran before the start had finished could be overtaken by it and leave the
    // configuration enabled after the quit.
    EXPECT_FALSE(saved().at(0).enabled);
    EXPECT_EQ(control.commands(), (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace kv::testing

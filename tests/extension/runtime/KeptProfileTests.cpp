// The kept profile stands for the tunnel the user wants. The real supervisor runs the shipped
// extension in a network namespace of the test's own; the test plays the application (it links,
// sends profiles and starts and stops the tunnel) and then ends or restarts the extension or
// its supervisor the ways a user's machine does. Each sequence ends with a new extension: its
// tunnel runs only where the user left it running.

#include "extension/RestartCaptureSupport.hpp"
#include "platform/activation/ProviderControlClient.hpp"
#include "platform/activation/TransparentProxyManager.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace kept_profile {
namespace {

using namespace std::chrono_literals;
using restart_capture::textOf;
using Supervisor = std::unique_ptr<kv::testing::BackgroundProcess>;

std::string profileBlocking(std::uint16_t port) {
    return "<ProxyProfile><ProxyList/><RuleList><Rule><enabled>true</enabled><Name>Blocked</Name><Action><type>"
           "Block</type></Action><Ports>" +
           std::to_string(port) + "</Ports><Targets>10.77.0.2</Targets></Rule></RuleList></ProxyProfile>";
}

// Public: the sequences' steps are lambdas that reach into it.
class KeptProfileSequences : public restart_capture::RestartCapture {
public:
    using RestartCapture::ns;
    using RestartCapture::run;

    std::filesystem::path kept() const { return run / "applied-profile"; }
    std::string logText() const { return textOf(log); }

    /// A supervisor of the shipped extension in the test's namespace, this program playing the
    /// application.
    Supervisor startSupervisor() {
        auto supervisor = std::make_unique<kv::testing::BackgroundProcess>();
        restart_capture::startSupervisorIn(*supervisor, *ns, run, log);
        return supervisor;
    }

    std::optional<nlohmann::json> askSupervisor(const std::string& command) {
        return restart_capture::askSupervisor(run, command);
    }

    /// The pid of the supervisor's extension once it is ready, other than `previous`.
    int readyExtension(int previous = 0) { return restart_capture::readyExtension(run, previous).value_or(0); }

    std::optional<nlohmann::json> control(const std::string& command) {
        return restart_capture::control(*thread, run, command);
    }

    std::string tunnelStatus() {
        auto status = control("status");
        return status ? status->value("status", std::string("no answer")) : "no answer";
    }

    /// The application links, sends `profile` and keeps the link open in `app`.
    void link(std::unique_ptr<kv::testing::TestApp>& app, const std::string& profile) {
        restart_capture::linkApp(app, *thread, run, profile);
    }

    bool anyTable() const { return ns->hasTable("kestrelvane") || ns->hasTable("kestrelvane_b"); }

    /// The application's configuration saved disabled, which stops the tunnel: its outcome.
    std::optional<kv::Error> saveDisabled() {
        kv::activation::ProviderControlClient client(
            thread->io().get_executor(), kv::activation::LineEndpoint{run / "provider-control.sock", {0}, 10s},
            kv::testing::systemClock());
        kv::activation::TransparentProxyManager manager(dir.path() / "configurations.json", client);
        kv::testing::Inbox<std::optional<kv::Error>> saved;
        kv::activation::TransparentProxyConfiguration configuration;
        configuration.enabled = false;
        thread->call([&] {
            manager.saveToPreferences(configuration, [&](std::optional<kv::Error> error) { saved.push(error); });
            return 0;
        });
        return saved.pop(40s);
    }
};

// Each sequence starts the tunnel as the application does, then does what its steps say; the
// extension that comes up last runs the tunnel only where the user still wants it.
TEST_F(KeptProfileSequences, ATunnelComesBackOnlyWhereTheUserLeftItRunning) {
    using Steps = std::function<void(KeptProfileSequences&, Supervisor&, int& pid)>;
    struct Case {
        const char* name;
        Steps steps;
        bool running;  // at the end
    };
    const std::vector<Case> cases = {
        {"a crash of the running tunnel", [](auto&, auto&, int& pid) { ASSERT_EQ(::kill(pid, SIGKILL), 0); }, true},
        {"stop, a profile switch, a crash",
         [](KeptProfileSequences& t, auto&, int& pid) {
             auto stopped = t.control("stop");
             ASSERT_TRUE(stopped && stopped->value("ok", false));
             // A profile for the stopped tunnel: taken for its next start, not kept.
             std::unique_ptr<kv::testing::TestApp> app;
             ASSERT_NO_FATAL_FAILURE(t.link(app, profileBlocking(8082)));
             EXPECT_FALSE(std::filesystem::exists(t.kept()));
             ASSERT_EQ(::kill(pid, SIGKILL), 0);
         },
         false},
        {"a stop saved while the extension restarts",
         [](KeptProfileSequences& t, auto&, int& pid) {
             ASSERT_EQ(::kill(pid, SIGKILL), 0);
             // Saved disabled at once: nobody listens until the supervisor has started the
             // next extension.
             const auto error = t.saveDisabled();
             EXPECT_FALSE(error) << error->text();
         },
         false},
        {"a stop saved while the supervisor has given up, then activation",
         [](KeptProfileSequences& t, Supervisor& supervisor, int& pid) {
             // More than 5 restarts within 60 s.
             for (int crash = 0; crash < 6; ++crash) {
                 ASSERT_EQ(::kill(pid, SIGKILL), 0);
                 if (crash < 5) {
                     ASSERT_NE(pid = t.readyExtension(pid), 0) << t.logText();
                 }
             }
             ASSERT_TRUE(kv::testing::pollUntil(
                 [&] {
                     auto status = t.askSupervisor("status");
                     return status && status->at("givenUp").is_string();
                 },
                 20s))
                 << t.logText();
             EXPECT_TRUE(t.anyTable()) << "the capture was let go";
             const auto error = t.saveDisabled();
             EXPECT_FALSE(error) << error->text();
             EXPECT_TRUE(kv::testing::pollUntil([&] { return !supervisor->running(); }, 20s));
             EXPECT_FALSE(t.anyTable());
             EXPECT_FALSE(std::filesystem::exists(t.kept()));
             supervisor = t.startSupervisor();
         },
         false},
        {"deactivation, then activation",
         [](KeptProfileSequences& t, Supervisor& supervisor, int&) {
             auto stopped = t.askSupervisor("stop");
             ASSERT_TRUE(stopped && stopped->value("ok", false));
             EXPECT_TRUE(kv::testing::pollUntil([&] { return !supervisor->running(); }, 20s));
             EXPECT_FALSE(std::filesystem::exists(t.kept()));
             supervisor = t.startSupervisor();
         },
         false},
        {"the supervisor ended by SIGTERM, then started again",
         [](KeptProfileSequences& t, Supervisor& supervisor, int&) {
             supervisor->stop(20s);
             EXPECT_TRUE(std::filesystem::exists(t.kept())) << "nobody asked for the tunnel's stop";
             supervisor = t.startSupervisor();
         },
         true},
        {"the supervisor ended by SIGTERM, a cleanup, then started again",
         [](KeptProfileSequences& t, Supervisor& supervisor, int&) {
             supervisor->stop(20s);
             const auto cleanup =
                 t.ns->exec({"env", "KESTRELVANE_RUN_DIR=" + t.run.string(), KV_EXT_BINARY, "--cleanup"});
             EXPECT_EQ(cleanup.exitCode, 0) << cleanup.output;
             EXPECT_FALSE(std::filesystem::exists(t.kept()));
             supervisor = t.startSupervisor();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(run);
        auto supervisor = startSupervisor();
        ASSERT_TRUE(supervisor->started());
        int pid = readyExtension();
        ASSERT_NE(pid, 0) << logText();
        {
            std::unique_ptr<kv::testing::TestApp> app;
            ASSERT_NO_FATAL_FAILURE(restart_capture::linkAndStart(app, *thread, run, profileBlocking(8081)));
        }
        ASSERT_EQ(textOf(kept()), profileBlocking(8081)) << "the running tunnel's profile is not kept";

        c.steps(*this, supervisor, pid);
        if (HasFatalFailure()) return;
        ASSERT_NE(readyExtension(pid), 0) << "no extension came up\n" << logText();
        EXPECT_EQ(tunnelStatus(), c.running ? "running" : "stopped") << logText();
        EXPECT_EQ(anyTable(), c.running);
        EXPECT_EQ(std::filesystem::exists(kept()), c.running);

        auto stopped = askSupervisor("stop");
        EXPECT_TRUE(stopped && stopped->value("ok", false));
        EXPECT_TRUE(kv::testing::pollUntil([&] { return !supervisor->running(); }, 20s));
        EXPECT_FALSE(anyTable()) << "a table outlived the supervisor";
    }
}

}  // namespace
}  // namespace kept_profile

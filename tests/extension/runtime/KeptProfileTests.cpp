// The kept profile stands for the tunnel the user wants. The real supervisor runs the shipped
// extension in a network namespace of the test's own; the test plays the application (it links,
// sends profiles and starts and stops the tunnel) and then ends or restarts the extension or
// its supervisor the ways a user's machine does. Each sequence ends with a new extension: its
// tunnel runs only where the user left it running.

#include "platform/activation/ProviderControlClient.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/activation/TransparentProxyManager.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

namespace kept_profile {
namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;

std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string profileBlocking(std::uint16_t port) {
    return "<ProxyProfile><ProxyList/><RuleList><Rule><enabled>true</enabled><Name>Blocked</Name><Action><type>"
           "Block</type></Action><Ports>" +
           std::to_string(port) + "</Ports><Targets>10.77.0.2</Targets></Rule></RuleList></ProxyProfile>";
}

/// A supervisor of the shipped extension in the test's namespace, this program playing the
/// application; its standard error goes to `log`.
struct SupervisorRun {
    SupervisorRun(const kv::testing::TestNamespace& ns, const std::filesystem::path& run,
                  const std::filesystem::path& log)
        : process({"ip", "netns", "exec", ns.name(), "sh", "-c", "exec \"$@\" 2>>" + log.string(), "sh", "env",
                   kv::testing::thisProgramAsApplication(), KV_SUPERVISOR_BINARY, "--foreground", "--run-dir",
                   run.string(), "--extension", KV_EXT_BINARY, "--app-user", "0"}) {}
    kv::testing::BackgroundProcess process;
};

// Public: the sequences' steps are lambdas that reach into it.
class KeptProfileSequences : public ::testing::Test {
public:
    void SetUp() override {
        std::string reason;
        ns_ = kv::testing::TestNamespace::create(reason);
        if (!ns_) GTEST_SKIP() << reason;
        thread_ = std::make_unique<kv::testing::NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok()) << "cannot enter the test namespace";
    }

    std::filesystem::path run() const { return dir_.path() / "run"; }
    std::filesystem::path kept() const { return run() / "applied-profile"; }
    std::string log() const { return textOf(dir_.path() / "supervisor.log"); }

    std::unique_ptr<SupervisorRun> startSupervisor() {
        return std::make_unique<SupervisorRun>(*ns_, run(), dir_.path() / "supervisor.log");
    }

    std::optional<nlohmann::json> askSupervisor(const std::string& command) {
        kv::testing::RawLineClient client;
        if (!client.connect(kv::activation::SupervisorPaths{run()}.commandSocket())) return std::nullopt;
        return client.request(nlohmann::json{{"command", command}}.dump() + "\n");
    }

    /// The pid of the supervisor's extension once it is ready, other than `previous`.
    int readyExtension(int previous = 0) {
        int pid = 0;
        kv::testing::pollUntil(
            [&] {
                auto status = askSupervisor("status");
                if (!status || !status->value("extensionReady", false) || !status->at("extensionPid").is_number())
                    return false;
                pid = status->at("extensionPid").get<int>();
                return pid != previous;
            },
            30s, 20ms);
        return pid != previous ? pid : 0;
    }

    std::optional<nlohmann::json> control(const std::string& command) {
        return thread_->call([&] {
            return kv::testing::providerControl(run() / "provider-control.sock", {{"command", command}});
        });
    }

    std::string tunnelStatus() {
        auto status = control("status");
        return status ? status->value("status", std::string("no answer")) : "no answer";
    }

    /// The application links, sends `profile` and keeps the link open.
    std::unique_ptr<kv::testing::TestApp> link(const std::string& profile) {
        auto app = thread_->call(
            [&] { return std::make_unique<kv::testing::TestApp>(kv::ipc::socketPathFor(run(), kv::kLinkSocketName)); });
        EXPECT_EQ(app->call(S::initExtension), Values{Value(true)});
        app->call(S::receiveProfile, {Value(kv::ByteBuffer(profile.begin(), profile.end()))});
        return app;
    }

    bool anyTable() const { return ns_->hasTable("kestrelvane") || ns_->hasTable("kestrelvane_b"); }

    /// The application's configuration saved disabled, which stops the tunnel: its outcome.
    std::optional<kv::Error> saveDisabled() {
        kv::activation::ProviderControlClient client(
            thread_->io().get_executor(), kv::activation::LineEndpoint{run() / "provider-control.sock", {0}, 10s});
        kv::activation::TransparentProxyManager manager(dir_.path() / "configurations.json", client);
        kv::testing::Inbox<std::optional<kv::Error>> saved;
        kv::activation::TransparentProxyConfiguration configuration;
        configuration.enabled = false;
        thread_->call([&] {
            manager.saveToPreferences(configuration, [&](std::optional<kv::Error> error) { saved.push(error); });
            return 0;
        });
        return saved.pop(40s);
    }

    std::unique_ptr<kv::testing::TestNamespace> ns_;
    std::unique_ptr<kv::testing::NamespaceThread> thread_;
    kv::testing::TempDir dir_;
};

// Each sequence starts the tunnel as the application does, then does what its steps say; the
// extension that comes up last runs the tunnel only where the user still wants it.
TEST_F(KeptProfileSequences, ATunnelComesBackOnlyWhereTheUserLeftItRunning) {
    using Steps = std::function<void(KeptProfileSequences&, std::unique_ptr<SupervisorRun>&, int& pid)>;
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
             auto app = t.link(profileBlocking(8082));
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
         [](KeptProfileSequences& t, std::unique_ptr<SupervisorRun>& supervisor, int& pid) {
             // More than 5 restarts within 60 s.
             for (int crash = 0; crash < 6; ++crash) {
                 ASSERT_EQ(::kill(pid, SIGKILL), 0);
                 if (crash < 5) {
                     ASSERT_NE(pid = t.readyExtension(pid), 0) << t.log();
                 }
             }
             ASSERT_TRUE(kv::testing::pollUntil(
                 [&] {
                     auto status = t.askSupervisor("status");
                     return status && status->at("givenUp").is_string();
                 },
                 20s))
                 << t.log();
             EXPECT_TRUE(t.anyTable()) << "the capture was let go";
             const auto error = t.saveDisabled();
             EXPECT_FALSE(error) << error->text();
             EXPECT_TRUE(kv::testing::pollUntil([&] { return !supervisor->process.running(); }, 20s));
             EXPECT_FALSE(t.anyTable());
             EXPECT_FALSE(std::filesystem::exists(t.kept()));
             supervisor = t.startSupervisor();
         },
         false},
        {"deactivation, then activation",
         [](KeptProfileSequences& t, std::unique_ptr<SupervisorRun>& supervisor, int&) {
             auto stopped = t.askSupervisor("stop");
             ASSERT_TRUE(stopped && stopped->value("ok", false));
             EXPECT_TRUE(kv::testing::pollUntil([&] { return !supervisor->process.running(); }, 20s));
             EXPECT_FALSE(std::filesystem::exists(t.kept()));
             supervisor = t.startSupervisor();
         },
         false},
        {"the supervisor ended by SIGTERM, then started again",
         [](KeptProfileSequences& t, std::unique_ptr<SupervisorRun>& supervisor, int&) {
             supervisor->process.stop(20s);
             EXPECT_TRUE(std::filesystem::exists(t.kept())) << "nobody asked for the tunnel's stop";
             supervisor = t.startSupervisor();
         },
         true},
        {"the supervisor ended by SIGTERM, a cleanup, then started again",
         [](KeptProfileSequences& t, std::unique_ptr<SupervisorRun>& supervisor, int&) {
             supervisor->process.stop(20s);
             const auto cleanup =
                 t.ns_->exec({"env", "KESTRELVANE_RUN_DIR=" + t.run().string(), KV_EXT_BINARY, "--cleanup"});
             EXPECT_EQ(cleanup.exitCode, 0) << cleanup.output;
             EXPECT_FALSE(std::filesystem::exists(t.kept()));
             supervisor = t.startSupervisor();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(run());
        auto supervisor = startSupervisor();
        ASSERT_TRUE(supervisor->process.started());
        int pid = readyExtension();
        ASSERT_NE(pid, 0) << log();
        {
            auto app = link(profileBlocking(8081));
            auto started = control("start");
            ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");
        }
        ASSERT_EQ(textOf(kept()), profileBlocking(8081)) << "the running tunnel's profile is not kept";

        c.steps(*this, supervisor, pid);
        if (HasFatalFailure()) return;
        ASSERT_NE(readyExtension(pid), 0) << "no extension came up\n" << log();
        EXPECT_EQ(tunnelStatus(), c.running ? "running" : "stopped") << log();
        EXPECT_EQ(anyTable(), c.running);
        EXPECT_EQ(std::filesystem::exists(kept()), c.running);

        auto stopped = askSupervisor("stop");
        EXPECT_TRUE(stopped && stopped->value("ok", false));
        EXPECT_TRUE(kv::testing::pollUntil([&] { return !supervisor->process.running(); }, 20s));
        EXPECT_FALSE(anyTable()) << "a table outlived the supervisor";
    }
}

}  // namespace
}  // namespace kept_profile

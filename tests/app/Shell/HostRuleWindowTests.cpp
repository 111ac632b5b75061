// A host-name rule made the way a user makes it, end to end: the whole application (its
// window, profile store and link) with the real supervisor and extension running in a network
// namespace of the test's own, remote DNS off. The rule "curl, *.example.test, Proxy" is added
// in the "Profile Setting" window and saved; curl by name is then captured by the address the
// extension learned from dnsmasq's answer, decided by that name, relayed through microsocks,
// and shows up in the main window's connection table with its rule and proxy.

#include "tests/support/AppProgram.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Shell/Application.hpp"
#include "app/Shell/MainWindow.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "app/Views/MainWindow/ConnectionPanel.hpp"
#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"
#include "app/Views/ProfileEditor/RuleTableView.hpp"
#include "extension/NamespaceProcessSupport.hpp"
#include "public/Identifiers.hpp"
#include "support/AppLogCapture.hpp"
#include "support/AppSupervisor.hpp"
#include "support/Command.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Clocks.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>

#ifndef KV_SCREENSHOT_DIR
#define KV_SCREENSHOT_DIR "."
#endif

using namespace kv::testing;

namespace {

using kv::app::ConnectionManager;
using kv::testing::NamespacedProcess;

// In the namespace: v0 10.77.0.1 (microsocks), v1 10.77.0.2 (dnsmasq) with the named hosts'
// addresses beside it, served by one web server on port 8000.
constexpr const char* kResolver = "10.77.0.2";
constexpr const char* kProxy = "10.77.0.1";
constexpr const char* kSaved = "sendProfile hosts.ppx to xpc server: true";

bool haveProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return true;
    return false;
}

class HostRuleWindow : public ::testing::Test {
protected:
    TempDir home{"kv-shell"};
    std::unique_ptr<kv::testing::TestNamespace> ns;
    std::unique_ptr<kv::testing::NamespaceThread> thread;
    kv::UniqueFd homeNamespace;  // this thread's own network namespace
    std::unique_ptr<kv::testing::HttpEchoServer> web;
    std::unique_ptr<NamespacedProcess> dnsmasq;
    std::unique_ptr<NamespacedProcess> socks;
    std::filesystem::path etcDir;
    std::unique_ptr<kv::app::Application> app;
    std::optional<kv::testing::CapturedLog> log;

    std::filesystem::path runDirectory() const { return home / "run"; }

    void SetUp() override {
        for (const char* program : {"dnsmasq", "microsocks", "curl", "nft", "ip"})
            if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
        std::string reason;
        ns = kv::testing::TestNamespace::create(reason);
        if (!ns) GTEST_SKIP() << reason;
        thread = std::make_unique<kv::testing::NamespaceThread>(*ns);
        ASSERT_TRUE(thread->ok()) << "cannot enter the test namespace";
        for (const char* address : {"10.77.0.30/32", "10.77.0.31/32"})
            ASSERT_EQ(ns->exec({"ip", "addr", "add", address, "dev", "v1"}).exitCode, 0);
        // Programs run with "ip netns exec" (curl, the supervisor and the extension) ask dnsmasq.
        etcDir = std::filesystem::path("/etc/netns") / ns->name();
        std::filesystem::create_directories(etcDir);
        std::ofstream(etcDir / "resolv.conf") << "nameserver " << kResolver << "\n";
        dnsmasq = std::make_unique<NamespacedProcess>(
            ns->name(), std::vector<std::pair<std::string, std::string>>{},
            std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "--port=53",
                                     std::string("--listen-address=") + kResolver, "--bind-interfaces", "--no-resolv",
                                     "--no-hosts", "--host-record=www.example.test,10.77.0.30,120",
                                     "--host-record=blocked.test,10.77.0.31,120"});
        thread->call([&] {
            web = std::make_unique<kv::testing::HttpEchoServer>(
                thread->io(), asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 8000));
            return 0;
        });
        // microsocks knows the name from a hosts file of its own and never asks DNS.
        writeText(home / "socks/hosts", "127.0.0.1 localhost\n10.77.0.30 www.example.test\n");
        writeText(home / "socks/resolv.conf", "nameserver 127.0.0.1\n");
        socks = std::make_unique<NamespacedProcess>(
            ns->name(),
            std::vector<std::pair<std::string, std::string>>{{(home / "socks/hosts").string(), "/etc/hosts"},
                                                             {(home / "socks/resolv.conf").string(),
                                                              "/etc/resolv.conf"}},
            std::vector<std::string>{"microsocks", "-i", kProxy, "-p", "1080"});
        ASSERT_TRUE(runUntil(
            [&] {
                return ns->exec({"dig", "+time=1", "+tries=1", "+short", std::string("@") + kResolver,
                                 "www.example.test"})
                           .output == "10.77.0.30\n" &&
                       thread->call([] {
                           asio::io_context io;
                           asio::ip::tcp::socket socket(io);
                           std::error_code ec;
                           socket.connect({asio::ip::make_address(kProxy), 1080}, ec);
                           return !ec;
                       });
            },
            std::chrono::seconds(10)))
            << "dnsmasq or microsocks did not start";

        // The profile: microsocks as its proxy, no rule yet, remote DNS off.
        writeText(home / "Profiles/hosts.ppx",
                  std::string("<ProxyProfile><ProxyList><Proxy><id>ms</id><type>SOCKS5</type><Options/>"
                              "<Port>1080</Port><Address>") +
                      kProxy + "</Address></Proxy></ProxyList><RuleList></RuleList></ProxyProfile>");
        // The supervisor, and the extension it starts, run in the namespace; the application
        // reaches both through their sockets in the run folder.
        writeText(home / "supervisor-in-namespace",
                  "#!/bin/sh\nexec ip netns exec " + ns->name() + " " + KV_SUPERVISOR_BINARY + " \"$@\"\n");
        ::chmod((home / "supervisor-in-namespace").c_str(), 0755);

        kv::app::Application::Options options;
        options.settingsFile = home / "kestrelvane.conf";
        options.profileFolders = {home / "Profiles"};
        options.link.socketPath = kv::ipc::socketPathFor(runDirectory(), kv::kLinkSocketName);
        options.activation.systemd = false;
        options.activation.supervisorProgram = home / "supervisor-in-namespace";
        options.activation.runDirectory = runDirectory();
        options.activation.extensionProgram = KV_EXT_TESTING_BINARY;
        options.activation.extensionEnvironment = {
            kv::testing::thisProgramAsApplication(), "XDG_STATE_HOME=" + (home / "state").string(),
            "KV_EXT_STATS_INTERVAL_MS=100", "KV_EXT_CONNECTION_REMOVAL_DELAY_MS=60000"};
        options.activation.proxyConfigurationFile = home / "config/proxy-configurations.json";
        // The application runs in the namespace too, as it runs beside its extension: the link's
        // and the control socket's checks find its sockets there. This thread and the threads
        // it starts from now on are in the namespace.
        homeNamespace = kv::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(homeNamespace && ns->enter()) << "cannot enter the test namespace";
        app = std::make_unique<kv::app::Application>(std::move(options), kv::testing::systemClock());
        log.emplace(kv::app::appLog());
        app->didFinishLaunching();
        ASSERT_TRUE(
            runUntil([&] { return app->window().profileSettingButton()->isEnabled(); }, std::chrono::seconds(30)))
            << logText();
        ASSERT_TRUE(runUntil([&] { return log->count(kSaved) == 1; }, std::chrono::seconds(30))) << logText();
    }

    void TearDown() override {
        log.reset();
        app.reset();
        drainPosted();
        if (homeNamespace) ::setns(homeNamespace.get(), CLONE_NEWNET);
        EXPECT_TRUE(kv::testing::endSupervisorOf(runDirectory())) << "the supervisor did not end";
        socks.reset();
        dnsmasq.reset();
        if (thread)
            thread->call([&] {
                web.reset();
                return 0;
            });
        thread.reset();
        std::error_code ignored;
        if (!etcDir.empty()) std::filesystem::remove_all(etcDir, ignored);
        ns.reset();
    }

    std::string logText() const {
        std::string text;
        if (log)
            for (const auto& line : log->messages()) text += line + "\n";
        return text;
    }

    kv::app::ProfileSettingsView* open() {
        app->window().profileSettingButton()->click();
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowTitle() == "Profile Setting")
                if (auto* view = widget->findChild<kv::app::ProfileSettingsView*>()) return view;
        return nullptr;
    }

    /// Adds a rule for curl through the rule tab's editor sheet; a Proxy rule goes through
    /// the profile's only proxy.
    static void addRule(kv::app::ProfileSettingsView& view, const QString& name, const QString& targets,
                        const QString& action) {
        view.model().setSelectedTab(kv::app::ProfileSettingsView::SettingsTab::rules);
        view.ruleTab()->addButton()->click();
        auto* sheet = view.ruleTab()->editorSheet();
        ASSERT_TRUE(sheet);
        sheet->nameField()->setText(name);
        sheet->applicationsEditor()->setPlainText(QStringLiteral("curl"));
        sheet->targetsEditor()->setPlainText(targets);
        // As a user picks: the sheet follows the pickers' activations.
        const int actionIndex = sheet->actionPicker()->findData(action);
        sheet->actionPicker()->setCurrentIndex(actionIndex);
        emit sheet->actionPicker()->activated(actionIndex);
        if (action == QStringLiteral("Proxy")) {
            sheet->proxyPicker()->setCurrentIndex(1);
            emit sheet->proxyPicker()->activated(1);
        }
        ASSERT_TRUE(sheet->confirmButton()->isEnabled()) << name.toStdString();
        sheet->confirmButton()->click();
    }

    kv::testing::CommandResult curl(const std::string& host) {
        return ns->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "by name", "http://" + host + ":8000/"},
                        std::chrono::seconds(15));
    }

    /// The texts of the window's row for `destination`, column by column; empty when absent.
    QStringList rowFor(const QString& destination) {
        const auto* model = app->window().contentView()->connectionPanel()->tableView()->tableModel();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, ConnectionManager::destination).data().toString() != destination) continue;
            QStringList cells;
            for (int column = 0; column < ConnectionManager::columnCount_; ++column)
                cells << model->index(row, column).data().toString();
            return cells;
        }
        return {};
    }
    /// Every row of the table, for a failure's message.
    std::string tableText() {
        const auto* model = app->window().contentView()->connectionPanel()->tableView()->tableModel();
        std::string text;
        for (int row = 0; row < model->rowCount(); ++row) {
            for (int column = 0; column < ConnectionManager::columnCount_; ++column)
                text += model->index(row, column).data().toString().toStdString() + " | ";
            text += "\n";
        }
        return text;
    }
};

}  // namespace

TEST_F(HostRuleWindow, ARuleAddedInTheEditorProxiesAndBlocksCurlByName) {
    // Before the rule: the name is not the extension's business.
    auto before = curl("www.example.test");
    ASSERT_EQ(before.exitCode, 0) << before.output;
    EXPECT_TRUE(rowFor(QStringLiteral("10.77.0.30:8000")).isEmpty());

    auto* view = open();
    ASSERT_TRUE(view);
    addRule(*view, QStringLiteral("Example by name"), QStringLiteral("*.example.test"), QStringLiteral("Proxy"));
    addRule(*view, QStringLiteral("No blocked"), QStringLiteral("blocked.test"), QStringLiteral("Block"));
    view->saveButton()->click();
    ASSERT_TRUE(runUntil([&] { return log->count(kSaved) == 2; }, std::chrono::seconds(15)))
        << "the extension did not accept the saved profile\n"
        << logText();

    auto proxied = curl("www.example.test");
    ASSERT_EQ(proxied.exitCode, 0) << proxied.output;
    EXPECT_EQ(proxied.output, "by name");
    QStringList row;
    ASSERT_TRUE(runUntil(
        [&] {
            // Remote DNS off: the row names the address curl connected to (and microsocks
            // was asked for); the rule matched by the name the extension learned for it.
            row = rowFor(QStringLiteral("10.77.0.30:8000"));
            return !row.isEmpty();
        },
        std::chrono::seconds(10)))
        << "curl's connection by name did not reach the table:\n"
        << tableText();
    EXPECT_TRUE(row[ConnectionManager::application].contains("curl")) << row.join(" | ").toStdString();
    EXPECT_EQ(row[ConnectionManager::ruleProxy], QStringLiteral("Example by name → 10.77.0.1:1080"))
        << row.join(" | ").toStdString();

    auto blocked = curl("blocked.test");
    EXPECT_NE(blocked.exitCode, 0) << "a blocked name answered: " << blocked.output;

    // By hand, as a user tries it: KV_TEST_HOLD_SECONDS=600 looks both names up every 5 s for
    // ten minutes, five times dnsmasq's TTL; each time curl must be proxied and blocked.
    const char* hold = std::getenv("KV_TEST_HOLD_SECONDS");
    const auto holdUntil = std::chrono::steady_clock::now() + std::chrono::seconds(hold ? std::atoi(hold) : 0);
    for (int round = 1; std::chrono::steady_clock::now() < holdUntil; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        runUntil([] { return false; }, std::chrono::seconds(5));  // the user's pace; the window runs on
        auto again = curl("www.example.test");
        ASSERT_EQ(again.exitCode, 0) << again.output;
        auto listing = ns->exec({"nft", "list", "table", "inet", "kestrelvane"}).output;
        ASSERT_NE(listing.find("10.77.0.30"), std::string::npos) << "no longer captured:\n" << listing;
        ASSERT_NE(curl("blocked.test").exitCode, 0) << "no longer blocked";
    }

    // The status bar is written after a push, and laid out after that.
    drainPosted();
    drainPosted();
    app->window().grab().toImage().save(QStringLiteral(KV_SCREENSHOT_DIR "/main-window-host-rule.png"));
}

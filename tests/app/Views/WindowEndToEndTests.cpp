// The main window over the real extension: in a network namespace of the test's own,
// curl's connection is captured by nftables, relayed through microsocks, and shows up in
// the window's connection table with its host, rule, proxy and bytes, through the link;
// dig's lookup of a managed name gets a fake address, and its event reaches the DNS
// panel's timeline; curl by that name shows up with the name microsocks was asked for.

#include "app/Ext/XPCClient.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Views/MainWindow/DNSRuntimeViews.hpp"
#include "app/Views/ViewsTestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/RelayTestSupport.hpp"
#include "support/AppLinkFixture.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"

#include <QImage>

#include <filesystem>
#include <fstream>

#ifndef KV_SCREENSHOT_DIR
#define KV_SCREENSHOT_DIR "."
#endif

namespace {

using WindowEndToEnd = kv::testing::LinkTest;
using kv::app::ConnectionManager;

std::string profile() {
    // Remote DNS on: the rule's host name is managed and gets a fake address.
    return "<ProxyProfile><Options><Resolve><ViaProxy enabled=\"true\"/><ExclusionList OnlyFromListMode=\"false\">"
           "</ExclusionList></Resolve></Options><ProxyList><Proxy><id>ms</id><type>SOCKS5</type><Options/><Port>1080</"
           "Port>"
           "<Address>127.0.0.1</Address><Authentication><enabled>true</enabled><Username>kv</Username>"
           "<Password>window-secret</Password></Authentication></Proxy></ProxyList>"
           "<RuleList><Rule><enabled>true</enabled><Name>Through microsocks</Name><Applicaitons>curl</Applicaitons>"
           "<Action><type>Proxy</type>ms</Action><Ports>8080</Ports><Targets>10.77.0.2;managed.test</Targets></Rule></"
           "RuleList>"
           "</ProxyProfile>";
}

/// The namespace's resolver for programs run with "ip netns exec", while the object lives.
class NamespaceResolver {
public:
    NamespaceResolver(const std::string& ns, const std::string& server) : dir_("/etc/netns/" + ns) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "resolv.conf") << "nameserver " << server << "\n";
    }
    ~NamespaceResolver() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    NamespaceResolver(const NamespaceResolver&) = delete;
    NamespaceResolver& operator=(const NamespaceResolver&) = delete;

private:
    std::filesystem::path dir_;
};

/// The texts of the table's row for `destination`, column by column; empty when absent.
QStringList rowFor(const ConnectionManager& model, const QString& destination) {
    for (int row = 0; row < model.rowCount(); ++row) {
        const QString dest = model.index(row, ConnectionManager::destination).data().toString();
        if (!dest.contains(destination)) continue;
        QStringList cells;
        for (int column = 0; column < ConnectionManager::columnCount_; ++column)
            cells << model.index(row, column).data().toString();
        return cells;
    }
    return {};
}

}  // namespace

TEST_F(WindowEndToEnd, CurlsConnectionAppearsInTheTable) {
    if (!kv::testing::haveProgram("microsocks") || !kv::testing::haveProgram("curl"))
        GTEST_SKIP() << "microsocks and curl are needed";
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    std::unique_ptr<kv::testing::HttpEchoServer> server;
    thread.call([&] {
        server = std::make_unique<kv::testing::HttpEchoServer>(
            thread.io(), asio::ip::tcp::endpoint(asio::ip::make_address("10.77.0.2"), 8080));
        return 0;
    });
    const std::vector<std::string> inNamespace = {"ip", "netns", "exec", ns->name()};
    // microsocks knows the managed name from a hosts file of its own and never asks DNS.
    kv::testing::TempDir socksFiles("kv-socks");
    std::ofstream(socksFiles.path() / "hosts") << "127.0.0.1 localhost\n10.77.0.2 managed.test\n";
    auto socksCommand = inNamespace;
    for (std::string arg : {std::string("sh"), std::string("-c"),
                            std::string("mount --bind \"$0\" /etc/hosts && "
                                        "exec microsocks -i 127.0.0.1 -p 1080 -u kv -P window-secret"),
                            (socksFiles.path() / "hosts").string()})
        socksCommand.push_back(arg);
    kv::testing::BackgroundProcess socks(socksCommand);
    ASSERT_TRUE(socks.started());
    ASSERT_TRUE(thread.call([] { return kv::testing::waitForListener(1080); })) << "microsocks is not listening";

    kv::testing::ExtensionProcess extension(
        {{"KV_EXT_STATS_INTERVAL_MS", "100"}, {"KV_EXT_CONNECTION_REMOVAL_DELAY_MS", "60000"}}, inNamespace,
        kv::testing::kTestingExtension);
    ASSERT_TRUE(extension.waitReady());
    kv::app::XPCClientSettings settings;
    settings.socketPath = extension.socketPath();
    useClient(settings);
    ASSERT_EQ(connect(), true);

    // The window, bound to the link's connection list.
    kv::testing::ViewsFixture f;
    kv::app::views::ContentView view(f.model, connections, f.lifecycle, f.journal);
    view.resize(900, 900);
    view.show();
    // No window places the DNS panel; here it is shown over the link's event store.
    kv::app::views::DNSRuntimeEventPanel dnsPanel(*dnsEvents);
    dnsPanel.resize(560, 600);
    dnsPanel.show();

    kv::app::ProfileSender& sender = *client;
    std::optional<bool> accepted;
    const auto xml = profile();
    sender.sendProfile(kv::ByteBuffer(xml.begin(), xml.end()), [&](bool ok) { accepted = ok; });
    ASSERT_TRUE(kv::testing::runUntil([&] { return accepted.has_value(); }));
    EXPECT_FALSE(*accepted) << "kept for the start: no provider runs yet";
    auto started =
        kv::testing::providerControl(extension.runDirectory() / "provider-control.sock", {{"command", "start"}});
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->value("ok", false)) << started->dump();

    kv::testing::PatternFile upload(100000);
    kv::testing::PatternFile download(0);
    auto curl = ns->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "@" + upload.path().string(), "-o",
                          download.path().string(), "http://10.77.0.2:8080/"});
    ASSERT_EQ(curl.exitCode, 0) << curl.output;

    const auto* model = view.connectionPanel()->tableView()->tableModel();
    QStringList row;
    ASSERT_TRUE(kv::testing::runUntil(
        [&] {
            row = rowFor(*model, "10.77.0.2:8080");
            bool counted = false;
            for (const auto& c : connections.connections())
                counted = counted || (c.proxyConnection.bytesOut > 100000 && c.proxyConnection.bytesIn > 100000);
            return !row.isEmpty() && counted;
        },
        std::chrono::seconds(10)))
        << "curl's connection did not reach the table: " << row.join(" | ").toStdString();
    EXPECT_TRUE(row[ConnectionManager::application].contains("curl")) << row.join(" | ").toStdString();
    EXPECT_TRUE(row[ConnectionManager::ruleProxy].contains("Through microsocks")) << row.join(" | ").toStdString();
    EXPECT_TRUE(row[ConnectionManager::ruleProxy].contains("127.0.0.1:1080")) << row.join(" | ").toStdString();
    EXPECT_FALSE(row[ConnectionManager::traffic].startsWith(QStringLiteral("0 "))) << row.join(" | ").toStdString();
    // The status bar is written after a push, and laid out after that.
    kv::testing::drainPosted();
    kv::testing::drainPosted();
    view.grab().toImage().save(QStringLiteral(KV_SCREENSHOT_DIR "/main-window-live-curl.png"));

    // dig asks the namespace's server for the managed name: the extension answers with a
    // fake address, and the event reaches the panel's timeline through the store.
    auto dig = ns->exec({"dig", "+short", "+time=3", "+tries=1", "@10.77.0.2", "managed.test", "A"});
    ASSERT_EQ(dig.exitCode, 0) << dig.output;
    const QString fakeIP = QString::fromStdString(dig.output).trimmed();
    ASSERT_TRUE(fakeIP.startsWith(QStringLiteral("198.1"))) << dig.output;
    kv::app::views::DNSRuntimeEventRow* eventRow = nullptr;
    ASSERT_TRUE(kv::testing::runUntil(
        [&] {
            for (auto* r : dnsPanel.rows())
                if (r->titleText() == QStringLiteral("managed.test")) eventRow = r;
            return eventRow != nullptr;
        },
        std::chrono::seconds(10)))
        << "the managed name's event did not reach the DNS panel";
    EXPECT_EQ(eventRow->kindText(), QStringLiteral("Fake IP"));
    EXPECT_EQ(eventRow->metadataText(), QStringLiteral("UDP • dig • ") + fakeIP + QStringLiteral(" • qtype 1"));
    EXPECT_EQ(eventRow->detailText(), QStringLiteral("Assigned fake IP ") + fakeIP);
    EXPECT_EQ(dnsPanel.healthView()->statusName(), QStringLiteral("Healthy"))
        << dnsPanel.healthView()->summaryText().toStdString();

    // curl by name: its resolver asks the namespace's server, the extension answers with the
    // fake address, and the row shows the name that microsocks was asked for.
    NamespaceResolver resolver(ns->name(), "10.77.0.2");
    auto byName = ns->exec(
        {"curl", "-s", "-S", "--max-time", "10", "--data-binary", "hello by name", "http://managed.test:8080/"});
    ASSERT_EQ(byName.exitCode, 0) << byName.output;
    EXPECT_EQ(byName.output, "hello by name");
    QStringList named;
    ASSERT_TRUE(kv::testing::runUntil(
        [&] {
            named = rowFor(*model, "managed.test:8080");
            return !named.isEmpty();
        },
        std::chrono::seconds(10)))
        << "curl's connection by name did not reach the table";
    EXPECT_TRUE(named[ConnectionManager::application].contains("curl")) << named.join(" | ").toStdString();
    EXPECT_EQ(named[ConnectionManager::ruleProxy], QStringLiteral("Through microsocks → 127.0.0.1:1080"));
    EXPECT_EQ(named[ConnectionManager::destination], QStringLiteral("managed.test:8080"));

    auto stopped =
        kv::testing::providerControl(extension.runDirectory() / "provider-control.sock", {{"command", "stop"}});
    EXPECT_TRUE(stopped.has_value());
    thread.call([&] {
        server.reset();
        return 0;
    });
}

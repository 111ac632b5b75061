// The whole road in a network namespace of the test's own: curl's connection is captured by
// nftables, decided by the extension's provider, relayed through microsocks (with a user
// name and a password with blanks at both ends, through the profile writer and reader) to a
// test HTTP server and back; the connection table reaches a test application over the IPC
// link.

#include "tests/support/Files.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/RelayTestSupport.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;

// Checks one running extension against three rules that differ only in name, action and port, so
// the port curl asks for picks the outcome. The profile text is built without the password's
// blanks, parsed, given the real password and written out again before it is sent. Order matters:
// servers and SOCKS proxy listen first, the profile is sent next, and only then does the control
// socket start capture. The servers live on the namespace thread, while the pushed tables and logs
// in the test application are shared state read under its lock.
constexpr std::uint16_t kSocksPort = 1080;
const std::string kPassword = "  e2e-secret  ";

// The action is pasted in as raw XML, so the proxy rule can put the id "ms" after its type
// element; that id must match the one in the proxy list.
std::string profile() {
    auto rule = [](const std::string& name, const std::string& action, const std::string& port) {
        return "<Rule><enabled>true</enabled><Name>" + name + "</Name><Applicaitons>curl</Applicaitons><Action>" + action +
               "</Action><Ports>" + port + "</Ports><Targets>10.77.0.2</Targets></Rule>";
    };
    return "<ProxyProfile><ProxyList><Proxy><id>ms</id><type>SOCKS5</type><Options/><Port>" + std::to_string(kSocksPort) +
           "</Port><Address>127.0.0.1</Address><Authentication><enabled>true</enabled><Username>kv</Username>"
           "<Password>e2e-secret</Password></Authentication></Proxy></ProxyList><RuleList>" +
           rule("Through microsocks", "<type>Proxy</type>ms", "8080") + rule("Blocked", "<type>Block</type>", "8081") +
           rule("Straight", "<type>Direct</type>", "8082") + "</RuleList></ProxyProfile>";
}

// The profile as the application writes it, with the password that keeps its blanks.
std::string writtenProfile() {
    auto parsed = kv::ProxyProfile::fromXML(profile());
    // Set on the parsed object so that toXML has to write the blanks and the extension has to read
    // them back; microsocks gets the same constant, so a trimmed password would fail the login.
    parsed.proxyList.proxy.at(0).authentication->password = kPassword;
    return parsed.toXML();
}

TEST(EndToEnd, CurlThroughCaptureExtensionAndMicrosocks) {
    if (!kv::testing::haveProgram("microsocks") || !kv::testing::haveProgram("curl"))
        GTEST_SKIP() << "microsocks and curl are needed";
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    std::vector<std::unique_ptr<kv::testing::HttpEchoServer>> servers;
    thread.call([&] {
        // The order fixes the indexes used below: servers[0] is 8080 (proxy), servers[1] is 8081
        // (block), servers[2] is 8082 (direct).
        for (std::uint16_t port : {8080, 8081, 8082})
            servers.push_back(std::make_unique<kv::testing::HttpEchoServer>(
                thread.io(), asio::ip::tcp::endpoint(asio::ip::make_address("10.77.0.2"), port)));
        return 0;
    });
    const std::vector<std::string> inNamespace = {"ip", "netns", "exec", ns->name()};
    auto socksCommand = inNamespace;
    for (std::string arg : {"microsocks", "-i", "127.0.0.1", "-p", "1080", "-u", "kv", "-P"})
        socksCommand.push_back(arg);
    // One argument of its own, with no shell in the command's text to split it, so the blanks stay
    // part of the password.
    socksCommand.push_back(kPassword);
    kv::testing::BackgroundProcess socks(socksCommand);
    ASSERT_TRUE(socks.started());
    ASSERT_TRUE(thread.call([] { return kv::testing::waitForListener(kSocksPort); })) << "microsocks is not listening";

    // The removal delay is longer than the push interval, so a closed connection is still in the
    // table when a push can report it as disconnected.
    kv::testing::ExtensionProcess ext(
        {{"KV_EXT_STATS_INTERVAL_MS", "100"}, {"KV_EXT_CONNECTION_REMOVAL_DELAY_MS", "300"}}, inNamespace);
    ASSERT_TRUE(ext.waitReady());
    kv::testing::TestApp app(ext.socketPath());
    ASSERT_EQ(app.call(S::initExtension), Values{Value(true)});
    auto xml = writtenProfile();
    EXPECT_EQ(app.call(S::receiveProfile, {Value(kv::ByteBuffer(xml.begin(), xml.end()))}), Values{Value(false)})
        << "kept for the start, no provider yet";
    auto started = kv::testing::providerControl(ext.runDirectory() / "provider-control.sock", {{"command", "start"}});
    ASSERT_TRUE(started.has_value());
    // A reply without "ok" counts as a failure through the default.
    ASSERT_TRUE(started->value("ok", false)) << started->dump();
    EXPECT_EQ(app.call(S::isProxyServiceRunning), Values{Value(true)});

    // Proxy rule: through the extension and microsocks to the server, and back.
    kv::testing::PatternFile upload(200000);
    kv::testing::PatternFile download(0);
    auto curl = ns->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "@" + upload.path().string(), "-o",
                          download.path().string(), "http://10.77.0.2:8080/"});
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_TRUE(download.contents() == upload.contents()) << "the echoed body differs";
    EXPECT_EQ(servers[0]->connections(), 1u);

    // The table showed the connection with its bytes, then its end.
    ASSERT_TRUE(app.waitFor([&] {
        for (const auto& push : app.stats)
            for (const auto& c : push.connections)
                if (c.status == kv::ProxyConnectionStatus::disconnected) return true;
        return false;
    })) << "no finished connection was pushed";
    {
        std::lock_guard lock(app.mutex);
        std::optional<kv::ProxyConnection> row;
        // Each row overwrites the one before, leaving the newest; curl has made just one
        // connection so far, so the totals are its last ones.
        for (const auto& push : app.stats)
            for (const auto& c : push.connections) row = c;
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->source, "curl");
        EXPECT_EQ(row->destination, "10.77.0.2:8080");
        EXPECT_EQ(row->proxy, "127.0.0.1:1080");
        EXPECT_EQ(row->ruleName, "Through microsocks");
        // Strictly more than the 200000 body bytes, since the HTTP headers are counted too.
        EXPECT_GT(row->bytesOut, 200000);
        EXPECT_GT(row->bytesIn, 200000);
        // Searches without the blanks, so a trimmed password in the log is caught as well.
        for (const auto& record : app.logs)
            EXPECT_EQ(record.message.find("e2e-secret"), std::string::npos) << record.message;
    }

    // Block rule: closed before anything reaches the server.
    auto blocked = ns->exec({"curl", "-s", "-S", "--max-time", "10", "http://10.77.0.2:8081/"});
    EXPECT_NE(blocked.exitCode, 0);
    EXPECT_EQ(servers[1]->connections(), 0u);

    // Direct rule: handed back, still works.
    auto direct = ns->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "direct", "http://10.77.0.2:8082/"});
    EXPECT_EQ(direct.exitCode, 0) << direct.output;
    // Without -o the echoed body lands in curl's output, so it can be compared directly.
    EXPECT_EQ(direct.output, "direct");

    auto stopped = kv::testing::providerControl(ext.runDirectory() / "provider-control.sock", {{"command", "stop"}});
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->value("ok", false));
    EXPECT_FALSE(ns->hasTable()) << "the capture rules outlived the stop";
    // The servers use the thread's io context, so they are destroyed on that thread while it still
    // runs.
    thread.call([&] {
        servers.clear();
        return 0;
    });
}

}  // namespace

// Kills of the extension under traffic, in a network namespace of the test's own: nothing goes
// direct or reaches the blocked server, and the next extension decides by the profile it kept.

#include "extension/RestartCaptureSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace restart_capture {
namespace {

// A client connects to a target under a Proxy rule (microsocks, whose outgoing address tells its
// connections apart) and to one under a Block rule while the real supervisor's extension is
// killed with SIGKILL. Nothing may go direct and nothing may reach the blocked server:
// connections made meanwhile wait for the next extension, which decides by the profile it kept,
// with no application linked.
TEST_F(RestartCapture, RulesHoldWhileTheExtensionIsKilled) {
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    ASSERT_NO_FATAL_FAILURE(serveBothRules());
    kv::testing::BackgroundProcess supervisor;
    int first = 0;
    ASSERT_NO_FATAL_FAILURE(startSupervisor(supervisor, first));

    // The application links, sends its profile (kept at once) and starts the tunnel.
    {
        std::unique_ptr<kv::testing::TestApp> app;
        ASSERT_NO_FATAL_FAILURE(linkAndStart(app, *thread, run, profile()));
    }
    struct stat kept {};
    ASSERT_EQ(::stat((run / "applied-profile").c_str(), &kept), 0) << "the profile was not kept";
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    EXPECT_EQ(kept.st_uid, 0u);
    EXPECT_EQ(textOf(run / "applied-profile"), profile());

    // Kills at small ages of the running extension: what matters is that each one is covered.
    // KV_RESTART_TEST_AGES="10,31,61,130" (seconds) runs longer ages by hand.
    std::vector<std::chrono::milliseconds> ages{1500ms, 1500ms};
    if (const char* text = std::getenv("KV_RESTART_TEST_AGES")) {
        ages.clear();
        std::istringstream in(text);
        for (std::string age; std::getline(in, age, ',');) ages.push_back(std::chrono::seconds(std::stoi(age)));
    }
    const int killCount = static_cast<int>(ages.size());
    TrafficClient client(*thread, 100ms);
    std::vector<std::chrono::steady_clock::time_point> kills;
    int pid = first;
    std::string table = "kestrelvane";
    for (int kill = 0; kill < killCount; ++kill) {
        std::this_thread::sleep_for(ages[static_cast<std::size_t>(kill)]);  // requests under the running extension
        kills.push_back(std::chrono::steady_clock::now());
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        auto next = readyExtension(run, pid);
        ASSERT_TRUE(next) << "no extension came back\n" << textOf(log);
        pid = *next;
        // The new extension's table replaced the old one, which it took over.
        table = table == "kestrelvane" ? "kestrelvane_b" : "kestrelvane";
        EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable(table); }, 10s)) << table << "\n" << textOf(log);
        EXPECT_TRUE(kv::testing::pollUntil(
            [&] { return !ns->hasTable(table == "kestrelvane" ? "kestrelvane_b" : "kestrelvane"); }, 10s))
            << "the previous table stayed";
    }
    std::this_thread::sleep_for(1500ms);
    const auto requests = client.finish();

    // The table of kills: requests since each kill until the next.
    std::ostringstream report;
    report << "kill | through the proxy | direct | blocked | failed | longest wait\n";
    const auto peers = proxied->peers();
    const int direct = peers.contains(kServerAddress) ? peers.at(kServerAddress) : 0;
    for (int kill = 0; kill < killCount; ++kill) {
        int through = 0, stopped = 0, failed = 0;
        std::chrono::milliseconds longest{0};
        for (const auto& request : requests) {
            if (request.began < kills[static_cast<std::size_t>(kill)] ||
                (kill + 1 < killCount && request.began >= kills[static_cast<std::size_t>(kill) + 1]))
                continue;
            longest = std::max(longest, request.took);
            if (request.port == kProxiedPort)
                (request.outcome == Request::answered ? through : failed) += 1;
            else if (request.outcome != Request::answered)
                ++stopped;
        }
        report << kill + 1 << " | " << through << " | " << (kill == 0 ? std::to_string(direct) : "-") << " | "
               << stopped << " | " << failed << " | " << longest.count() << " ms\n";
        EXPECT_GT(through, 0) << "nothing went through the proxy after kill " << kill + 1;
    }
    std::cout << report.str();
    RecordProperty("kills", report.str());
    EXPECT_EQ(direct, 0) << "connections under the Proxy rule went direct";
    EXPECT_GT(peers.contains(kProxyOutgoing) ? peers.at(kProxyOutgoing) : 0, 0);
    EXPECT_TRUE(blocked->peers().empty()) << "connections under the Block rule reached the server";
    for (const auto& request : requests) {
        if (request.port == kBlockedPort) {
            EXPECT_NE(request.outcome, Request::answered);
        }
    }

    // A stop that is asked for ends the capture and forgets the profile.
    ASSERT_TRUE(controlOk(*thread, run, "stop"));
    EXPECT_FALSE(std::filesystem::exists(run / "applied-profile"));
    EXPECT_FALSE(ns->hasTable("kestrelvane"));
    EXPECT_FALSE(ns->hasTable("kestrelvane_b"));

    // Started again by the application: the supervisor's stop takes the table with it.
    ASSERT_TRUE(controlOk(*thread, run, "start"));
    supervisor.stop(20s);
    EXPECT_TRUE(
        kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane") && !ns->hasTable("kestrelvane_b"); }, 10s))
        << "a table outlived the supervisor\n"
        << textOf(log);
}

}  // namespace
}  // namespace restart_capture

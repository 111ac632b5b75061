#pragma once
// A network namespace of the test's own with a tunnel host capturing in it for real:
// nftables rules, REDIRECT and TPROXY, process identity, hand-back.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/TunnelHost.hpp"
#include "tests/platform/netext/CopyRelay.hpp"
#include "tests/support/Cgroup.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/platform/netext/CaptureTestSupport.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"

namespace kv::netext {

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ns_ = testing::TestNamespace::create(reason);
        if (!ns_) GTEST_SKIP() << reason;
        thread_ = std::make_unique<testing::NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok()) << "cannot enter the test namespace";
        provider_ = std::make_shared<testing::RecordingProvider>();
    }

    void TearDown() override {
        if (thread_)
            thread_->call([&] {
                host_.reset();
                servers_.clear();
                dnsServers_.clear();
                return 0;
            });
        thread_.reset();
        ns_.reset();
    }

    std::optional<kv::Error> start(NETransparentProxyNetworkSettings settings, TunnelHostOptions options = {}) {
        provider_->settings = std::move(settings);
        thread_->call([&] {
            auto provider = provider_;
            host_ = std::make_unique<TunnelHost>(thread_->io(), kv::testing::systemClock(),
                                                 kv::testing::withCopyRelay(options), [provider] { return provider; });
            return 0;
        });
        // Shared with the callback: it may still come after the wait has given up.
        auto started = std::make_shared<std::promise<std::optional<kv::Error>>>();
        host_->startTunnel({}, [started](std::optional<kv::Error> error) { started->set_value(error); });
        auto result = started->get_future();
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return kv::Error{"test", 1, "start timed out"};
        return result.get();
    }

    void stop() {
        auto stopped = std::make_shared<std::promise<void>>();
        host_->stopTunnel(NEProviderStopReason::userInitiated, [stopped] { stopped->set_value(); });
        ASSERT_EQ(stopped->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    void addHttpServer(const std::string& address, std::uint16_t port) {
        thread_->call([&] {
            servers_.push_back(std::make_unique<testing::HttpEchoServer>(
                thread_->io(), asio::ip::tcp::endpoint(asio::ip::make_address(address), port)));
            return 0;
        });
    }

    std::unique_ptr<testing::TestNamespace> ns_;
    std::unique_ptr<testing::NamespaceThread> thread_;
    std::shared_ptr<testing::RecordingProvider> provider_;
    std::unique_ptr<TunnelHost> host_;
    std::vector<std::unique_ptr<testing::HttpEchoServer>> servers_;
    std::vector<std::unique_ptr<testing::DnsServer>> dnsServers_;
};

/// The capture in a namespace whose processes run in a cgroup v2 group of the test's own, the
/// group the kernel's connect-time program watches.
class CgroupCaptureTest : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string reason;
        cgroup_ = testing::TestCgroup::create(reason);
        if (!cgroup_) GTEST_SKIP() << reason;
        ns_->setCgroup(cgroup_->wrap({}));
    }

    void TearDown() override {
        CaptureTest::TearDown();
        cgroup_.reset();
    }

    /// Options whose kernel program watches the test's group.
    TunnelHostOptions watchingGroup() const {
        TunnelHostOptions options;
        options.connectPrograms = cgroup_->connectPrograms(options.ownersAbsent);
        return options;
    }

    /// Which identification runs, from the host's status: "BPF (cgroup <folder>)" or
    /// "/proc (<why>)", with "; every application (<why>)" where the scope's programs were refused.
    std::string identification() const {
        const auto status = host_->identification();
        if (!status) return "no status";
        if (!status->notedCgroup) return "/proc (" + status->procBecause + ")";
        auto text = "BPF (cgroup " + *status->notedCgroup + ")";
        if (status->everyApplicationBecause) text += "; every application (" + *status->everyApplicationBecause + ")";
        return text;
    }

    /// Why the kernel's program does not run, or nothing when it does.
    std::optional<std::string> kernelProgramOff() const {
        const auto text = identification();
        if (text.starts_with("BPF")) return std::nullopt;
        return text;
    }

    std::unique_ptr<testing::TestCgroup> cgroup_;
};

}  // namespace kv::netext

#pragma once
// The DNS tests' network namespace: dnsmasq on the resolver's address (v1), microsocks on the
// proxy's (v0) with a hosts file of its own, web servers, and the real extension inside with
// the application's end of its link. Each test's SetUp starts the parts it needs, in order.

#include "extension/NamespaceProcessSupport.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

class DNSNamespaceTest : public ::testing::Test {
public:
    static constexpr const char* kResolver = "10.77.0.2";
    static constexpr const char* kProxyAddress = "10.77.0.1";
    static constexpr std::uint16_t kProxyPort = 1080;

protected:
    /// Skips unless the programs are installed and a namespace can be made; then the
    /// namespace with a thread inside, and a resolv.conf there that names the resolver (curl
    /// and dig, run through "ip netns exec", ask it; the extension captures that).
    void enterNamespace(std::initializer_list<const char*> programs) {
        for (const char* program : programs)
            if (!programExists(program)) GTEST_SKIP() << program << " is not installed";
        std::string reason;
        ns_ = TestNamespace::create(reason);
        if (!ns_) GTEST_SKIP() << reason;
        thread_ = std::make_unique<NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok()) << "cannot enter the test namespace";
        etcDir_ = std::filesystem::path("/etc/netns") / ns_->name();
        std::filesystem::create_directories(etcDir_);
        std::ofstream(etcDir_ / "resolv.conf") << "nameserver " << kResolver << "\n";
    }

    /// dnsmasq on the resolver's address with these records, no other source.
    void startDnsmasq(const std::vector<std::string>& records) {
        std::vector<std::string> argv{"dnsmasq",           "-k",          "--conf-file=/dev/null",
                                      "--pid-file=",       "--port=53",   std::string("--listen-address=") + kResolver,
                                      "--bind-interfaces", "--no-resolv", "--no-hosts"};
        argv.insert(argv.end(), records.begin(), records.end());
        dnsmasq_ =
            std::make_unique<NamespacedProcess>(ns_->name(), std::vector<std::pair<std::string, std::string>>{}, argv);
    }

    /// A web server in the namespace, kept until the test ends.
    HttpEchoServer& startServer(const asio::ip::tcp::endpoint& endpoint) {
        thread_->call([&] {
            servers_.push_back(std::make_unique<HttpEchoServer>(thread_->io(), endpoint));
            return 0;
        });
        return *servers_.back();
    }

    /// microsocks on the proxy's address; it knows names from `hosts` and never asks DNS.
    void startSocks(const std::string& hosts) {
        hosts_ = std::make_unique<TempFile>("kv-socks-hosts", "127.0.0.1 localhost\n" + hosts);
        noResolver_ = std::make_unique<TempFile>("kv-socks-resolv", "nameserver 127.0.0.1\n");
        socks_ = std::make_unique<NamespacedProcess>(
            ns_->name(),
            std::vector<std::pair<std::string, std::string>>{{hosts_->path(), "/etc/hosts"},
                                                             {noResolver_->path(), "/etc/resolv.conf"}},
            std::vector<std::string>{"microsocks", "-i", kProxyAddress, "-p", std::to_string(kProxyPort)});
        ASSERT_TRUE(socks_->started());
        ASSERT_TRUE(pollUntil([&] { return canConnect(kProxyAddress, kProxyPort); })) << "microsocks did not start";
    }

    /// The shipped extension in the namespace, and the application's end of its link.
    /// `seesCgroups`: entered with nsenter, for an extension that watches a cgroup (`ip netns
    /// exec` mounts a sysfs of its own, without the cgroups), with the namespace's resolv.conf
    /// mounted as `ip netns exec` would.
    void startExtension(const std::map<std::string, std::string>& environment, bool seesCgroups = false) {
        auto launcher = seesCgroups ? std::vector<std::string>{"nsenter",
                                                               "--net=/run/netns/" + ns_->name(),
                                                               "unshare",
                                                               "-m",
                                                               "sh",
                                                               "-c",
                                                               R"(mount --bind "$0" /etc/resolv.conf && exec "$@")",
                                                               (etcDir_ / "resolv.conf").string()}
                                    : std::vector<std::string>{"ip", "netns", "exec", ns_->name()};
        ext_ = std::make_unique<ExtensionProcess>(environment, launcher);
        ASSERT_TRUE(ext_->waitReady()) << "the extension did not start";
        app_ = std::make_unique<TestApp>(ext_->socketPath());
        ASSERT_EQ(app_->call(ProviderCommunicationSelectors::initExtension), ipc::Values{ipc::Value(true)});
    }

    void TearDown() override {
        app_.reset();
        ext_.reset();
        socks_.reset();
        dnsmasq_.reset();
        if (thread_)
            thread_->call([&] {
                servers_.clear();
                return 0;
            });
        thread_.reset();
        std::error_code ignored;
        if (!etcDir_.empty()) std::filesystem::remove_all(etcDir_, ignored);
        ns_.reset();
    }

    static bool programExists(const std::string& name) {
        for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
            if (::access((dir + name).c_str(), X_OK) == 0) return true;
        return false;
    }

    bool canConnect(const std::string& address, std::uint16_t port) {
        return thread_->call([&] {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            std::error_code ec;
            socket.connect({asio::ip::make_address(address), port}, ec);
            return !ec;
        });
    }

    CommandResult dig(std::vector<std::string> question, bool tcp = false, bool shortOutput = true) {
        std::vector<std::string> argv{"dig", "+time=3", "+tries=1", std::string("@") + kResolver};
        if (shortOutput) argv.push_back("+short");
        if (tcp) argv.push_back("+tcp");
        argv.insert(argv.end(), question.begin(), question.end());
        return ns_->exec(argv);
    }

    /// One line to the extension's provider control socket; the reply.
    std::optional<nlohmann::json> control(const std::string& line) {
        asio::io_context io;
        asio::local::stream_protocol::socket socket(io);
        std::error_code ec;
        socket.connect((ext_->runDirectory() / "provider-control.sock").string(), ec);
        if (ec) return std::nullopt;
        asio::write(socket, asio::buffer(line + "\n"), ec);
        std::string reply;
        asio::read_until(socket, asio::dynamic_buffer(reply), '\n', ec);
        if (ec) return std::nullopt;
        return nlohmann::json::parse(reply, nullptr, false);
    }

    std::unique_ptr<TestNamespace> ns_;
    std::unique_ptr<NamespaceThread> thread_;
    std::filesystem::path etcDir_;
    std::unique_ptr<NamespacedProcess> dnsmasq_;
    std::vector<std::unique_ptr<HttpEchoServer>> servers_;
    std::unique_ptr<TempFile> hosts_, noResolver_;
    std::unique_ptr<NamespacedProcess> socks_;
    std::unique_ptr<ExtensionProcess> ext_;
    std::unique_ptr<TestApp> app_;
};

}  // namespace kv::testing

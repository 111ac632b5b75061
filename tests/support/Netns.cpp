#include "tests/support/Netns.hpp"

#include "platform/async/FileDescriptor.hpp"
#include "tests/support/Wait.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kv::testing {

namespace {

/// Namespaces left by test runs that were killed.
void removeAbandoned() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with("kvt-")) continue;
        auto pid = std::atoi(name.substr(4).c_str());
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0) runCommand({"ip", "netns", "delete", name});
    }
}

}  // namespace

std::unique_ptr<TestNamespace> TestNamespace::create(std::string& skipReason) {
    if (::geteuid() != 0) {
        skipReason = "needs root to create network namespaces";
        return nullptr;
    }
    removeAbandoned();
    static int counter = 0;
    auto name = "kvt-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    auto added = runCommand({"ip", "netns", "add", name});
    if (added.exitCode != 0) {
        skipReason = "cannot create a network namespace: " + added.output;
        return nullptr;
    }
    std::unique_ptr<TestNamespace> ns(new TestNamespace(name));
    // No duplicate address detection: the links' IPv6 addresses are final once they are up.
    // Otherwise the kernel announces their link-local addresses a second or two later, in the
    // middle of a test, and a program that watches addresses (Chromium) takes that for a change
    // of network and aborts what it has in flight.
    auto noDad = ns->exec({"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"});
    if (noDad.exitCode != 0) {
        skipReason = "cannot turn off duplicate address detection in the test namespace: " + noDad.output;
        return nullptr;
    }
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "-n", name, "link", "set", "lo", "up"},
        {"ip", "-n", name, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"ip", "-n", name, "link", "set", "v0", "up"},
        {"ip", "-n", name, "link", "set", "v1", "up"},
        {"ip", "-n", name, "addr", "add", "10.77.0.1/24", "dev", "v0"},
        {"ip", "-n", name, "addr", "add", "10.77.0.2/24", "dev", "v1"},
        {"ip", "-n", name, "addr", "add", "fd77::1/64", "dev", "v0", "nodad"},
        {"ip", "-n", name, "addr", "add", "fd77::2/64", "dev", "v1", "nodad"},
        {"ip", "-n", name, "route", "add", "default", "via", "10.77.0.2", "dev", "v0"},
        {"ip", "-n", name, "-6", "route", "add", "default", "dev", "v0"},
    };
    for (const auto& command : setup) {
        auto result = runCommand(command);
        if (result.exitCode != 0) {
            skipReason = "cannot set up the test namespace (" + command[3] + "): " + result.output;
            return nullptr;
        }
    }
    // Both links' link-local addresses are there, none of the namespace's is still tentative.
    const bool settled = pollUntil([&] {
        const auto links = runCommand({"ip", "-n", name, "-6", "-o", "addr", "show", "scope", "link"}).output;
        const auto tentative = runCommand({"ip", "-n", name, "-6", "-o", "addr", "show", "tentative"}).output;
        return links.find(" v0 ") != std::string::npos && links.find(" v1 ") != std::string::npos && tentative.empty();
    });
    if (!settled) {
        skipReason = "the test namespace's link-local addresses did not come up";
        return nullptr;
    }
    auto probe = ns->exec({"nft", "add", "table", "inet", "kvprobe"});
    if (probe.exitCode != 0) {
        skipReason = "nftables is not usable here: " + probe.output;
        return nullptr;
    }
    ns->exec({"nft", "delete", "table", "inet", "kvprobe"});
    return ns;
}

TestNamespace::~TestNamespace() { runCommand({"ip", "netns", "delete", name_}); }

CommandResult TestNamespace::exec(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                                  const std::string& input) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    // Before the namespace: `ip netns exec` mounts a sysfs of its own, without the cgroups.
    argv.insert(argv.begin(), cgroupWrapper_.begin(), cgroupWrapper_.end());
    return runCommand(argv, timeout, input);
}

bool TestNamespace::enter() const {
    UniqueFd fd(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::setns(fd.get(), CLONE_NEWNET) == 0;
}

bool TestNamespace::hasTable(const std::string& table) const {
    return exec({"nft", "list", "table", "inet", table}).exitCode == 0;
}

NamespaceThread::NamespaceThread(const TestNamespace& ns) : guard_(asio::make_work_guard(io_)) {
    std::promise<bool> entered;
    auto ready = entered.get_future();
    thread_ = std::thread([&] {
        entered.set_value(ns.enter());
        io_.run();
    });
    ok_ = ready.get();
}

NamespaceThread::~NamespaceThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
}

}  // namespace kv::testing

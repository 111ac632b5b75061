#pragma once
// A network namespace of the test's own (veth pair inside, addresses 10.77.0.1/24 and
// 10.77.0.2/24, fd77::1/64 and fd77::2/64), commands run in it, and a thread whose sockets
// live in it.

#include "tests/support/Command.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kv::testing {

/// A network namespace that exists for the life of the object.
class TestNamespace {
public:
    /// Nothing, with the reason, when this machine cannot create one (not root, no
    /// namespaces, nftables unusable).
    static std::unique_ptr<TestNamespace> create(std::string& skipReason);
    ~TestNamespace();
    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;

    const std::string& name() const { return name_; }

    /// Runs a program inside the namespace (and inside `cgroup` once it is set).
    CommandResult exec(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       const std::string& input = {}) const;

    /// Moves the calling thread into the namespace.
    bool enter() const;

    bool hasTable(const std::string& table = "kestrelvane") const;

    /// Programs that `exec` runs from now on go into this cgroup v2 group first.
    void setCgroup(std::vector<std::string> wrapper) { cgroupWrapper_ = std::move(wrapper); }

private:
    explicit TestNamespace(std::string name) : name_(std::move(name)) {}

    std::string name_;
    std::vector<std::string> cgroupWrapper_;
};

/// A thread inside the namespace running an io_context; what it creates (sockets, threads,
/// netlink contexts) belongs to the namespace.
class NamespaceThread {
public:
    explicit NamespaceThread(const TestNamespace& ns);
    ~NamespaceThread();
    NamespaceThread(const NamespaceThread&) = delete;
    NamespaceThread& operator=(const NamespaceThread&) = delete;

    bool ok() const { return ok_; }
    asio::io_context& io() { return io_; }

    /// Runs `fn` on the thread and waits for its result.
    template <class Fn>
    auto call(Fn fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    bool ok_ = false;
};

}  // namespace kv::testing

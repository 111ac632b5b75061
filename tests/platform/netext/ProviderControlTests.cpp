// Provider control: the control socket and logind's sleep and wake.

#include <gtest/gtest.h>

#include <filesystem>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/ProviderControl.hpp"
#include "platform/netext/SleepMonitor.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/platform/netext/CaptureTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/RawLineClient.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "tests/support/Wait.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

/// Blocking client of the control socket.
class ControlClient {
public:
    explicit ControlClient(const std::filesystem::path& path) : socket_(io_) {
        socket_.connect(asio::local::stream_protocol::endpoint(path.string()));
    }
    /// The reply, or nothing when the server closed the connection.
    std::optional<json> request(const std::string& line) {
        std::error_code ec;
        asio::write(socket_, asio::buffer(line + "\n"), ec);
        if (ec) return std::nullopt;
        auto length = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n', ec);
        if (ec) return std::nullopt;
        auto reply = json::parse(buffer_.substr(0, length));
        buffer_.erase(0, length);
        return reply;
    }

private:
    asio::io_context io_;
    asio::local::stream_protocol::socket socket_;
    std::string buffer_;
};

class ProviderControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider_ = std::make_shared<testing::RecordingProvider>();
        TunnelHostOptions options;
        options.backend = CaptureBackend::memory;
        host_ = std::make_unique<TunnelHost>(io_.context(), kv::testing::systemClock(), options,
                                             [this] { return provider_; });
    }
    void TearDown() override {
        std::packaged_task<void()> task([&] {
            server_.reset();
            monitor_.reset();
            host_.reset();
        });
        auto done = task.get_future();
        asio::post(io_.context(), [&] { task(); });
        done.wait();
    }

    std::optional<kv::Error> startServer(std::optional<uid_t> allowedUser = std::nullopt,
                                         std::filesystem::path folder = {}) {
        ProviderControlOptions options;
        options.socketPath = (folder.empty() ? dir_.path() : folder) / "provider-control.sock";
        options.allowedUser = allowedUser;
        server_ = std::make_unique<ProviderControlServer>(io_.context(), *host_, options);
        return server_->start();
    }
    std::filesystem::path socketPath() const { return dir_.path() / "provider-control.sock"; }

    testing::TempDir dir_{"kv-control"};
    kv::async::EventLoopThread io_;
    std::shared_ptr<testing::RecordingProvider> provider_;
    std::unique_ptr<TunnelHost> host_;
    std::unique_ptr<ProviderControlServer> server_;
    std::unique_ptr<LogindSleepMonitor> monitor_;
};

TEST_F(ProviderControlTest, DrivesTheProvider) {
    ASSERT_EQ(startServer(), std::nullopt);
    EXPECT_EQ(std::filesystem::status(socketPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ControlClient client(socketPath());
    auto status = client.request(R"({"id":1,"command":"status"})");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (json{{"id", 1}, {"ok", true}, {"status", "stopped"}}));

    EXPECT_EQ(client.request(R"({"id":2,"command":"start","options":{"k":"v"}})"), (json{{"id", 2}, {"ok", true}}));
    EXPECT_EQ((*client.request(R"({"command":"status"})"))["status"], "running");
    EXPECT_EQ((*client.request(R"({"command":"message","data":"aGk="})"))["data"], "aGkh");  // "hi" -> "hi!"

    std::thread completer([&] {
        if (provider_->waitForEvent("sleep")) provider_->completeSleep();
    });
    EXPECT_EQ((*client.request(R"({"command":"sleep"})"))["ok"], true);
    completer.join();
    EXPECT_EQ((*client.request(R"({"command":"wake"})"))["ok"], true);
    EXPECT_TRUE(provider_->waitForEvent("wake"));
    EXPECT_EQ((*client.request(R"({"command":"stop","reason":5})"))["ok"], true);
    EXPECT_TRUE(provider_->waitForEvent("stop 5"));

    auto unknown = client.request(R"({"command":"reboot"})");
    EXPECT_EQ((*unknown)["error"]["code"], 2);
    auto badData = client.request(R"({"command":"message","data":"***"})");
    EXPECT_EQ((*badData)["error"]["code"], 4);

    provider_->startError = kv::Error{"TransparentProxyProvider", 1, "配置文件未加载，无法启动代理服务"};
    auto failed = client.request(R"({"command":"start"})");
    EXPECT_EQ(*failed, (json{{"ok", false},
                             {"error", {{"domain", "TransparentProxyProvider"}, {"code", 1},
                                        {"description", "配置文件未加载，无法启动代理服务"}}}}));
    EXPECT_EQ((*client.request(R"({"command":"status"})"))["status"], "failed");

    auto garbage = client.request("not json");
    ASSERT_TRUE(garbage);
    EXPECT_EQ((*garbage)["error"]["code"], 1);
    EXPECT_FALSE(client.request(R"({"command":"status"})")) << "the connection ends after a malformed request";
}

/// Connects as another user; 0: answered, 1: closed without an answer, 2: could not connect.
int statusAs(uid_t uid, const std::filesystem::path& socket) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        try {
            ControlClient client(socket);
            ::_exit(client.request(R"({"command":"status"})") ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProviderControlTest, OnlyRootAndTheAllowedUserMayControl) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const uid_t allowed = 65534, stranger = 65533;
    ASSERT_EQ(startServer(allowed), std::nullopt);
    EXPECT_EQ(statusAs(allowed, socketPath()), 0);
    EXPECT_EQ(statusAs(stranger, socketPath()), 2);  // the socket file is not theirs
    // Even with the file opened to everyone, the peer's credentials decide.
    ::chmod(socketPath().c_str(), 0666);
    EXPECT_EQ(statusAs(stranger, socketPath()), 1);
    EXPECT_EQ(statusAs(allowed, socketPath()), 0);
}

TEST_F(ProviderControlTest, RefusesUnsafeOrTakenPlaces) {
    testing::TempDir open("kv-control");
    ::chmod(open.path().c_str(), 0777);
    auto error = startServer(std::nullopt, open.path());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 11);

    ASSERT_EQ(startServer(), std::nullopt);
    ProviderControlServer second(io_.context(), *host_, ProviderControlOptions{.socketPath = socketPath()});
    auto taken = second.start();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->code, 12);
}

using RawControlClient = testing::RawLineClient;

TEST_F(ProviderControlTest, AtTheDescriptorCeilingNewConnectionsAreClosedAtOnce) {
    if (testing::LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    ASSERT_EQ(startServer(), std::nullopt);
    std::vector<RawControlClient> held(4), extra(3), later(2);
    for (auto& client : held) ASSERT_TRUE(client.connect(socketPath()));
    for (auto& client : held) ASSERT_TRUE(client.answers());
    testing::LoweredDescriptorLimit ceiling;
    if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
    for (auto& client : extra) {
        ASSERT_TRUE(client.connect(socketPath()));
        EXPECT_TRUE(client.closedWithin(1s));
    }
    for (auto& client : held) EXPECT_TRUE(client.answers());
    held[0].close();
    held[1].close();
    // Two held connections end: new ones are served, with the limit still low.
    for (auto& client : later) {
        ASSERT_TRUE(client.connect(socketPath()));
        EXPECT_TRUE(client.answers());
    }
}

TEST_F(ProviderControlTest, RequestLinesAndConnectionsPerUserAreBounded) {
    const ProviderControlOptions defaults;
    ASSERT_EQ(defaults.maxRequestSize, 4096u);
    ASSERT_EQ(defaults.maxConnectionsPerUser, 8u);
    ASSERT_EQ(startServer(), std::nullopt);

    // A line of the limit, its newline included, is read; one byte more is refused and closed.
    const std::string shell = R"({"id":"","command":"status"})";
    const std::string id(defaults.maxRequestSize - shell.size() - 1, 'x');
    {
        RawControlClient client;
        ASSERT_TRUE(client.connect(socketPath()));
        auto atLimit = client.request(R"({"id":")" + id + R"(","command":"status"})" + "\n");
        ASSERT_TRUE(atLimit);
        EXPECT_EQ((*atLimit)["status"], "stopped");
        auto over = client.request(R"({"id":")" + id + R"(x","command":"status"})" + "\n");
        ASSERT_TRUE(over);
        EXPECT_EQ((*over)["error"]["code"], 5);
        EXPECT_EQ((*over)["close"], true);
        EXPECT_TRUE(client.closedWithin(1s));
    }
    {
        // A line that never ends is refused at the limit, not after a mebibyte.
        RawControlClient client;
        ASSERT_TRUE(client.connect(socketPath()));
        auto endless = client.request(std::string(2 * defaults.maxRequestSize, '{'));
        ASSERT_TRUE(endless);
        EXPECT_EQ((*endless)["error"]["code"], 5);
    }

    // Eight connections of one user are served; the ninth is told why and closed at once.
    std::vector<RawControlClient> held(defaults.maxConnectionsPerUser);
    for (auto& client : held) {
        ASSERT_TRUE(client.connect(socketPath()));
        ASSERT_TRUE(client.answers());
    }
    for (int extra = 0; extra < 3; ++extra) {
        RawControlClient refused;
        ASSERT_TRUE(refused.connect(socketPath()));
        auto answer = refused.readLine();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"]["code"], 6);
        EXPECT_EQ((*answer)["close"], true);
        EXPECT_TRUE(refused.closedWithin(1s));
    }
    for (auto& client : held) EXPECT_TRUE(client.answers());
    // A held connection ends: its place is free for the next one.
    held.front().close();
    EXPECT_TRUE(kv::testing::pollUntil([&] {
        RawControlClient next;
        return next.connect(socketPath()) && next.answers();
    }));
}

// ---- logind ---------------------------------------------------------------------------------

/// logind's sleep interface on a private bus: hands out inhibitors (pipes) and announces sleep.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                     this) < 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    for (int sleeping : pending_)
                        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           "PrepareForSleep", "b", sleeping);
                    pending_.clear();
                }
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : inhibitors_) ::close(fd);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    void prepareForSleep(bool sleeping) {
        std::lock_guard lock(mutex_);
        pending_.push_back(sleeping ? 1 : 0);
    }
    std::size_t inhibitors() {
        std::lock_guard lock(mutex_);
        return inhibitors_.size();
    }
    /// True once every holder of inhibitor `index` has closed it.
    bool released(std::size_t index) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = inhibitors_.at(index);
        }
        pollfd poller{fd, POLLIN, 0};
        return ::poll(&poller, 1, 0) == 1 && (poller.revents & (POLLHUP | POLLIN));
    }

private:
    static int inhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        int result = sd_bus_reply_method_return(message, "h", fds[1]);  // sends a copy
        ::close(fds[1]);
        std::lock_guard lock(self->mutex_);
        self->inhibitors_.push_back(fds[0]);
        return result;
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> pending_;
    std::vector<int> inhibitors_;
};

/// A private message bus for the life of the object.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) : address_("unix:path=" + (folder / "bus").string()) {
        if (!std::filesystem::exists("/usr/share/dbus-1/session.conf")) return;
        if (daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}))
            ready_ = kv::testing::pollUntil([&] { return std::filesystem::exists(folder / "bus"); });
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    testing::ChildProcess daemon_;
    bool ready_ = false;
};

TEST_F(ProviderControlTest, SleepHoldsAnInhibitorUntilTheProviderIsReady) {
    PrivateBus bus(dir_.path());
    if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not available";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok());
    std::promise<std::optional<kv::Error>> started;
    host_->startTunnel({}, [&](std::optional<kv::Error> error) { started.set_value(error); });
    ASSERT_EQ(started.get_future().get(), std::nullopt);

    std::promise<bool> monitoring;
    asio::post(io_.context(), [&] {
        monitor_ = std::make_unique<LogindSleepMonitor>(io_.context(), *host_, bus.address());
        monitoring.set_value(monitor_->start());
    });
    ASSERT_TRUE(monitoring.get_future().get());
    ASSERT_TRUE(kv::testing::pollUntil([&] { return logind.inhibitors() == 1; }));
    EXPECT_FALSE(logind.released(0));

    logind.prepareForSleep(true);
    ASSERT_TRUE(provider_->waitForEvent("sleep"));
    EXPECT_FALSE(kv::testing::pollUntil([&] { return logind.released(0); }, 100ms))
        << "released before the provider finished its sleep";
    provider_->completeSleep();
    EXPECT_TRUE(kv::testing::pollUntil([&] { return logind.released(0); }));

    logind.prepareForSleep(false);
    EXPECT_TRUE(provider_->waitForEvent("wake"));
    EXPECT_TRUE(kv::testing::pollUntil([&] { return logind.inhibitors() == 2; }))
        << "a new inhibitor for the next sleep";
}

TEST_F(ProviderControlTest, NoBusMeansNoSleepMonitor) {
    std::promise<bool> monitoring;
    asio::post(io_.context(), [&] {
        monitor_ =
            std::make_unique<LogindSleepMonitor>(io_.context(), *host_, "unix:path=" + (dir_.path() / "none").string());
        monitoring.set_value(monitor_->start());
    });
    EXPECT_FALSE(monitoring.get_future().get());
}

}  // namespace
}  // namespace kv::netext

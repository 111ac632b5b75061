// Provider control: the control socket.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/async/FileDescriptor.hpp"
#include "tests/platform/netext/CopyRelay.hpp"
#include "platform/netext/ProviderControl.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/platform/netext/CaptureTestSupport.hpp"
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
    // Connects synchronously and throws on failure; statusAs relies on that exception to tell a
    // refused connect from a connection closed without an answer.
    explicit ControlClient(const std::filesystem::path& path) : socket_(io_) {
        socket_.connect(asio::local::stream_protocol::endpoint(path.string()));
    }
    /// The reply, or nothing when the server closed the connection.
    std::optional<json> request(const std::string& line) {
        std::error_code ec;
        asio::write(socket_, asio::buffer(line + "\n"), ec);
        if (ec) return std::nullopt;
        // read_until may take in bytes past the newline. `length` counts up to and including the
        // newline, so whatever follows stays in buffer_ for the next call.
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
    // Builds the host but no server: each test calls startServer itself, with the user and folder
    // it needs. The factory hands out the one provider_, so a test can script its errors before
    // the tunnel starts and read its events afterwards.
    void SetUp() override {
        provider_ = std::make_shared<testing::RecordingProvider>();
        TunnelHostOptions options;
        options.backend = CaptureBackend::memory;
        options.started = [this] { ++started_; };
        host_ = std::make_unique<TunnelHost>(io_.context(), kv::testing::systemClock(),
                                             kv::testing::withCopyRelay(options), [this] { return provider_; });
    }
    // Server and host are destroyed on the event loop, where their work runs, and the server goes
    // first because it was given a reference to the host. The wait matters too: the posted lambda
    // refers to the local `task`, which has to outlive it.
    void TearDown() override {
        std::packaged_task<void()> task([&] {
            server_.reset();
            host_.reset();
        });
        auto done = task.get_future();
        asio::post(io_.context(), [&] { task(); });
        done.wait();
    }

    // Replaces any earlier server and returns what start() reports, nothing meaning success. An
    // empty `folder` stands for the test's own temporary directory, the one socketPath() points
    // into; no `allowedUser` leaves that option unset.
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
    std::atomic<int> started_{0};
};

TEST_F(ProviderControlTest, DrivesTheProvider) {
    ASSERT_EQ(startServer(), std::nullopt);
    // Masking with perms::all leaves the nine read, write and execute bits, which have to be
    // exactly 0600: the owner may connect, group and others may not.
    EXPECT_EQ(std::filesystem::status(socketPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ControlClient client(socketPath());
    auto status = client.request(R"({"id":1,"command":"status"})");
    ASSERT_TRUE(status);
    // Whole objects are compared, so a field too many fails as well as a missing one. The
    // request's id comes back in the reply.
    EXPECT_EQ(*status, (json{{"id", 1}, {"ok", true}, {"status", "stopped"}}));

    EXPECT_EQ(client.request(R"({"id":2,"command":"start","options":{"k":"v"}})"), (json{{"id", 2}, {"ok", true}}));
    EXPECT_EQ((*client.request(R"({"command":"status"})"))["status"], "running");
    // Message data travels as base64 in both directions: the two bytes sent need one '=' of
    // padding, the three bytes of the answer need none.
    EXPECT_EQ((*client.request(R"({"command":"message","data":"aGk="})"))["data"], "aGkh");  // "hi" -> "hi!"

    // The sleep request is answered after the provider completes its sleep, and request() blocks
    // this thread until then, so a second thread has to do the completing.
    std::thread completer([&] {
        if (provider_->waitForEvent("sleep")) provider_->completeSleep();
    });
    EXPECT_EQ((*client.request(R"({"command":"sleep"})"))["ok"], true);
    completer.join();
    EXPECT_EQ((*client.request(R"({"command":"wake"})"))["ok"], true);
    EXPECT_TRUE(provider_->waitForEvent("wake"));
    // The number in the request is handed on as the stop reason and shows up in the recorded
    // event.
    EXPECT_EQ((*client.request(R"({"command":"stop","reason":5})"))["ok"], true);
    EXPECT_TRUE(provider_->waitForEvent("stop 5"));

    // An unknown command (code 2) and undecodable base64 (code 4) are errors of a single request:
    // the connection stays open, and the same client goes on with it below.
    auto unknown = client.request(R"({"command":"reboot"})");
    EXPECT_EQ((*unknown)["error"]["code"], 2);
    auto badData = client.request(R"({"command":"message","data":"***"})");
    EXPECT_EQ((*badData)["error"]["code"], 4);

    provider_->startError = kv::Error{"TransparentProxyProvider", 1, "配置文件未加载，无法启动代理服务"};
    auto failed = client.request(R"({"command":"start"})");
    // The provider's error reaches the client with its domain, code and non-ASCII description
    // unchanged. The request carried no id, so the reply has none.
    EXPECT_EQ(*failed, (json{{"ok", false},
                             {"error",
                              {{"domain", "TransparentProxyProvider"},
                               {"code", 1},
                               {"description", "配置文件未加载，无法启动代理服务"}}}}));
    EXPECT_EQ((*client.request(R"({"command":"status"})"))["status"], "failed");

    // Text that is no JSON still gets an answer, code 1, before the connection is closed. The
    // request after it then yields nothing, whether its write fails or its read meets the end of
    // the stream.
    auto garbage = client.request("not json");
    ASSERT_TRUE(garbage);
    EXPECT_EQ((*garbage)["error"]["code"], 1);
    EXPECT_FALSE(client.request(R"({"command":"status"})")) << "the connection ends after a malformed request";

    // A key given twice is neither its first nor its last value.
    ControlClient again(socketPath());
    // Read by its first value this line would be a status request, by its last a stop. Neither may
    // happen: the whole line is refused with code 1, like malformed JSON.
    auto twice = again.request(R"({"command":"status","command":"stop","reason":1})");
    ASSERT_TRUE(twice);
    EXPECT_EQ((*twice)["error"]["code"], 1);
    EXPECT_NE((*twice)["error"].value("description", "").find("\"command\" more than once"), std::string::npos)
        << twice->dump();
    // No time is needed for this look: the reply has already arrived, so the check is made on the
    // events recorded so far.
    EXPECT_FALSE(provider_->waitForEvent("stop 1", 0ms)) << "the request was read";
}

// A provider whose start failed for want of a profile and that applies one afterwards captures
// by it: the tunnel then runs, and counts as started (its profile is kept for the next run).
TEST_F(ProviderControlTest, ATunnelWhoseProviderAppliesSettingsAfterAFailedStartRuns) {
    ASSERT_EQ(startServer(), std::nullopt);
    ControlClient client(socketPath());
    provider_->startError = kv::Error{"TransparentProxyProvider", 1, "配置文件未加载，无法启动代理服务"};
    EXPECT_EQ((*client.request(R"({"command":"start"})"))["ok"], false);
    EXPECT_EQ((*client.request(R"({"command":"status"})"))["status"], "failed");
    EXPECT_EQ(started_, 0);

    std::promise<std::optional<kv::Error>> applied;
    // The settings go in through the provider itself and not through the control socket, as they
    // would from an extension recovering on its own.
    provider_->setTunnelNetworkSettings(testing::captureSettings({testing::captureRule("10.0.0.1", "80", 32)}),
                                        [&](std::optional<kv::Error> error) { applied.set_value(error); });
    auto result = applied.get_future();
    // The bounded wait turns a completion that never comes into a failed assertion instead of a
    // hung test.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_EQ((*client.request(R"({"command":"status"})"))["status"], "running");
    EXPECT_EQ(started_, 1);
}

/// Connects as another user; 0: answered, 1: closed without an answer, 2: could not connect.
int statusAs(uid_t uid, const std::filesystem::path& socket) {
    // The child has just the forking thread, so the parent's event loop does not run in it. It
    // makes a client with an io_context of its own and leaves by _exit, which skips the test
    // framework's exit handlers and the fixture's destructors.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once setuid has given up root, setgid to another group
        // would be refused. Exit code 3 marks a failure of either.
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
    // A child ended by a signal gives -1. Like exit code 3, it matches none of the results the
    // test expects, so a broken setup cannot pass as a refusal.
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
    // With mode 0666 the stranger's connect succeeds, so the result moves from 2 to 1: the server
    // accepts, looks at the peer's user and closes without a reply.
    EXPECT_EQ(statusAs(stranger, socketPath()), 1);
    EXPECT_EQ(statusAs(allowed, socketPath()), 0);
}

TEST_F(ProviderControlTest, RefusesUnsafeOrTakenPlaces) {
    testing::TempDir open("kv-control");
    ::chmod(open.path().c_str(), 0777);
    // A folder that everyone may write to is refused with code 11, although nothing else is wrong
    // with the path.
    auto error = startServer(std::nullopt, open.path());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 11);

    ASSERT_EQ(startServer(), std::nullopt);
    // The first server is still listening on this path, so the second must report code 12 and
    // leave the socket to it.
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
    // A connect can succeed while the connection still sits in the listen queue. The answer proves
    // that the server has accepted it, before the limit drops.
    for (auto& client : held) ASSERT_TRUE(client.answers());
    testing::LoweredDescriptorLimit ceiling;
    if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
    for (auto& client : extra) {
        ASSERT_TRUE(client.connect(socketPath()));
        // At the ceiling a new connection must end promptly instead of waiting unserved in the
        // queue.
        EXPECT_TRUE(client.closedWithin(1s));
    }
    for (auto& client : held) EXPECT_TRUE(client.answers());
    // Both ends of a connection belong to this process, so each close here frees the client's
    // descriptor and, once the server notices, the server's too. Two closes make room for the two
    // clients in `later`.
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
    // The lengths and counts below are worked out from these defaults, which startServer leaves as
    // they are.
    ASSERT_EQ(defaults.maxRequestSize, 4096u);
    ASSERT_EQ(defaults.maxConnectionsPerUser, 8u);
    ASSERT_EQ(startServer(), std::nullopt);

    // A line of the limit, its newline included, is read; one byte more is refused and closed.
    const std::string shell = R"({"id":"","command":"status"})";
    // The shell is 28 characters, so the id gets 4096 - 28 - 1 = 4067: the line is then 4095
    // characters and the newline makes it 4096.
    const std::string id(defaults.maxRequestSize - shell.size() - 1, 'x');
    {
        RawControlClient client;
        ASSERT_TRUE(client.connect(socketPath()));
        auto atLimit = client.request(R"({"id":")" + id + R"(","command":"status"})" + "\n");
        ASSERT_TRUE(atLimit);
        EXPECT_EQ((*atLimit)["status"], "stopped");
        // One more 'x' makes 4097 bytes with the newline. It goes over the same connection, which
        // shows that a line exactly at the limit left it open.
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
        // These 8192 bytes hold no newline, so the refusal has to come from the length alone,
        // without waiting for the line to end.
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
        // Nothing is sent first: the refusal comes unasked, as soon as the connection is made.
        // Three in a row show that it is repeated for each newcomer while the eight stay
        // connected.
        auto answer = refused.readLine();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"]["code"], 6);
        EXPECT_EQ((*answer)["close"], true);
        EXPECT_TRUE(refused.closedWithin(1s));
    }
    for (auto& client : held) EXPECT_TRUE(client.answers());
    // A held connection ends: its place is free for the next one.
    held.front().close();
    // The server learns of the close a little later, and until then the place still counts as
    // taken. Each attempt therefore makes a new client, since a refused connection is closed.
    EXPECT_TRUE(kv::testing::pollUntil([&] {
        RawControlClient next;
        return next.connect(socketPath()) && next.answers();
    }));
}

}  // namespace
}  // namespace kv::netext

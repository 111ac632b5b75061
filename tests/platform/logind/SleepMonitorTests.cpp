// logind's sleep and wake on a private bus, through the monitor on an asio loop: the handlers
// in order, the delay inhibitor held until the sleep is handled, none without a bus.

#include "platform/logind/AsioSleepMonitor.hpp"
#include "platform/log/Log.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Files.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "tests/support/Wait.hpp"

#include <asio/post.hpp>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::logind {
namespace {

using namespace std::chrono_literals;

/// logind's sleep interface on a private bus: hands out inhibitors (pipes) and announces sleep.
class FakeLogind {
public:
    // Any step that fails ends the setup with ok() false and no thread started. After a full setup
    // the bus belongs to the thread until the destructor has joined it, as an sd-bus connection
    // must not be used by two threads at once.
    explicit FakeLogind(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                     this) < 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    // Held only while the queued signals are sent. It must be free again before
                    // sd_bus_process, which calls inhibit() on this same thread, and inhibit()
                    // takes the same mutex.
                    std::lock_guard lock(mutex_);
                    for (int sleeping : pending_)
                        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           "PrepareForSleep", "b", sleeping);
                    pending_.clear();
                }
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                // Waits at most 20 ms (the argument is in microseconds), because neither a queued
                // signal nor stop_ wakes the bus.
                sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        // The thread has to be gone before the descriptors and the bus it uses are closed.
        if (thread_.joinable()) thread_.join();
        for (int fd : inhibitors_) ::close(fd);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    void prepareForSleep(bool sleeping) {
        std::lock_guard lock(mutex_);
        // Only queues the signal; the bus thread sends it on its next round, in the order of the
        // calls.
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
        // Nothing is written to the pipe, so its read end reports a hang-up once the last copy of
        // the write end is closed. The zero timeout asks for the state without waiting.
        pollfd poller{fd, POLLIN, 0};
        return ::poll(&poller, 1, 0) == 1 && (poller.revents & (POLLHUP | POLLIN));
    }

private:
    // Runs on the bus thread, from within sd_bus_process, for an Inhibit call.
    static int inhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        // Our own write end is closed right after; left open, it would keep the pipe from ever
        // reporting the hang-up that released() looks for.
        int result = sd_bus_reply_method_return(message, "h", fds[1]);  // sends a copy
        ::close(fds[1]);
        std::lock_guard lock(self->mutex_);
        // The index given to released() is the order of the Inhibit calls: 0 is the first one.
        self->inhibitors_.push_back(fds[0]);
        return result;
    }
    // Inhibit takes four strings and returns a descriptor. The table is static because sd-bus
    // keeps using it after it has been added.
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
    // Guards pending_ and inhibitors_, which the test's thread and the bus thread both use.
    std::mutex mutex_;
    std::vector<int> pending_;
    std::vector<int> inhibitors_;
};

/// A private message bus for the life of the object.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) : address_("unix:path=" + (folder / "bus").string()) {
        // Without the session configuration ready() stays false, and the tests that need a bus are
        // skipped.
        if (!std::filesystem::exists("/usr/share/dbus-1/session.conf")) return;
        // Kept in the foreground, so the process started here is the daemon itself and not a
        // parent that exits.
        if (daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}))
            // The socket's file appears at bind, before the daemon listens: ready once it accepts.
            ready_ = kv::testing::pollUntil([&] { return kv::testing::RawLineClient().connect(folder / "bus"); });
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    testing::BackgroundProcess daemon_;
    bool ready_ = false;
};

/// What the handlers saw, and the sleeps' completions, kept for the test to run.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::function<void()>> completions;

    // The handlers keep a pointer to this object, so it must outlive the monitor that calls them.
    SleepHandlers handlers() {
        return {[this](std::function<void()> done) {
                    std::lock_guard lock(mutex);
                    calls.push_back("sleep");
                    completions.push_back(std::move(done));
                },
                [this] {
                    std::lock_guard lock(mutex);
                    calls.push_back("wake");
                }};
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    std::function<void()> completion(std::size_t index) {
        std::lock_guard lock(mutex);
        // Returns a copy, so the caller runs it without the lock and may run the same one again.
        // The index counts sleeps and not calls: after sleep, wake, sleep the second sleep is 1.
        return completions.at(index);
    }
};

class SleepMonitorTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The monitor is destroyed on the loop it works on; resetting it is harmless when a
        // skipped test never created it.
        onLoop([&] { monitor_.reset(); });
    }

    /// Creates and starts the monitor on the loop; what start() said.
    bool start(std::optional<std::string> address) {
        bool started = false;
        onLoop([&] {
            monitor_ = std::make_unique<AsioSleepMonitor>(io_.context().get_executor(), recorder_.handlers(),
                                                          SleepMonitorOptions{.busAddress = std::move(address)},
                                                          kv::log::Logger::named("logind-test"));
            started = monitor_->start();
        });
        return started;
    }
    template <class Work>
    void onLoop(Work work) {
        // Blocks until the loop has run the work, so the work may refer to the caller's locals.
        // Must not be called on the loop's own thread, which would wait for itself.
        std::packaged_task<void()> task(std::move(work));
        auto done = task.get_future();
        asio::post(io_.context(), [&] { task(); });
        done.wait();
    }

    testing::TempDir dir_{"kv-logind"};
    kv::async::EventLoopThread io_;
    // Declared before the monitor, so it is destroyed after it.
    Recorder recorder_;
    std::unique_ptr<AsioSleepMonitor> monitor_;
};

TEST_F(SleepMonitorTest, NoBusNoNotifications) {
    // No socket exists at this path, so start() must report failure and leave no descriptor to
    // watch.
    EXPECT_FALSE(start("unix:path=" + (dir_.path() / "none").string()));
    onLoop([&] {
        EXPECT_FALSE(monitor_->monitor().isListening());
        EXPECT_EQ(monitor_->monitor().descriptor(), -1);
    });
}

/// The monitor started on a private bus where a fake logind runs.
class SleepMonitorOnBusTest : public SleepMonitorTest {
protected:
    void SetUp() override {
        bus_ = std::make_unique<PrivateBus>(dir_.path());
        if (!bus_->ready()) GTEST_SKIP() << "dbus-daemon is not available";
        // The fake must own logind's name before the monitor starts, or there would be nobody to
        // answer its request for an inhibitor.
        logind_ = std::make_unique<FakeLogind>(bus_->address());
        ASSERT_TRUE(logind_->ok());
        ASSERT_TRUE(start(bus_->address()));
    }
    void TearDown() override {
        // The monitor goes first, while its bus still runs, then the fake and last the daemon.
        // After a skip the pointers are null and this does nothing.
        SleepMonitorTest::TearDown();
        logind_.reset();
        bus_.reset();
    }

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<FakeLogind> logind_;
    FakeLogind& logind() { return *logind_; }
};

TEST_F(SleepMonitorOnBusTest, PrepareForSleepReachesTheHandlersInOrder) {
    for (bool sleeping : {true, false, true}) logind().prepareForSleep(sleeping);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return recorder_.count() == 3; }));
    std::lock_guard lock(recorder_.mutex);
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"sleep", "wake", "sleep"}));
}

TEST_F(SleepMonitorOnBusTest, TheInhibitorIsHeldUntilTheSleepIsHandled) {
    // The monitor asks for its first inhibitor on starting, before any sleep is announced.
    ASSERT_TRUE(kv::testing::pollUntil([&] { return logind().inhibitors() == 1; }));
    EXPECT_FALSE(logind().released(0));

    logind().prepareForSleep(true);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return recorder_.count() == 1; }));
    // Nothing signals that a release did not happen, so the test watches for 100 ms and expects
    // the poll to give up.
    EXPECT_FALSE(kv::testing::pollUntil([&] { return logind().released(0); }, 100ms))
        << "released before the sleep was handled";
    // Completed from a thread of its own, as the provider's sleep is.
    std::thread(recorder_.completion(0)).join();
    EXPECT_TRUE(kv::testing::pollUntil([&] { return logind().released(0); }));

    // A new inhibitor for the next sleep; a late completion of the last one leaves it alone.
    logind().prepareForSleep(false);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return logind().inhibitors() == 2; }));
    logind().prepareForSleep(true);
    // The calls are now sleep, wake, sleep, so completion 0 belongs to the first sleep and
    // completion 1 to the current one.
    ASSERT_TRUE(kv::testing::pollUntil([&] { return recorder_.count() == 3; }));
    recorder_.completion(0)();
    EXPECT_FALSE(kv::testing::pollUntil([&] { return logind().released(1); }, 100ms))
        << "an earlier sleep's completion released this one's inhibitor";
    recorder_.completion(1)();
    EXPECT_TRUE(kv::testing::pollUntil([&] { return logind().released(1); }));
}

TEST_F(SleepMonitorOnBusTest, ACompletionAfterTheMonitorWentIsHarmless) {
    ASSERT_TRUE(kv::testing::pollUntil([&] { return logind().inhibitors() == 1; }));
    logind().prepareForSleep(true);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return recorder_.count() == 1; }));
    // Waits until the monitor is destroyed, so the completion below surely runs after it.
    onLoop([&] { monitor_.reset(); });
    recorder_.completion(0)();  // the monitor, its bus and its loop watch are gone
    EXPECT_TRUE(kv::testing::pollUntil([&] { return logind().released(0); }));
}

}  // namespace
}  // namespace kv::logind

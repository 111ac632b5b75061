/*
 * Follows logind's sleep signal on the system bus and passes it to the tunnel host as sleep and
 * wake. A delay inhibitor, held as a file descriptor, makes logind wait before suspending until
 * the host reports that it has paused. sd-bus has no event loop of its own here: pump runs its
 * work and arms asio waits that call pump again. The state has no lock, so the sd-bus work and the
 * posted release rely on the io_context running them one at a time.
 */
#include "platform/netext/SleepMonitor.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/netext/detail/ExtensionLog.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/log/Log.hpp"

namespace kv::netext {

namespace {

using detail::log;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// sd_bus_get_timeout gives an absolute time on this same clock, in microseconds, so the two can be
// subtracted.
std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// Held by shared_ptr because the asio handlers keep only weak references and do nothing once it is
// gone. sd-bus gets a raw `this` instead, which is why close must drop the slots before the object
// dies.
class LogindSleepMonitor::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::io_context& io, TunnelHost& host, std::optional<std::string> address)
        : io_(io), host_(host), address_(std::move(address)), timer_(io) {}

    ~Impl() { close(); }

    bool start() {
        int result = 0;
        if (address_) {
            result = sd_bus_new(&bus_);
            if (result >= 0) result = sd_bus_set_address(bus_, address_->c_str());
            // A connection to an explicit address must be told that a bus daemon is at the other
            // end, so that it registers there before other traffic; sd_bus_open_system does this
            // itself.
            if (result >= 0) result = sd_bus_set_bus_client(bus_, 1);
            if (result >= 0) result = sd_bus_start(bus_);
        } else {
            result = sd_bus_open_system(&bus_);
        }
        if (result >= 0)
            result = sd_bus_match_signal(bus_, &signalSlot_, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
                                         &Impl::onPrepareForSleep, this);
        int fd = result >= 0 ? sd_bus_get_fd(bus_) : -1;
        if (result < 0 || fd < 0) {
            // Both the result and the descriptor carry a negative errno on failure; the first that
            // failed is reported.
            KV_INFO(log(), std::string("sleep: no system bus (") + std::strerror(-(result < 0 ? result : fd)) +
                               "); sleep and wake come only through the control socket");
            close();
            return false;
        }
        // asio closes the descriptor it owns and sd-bus closes its own, so asio gets a duplicate.
        // The 3 keeps the duplicate clear of the standard streams.
        descriptor_ = std::make_unique<asio::posix::stream_descriptor>(io_, ::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        takeInhibitor();
        pump();
        KV_INFO(log(), "sleep: following logind's sleep and wake");
        return true;
    }

    // Can be called repeatedly and on a half-finished start, since each member is checked or
    // harmless to reset. The slots go before the bus they belong to, and closing the descriptor
    // cancels its pending waits.
    void close() {
        if (signalSlot_) signalSlot_ = sd_bus_slot_unref(signalSlot_);
        if (inhibitCall_) inhibitCall_ = sd_bus_slot_unref(inhibitCall_);
        releaseInhibitor();
        timer_.cancel();
        if (descriptor_) {
            std::error_code ignored;
            descriptor_->close(ignored);
            descriptor_.reset();
        }
        if (bus_) bus_ = sd_bus_close_unref(bus_);
    }

private:
    /// Runs what the bus has for us, then waits for the socket or the bus's own time-out.
    void pump() {
        if (!bus_) return;
        auto self = shared_from_this();
        // Runs until sd-bus reports nothing left: messages it has already read into its queue
        // would not make the socket readable again. A callback may close the bus, hence the checks
        // of `bus_`.
        for (;;) {
            int result = sd_bus_process(bus_, nullptr);
            if (result < 0) {
                KV_WARNING(log(), std::string("sleep: the bus connection failed: ") + std::strerror(-result));
                close();
                return;
            }
            if (result == 0 || !bus_) break;
        }
        if (!bus_) return;
        int events = sd_bus_get_events(bus_);
        std::uint64_t deadline = 0;
        // UINT64_MAX means no time-out. Otherwise a deadline of 5000000 at time 4400000 waits 0.6
        // seconds, and one already past fires at once. Setting the expiry cancels the earlier
        // wait, so these do not pile up.
        if (sd_bus_get_timeout(bus_, &deadline) >= 0 && deadline != UINT64_MAX) {
            auto now = monotonicMicroseconds();
            timer_.expires_after(std::chrono::microseconds(deadline > now ? deadline - now : 0));
            timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
                if (auto self = weak.lock(); self && !ec) self->pump();
            });
        }
        // The timer can also bring control here while a wait is pending; the flag keeps it to one
        // read wait at a time.
        if (!reading_) {
            reading_ = true;
            descriptor_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](std::error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                self->reading_ = false;
                if (!ec) self->pump();
            });
        }
        // Waits for writability only while sd-bus has output queued; a socket is writable nearly
        // all the time, and an unconditional wait would spin.
        if ((events & POLLOUT) && !writing_) {
            writing_ = true;
            descriptor_->async_wait(asio::posix::descriptor_base::wait_write, [weak = weak_from_this()](std::error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                self->writing_ = false;
                if (!ec) self->pump();
            });
        }
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        if (sleeping)
            self->goingToSleep();
        else
            self->wokeUp();
        return 0;
    }

    void goingToSleep() {
        // A repeated signal must not pause the host twice or outdate the completion it still owes.
        if (sleeping_) return;
        sleeping_ = true;
        const auto generation = ++generation_;
        KV_INFO(log(), "sleep: the machine is going to sleep");
        // The host may report from any thread, so the release is posted to the io_context and the
        // object is locked only there. The number drops late reports: sleep makes it 1, a wake
        // makes it 2, and a completion still carrying 1 no longer releases an inhibitor.
        host_.sleep([weak = weak_from_this(), generation, &io = io_] {
            asio::post(io, [weak, generation] {
                auto self = weak.lock();
                if (!self || self->generation_ != generation) return;
                self->releaseInhibitor();
            });
        });
    }

    void wokeUp() {
        sleeping_ = false;
        ++generation_;
        KV_INFO(log(), "sleep: the machine woke up");
        host_.wake();
        // takeInhibitor does nothing while one is held, so the old one goes first, even if the
        // host never finished pausing.
        releaseInhibitor();
        takeInhibitor();
        pump();
    }

    // At most one inhibitor is held or requested. The call is asynchronous and its reply reaches
    // onInhibit through pump; a failure is logged and the signals are still followed.
    void takeInhibitor() {
        if (!bus_ || inhibitor_ || inhibitCall_) return;
        int result = sd_bus_call_method_async(bus_, &inhibitCall_, kLogind, kLogindPath, kLogindManager, "Inhibit",
                                              &Impl::onInhibit, this, "ssss", "sleep", "Kestrelvane",
                                              "Pausing the transparent proxy", "delay");
        if (result < 0) KV_WARNING(log(), std::string("sleep: no sleep inhibitor: ") + std::strerror(-result));
    }

    static int onInhibit(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        // Cleared before the reply is examined, so that a refusal does not leave a call marked as
        // pending.
        self->inhibitCall_ = sd_bus_slot_unref(self->inhibitCall_);
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* error = sd_bus_message_get_error(reply);
            KV_WARNING(log(), std::string("sleep: logind refused an inhibitor: ") +
                                  (error && error->message ? error->message : "unknown error"));
            return 0;
        }
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
            self->inhibitor_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        return 0;
    }

    // Closing the descriptor is what gives the lock back to logind.
    void releaseInhibitor() { inhibitor_.reset(); }

    asio::io_context& io_;
    TunnelHost& host_;
    std::optional<std::string> address_;
    asio::steady_timer timer_;
    std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* signalSlot_ = nullptr;
    // Non-null while an Inhibit call awaits its reply.
    sd_bus_slot* inhibitCall_ = nullptr;
    UniqueFd inhibitor_;
    bool reading_ = false;
    bool writing_ = false;
    bool sleeping_ = false;
    // Counts both sleeps and wakes, so a completion can tell whether its own sleep is still the
    // current one.
    std::uint64_t generation_ = 0;
};

LogindSleepMonitor::LogindSleepMonitor(asio::io_context& io, TunnelHost& host, std::optional<std::string> busAddress)
    : impl_(std::make_shared<Impl>(io, host, std::move(busAddress))) {}

// Closes explicitly, because a running handler may hold the Impl a little longer than this object
// lives.
LogindSleepMonitor::~LogindSleepMonitor() { impl_->close(); }

bool LogindSleepMonitor::start() { return impl_->start(); }

void LogindSleepMonitor::stop() { impl_->close(); }

}  // namespace kv::netext

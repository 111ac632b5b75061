/*
 * Follows logind's sleep announcements over D-Bus and holds a delay inhibitor, so that the program
 * can finish its work before the machine sleeps. The owner calls process() when descriptor()
 * becomes readable; that dispatches bus messages, which only queue announcements, and then runs
 * the handlers. The `done` given to willSleep may be called on any thread: it records its
 * generation and wakes the loop through an eventfd, and the loop releases the inhibitor. stop()
 * tears everything down.
 */
#include "platform/logind/SleepMonitor.hpp"

#include "platform/async/FileDescriptor.hpp"
#include "platform/log/Log.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kv::logind {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// sd-bus and sd-event report failures as negative errno values, so the sign is turned for
// strerror.
std::string errorText(int negativeErrno) { return std::strerror(-negativeErrno); }

/// What a sleep's `done` reaches from any thread: the latest generation finished, and a wake-up
/// of the loop. Shared with the callbacks, so that a late `done` finds it even after a stop.
struct Completions {
    UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    // Sleeps are numbered from 1 upwards, so 0 means none has finished.
    std::atomic<std::uint64_t> finished{0};

    void finish(std::uint64_t generation) {
        // An earlier sleep's late `done` never hides a later one's.
        auto seen = finished.load();
        // A failed exchange reloads `seen`. With 3 stored, a late finish(1) stores nothing, though
        // it still wakes the loop.
        while (seen < generation && !finished.compare_exchange_weak(seen, generation)) {
        }
        const std::uint64_t one = 1;
        // Writes add up in the eventfd's counter, so several before the loop reads cause a single
        // wake-up.
        [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
    }
};

}  // namespace

struct SleepMonitor::Impl {
    SleepHandlers handlers;
    SleepMonitorOptions options;
    kv::log::Logger& log;

    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* signalSlot = nullptr;
    // Set while an Inhibit call awaits its reply; dropping the slot cancels the callback.
    sd_bus_slot* inhibitCall = nullptr;
    sd_event_source* doneSource = nullptr;
    std::shared_ptr<Completions> completions;
    // The open descriptor is the lock itself: closing it tells logind that the sleep may go on.
    UniqueFd inhibitor;
    std::vector<bool> announced;  // PrepareForSleep arguments not yet handled
    bool sleeping = false;
    // Raised at each sleep and each wake, so a `done` from an earlier sleep cannot match the
    // current one.
    std::uint64_t generation = 0;

    Impl(SleepHandlers h, SleepMonitorOptions o, kv::log::Logger& l)
        : handlers(std::move(h)), options(std::move(o)), log(l) {}
    ~Impl() { close(); }

    // Each step runs only if the ones before it succeeded; on failure close() undoes whatever part
    // was set up.
    bool start() {
        if (bus) return true;
        int result = sd_event_new(&event);
        if (result >= 0) result = connect();
        if (result >= 0) result = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
        if (result >= 0)
            result = sd_bus_match_signal(bus, &signalSlot, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
                                         &Impl::onPrepareForSleep, this);
        if (result >= 0) {
            completions = std::make_shared<Completions>();
            result = completions->wake
                         ? sd_event_add_io(event, &doneSource, completions->wake.get(), EPOLLIN, &Impl::onDone, this)
                         : -errno;
        }
        if (result < 0) {
            KV_INFO(log, "sleep: no system bus (" + errorText(result) + "); no sleep and wake notifications");
            close();
            return false;
        }
        // Asked for now, because the delay works only if the lock is held before a sleep is
        // announced.
        takeInhibitor();
        KV_INFO(log, "sleep: following logind's sleep and wake");
        return true;
    }

    int connect() {
        if (!options.busAddress) return sd_bus_open_system(&bus);
        int result = sd_bus_new(&bus);
        if (result >= 0) result = sd_bus_set_address(bus, options.busAddress->c_str());
        // Makes sd-bus register with the bus daemon by its Hello call; without it the address
        // would be treated as a direct peer.
        if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
        if (result >= 0) result = sd_bus_start(bus);
        return result;
    }

    // Copes with a partly built or already closed state. Slots and sources go before the bus and
    // the event loop they belong to.
    void close() {
        if (signalSlot) signalSlot = sd_bus_slot_unref(signalSlot);
        if (inhibitCall) inhibitCall = sd_bus_slot_unref(inhibitCall);
        if (doneSource) doneSource = sd_event_source_disable_unref(doneSource);
        // A `done` still outstanding holds its own reference, so it can write to the eventfd later
        // without touching this object.
        completions.reset();
        inhibitor.reset();
        if (bus) {
            sd_bus_detach_event(bus);
            bus = sd_bus_close_unref(bus);
        }
        if (event) event = sd_event_unref(event);
        announced.clear();
        sleeping = false;
    }

    void process() {
        // Goes round again after the handlers, since they may have made new work: a `done` called
        // inside willSleep is picked up by the next drain.
        while (event) {
            // Everything ready on the bus; the last round arms the loop's descriptor again.
            for (;;) {
                // The zero timeout never blocks; a result of 0 means nothing was ready.
                const int result = sd_event_run(event, 0);
                if (result == 0) break;
                if (result < 0 || sd_bus_is_open(bus) <= 0) {
                    KV_WARNING(log,
                               "sleep: the bus connection failed: " + errorText(result < 0 ? result : -ECONNRESET));
                    close();
                    return;
                }
            }
            if (announced.empty()) return;
            // Handlers run outside the bus library's dispatch: one may stop the monitor.
            for (const bool start : std::exchange(announced, {})) {
                // An earlier handler in this batch may have stopped the monitor.
                if (!bus) return;
                if (start)
                    goingToSleep();
                else
                    wokeUp();
            }
        }
    }

    void goingToSleep() {
        // A repeated announcement without a wake between does not call the handler twice.
        if (sleeping) return;
        sleeping = true;
        const auto current = ++generation;
        KV_INFO(log, "sleep: the machine is going to sleep");
        if (!handlers.willSleep) {
            // Nobody needs the time, so the sleep is let through at once.
            inhibitor.reset();
            return;
        }
        handlers.willSleep([completions = completions, current] { completions->finish(current); });
    }

    void wokeUp() {
        sleeping = false;
        ++generation;
        KV_INFO(log, "sleep: the machine woke up");
        // The lock may still be held if `done` was never called. It is dropped first, because
        // takeInhibitor does nothing while one is held.
        inhibitor.reset();
        takeInhibitor();
        if (handlers.didWake) handlers.didWake();
    }

    void takeInhibitor() {
        // At most one lock or one request exists at a time.
        if (!bus || inhibitor || inhibitCall) return;
        // The four strings are what to inhibit, who asks, why, and the mode. "delay" postpones a
        // sleep for a limited time, where "block" would forbid it.
        const int result = sd_bus_call_method_async(bus, &inhibitCall, kLogind, kLogindPath, kLogindManager, "Inhibit",
                                                    &Impl::onInhibit, this, "ssss", "sleep", "Kestrelvane",
                                                    options.inhibitorWhy.c_str(), "delay");
        // Not fatal: announcements still arrive, only without the delay.
        if (result < 0) KV_WARNING(log, "sleep: no sleep inhibitor: " + errorText(result));
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        // sd-bus reads a boolean into an int, so a bool here would be overrun.
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) >= 0)
            static_cast<Impl*>(userdata)->announced.push_back(start != 0);
        return 0;
    }

    static int onInhibit(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        // Released first, so that takeInhibitor can ask again whatever the reply says.
        self->inhibitCall = sd_bus_slot_unref(self->inhibitCall);
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* error = sd_bus_message_get_error(reply);
            KV_WARNING(self->log, std::string("sleep: logind refused an inhibitor: ") +
                                      (error && error->message ? error->message : "unknown error"));
            return 0;
        }
        int fd = -1;
        // The message owns the descriptor it carries and closes it when freed, hence the duplicate
        // kept below.
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
            // Asked for before a sleep that has been handled since: not needed until the wake.
            if (!self->sleeping) self->inhibitor.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        }
        return 0;
    }

    static int onDone(sd_event_source*, int fd, std::uint32_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        std::uint64_t count = 0;
        // Resets the counter to zero; otherwise the descriptor would stay readable and this
        // callback would keep firing.
        [[maybe_unused]] auto read = ::read(fd, &count, sizeof count);
        // If sleep 1 is followed by a wake (2) and another sleep (3), a late `done` from the first
        // leaves 1 here and the lock stays held until 3 finishes.
        if (self->sleeping && self->completions->finished.load() == self->generation) self->inhibitor.reset();
        return 0;
    }
};

SleepMonitor::SleepMonitor(SleepHandlers handlers, SleepMonitorOptions options, kv::log::Logger& log)
    : impl_(std::make_unique<Impl>(std::move(handlers), std::move(options), log)) {}

SleepMonitor::~SleepMonitor() = default;

bool SleepMonitor::start() {
    if (!impl_->start()) return false;
    // Runs one round at once, so the queued bus calls go out and the descriptor is armed before
    // the caller waits on it. The connection can fail in that round, hence the check below.
    impl_->process();
    return impl_->bus != nullptr;
}

void SleepMonitor::stop() { impl_->close(); }

// The event loop's own pollable descriptor, which stays owned by it: callers may wait on it but
// must not close it. It is -1 while stopped.
int SleepMonitor::descriptor() const { return impl_->event ? sd_event_get_fd(impl_->event) : -1; }

void SleepMonitor::process() { impl_->process(); }

bool SleepMonitor::isListening() const { return impl_->signalSlot != nullptr; }

}  // namespace kv::logind

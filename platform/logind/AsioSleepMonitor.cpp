/*
 * Drives a SleepMonitor from an asio loop: it waits until the monitor's descriptor is readable,
 * lets the monitor process, and waits again. The public class forwards to a shared Watch. Pending
 * waits refer to it weakly, so destroying the owner stops the monitor and ends the chain.
 */
#include "platform/logind/AsioSleepMonitor.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <fcntl.h>

#include <optional>
#include <utility>

namespace kv::logind {

/// The monitor and the wait on its descriptor; a wait holds it weakly.
class AsioSleepMonitor::Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(asio::any_io_executor executor, SleepHandlers handlers, SleepMonitorOptions options, kv::log::Logger& log)
        : executor_(std::move(executor)), monitor_(std::move(handlers), std::move(options), log) {}

    bool start() {
        if (descriptor_) return true;
        if (!monitor_.start()) return false;
        // A copy of the descriptor: the monitor closes its own, the loop forgets this one.
        const int copy = ::fcntl(monitor_.descriptor(), F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            // With nothing to wait on, the monitor would never be driven, so it is not left
            // running.
            monitor_.stop();
            return false;
        }
        descriptor_.emplace(executor_, copy);
        wait();
        return true;
    }

    void stop() {
        if (descriptor_) {
            std::error_code ignored;
            // Closing cancels the pending wait, whose handler then runs with an error and returns.
            descriptor_->close(ignored);
            descriptor_.reset();
        }
        monitor_.stop();
    }

    const SleepMonitor& monitor() const { return monitor_; }

private:
    void wait() {
        // Each wait fires once, so the handler has to start the next one itself.
        descriptor_->async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](std::error_code ec) {
            // The strong reference keeps this object alive if a sleep handler destroys the owner
            // during process().
            auto self = weak.lock();
            if (!self || ec || !self->descriptor_) return;
            self->monitor_.process();
            // process() closes the monitor when the connection fails, and its descriptor then
            // reads -1.
            if (self->monitor_.descriptor() < 0) {
                self->stop();  // the bus went
                return;
            }
            if (self->descriptor_) self->wait();
        });
    }

    asio::any_io_executor executor_;
    SleepMonitor monitor_;
    std::optional<asio::posix::stream_descriptor> descriptor_;
};

AsioSleepMonitor::AsioSleepMonitor(asio::any_io_executor executor, SleepHandlers handlers, SleepMonitorOptions options,
                                   kv::log::Logger& log)
    : watch_(std::make_shared<Watch>(std::move(executor), std::move(handlers), std::move(options), log)) {}

AsioSleepMonitor::~AsioSleepMonitor() { watch_->stop(); }

bool AsioSleepMonitor::start() { return watch_->start(); }

void AsioSleepMonitor::stop() { watch_->stop(); }

const SleepMonitor& AsioSleepMonitor::monitor() const { return watch_->monitor(); }

}  // namespace kv::logind

#include "platform/activation/SupervisorAdoption.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/base/RunDirectory.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace kv::activation {

namespace {

/// This program, as a process's /proc/<pid>/exe names it.
std::filesystem::path ownProgram() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

}  // namespace

SupervisorAdoption::SupervisorAdoption(const SupervisorOptions& options, const SupervisorPaths& paths,
                                       const kv::Clock& clock, SupervisionState& state, SupervisorStore& store,
                                       SupervisorExtension& extension)
    : options_(options), paths_(paths), clock_(clock), state_(state), store_(store), extension_(extension) {}

void SupervisorAdoption::findLeftExtension() {
    const auto file = paths_.extensionRecord();
    std::string why;
    auto record = readExtensionRecord(file, why);
    if (!record) {
        if (!why.empty())
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: dropped the record of a previous supervisor's extension: {}", why));
        removeExtensionRecord(file);
        return;
    }
    // A supervisor that left its extension serving let the lock go before it ended: its end is
    // waited for.
    auto pidfd =
        adoptableExtension(*record, options_.extensionProgram, ownProgram(), clock_, why, options_.adoptTimeout);
    if (!pidfd) {
        KV_WARNING(activationLog(),
                   fmt::format("supervisor: did not adopt the extension (pid {}) that a previous supervisor "
                               "recorded: {}",
                               record->pid, why));
        removeExtensionRecord(file);
        return;
    }
    // The record stays: should this supervisor be killed too, the next one adopts it.
    KV_INFO(activationLog(), fmt::format("supervisor: adopting the extension (pid {}) that a killed supervisor "
                                         "left running; waiting for its store",
                                         record->pid));
    extension_.adopt(record->pid, std::move(*pidfd));
}

void SupervisorAdoption::findLeftKeeper() {
    const auto file = paths_.keeperRecord();
    std::string why;
    auto record = readExtensionRecord(file, why);
    if (!record) {
        removeExtensionRecord(file);
        return;
    }
    auto pidfd = options_.keeperProgram.empty()
                     ? std::nullopt
                     : adoptableExtension(*record, options_.keeperProgram, ownProgram(), clock_, why);
    removeExtensionRecord(file);
    if (options_.keeperProgram.empty()) return;
    if (!pidfd) {
        KV_WARNING(activationLog(),
                   fmt::format("supervisor: did not take the store keeper (pid {}) of a previous supervisor: {}",
                               record->pid, why));
        return;
    }
    if (state_.extension.adopted) {
        // The adopted extension sends its whole store again.
        ::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGTERM, nullptr, 0);
        return;
    }
    KV_INFO(activationLog(), fmt::format("supervisor: taking the capture from the store keeper (pid {}) that a "
                                         "killed supervisor left",
                                         record->pid));
    leftKeeper_ = record->pid;
    leftKeeperProcess_ = std::move(*pidfd);
    store_.hearKeeper(leftKeeper_);
}

asio::awaitable<void> SupervisorAdoption::takeLeftKeepersStore() {
    ::syscall(SYS_pidfd_send_signal, leftKeeperProcess_.get(), kv::kSupervisorGoneSignal, nullptr, 0);
    auto handed = store_.awaitKeeperCopy(options_.adoptTimeout);
    const bool came = co_await std::move(handed);
    if (came)
        KV_INFO(activationLog(), fmt::format("supervisor: the store keeper (pid {}) handed over the capture ({} "
                                             "descriptors)",
                                             leftKeeper_, store_.stored().descriptors().size()));
    else
        KV_WARNING(activationLog(), fmt::format("supervisor: the store keeper (pid {}) did not hand over the "
                                                "capture within {} ms",
                                                leftKeeper_, options_.adoptTimeout.count()));
    leftKeeper_ = 0;
    leftKeeperProcess_.reset();
    store_.hearKeeper(0);
    store_.mirror();
}

asio::awaitable<bool> SupervisorAdoption::restartAdopted() {
    ::syscall(SYS_pidfd_send_signal, state_.extension.process->native_handle(), kv::kSupervisorGoneSignal, nullptr, 0);
    const pid_t pid = state_.extension.pid;
    auto ready = state_.ready.wait();
    auto ended = extension_.waitEnd();
    auto stop = state_.stopRequested.wait();
    auto race = kv::async::firstOf(std::move(ready), std::move(ended), std::move(stop));
    auto first = co_await kv::async::withTimeout(std::move(race), options_.adoptTimeout);
    ExtensionExit exit;
    if (first && first->index() == 1) {
        exit = extension_.reap();
        KV_WARNING(
            activationLog(),
            fmt::format("supervisor: the adopted extension (pid {}) ended before it handed over its store", pid));
    } else {
        if (!first)
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: the adopted extension (pid {}) did not hand over its store within "
                                   "{} ms; restarting it",
                                   pid, options_.adoptTimeout.count()));
        else if (first->index() == 0)
            KV_INFO(activationLog(), fmt::format("supervisor: the adopted extension (pid {}) handed over its store ({} "
                                                 "descriptors); restarting it",
                                                 pid, store_.stored().descriptors().size()));
        auto stopping = extension_.stop();
        exit = co_await std::move(stopping);
        exit.restarted = !state_.stopRequested.isSet();
    }
    appendExit(paths_.exits(), exit);
    state_.ready.reset();
    co_return !state_.stopRequested.isSet();
}

}  // namespace kv::activation

/*
 * Works out from two record files whether an extension and a store keeper outlived an earlier
 * supervisor, and keeps hold of the keeper until its copy is in. Both records go through the same
 * check, which yields a pidfd, and signals are sent through pidfds, never by pid. The extension
 * has to be looked for and adopted before the keeper is: findLeftKeeper reads
 * state_.extension.adopted to choose between ending the keeper and holding it for askLeftKeeper.
 */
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
    // An unreadable link gives an empty path here, not an exception.
    return ec ? std::filesystem::path() : self;
}

}  // namespace

SupervisorAdoption::SupervisorAdoption(const SupervisorOptions& options, const SupervisorPaths& paths,
                                       const kv::Clock& clock, SupervisionState& state)
    : options_(options), paths_(paths), clock_(clock), state_(state) {}

std::optional<LeftExtension> SupervisorAdoption::findLeftExtension() {
    const auto file = paths_.extensionRecord();
    std::string why;
    auto record = readExtensionRecord(file, why);
    if (!record) {
        // An empty reason is not worth a warning; the record is removed either way.
        if (!why.empty())
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: dropped the record of a previous supervisor's extension: {}", why));
        removeExtensionRecord(file);
        return std::nullopt;
    }
    // A supervisor that left its extension serving let the lock go before it ended: its end is
    // waited for.
    auto pidfd =
        adoptableExtension(*record, options_.extensionProgram, ownProgram(), clock_, why, options_.adoptTimeout);
    // On refusal the record goes, so that the next supervisor does not try the same process again.
    if (!pidfd) {
        KV_WARNING(activationLog(),
                   fmt::format("supervisor: did not adopt the extension (pid {}) that a previous supervisor "
                               "recorded: {}",
                               record->pid, why));
        removeExtensionRecord(file);
        return std::nullopt;
    }
    // The record stays: should this supervisor be killed too, the next one adopts it.
    KV_INFO(activationLog(), fmt::format("supervisor: adopting the extension (pid {}) that a killed supervisor "
                                         "left running; waiting for its store",
                                         record->pid));
    return LeftExtension{record->pid, std::move(*pidfd)};
}

pid_t SupervisorAdoption::findLeftKeeper() {
    const auto file = paths_.keeperRecord();
    std::string why;
    auto record = readExtensionRecord(file, why);
    if (!record) {
        removeExtensionRecord(file);
        return 0;
    }
    auto pidfd = options_.keeperProgram.empty()
                     ? std::nullopt
                     : adoptableExtension(*record, options_.keeperProgram, ownProgram(), clock_, why);
    // Unlike the extension's record, this one goes whatever the check said, so a later supervisor
    // will not find this keeper through it.
    removeExtensionRecord(file);
    // Without a keeper program the check was skipped and `why` is still empty, so this returns
    // before the warning.
    if (options_.keeperProgram.empty()) return 0;
    if (!pidfd) {
        KV_WARNING(activationLog(),
                   fmt::format("supervisor: did not take the store keeper (pid {}) of a previous supervisor: {}",
                               record->pid, why));
        return 0;
    }
    if (state_.extension.adopted) {
        // The adopted extension sends its whole store again.
        ::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGTERM, nullptr, 0);
        // leftKeeper_ stays 0, so keeperLeft() is false, and the local pidfd closes on return.
        return 0;
    }
    KV_INFO(activationLog(), fmt::format("supervisor: taking the capture from the store keeper (pid {}) that a "
                                         "killed supervisor left",
                                         record->pid));
    leftKeeper_ = record->pid;
    leftKeeperProcess_ = std::move(*pidfd);
    return leftKeeper_;
}

pid_t SupervisorAdoption::askLeftKeeper() {
    ::syscall(SYS_pidfd_send_signal, leftKeeperProcess_.get(), kv::kSupervisorGoneSignal, nullptr, 0);
    // Needs a keeper found by findLeftKeeper, whose pidfd is used; the result of the signal is not
    // looked at.
    return leftKeeper_;
}

void SupervisorAdoption::forgetLeftKeeper() {
    // Makes keeperLeft() false and closes the pidfd; the process itself gets no signal from this.
    leftKeeper_ = 0;
    leftKeeperProcess_.reset();
}

// Needs an extension in state_.extension, since its process is dereferenced unchecked.
void SupervisorAdoption::askAdopted() {
    ::syscall(SYS_pidfd_send_signal, state_.extension.process->native_handle(), kv::kSupervisorGoneSignal, nullptr, 0);
}

}  // namespace kv::activation

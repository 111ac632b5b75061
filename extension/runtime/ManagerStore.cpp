/*
 * keep and release change the map of duplicates and message the service manager under one mutex,
 * so that sendAgain can later replay what is held, in name order, and finish with READY=1.
 */
#include "extension/runtime/ManagerStore.hpp"

#include <systemd/sd-daemon.h>

#include <fcntl.h>

#include <cstdio>

namespace kv::ext {

namespace {

// Zero counts as failure too: libsystemd returns it when $NOTIFY_SOCKET is unset.
bool store(const std::string& name, int fd) {
    return ::sd_pid_notify_with_fds(0, 0, ("FDSTORE=1\nFDNAME=" + name).c_str(), &fd, 1) > 0;
}

}  // namespace

ManagerStore::ManagerStore(const std::map<std::string, int>& inherited) {
    for (const auto& [name, fd] : inherited)
        held_.insert_or_assign(name, kv::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)));
}

void ManagerStore::keep(const std::string& name, int fd) {
    std::lock_guard lock(mutex_);
    // The duplicate stays held even if the manager refuses it, so sendAgain can offer it again.
    held_.insert_or_assign(name, kv::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)));
    if (!store(name, fd))
        std::fprintf(stderr, "kestrelvane-ext: the service manager did not take \"%s\"\n", name.c_str());
}

void ManagerStore::release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    ::sd_notify(0, ("FDSTOREREMOVE=1\nFDNAME=" + name).c_str());
}

bool ManagerStore::sendAgain(const std::string& status) {
    std::lock_guard lock(mutex_);
    for (const auto& [name, fd] : held_)
        if (fd && !store(name, fd.get())) return false;
    return notifyReady(status);
}

bool notifyReady(const std::string& status) { return ::sd_notify(0, ("READY=1\n" + status).c_str()) > 0; }

}  // namespace kv::ext

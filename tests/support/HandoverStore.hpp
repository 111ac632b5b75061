#pragma once
// A descriptor store as the supervisor keeps one (one descriptor a name, a name stored again
// replaces it), for hand-overs between runs within one test.

#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/Handover.hpp"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kv::testing {

class HandoverStore {
public:
    netext::Handover::Store store() {
        return {[this](const std::string& name, int fd) {
                    std::lock_guard lock(mutex_);
                    held_[name] = kv::UniqueFd(::dup(fd));
                },
                [this](const std::string& name) {
                    std::lock_guard lock(mutex_);
                    held_.erase(name);
                }};
    }
    /// What the next run is given: duplicates of what is held.
    std::map<std::string, kv::UniqueFd> passOn() {
        std::lock_guard lock(mutex_);
        std::map<std::string, kv::UniqueFd> given;
        for (const auto& [name, fd] : held_) given.emplace(name, kv::UniqueFd(::dup(fd.get())));
        return given;
    }
    /// The next run over what this store holds, storing into `next`.
    std::shared_ptr<netext::Handover> nextRun(HandoverStore& next) {
        return std::make_shared<netext::Handover>(passOn(), next.store());
    }
    std::set<std::string> names() {
        std::lock_guard lock(mutex_);
        std::set<std::string> all;
        for (const auto& [name, fd] : held_) all.insert(name);
        return all;
    }
    int descriptor(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto found = held_.find(name);
        return found == held_.end() ? -1 : found->second.get();
    }
    void put(const std::string& name, kv::UniqueFd fd) {
        std::lock_guard lock(mutex_);
        held_[name] = std::move(fd);
    }

private:
    std::mutex mutex_;
    std::map<std::string, kv::UniqueFd> held_;
};

}  // namespace kv::testing

#pragma once
// What one run of the capture stored with its service manager, by name.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/netext/CaptureHandover.hpp"

namespace kv::netext::detail {

/// Any thread.
struct HandoverBook {
    std::shared_ptr<CaptureHandover> handover;
    std::mutex mutex;
    std::vector<std::string> kept;
    static std::shared_ptr<HandoverBook> make(std::shared_ptr<CaptureHandover> handover) {
        auto book = std::make_shared<HandoverBook>();
        book->handover = std::move(handover);
        return book;
    }
    void keep(const std::string& name, int fd) {
        if (fd < 0) return;
        handover->keep(name, fd);
        std::lock_guard lock(mutex);
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
    }
    void releaseAll() {
        std::vector<std::string> names;
        {
            std::lock_guard lock(mutex);
            names = std::exchange(kept, {});
        }
        for (const auto& name : names) handover->release(name);
    }
};

/// What an earlier run handed over, sorted: its listeners, and the first table owner stored
/// under another name than `ownRulesName` (an older table, which the rules thread takes over).
struct InheritedCapture {
    std::map<std::string, kv::UniqueFd> listeners;
    kv::UniqueFd rules;
    std::string rulesName;
};

/// Takes `handover`'s inherited descriptors; anything neither a listener nor that table owner is
/// released from the store and closed.
inline InheritedCapture sortInherited(CaptureHandover& handover, const std::string& ownRulesName) {
    InheritedCapture sorted;
    for (auto& [name, fd] : std::exchange(handover.inherited, {})) {
        if (name == kStoredTCP4 || name == kStoredTCP6 || name == kStoredUDP4 || name == kStoredUDP6) {
            sorted.listeners.emplace(name, std::move(fd));
        } else if (!sorted.rules && name.starts_with("rules-") && name != ownRulesName) {
            sorted.rules = std::move(fd);
            sorted.rulesName = name;
        } else if (handover.release) {
            handover.release(name);
        }
    }
    return sorted;
}

}  // namespace kv::netext::detail

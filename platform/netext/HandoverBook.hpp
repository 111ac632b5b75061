#pragma once
// What one run of the capture stored with its service manager, by name.

#include <algorithm>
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

}  // namespace kv::netext::detail

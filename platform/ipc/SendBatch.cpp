/*
 * Tracks each thread's innermost batch in tlsBatch; the destructor restores the outer one before
 * running its wakes, so none is added to the list mid-loop.
 */
#include "platform/ipc/SendBatch.hpp"

namespace kv::ipc {

namespace {
thread_local SendBatch* tlsBatch = nullptr;
}

SendBatch::SendBatch() : outer_(tlsBatch) { tlsBatch = this; }

SendBatch::~SendBatch() {
    tlsBatch = outer_;
    for (auto& wake : wakes_) {
        try {
            wake();
        } catch (...) {
        }
    }
}

bool SendBatch::defer(std::function<void()> wake) {
    if (!tlsBatch) return false;
    tlsBatch->wakes_.push_back(std::move(wake));
    return true;
}

}  // namespace kv::ipc

#pragma once
// Groups the messages that one thread sends in a burst: they are queued as usual, but
// each connection's IPC thread is woken once, when the batch ends, and writes them together.

#include <functional>
#include <vector>

namespace kv::ipc {

/// Lives on the stack of the sending thread. Nothing sent inside may be waited for inside.
class SendBatch {
public:
    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    /// Keeps a connection's wake-up for the end of the calling thread's batch; false when
    /// no batch is open on this thread.
    static bool defer(std::function<void()> wake);

private:
    SendBatch* outer_;
    std::vector<std::function<void()>> wakes_;
};

}  // namespace kv::ipc

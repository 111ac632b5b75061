/*
 * Keeps one replaceable exit handler behind a mutex and ends the process through it, or through
 * std::exit while none is set.
 */
#include "extension/core/ProcessExit.hpp"

#include <cstdlib>
#include <mutex>

namespace kv::ext {

namespace {
std::mutex exitMutex;
std::function<void(int)>& exitHandler() {
    // Never deleted, so an exit during static destruction still finds it.
    static auto* handler = new std::function<void(int)>();
    return *handler;
}
}  // namespace

void setProcessExitHandler(std::function<void(int)> handler) {
    std::lock_guard lock(exitMutex);
    exitHandler() = std::move(handler);
}

void exitProcess(int status) {
    // The handler runs on a copy, outside the lock, so it may itself call these functions without
    // a deadlock.
    std::function<void(int)> handler;
    {
        std::lock_guard lock(exitMutex);
        handler = exitHandler();
    }
    if (handler)
        handler(status);
    else
        std::exit(status);
}

}  // namespace kv::ext

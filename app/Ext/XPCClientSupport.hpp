#pragma once
// What XPCClient's two implementation files share.

#include "platform/qt/Task.hpp"

#include <QPointer>

#include <chrono>
#include <utility>

namespace kv::app {

class XPCClient;

namespace detail {

inline double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

/// Runs `work` on the GUI thread if the client still exists by then; any thread.
template <class F>
void onGui(const QPointer<XPCClient>& self, F work) {
    kv::task::postToMainThread([self, work = std::move(work)]() mutable {
        if (self) work(*self);
    });
}

}  // namespace detail
}  // namespace kv::app

#pragma once
// What the link to the extension needs of the application's lifecycle: its crash watch answers.
// Every member is called on the GUI thread.

#include "public/MessageCoding.hpp"

namespace kv::app {

class LinkLifecycle {
public:
    virtual ~LinkLifecycle() = default;

    /// True once the application has begun to quit.
    virtual bool isTerminating() const = 0;
    /// Ends the monitoring of the extension process.
    virtual void stopExtensionProcessMonitoring() = 0;
    /// The whole reaction to a lost link: journal, published state, recovery.
    virtual void handleExtensionDisconnection() = 0;
    /// The extension pushed data (statistics or DNS events) at `time`.
    virtual void setLastDataFlowTime(kv::Date time) = 0;
};

}  // namespace kv::app

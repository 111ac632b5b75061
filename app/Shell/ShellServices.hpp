#pragma once
// What the shell's launch and quit need from the extension's installer and lifecycle
// manager, and how it shows alerts. The composition root binds them; tests fake them.

#include "platform/qt/Async.hpp"

#include <string>

namespace kv::app {

class ExtensionControl {
public:
    virtual ~ExtensionControl() = default;
    /// Starts activation, configuration and the link; returns at once. A call while an
    /// installation runs starts no second one.
    virtual void installAndConnect(int maxRetries) = 0;
    /// Closes the link as a stop the application asked for and disables the saved proxy
    /// configuration. Throws when that fails.
    virtual kv::task::Async<void> stop() = 0;
    /// The quit has begun: no installation starts from now on. Called before stop().
    virtual void beginQuit() = 0;
};

/// The lifecycle manager's preparation for the end of the process.
class TerminationHook {
public:
    virtual ~TerminationHook() = default;
    /// First step of the quit, before the stop: nothing armed may start the extension again.
    virtual void beginTermination() = 0;
    /// After beginTermination(), before the stop closes the link: a wake recovery in progress
    /// tells the extension to leave its recovery mode. Bounded; never throws.
    virtual kv::task::Async<void> endWakeRecovery() = 0;
    virtual void prepareForTermination() = 0;
};

class Alerts {
public:
    virtual ~Alerts() = default;
    /// A modal critical alert with `message` and one button; ends when dismissed.
    virtual kv::task::Async<void> critical(std::string message) = 0;
    /// A modal informational alert.
    virtual kv::task::Async<void> information(std::string title, std::string message) = 0;
};

}  // namespace kv::app

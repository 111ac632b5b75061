#pragma once
// Whether the rules are in force, as the main window says it at its top: while the extension
// is not linked (a lost link, a restart, a supervisor gone) a warning that says why and that
// the rules do not hold; an error once nothing brings them back by itself; and, when they
// are back, a short notice that says so. While they hold but the extension could not tell
// applications in the kernel, a warning that says what that costs. Pure values and texts.

#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "platform/base/CaptureFacts.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

/// Why the rules stopped holding, as far as the lifecycle knows.
enum class OutageCause {
    linkLost,          // the link ended; no record says why
    crashed,           // the extension crashed
    restartRequested,  // someone asked for a restart (an upgrade, a service restart)
    stoppedOutside,    // the extension's service was stopped, not by the application
    supervisorGone,    // the extension's supervisor ended
    supervisorGaveUp,  // the supervisor stopped restarting the extension
    restartsStopped,   // too many crashes: the application no longer restarts by itself
};

struct RulesOutage {
    OutageCause cause = OutageCause::linkLost;
    std::int64_t crashes = 0;  // the crashes in the window, with crashed and restartsStopped
    /// supervisorGone: the extension was still linked when its supervisor ended; it holds the
    /// capture until the next supervisor takes it over.
    bool extensionServes = false;
    /// supervisorGone: a stop signal the application did not send ended it.
    bool stoppedOutside = false;

    bool operator==(const RulesOutage&) const = default;
};

struct RulesNotice {
    enum class Level { success, warning, error };
    Level level = Level::warning;
    std::string message;

    bool operator==(const RulesNotice&) const = default;
};

/// What the window says while the state is `state` and `outage` is known: none while the
/// rules hold (connected without an outage) and before anything is known (unknown).
/// `everLinked`: the extension has been linked before (a start is then a recovery).
std::optional<RulesNotice> rulesNotice(ExtensionState state, const std::optional<RulesOutage>& outage, bool everLinked);
/// The rules hold again after `outage` (none: an outage nobody named).
RulesNotice rulesBackNotice(const std::optional<RulesOutage>& outage);

/// What the extension's capture does without the kernel's help, and why.
struct CaptureFallback {
    enum class Kind {
        identification,  // processes are identified through /proc only
        scope,           // every application's connections are captured, also those no rule names
    };
    Kind kind;
    std::string why;
    bool operator==(const CaptureFallback&) const = default;
};
/// Read from the fields of the extension's status: identification through /proc first, then
/// every application in scope; none where the kernel identifies and narrows. An extension that
/// sends no fields (an older one) gets none: the window reads nothing from its sentence, so it
/// says nothing of how that extension's capture tells applications apart.
std::optional<CaptureFallback> captureFallback(const std::optional<CaptureFacts>& facts);
/// What the window says while the rules hold with that fallback.
RulesNotice captureFallbackNotice(const CaptureFallback& fallback);

}  // namespace kv::app

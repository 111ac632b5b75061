#pragma once
// Errors of the activation layer: the extension's supervisor, the systemd unit and its root
// helper, the saved proxy configuration and the tunnel's control socket. One domain; codes 1, 2
// and 4 carry the meanings the application's messages expect.

#include "platform/async/Error.hpp"

#include <string>
#include <string_view>

#include "platform/log/Log.hpp"

namespace kv::activation {

inline constexpr std::string_view kErrorDomain = "KestrelvaneActivation";

enum class ErrorCode : int {
    userRejected = 1,              // the user dismissed the administrator prompt
    notAllowed = 2,                // the system does not allow this user to activate the extension
    failed = 3,                    // the helper or the supervisor could not install or start the extension
    existsButCannotActivate = 4,   // installed, but starting it failed: deactivate and try again
    invalidRequest = 5,            // the helper or the supervisor refused its arguments
    timedOut = 6,                  // a bounded wait of this layer ran out
    controlUnavailable = 7,        // no extension listens on the control socket
    controlRefused = 8,            // the control socket or its peer failed the ownership checks
    controlBadAnswer = 9,          // the control socket answered something that does not read
    requestCancelled = 10,         // the replacement decision kept the installed extension
    configurationUnreadable = 11,  // the saved configuration cannot be read or does not decode
    configurationUnwritable = 12,  // the saved configuration cannot be written
};

kv::Error makeError(ErrorCode code, std::string description);

/// Where activation work that nobody awaits reports an exception that escapes it: the
/// application's log in the application, the supervisor's standard error in the supervisor.
kv::log::Logger& activationLog();
bool hasCode(const kv::Error& error, ErrorCode code);

}  // namespace kv::activation

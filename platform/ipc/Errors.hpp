#pragma once
// Errors of the IPC layer: domain "kv.ipc" with these codes.

#include "platform/async/Error.hpp"

#include <string>
#include <string_view>

namespace kv::ipc {

inline constexpr std::string_view kErrorDomain = "kv.ipc";

enum class ErrorCode : int {
    interrupted = 1,      // the peer went away before the reply came
    invalid = 2,          // the connection was invalidated or could not be made
    unknownSelector = 3,  // the peer exports no such method
    badArguments = 4,     // the arguments do not fit the method's signature
    noReply = 5,          // the peer's handler dropped the call without replying
    messageTooLarge = 6,  // the frame exceeds the size limit
    sendQueueFull = 7,    // too many bytes wait to be written
    connectFailed = 8,    // no listener, refused, or timed out
    peerRefused = 9,      // the peer's user or the socket's owner is not allowed
    protocolError = 10,   // the peer sent a frame that does not read
    timedOut = 11,        // the peer did not complete a frame in time
};

inline kv::Error makeError(ErrorCode code, std::string description) {
    return kv::Error{std::string(kErrorDomain), static_cast<int>(code), std::move(description)};
}

inline bool isError(const kv::Error& e, ErrorCode code) {
    return e.domain == kErrorDomain && e.code == static_cast<int>(code);
}

}  // namespace kv::ipc

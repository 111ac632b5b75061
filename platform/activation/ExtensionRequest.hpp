#pragma once
// Activation and deactivation requests for the extension, answered through a delegate as the
// system answers them: needs approval, finished with a result, failed with an error, and the
// question whether an installed extension of another (or the same) version is replaced.

#include "platform/async/Error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kv::activation {

enum class RequestKind { activation, deactivation };
enum class RequestResult { completed, willCompleteAfterReboot };
enum class ReplacementAction { cancel, replace };

struct Request {
    std::uint64_t id = 0;  // unique in the process
    RequestKind kind = RequestKind::activation;
    std::string extensionIdentifier;

    static Request activation(std::string extensionIdentifier);
    static Request deactivation(std::string extensionIdentifier);
};

struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
};

/// Each request ends with exactly one of requestDidFinish and requestDidFail.
class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;
    virtual void requestNeedsUserApproval(const Request& request) = 0;
    virtual void requestDidFinish(const Request& request, RequestResult result) = 0;
    virtual void requestDidFail(const Request& request, const kv::Error& error) = 0;
    /// Asked before an installed extension is replaced; cancel keeps it and fails the request
    /// with requestCancelled.
    virtual ReplacementAction actionForReplacing(const Request& request, const ExtensionProperties& existing,
                                                 const ExtensionProperties& replacement) = 0;
};

/// Runs a delegate call on the delegate's thread (the application's GUI thread).
using CallbackQueue = std::function<void(std::function<void()>)>;

class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    /// Returns at once; the delegate hears of the request on the manager's callback queue.
    /// A delegate that is gone by then is not called.
    virtual void submitRequest(const Request& request, std::weak_ptr<RequestDelegate> delegate) = 0;
};

}  // namespace kv::activation

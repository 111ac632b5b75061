/*
 * Models an error as a variant of small structs, one for each case, holding just the values its
 * message needs. A case converts to LifecycleError by itself, and the texts are worked out from it
 * on demand, not stored. Equality is defaulted at each level, so two errors are equal when they
 * hold the same case with equal fields. Severity is a separate enumeration; nothing here ties a
 * case to one.
 */
#pragma once
// The typed error of the extension's lifecycle with its three user-facing texts, and the
// classifications recovery strategies use.

#include "app/Models/Lifecycle/ErrorCategory.hpp"
#include "public/MessageCoding.hpp"

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <variant>

namespace kv::app {

// The constructor template accepts whatever Case can be built from; its constraint leaves out
// LifecycleError itself, so that copying still goes to the copy constructor. Since a constructor
// is declared, there is no default one: an error always starts from a case.
struct LifecycleError {
    struct ExtensionNotFound {
        std::string bundleId;
        // Comparing two variants compares the alternatives they hold, so each case needs an
        // equality operator of its own for the one of LifecycleError to work.
        bool operator==(const ExtensionNotFound&) const = default;
    };
    struct ExtensionStartFailed {
        std::string reason;
        bool operator==(const ExtensionStartFailed&) const = default;
    };
    struct ExtensionCrashed {
        std::string reason;
        // Absent when no exit code is known; the description then leaves it out.
        std::optional<std::int32_t> exitCode;
        bool operator==(const ExtensionCrashed&) const = default;
    };
    struct ExtensionTimeout {
        std::string operation;
        // In seconds, as the text puts "秒" after it.
        double timeout = 0;
        bool operator==(const ExtensionTimeout&) const = default;
    };
    struct ExtensionVersionMismatch {
        // Both members are strings filled by position, so swapped initializers still compile and
        // only the message comes out wrong: {"2.0", "1.9"} reads as expected 2.0, actual 1.9.
        std::string expected, actual;
        bool operator==(const ExtensionVersionMismatch&) const = default;
    };
    struct XPCServiceUnavailable {
        std::string serviceName;
        bool operator==(const XPCServiceUnavailable&) const = default;
    };
    struct ConnectionTimeout {
        double timeout = 0;
        bool operator==(const ConnectionTimeout&) const = default;
    };
    // Has the same field as ConnectionInvalidated but is a type of its own, because the type held
    // is what selects the message.
    struct ConnectionInterrupted {
        std::optional<std::string> reason;
        bool operator==(const ConnectionInterrupted&) const = default;
    };
    struct ConnectionInvalidated {
        std::optional<std::string> reason;
        bool operator==(const ConnectionInvalidated&) const = default;
    };
    struct MessageSendFailed {
        std::string message, error;
        bool operator==(const MessageSendFailed&) const = default;
    };
    struct SystemExtensionDisabled {
        std::string bundleId;
        bool operator==(const SystemExtensionDisabled&) const = default;
    };
    struct InsufficientPermissions {
        std::string required;
        bool operator==(const InsufficientPermissions&) const = default;
    };
    struct SystemExtensionInstallFailed {
        std::string error;
        bool operator==(const SystemExtensionInstallFailed&) const = default;
    };
    struct SystemExtensionActivationFailed {
        std::string error;
        bool operator==(const SystemExtensionActivationFailed&) const = default;
    };
    struct MaxRetriesExceeded {
        // The attempts come first and the limit second, shown as "attempts/maxRetries": {3, 5}
        // reads "(3/5)".
        std::int64_t attempts = 0, maxRetries = 0;
        bool operator==(const MaxRetriesExceeded&) const = default;
    };
    struct RecoveryStrategyFailed {
        std::string strategy, error;
        bool operator==(const RecoveryStrategyFailed&) const = default;
    };
    struct AutoRestartFailed {
        std::int64_t attempts = 0;
        std::string lastError;
        bool operator==(const AutoRestartFailed&) const = default;
    };
    struct InvalidConfiguration {
        std::string field, value;
        bool operator==(const InvalidConfiguration&) const = default;
    };
    struct InconsistentState {
        std::string expected, actual;
        bool operator==(const InconsistentState&) const = default;
    };
    struct OperationNotAllowed {
        std::string operation, currentState;
        bool operator==(const OperationNotAllowed&) const = default;
    };
    struct InsufficientMemory {
        // In bytes; byteCountText() picks the unit for display.
        std::int64_t required = 0, available = 0;
        bool operator==(const InsufficientMemory&) const = default;
    };
    struct InsufficientDiskSpace {
        std::int64_t required = 0, available = 0;
        bool operator==(const InsufficientDiskSpace&) const = default;
    };
    struct SystemResourceBusy {
        std::string resource;
        bool operator==(const SystemResourceBusy&) const = default;
    };
    struct ProxyServerUnreachable {
        std::string host;
        // Shown right after the host, so "localhost" with 8080 reads "localhost:8080".
        std::int64_t port = 0;
        bool operator==(const ProxyServerUnreachable&) const = default;
    };
    struct ProtocolError {
        std::string protocolName, error;
        bool operator==(const ProtocolError&) const = default;
    };
    // Carries no data, so two of these are always equal and the text is fixed.
    struct NetworkExtensionPermissionDenied {
        bool operator==(const NetworkExtensionPermissionDenied&) const = default;
    };
    struct NetworkUnavailable {
        bool operator==(const NetworkUnavailable&) const = default;
    };

    using Case =
        std::variant<ExtensionNotFound, ExtensionStartFailed, ExtensionCrashed, ExtensionTimeout,
                     ExtensionVersionMismatch, XPCServiceUnavailable, ConnectionTimeout, ConnectionInterrupted,
                     ConnectionInvalidated, MessageSendFailed, SystemExtensionDisabled, InsufficientPermissions,
                     SystemExtensionInstallFailed, SystemExtensionActivationFailed, MaxRetriesExceeded,
                     RecoveryStrategyFailed, AutoRestartFailed, InvalidConfiguration, InconsistentState,
                     OperationNotAllowed, InsufficientMemory, InsufficientDiskSpace, SystemResourceBusy,
                     ProxyServerUnreachable, ProtocolError, NetworkExtensionPermissionDenied, NetworkUnavailable>;

    // The only state of an error. Code that visits it must handle every alternative, so extending
    // the variant affects each such visitor.
    Case value;

    /// Made from one of the cases: LifecycleError{LifecycleError::NetworkUnavailable{}}.
    template <class C>
    requires(!std::same_as<std::decay_t<C>, LifecycleError> && std::is_constructible_v<Case, C>) LifecycleError(C c)
        : value(std::move(c)) {}  // NOLINT(google-explicit-constructor)

    // Errors of different cases are unequal whatever their fields hold.
    bool operator==(const LifecycleError&) const = default;

    /// The localized description.
    std::string errorDescription() const;
    // Absent for the cases that explain themselves in the description, such as a version mismatch.
    std::optional<std::string> failureReason() const;
    // Always has text: a case without advice of its own gets the common suggestion to retry or
    // restart.
    std::string recoverySuggestion() const;
};

// Declared from mildest to gravest, so comparing two values with < ranks them.
enum class ErrorSeverity { low, medium, high, critical };

/// "%.1f <unit>" with B, KB, MB, GB, TB in steps of 1024 (never past TB).
std::string byteCountText(std::int64_t bytes);
/// The shortest decimal text that reads back as `value`; whole values keep ".0" (30.0, 2.5).
std::string shortestDoubleText(double value);

}  // namespace kv::app

namespace kv {

template <>
struct RawValues<app::ErrorSeverity> {
    // Matched to the enumerators by position, so `high`, with value 2, is "高". A new enumerator
    // needs its name at the same place.
    static constexpr std::array<std::string_view, 4> names{"低", "中", "高", "严重"};
};

}  // namespace kv

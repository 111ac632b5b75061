/*
 * Builds the built-in retry policy and converts policies, attempts and executions to and from
 * JSON. Most fields pass through ObjectWriter and ObjectReader; floating-point fields and the
 * attempt's context map are written to the JSON value directly and read by the two helpers below.
 * The JSON library finds the to_json and from_json overloads by their argument types, so their
 * signatures have to stay as they are. Reading fills the target field by field, so after a
 * DecodeError the target may hold a mix of new and old values.
 */
#include "app/Models/Recovery/RecoveryStrategy.hpp"

#include <chrono>
#include <set>

namespace kv::app {

namespace {

using kv::json::DecodeError;
using kv::json::Json;

// The record helpers of the message coding have no floating-point fields.
double requiredNumber(const Json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end()) throw DecodeError("missing member \"" + std::string(key) + "\"");
    // Integers count as numbers too: 3 reads as 3.0. A null is refused, so a NaN or an infinity,
    // which the JSON library dumps as null, does not survive a trip through text.
    if (!it->is_number())
        throw DecodeError("member \"" + std::string(key) + "\": expected a number, got " +
                          std::string(kv::json::kindName(*it)));
    return it->get<double>();
}

std::optional<std::map<std::string, std::string>> optionalContext(const Json& j, std::string_view key) {
    auto it = j.find(key);
    // A missing key and an explicit null both mean no context. An empty object is different: it
    // gives a map that is present but empty.
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_object())
        throw DecodeError("member \"" + std::string(key) + "\": expected an object, got " +
                          std::string(kv::json::kindName(*it)));
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : it->items()) {
        // One value that is not a string fails the whole read; no entry is skipped or converted.
        // The message names the outer key and the entry, as in member "context"["host"].
        if (!value.is_string())
            throw DecodeError("member \"" + std::string(key) + "\"[\"" + name + "\"]: expected a string, got " +
                              std::string(kv::json::kindName(value)));
        out.emplace(name, value.get<std::string>());
    }
    return out;
}

}  // namespace

RecoveryStrategy RecoveryStrategy::make(std::string name, std::int64_t maxRetries, double retryDelay,
                                        double backoffMultiplier, double maxDelay, bool shouldShowUserPrompt,
                                        bool enableAutoRecovery, double recoveryTimeout,
                                        std::initializer_list<ErrorCategory> applicableErrors,
                                        std::vector<RecoveryAction> recoveryActions, std::int64_t priority) {
    // The set drops duplicates and sorts by enumerator order, so the order of the arguments does
    // not matter: {resource, connection, resource} and {connection, resource} give equal policies.
    // Reading from JSON does not pass through here and keeps the list as it was written.
    const std::set<ErrorCategory> categories(applicableErrors);
    // The initialisers are matched to the fields by position alone. Several neighbours have the
    // same type, so swapping two of them here or in the struct would still compile and would mix
    // up, say, retryDelay and maxDelay.
    return RecoveryStrategy{std::move(name),
                            maxRetries,
                            retryDelay,
                            backoffMultiplier,
                            maxDelay,
                            shouldShowUserPrompt,
                            enableAutoRecovery,
                            recoveryTimeout,
                            std::vector<ErrorCategory>(categories.begin(), categories.end()),
                            std::move(recoveryActions),
                            priority};
}

const RecoveryStrategy& RecoveryStrategy::immediateRetry() {
    // Built on the first call and kept until the process ends, so callers may hold on to the
    // reference. The language makes this first construction thread-safe.
    static const RecoveryStrategy strategy =
        make("立即重试", 3, 1.0, 1.0, 5.0, false, true, 10.0, {ErrorCategory::connection, ErrorCategory::resource},
             {RecoveryAction::logError, RecoveryAction::reconnect}, 1);
    return strategy;
}

void to_json(nlohmann::json& j, const RecoveryStrategy& v) {
    j = kv::json::ObjectWriter()
            .set("name", v.name)
            .set("maxRetries", v.maxRetries)
            .set("shouldShowUserPrompt", v.shouldShowUserPrompt)
            .set("enableAutoRecovery", v.enableAutoRecovery)
            .set("applicableErrors", v.applicableErrors)
            .set("recoveryActions", v.recoveryActions)
            .set("priority", v.priority)
            .take();
    // The floating-point members can only be added now: the assignment above replaces the whole of
    // j and would discard anything set earlier.
    j["retryDelay"] = v.retryDelay;
    j["backoffMultiplier"] = v.backoffMultiplier;
    j["maxDelay"] = v.maxDelay;
    j["recoveryTimeout"] = v.recoveryTimeout;
}

void from_json(const nlohmann::json& j, RecoveryStrategy& v) {
    kv::json::ObjectReader r(j);
    v.name = r.required<std::string>("name");
    v.maxRetries = r.required<std::int64_t>("maxRetries");
    v.retryDelay = requiredNumber(j, "retryDelay");
    v.backoffMultiplier = requiredNumber(j, "backoffMultiplier");
    v.maxDelay = requiredNumber(j, "maxDelay");
    v.shouldShowUserPrompt = r.required<bool>("shouldShowUserPrompt");
    v.enableAutoRecovery = r.required<bool>("enableAutoRecovery");
    v.recoveryTimeout = requiredNumber(j, "recoveryTimeout");
    v.applicableErrors = r.required<std::vector<ErrorCategory>>("applicableErrors");
    v.recoveryActions = r.required<std::vector<RecoveryAction>>("recoveryActions");
    v.priority = r.required<std::int64_t>("priority");
}

void to_json(nlohmann::json& j, const WakeupRecoveryAttempt& v) {
    j = kv::json::ObjectWriter()
            .set("id", v.id)
            .set("timestamp", v.timestamp)
            .set("strategy", v.strategy)
            .set("result", v.result)
            .take();
    j["duration"] = v.duration;
    // Without a context the key is left out altogether, which optionalContext() reads back as
    // absent.
    if (v.context) j["context"] = *v.context;
}

void from_json(const nlohmann::json& j, WakeupRecoveryAttempt& v) {
    kv::json::ObjectReader r(j);
    v.id = r.required<kv::UUID>("id");
    v.timestamp = r.required<kv::Date>("timestamp");
    v.strategy = r.required<WakeupRecoveryStrategyType>("strategy");
    v.result = r.required<RecoveryAttemptResult>("result");
    v.duration = requiredNumber(j, "duration");
    v.context = optionalContext(j, "context");
}

void to_json(nlohmann::json& j, const RecoveryExecution& v) {
    j = kv::json::ObjectWriter()
            .set("strategyName", v.strategyName)
            .set("startTime", v.startTime)
            .set("currentAttempt", v.currentAttempt)
            .set("nextRetryTime", v.nextRetryTime)
            .set("status", v.status)
            .set("completedActions", v.completedActions)
            .set("result", v.result)
            .set("error", v.error)
            .take();
}

void from_json(const nlohmann::json& j, RecoveryExecution& v) {
    kv::json::ObjectReader r(j);
    v.strategyName = r.required<std::string>("strategyName");
    v.startTime = r.required<kv::Date>("startTime");
    v.currentAttempt = r.required<std::int64_t>("currentAttempt");
    // These three fields, nextRetryTime, result and error, are read as optional, so a run that has
    // not finished can be stored and read back without them.
    v.nextRetryTime = r.optional<kv::Date>("nextRetryTime");
    v.status = r.required<ExecutionStatus>("status");
    v.completedActions = r.required<std::vector<RecoveryAction>>("completedActions");
    v.result = r.optional<ExecutionResult>("result");
    v.error = r.optional<std::string>("error");
}

}  // namespace kv::app

/*
 * Classifies event types and turns event records into JSON, into readable text and back from JSON.
 * The category is never stored: it is looked up from the type when a representation needs it.
 * Events have two JSON forms: to_json() and from_json() are a pair that must agree on keys, while
 * dictionaryRepresentation() is a one-way form with plain values and the category added. A wake
 * event is created with its times alone and gets its outcome later through complete() or fail().
 */
#include "app/Models/Lifecycle/LifecycleEvent.hpp"

#include "platform/log/Log.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kv::app {

namespace {

// Absent and null both mean no value, while another type throws with the name of the key. Whole
// numbers are accepted too, so 3 reads as 3.0.
std::optional<double> optionalDouble(const nlohmann::json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw kv::json::DecodeError("member \"" + std::string(key) + "\": expected a number");
    return it->get<double>();
}

}  // namespace

EventCategory category(EventType type) {
    using T = EventType;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new type that has no category yet.
    switch (type) {
        case T::extensionStarted:
        case T::extensionStopped:
        case T::extensionCrashed:
        case T::extensionRestarted: return EventCategory::extensionType;
        case T::connectionEstablished:
        case T::connectionLost:
        case T::connectionTimeout:
        case T::reconnectionAttempt:
        case T::reconnectionSuccess:
        case T::reconnectionFailed: return EventCategory::connection;
        case T::appStarted:
        case T::appTerminating:
        case T::appSuspended:
        case T::appResumed: return EventCategory::application;
        case T::systemSleep:
        case T::systemWake:
        case T::systemShutdown:
        case T::systemRestart: return EventCategory::system;
        case T::permissionGranted:
        case T::permissionDenied:
        case T::configurationChanged:
        case T::profileLoaded: return EventCategory::configuration;
        case T::errorOccurred:
        case T::warningIssued:
        case T::recoveryAttempt:
        case T::recoverySuccess:
        case T::recoveryFailed: return EventCategory::error;
    }
    // Reached only by a value outside the enumeration, which a cast can produce; without it the
    // function would end with no return value.
    return EventCategory::error;
}

// Severity does not follow the category: connectionLost is a warning and connectionTimeout an
// error, though both are connection events.
EventSeverity defaultSeverity(EventType type) {
    using T = EventType;
    switch (type) {
        case T::extensionRestarted:
        case T::systemShutdown:
        case T::systemRestart: return EventSeverity::notice;
        case T::connectionLost:
        case T::reconnectionAttempt:
        case T::appSuspended:
        case T::warningIssued:
        case T::recoveryAttempt: return EventSeverity::warning;
        case T::extensionCrashed:
        case T::connectionTimeout:
        case T::reconnectionFailed:
        case T::permissionDenied:
        case T::errorOccurred:
        case T::recoveryFailed: return EventSeverity::error;
        // Takes the types not listed above, such as extensionStarted and systemWake. A new type is
        // therefore info until it gets a label here, with no warning from the compiler.
        default: return EventSeverity::info;
    }
}

// Draws a fresh random id on each call, so two events made from equal arguments have different
// ids; from_json() overwrites the id with the stored one. In the initializers, the name inside the
// parentheses is the parameter, not the member.
LifecycleEvent::LifecycleEvent(kv::Date timestamp, EventType type, EventSource source, std::string message,
                               std::optional<EventDetails> details, EventSeverity severity,
                               std::optional<double> duration, std::optional<std::string> error)
    : id(kv::UUID::random()),
      timestamp(timestamp),
      type(type),
      source(source),
      message(std::move(message)),
      details(std::move(details)),
      severity(severity),
      duration(duration),
      error(std::move(error)) {}

nlohmann::json LifecycleEvent::dictionaryRepresentation() const {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = id.uuidString();
    // Seconds since the clock's epoch as a double, with the fraction kept: 1500 milliseconds after
    // it gives 1.5.
    j["timestamp"] = std::chrono::duration<double>(timestamp.time_since_epoch()).count();
    j["type"] = std::string(kv::rawValue(type));
    j["source"] = std::string(kv::rawValue(source));
    j["message"] = message;
    j["severity"] = std::string(kv::rawValue(severity));
    // Written here for readers of the dictionary; to_json() leaves it out, since the type is
    // enough to find it again.
    j["category"] = std::string(kv::rawValue(category(type)));
    // Unset optional members leave no key behind, so a reader must test for the key and not for
    // null.
    if (duration) j["duration"] = *duration;
    if (error) j["error"] = *error;
    if (details) j["details"] = *details;
    return j;
}

std::string LifecycleEvent::formattedText() const {
    std::string text = "时间: " + kv::log::formatDate(timestamp);
    text += "\n来源: " + std::string(kv::rawValue(source));
    text += "\n类型: " + std::string(kv::rawValue(type));
    text += "\n严重程度: " + std::string(kv::rawValue(severity));
    text += "\n消息: " + message;
    // Always three decimals, so 1.5 reads "1.500秒".
    if (duration) text += fmt::format("\n耗时: {:.3f}秒", *duration);
    if (error) text += "\n错误: " + *error;
    // An empty map is treated like an absent one, so the heading never stands without entries.
    if (details && !details->empty()) {
        text += "\n详细信息:";
        for (const auto& [key, value] : *details) text += "\n  " + key + ": " + value;  // std::map: sorted by key
    }
    return text;
}

void to_json(nlohmann::json& j, const LifecycleEvent& v) {
    j = kv::json::ObjectWriter()
            .set("id", v.id)
            .set("timestamp", v.timestamp)
            .set("type", v.type)
            .set("source", v.source)
            .set("message", v.message)
            .set("severity", v.severity)
            .set("error", v.error)
            .take();
    // These two are added after the writer has finished, and only when set. from_json() likewise
    // reads them outside the ObjectReader.
    if (v.details) j["details"] = *v.details;
    if (v.duration) j["duration"] = *v.duration;
}

void from_json(const nlohmann::json& j, LifecycleEvent& v) {
    const kv::json::ObjectReader r(j);
    v.id = r.required<kv::UUID>("id");
    v.timestamp = r.required<kv::Date>("timestamp");
    v.type = r.required<EventType>("type");
    v.source = r.required<EventSource>("source");
    v.message = r.required<std::string>("message");
    v.severity = r.required<EventSeverity>("severity");
    v.error = r.optional<std::string>("error");
    v.duration = optionalDouble(j, "duration");
    // Clears what `v` held before, because the block below assigns details only when the JSON has
    // them.
    v.details.reset();
    if (auto it = j.find("details"); it != j.end() && !it->is_null()) {
        // Details must map text to text: a list is refused here, and {"port": 80} is refused in
        // the loop because 80 is not a string.
        if (!it->is_object()) throw kv::json::DecodeError("member \"details\": expected an object");
        // Collected in a local map and moved over at the end, so a bad value leaves `v.details`
        // empty and not half filled.
        EventDetails details;
        for (const auto& [key, value] : it->items()) {
            if (!value.is_string()) throw kv::json::DecodeError("member \"details\": expected text values");
            details.emplace(key, value.get<std::string>());
        }
        v.details = std::move(details);
    }
}

SystemWakeEvent::SystemWakeEvent(kv::Date wakeTime, std::optional<double> estimatedSleepDuration)
    : id(kv::UUID::random()), wakeTime(wakeTime), estimatedSleepDuration(estimatedSleepDuration) {}

// Records the outcome given by the caller, whichever it is, and replaces the list of strategies.
// An earlier failureReason stays as it was.
void SystemWakeEvent::complete(WakeupRecoveryResult result, std::optional<double> duration, std::int64_t attempts,
                               std::vector<std::string> strategies) {
    recoveryResult = result;
    recoveryDuration = duration;
    recoveryAttempts = attempts;
    strategiesUsed = std::move(strategies);
}

// Sets the result to failed by itself and stores the reason. Strategies are not a parameter here,
// so `strategiesUsed` keeps its earlier content.
void SystemWakeEvent::fail(std::string reason, std::optional<double> duration, std::int64_t attempts) {
    recoveryResult = WakeupRecoveryResult::failed;
    failureReason = std::move(reason);
    recoveryDuration = duration;
    recoveryAttempts = attempts;
}

void to_json(nlohmann::json& j, const SystemWakeEvent& v) {
    j = kv::json::ObjectWriter()
            .set("id", v.id)
            .set("wakeTime", v.wakeTime)
            .set("recoveryResult", v.recoveryResult)
            .set("recoveryAttempts", v.recoveryAttempts)
            .set("strategiesUsed", v.strategiesUsed)
            .set("failureReason", v.failureReason)
            .take();
    // Both durations are written only when known, which matches optionalDouble() on the reading
    // side.
    if (v.estimatedSleepDuration) j["estimatedSleepDuration"] = *v.estimatedSleepDuration;
    if (v.recoveryDuration) j["recoveryDuration"] = *v.recoveryDuration;
}

// The result, the attempts and the strategies are required, so an event saved before its recovery
// ended must carry them too, if only as an empty list for the strategies. A missing duration
// resets the member to no value.
void from_json(const nlohmann::json& j, SystemWakeEvent& v) {
    const kv::json::ObjectReader r(j);
    v.id = r.required<kv::UUID>("id");
    v.wakeTime = r.required<kv::Date>("wakeTime");
    v.estimatedSleepDuration = optionalDouble(j, "estimatedSleepDuration");
    v.recoveryResult = r.required<WakeupRecoveryResult>("recoveryResult");
    v.recoveryDuration = optionalDouble(j, "recoveryDuration");
    v.recoveryAttempts = r.required<std::int64_t>("recoveryAttempts");
    v.strategiesUsed = r.required<std::vector<std::string>>("strategiesUsed");
    v.failureReason = r.optional<std::string>("failureReason");
}

}  // namespace kv::app

#pragma once
// How the extension's capture tells applications apart, as fields for programs beside the status
// sentence for people: the extension sends them with its readiness (sd_notify assignments), its
// supervisor answers them in its status, the window reads them. Each reader takes them as
// outside input: a field that does not read makes the whole absent.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct CaptureFacts {
    enum class Identification {
        connectNotes,  // the kernel notes each process where it connects
        proc,          // processes are looked up through /proc
    };
    enum class Scope {
        named,  // rules that name applications capture only those applications' connections
        all,    // they capture every application's connections, and decide afterwards
    };
    Identification identification = Identification::proc;
    std::string identificationReason;  // proc: why the notes do not run
    Scope scope = Scope::all;
    std::string scopeReason;  // all: why the kernel does not narrow

    bool operator==(const CaptureFacts&) const = default;
};

/// The value of the assignment "<key>=…" on a line of its own in a notification, if it has one.
std::optional<std::string_view> notifiedValue(std::string_view message, std::string_view key);

/// The facts as notification lines ("X_KESTRELVANE_IDENTIFICATION=proc\n..."), each ending in a
/// newline; a reason's control characters become spaces (one assignment a line).
std::string notifyLines(const CaptureFacts& facts);
/// The facts of a notification; nothing where it has none or one of them does not read.
std::optional<CaptureFacts> notifiedCaptureFacts(std::string_view message);

/// {"identification":"connect-notes"|"proc","identificationReason":…,"scope":"named"|"all",
/// "scopeReason":…}, the reasons only where they apply.
nlohmann::json toJson(const CaptureFacts& facts);
/// The same read back; nothing where `value` is not such an object (a reason is cut to 512 bytes).
std::optional<CaptureFacts> captureFactsFrom(const nlohmann::json& value);

}  // namespace kv

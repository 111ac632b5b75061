#pragma once
// Evidence of an abnormal end of the extension in the last minute: the system journal's
// entries of the extension's unit and its core dumps (under systemd), or the local
// supervisor's recorded exits. Only parsed entries decide; everything unreadable is no crash.

#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "platform/qt/Scheduler.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kv::app {

/// True when one JSON line of journalctl's output reports a core dump of `unit`'s process or
/// its main process ending by a fatal signal. Lines that are not JSON objects (headers,
/// hints, errors) decide nothing.
bool journalShowsCrash(std::string_view output, std::string_view unit);

struct JournalQuerySettings {
    std::filesystem::path program = "/usr/bin/journalctl";
    std::string unit = "kestrelvane-ext.service";
    std::chrono::milliseconds timeout{5000};
    std::size_t maxOutputBytes = 1 << 20;
};

/// Runs journalctl with a fixed argument list (no shell, LC_ALL=C) on the GUI thread's event
/// loop; a query that outlives its bound is killed and finds no crash.
class JournalCrashQuery final : public CrashEvidence {
public:
    JournalCrashQuery(JournalQuerySettings settings, kv::task::Scheduler& scheduler)
        : settings_(std::move(settings)), scheduler_(scheduler) {}
    kv::task::Async<bool> extensionCrashedRecently() override;
    /// The arguments after the program's name.
    std::vector<std::string> arguments() const;

private:
    JournalQuerySettings settings_;
    kv::task::Scheduler& scheduler_;
};

/// The local supervisor's exit records ("extension-exits.jsonl").
class SupervisorCrashRecords final : public CrashEvidence {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    SupervisorCrashRecords(std::filesystem::path exitsFile, Clock clock)
        : exitsFile_(std::move(exitsFile)), clock_(std::move(clock)) {}
    kv::task::Async<bool> extensionCrashedRecently() override;

private:
    std::filesystem::path exitsFile_;
    Clock clock_;
};

}  // namespace kv::app

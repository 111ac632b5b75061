#pragma once
// Evidence of how the extension ended: the system journal's entries of the extension's unit
// and its core dumps (under systemd), or the local supervisor's recorded exits and its answer
// to "awaitReady". Only parsed entries decide; everything unreadable is no evidence.

#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::app {

/// True when one JSON line of journalctl's output reports a core dump of `unit`'s process or
/// its main process ending by a fatal signal. Lines that are not JSON objects (headers,
/// hints, errors) decide nothing.
bool journalShowsCrash(std::string_view output, std::string_view unit);

struct JournalQuerySettings {
    std::filesystem::path program = "/usr/bin/journalctl";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::string unit = "kestrelvane-ext.service";
    std::chrono::milliseconds timeout{5000};  // of each run
    std::size_t maxOutputBytes = 1 << 20;
    /// How long a lost link's exit may take to reach the journal, and the restarted unit to
    /// become active; how often they are looked for.
    std::chrono::milliseconds recordWait{2000};
    std::chrono::milliseconds readyWait{10000};
    std::chrono::milliseconds pollInterval{250};
};

/// The end that journalctl's JSON lines of `unit` report last: "Main process exited" (its
/// EXIT_CODE and EXIT_STATUS), a core dump of its process, and a stop job in the same span,
/// which makes the end a requested stop. None when no such entry is there.
std::optional<ExtensionEnd> journalEnd(std::string_view output, std::string_view unit);
/// The unit's main process from "systemctl show" once the unit is active (READY=1 reached).
std::optional<int> activeMainPid(std::string_view output);

/// Runs journalctl and systemctl with fixed argument lists (no shell, LC_ALL=C) on the GUI
/// thread's event loop; a run that outlives its bound is killed and finds nothing.
class JournalCrashQuery final : public CrashEvidence {
public:
    JournalCrashQuery(JournalQuerySettings settings, kv::task::Scheduler& scheduler)
        : settings_(std::move(settings)), scheduler_(scheduler) {}
    ~JournalCrashQuery() override { lifetime_.cancel(); }
    kv::task::Async<bool> extensionCrashedRecently() override;
    kv::task::Async<ExtensionEndLookup> endOfExtension(std::optional<int> pid, kv::Date lostAt) override;
    kv::task::Async<std::optional<int>> readyExtension() override;
    /// systemd restarts the unit by itself (Restart=always).
    bool fromSupervisor() const override { return true; }
    /// The arguments after the program's name.
    std::vector<std::string> arguments() const;

private:
    /// The program's standard output, or none when it failed, overflowed or outlived its bound.
    kv::task::Async<std::optional<std::string>> runBounded(const std::filesystem::path& program,
                                                           std::vector<std::string> arguments);

    JournalQuerySettings settings_;
    kv::task::Scheduler& scheduler_;
    kv::task::CancellationSource lifetime_;
};

/// What the record of one end says, for the lifecycle's decision.
ExtensionEnd classifyExit(const kv::activation::ExtensionExit& exit);

/// The newest records of an exits file read as hostile input: a regular file, opened without
/// following a link, of which only the last `maxBytes` are read; lines that do not read are
/// skipped. None, with the reason in `why`, when the file cannot be read (`missing` tells
/// whether it does not exist).
std::optional<std::vector<kv::activation::ExtensionExit>> readExitsTail(const std::filesystem::path& file,
                                                                        std::size_t maxBytes, std::string& why,
                                                                        bool* missing = nullptr);

struct SupervisorRecordSettings {
    std::filesystem::path exitsFile;
    /// How long a lost link's record may take to appear (the supervisor writes it once it
    /// has reaped the process, after the link saw its end).
    std::chrono::milliseconds recordWait{2000};
    std::chrono::milliseconds pollInterval{50};
    std::size_t maxBytes = 64 * 1024;
};

/// The local supervisor's exit records ("extension-exits.jsonl") and its command socket.
class SupervisorCrashRecords final : public CrashEvidence {
public:
    /// Sends one command to the supervisor's command socket; the answer object, or none when
    /// no supervisor answered, on the GUI thread.
    using Command = std::function<void(nlohmann::json command, std::function<void(std::optional<nlohmann::json>)>)>;

    /// `clock` (outlives the records) reads the wall time the records are compared with.
    SupervisorCrashRecords(SupervisorRecordSettings settings, const kv::Clock& clock, kv::task::Scheduler& scheduler,
                           Command command = {})
        : settings_(std::move(settings)), clock_(clock), scheduler_(scheduler), command_(std::move(command)) {}
    /// A query still waiting ends without touching this object again.
    ~SupervisorCrashRecords() override { lifetime_.cancel(); }
    kv::task::Async<bool> extensionCrashedRecently() override;
    kv::task::Async<ExtensionEndLookup> endOfExtension(std::optional<int> pid, kv::Date lostAt) override;
    kv::task::Async<std::optional<int>> readyExtension() override;
    bool fromSupervisor() const override { return true; }
    std::vector<RecordedCrash> recordedCrashes(kv::Date since) override;
    std::optional<ExtensionEnd> recordedEnd(int pid) override;

private:
    SupervisorRecordSettings settings_;
    const kv::Clock& clock_;
    kv::task::Scheduler& scheduler_;
    Command command_;
    kv::task::CancellationSource lifetime_;
};

}  // namespace kv::app

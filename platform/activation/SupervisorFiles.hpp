#pragma once
// What the local supervisor keeps in the run folder: its lock, its command socket, the
// extension's notify socket and the record of the extension's exits, one JSON object a line.

#include "platform/base/RunDirectory.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::activation {

struct SupervisorPaths {
    std::filesystem::path runDirectory;

    std::filesystem::path lock() const { return runDirectory / "supervisor.lock"; }
    std::filesystem::path commandSocket() const { return runDirectory / "supervisor.sock"; }
    std::filesystem::path notifySocket() const { return runDirectory / "supervisor-notify.sock"; }
    std::filesystem::path exits() const { return runDirectory / "extension-exits.jsonl"; }
    /// The extension that runs now (ExtensionRecord), for the next supervisor should this one be killed.
    std::filesystem::path extensionRecord() const { return runDirectory / "supervised-extension.json"; }
    /// The process that keeps a copy of the descriptor store (ExtensionRecord, StoreKeeper).
    std::filesystem::path keeperRecord() const { return runDirectory / "store-keeper.json"; }
    /// Why the supervisor did what it did: failed starts, giving up (mode 0644, 1 MiB and one older file).
    std::filesystem::path log() const { return runDirectory / "supervisor.log"; }
    /// The extension's kept profile, which a `stop` removes.
    std::filesystem::path keptProfile() const { return runDirectory / kv::kKeptProfileFileName; }
};

/// One end of the extension process.
struct ExtensionExit {
    std::chrono::system_clock::time_point time;
    int pid = 0;
    std::optional<int> status;  // exited with this status
    std::optional<int> signal;  // or ended by this signal
    bool coreDumped = false;
    bool requested = false;  // the supervisor asked it to stop
    bool restarted = false;  // the supervisor started it again

    bool operator==(const ExtensionExit&) const = default;
};

nlohmann::json toJson(const ExtensionExit& exit);
std::optional<ExtensionExit> exitFromJson(const nlohmann::json& j);

/// The newest records last; lines that do not read are skipped.
std::vector<ExtensionExit> readExits(const std::filesystem::path& file);
/// Appends one record, keeping the newest `keep`; replaces the file atomically (mode 0644).
bool appendExit(const std::filesystem::path& file, const ExtensionExit& exit, std::size_t keep = 100);

/// Removes the sockets of the run folder that a killed run left: each socket file whose
/// connect is refused (nobody listens on it any more). A socket somebody still serves (an
/// extension left running, even a stopped one) stays. Called with the folder's lock held, so no
/// supervisor runs. The names of those removed.
std::vector<std::string> removeDeadSockets(const std::filesystem::path& runDirectory);

/// The supervisor program's exit statuses: for --start, and for the end of its supervision
/// (0 after a stop that was asked for).
enum class SupervisorStatus : int {
    started = 0,
    notAllowed = 2,      // not root
    failed = 3,          // the extension did not come up
    alreadyRunning = 4,  // another supervisor holds this run folder
    invalidArguments = 5,
    restartedTooOften = 6,  // gave up: more restarts than allowed within the window
    cannotStart = 7,        // gave up: the extension could not be started, retries included
    notRestarted = 8,       // the extension exited with a status that is not restarted
};

}  // namespace kv::activation

#pragma once
// The supervisor's record of the extension it runs, kept in the run folder while that extension
// runs: a supervisor that is killed leaves it behind, and the next supervisor of the folder adopts
// the extension it names (which served on meanwhile) when that process is provably the same one.

#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::activation {

struct ExtensionRecord {
    pid_t pid = 0;
    /// The process's start time (/proc/<pid>/stat, clock ticks since boot): a reused pid differs.
    std::uint64_t startTime = 0;
    std::string program;

    bool operator==(const ExtensionRecord&) const = default;
};

/// The start time of a running process; nothing when it is gone or /proc does not read.
std::optional<std::uint64_t> processStartTime(pid_t pid);

/// Writes the record (root's, mode 0600, a temporary file renamed over it).
bool writeExtensionRecord(const std::filesystem::path& file, const ExtensionRecord& record);
/// Reads a record as hostile input: a regular file (a link is not followed) of this process's
/// user with no access for group or others, at most 4 KiB, of one JSON object. Nothing, with
/// `why`, when there is none or it does not read.
std::optional<ExtensionRecord> readExtensionRecord(const std::filesystem::path& file, std::string& why);
void removeExtensionRecord(const std::filesystem::path& file);

/// The process a record names, held by a pidfd, when it may be adopted: it runs, started when
/// the record says, executes `program` (the record names it too), runs as root in its real,
/// effective and saved ids, and its parent does not run `supervisorProgram` (a supervisor that
/// still runs it). A parent supervisor that ends within `parentEnd` on `clock` (one that let the
/// lock go and is on its way out) does not count. Otherwise nothing, with `why`.
std::optional<kv::UniqueFd> adoptableExtension(const ExtensionRecord& record, const std::filesystem::path& program,
                                               const std::filesystem::path& supervisorProgram, const kv::Clock& clock,
                                               std::string& why, std::chrono::milliseconds parentEnd = {});

}  // namespace kv::activation

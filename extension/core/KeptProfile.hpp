#pragma once
// The profile the running tunnel decides by, kept in the run folder so that a restarted
// extension starts the tunnel with it before the application links again. The file is root's,
// mode 0600, written whole (a temporary file renamed over it) and read as untrusted input:
// bounded in size, and ignored with a log line when it is not a plain file of ours or does not
// read. It stands for the tunnel the user wants: it exists only while the tunnel runs.

#include "platform/base/RunDirectory.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kv::ext {

class KeptProfile {
public:
    /// The largest file read (the link's largest message).
    static constexpr std::size_t kMaxSize = 16 * 1024 * 1024;
    /// Its name in the run folder.
    static constexpr std::string_view kFileName = kv::kKeptProfileFileName;

    explicit KeptProfile(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    /// The kept bytes; nothing when there is no file, or (with a log line) when it is not a
    /// regular file owned by this user with no access for others, or is larger than kMaxSize.
    std::optional<std::string> read() const;
    /// Replaces the file atomically; false (logged) when it cannot be written.
    bool write(std::span<const std::uint8_t> profile) const;
    /// Removes the file.
    void remove() const;

private:
    std::filesystem::path file_;
};

/// Keeps the profile file in step with the tunnel (any thread): written when the tunnel starts
/// with the profile that loaded last and when the running tunnel applies a new one; removed when
/// a stop is asked for. A profile that arrives while the tunnel is stopped is only remembered
/// for its next start.
class KeptTunnel {
public:
    explicit KeptTunnel(KeptProfile file) : file_(std::move(file)) {}

    const KeptProfile& file() const { return file_; }
    /// The profile the next start runs with: the one that loaded last (none after a load that failed).
    void loaded(std::optional<std::string> profile);
    /// The tunnel started: the profile it runs with is kept.
    void started();
    /// The running tunnel applied `profile`: kept, unless a stop came first.
    void applied(std::span<const std::uint8_t> profile);
    /// A stop that was asked for: nothing is kept until the next start.
    void stopped();

private:
    KeptProfile file_;
    std::mutex mutex_;  // orders the file's writes and removal with the state
    std::optional<std::string> loaded_;
    bool running_ = false;
};

}  // namespace kv::ext

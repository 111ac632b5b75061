#pragma once
// The last profile the extension loaded, kept in its run folder so that a restarted extension
// decides by it before the application links again. The file is root's, mode 0600, written
// whole (a temporary file renamed over it) and read as untrusted input: bounded in size, and
// ignored with a log line when it is not a plain file of ours or does not read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kv::ext {

class KeptProfile {
public:
    /// The largest file read (the link's largest message).
    static constexpr std::size_t kMaxSize = 16 * 1024 * 1024;
    /// Its name in the run folder.
    static constexpr const char* kFileName = "applied-profile";

    explicit KeptProfile(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    /// The kept bytes; nothing when there is no file, or (with a log line) when it is not a
    /// regular file owned by this user with no access for others, or is larger than kMaxSize.
    std::optional<std::string> read() const;
    /// Replaces the file atomically; false (logged) when it cannot be written.
    bool write(std::span<const std::uint8_t> profile) const;
    /// Removes the file (a stop that was asked for).
    void remove() const;

private:
    std::filesystem::path file_;
};

}  // namespace kv::ext

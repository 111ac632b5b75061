#pragma once
// File handling of the profile store: which names may become file names, reading a
// file that must be a regular file of bounded size, and writes that replace a file
// whole or not at all.

#include "public/MessageCoding.hpp"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv::app {

/// Largest profile file read, imported or downloaded.
inline constexpr std::size_t kMaxProfileFileSize = 8 * 1024 * 1024;

/// A file error with the path's text and the system's reason.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// True when `name` is one path component: not empty, not "." or "..", without '/'
/// and NUL.
bool isSafeFileName(std::string_view name);

/// The bytes of the regular file at `path` (symbolic links followed). A FIFO, a device,
/// a folder or a file larger than `limit` is refused without blocking. Throws FileError.
kv::ByteBuffer readRegularFile(const std::filesystem::path& path, std::size_t limit = kMaxProfileFileSize);

/// Writes `bytes` to a new temporary file beside `path`, flushes it and renames it
/// over `path`: the old file stays whole when any step fails. The file gets `mode`.
/// Throws FileError.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

/// Copies the regular file `from` onto `to` in the same way; copying a file onto
/// itself changes nothing.
void copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::size_t limit = kMaxProfileFileSize, unsigned mode = 0600);

}  // namespace kv::app

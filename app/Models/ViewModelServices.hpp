#pragma once
// What the main window's model needs from outside the models: save panels, the log
// archive and downloads. The shell implements them; tests give fakes.

#include "platform/qt/Async.hpp"
#include "platform/qt/Cancellation.hpp"
#include "public/MessageCoding.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kv::app {

class FilePanels {
public:
    virtual ~FilePanels() = default;
    /// Asks where to save a file of type `extension` (without the dot), proposing
    /// `suggestedName`; none when the user cancels.
    virtual kv::task::Async<std::optional<std::filesystem::path>> chooseSaveLocation(std::string suggestedName,
                                                                                     std::string extension) = 0;
};

class LogArchiveWriter {
public:
    virtual ~LogArchiveWriter() = default;
    /// Writes the log archive at `target`; returns its path. Throws with the failure.
    virtual kv::task::Async<std::string> exportKestrelvaneLogs(std::filesystem::path target) = 0;
};

/// A download that failed before a response came.
class DownloadError : public std::runtime_error {
public:
    enum class Kind { timedOut, cannotConnectToHost, notConnectedToInternet, other };
    DownloadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct DownloadResponse {
    /// The HTTP status, or none for a response that is not HTTP.
    std::optional<int> status;
    kv::ByteBuffer body;
};

class Downloader {
public:
    virtual ~Downloader() = default;
    /// GETs `url` (http or https only). Fails with DownloadError when nothing arrives for
    /// `inactivityTimeout`, on a connection or TLS error, when the body passes
    /// `maxBodySize`, and when `cancel` fires.
    virtual kv::task::Async<DownloadResponse> get(std::string url, std::chrono::milliseconds inactivityTimeout,
                                                  std::size_t maxBodySize, kv::task::CancellationToken cancel) = 0;
};

}  // namespace kv::app

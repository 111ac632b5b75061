#pragma once
// The log export: "app.log" and "ext.log" of the log folder, copied to a private
// temporary folder and written as a zip archive (deflate, AES-256 on every entry,
// the archive password) into a temporary file beside the target, which is then renamed
// over the target. The archive work runs on a worker thread.

#include "app/Models/UserDefaults.hpp"
#include "app/Models/ViewModelServices.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kv::app {

inline constexpr std::string_view kLogArchivePasswordKey = "logArchivePassword";

/// True for exactly four ASCII digits.
bool isValidArchivePassword(std::string_view password);
/// The build's default archive password.
std::string defaultLogArchivePassword();
/// The setting `logArchivePassword` when it is four digits, else the build's default.
std::string logArchivePassword(const UserDefaults& defaults);

/// Writes the archive of the log files in `logFolder` at `target` and returns its path.
/// Throws AppError ("No log files found", "Failed to create zip file", "Zip file was
/// not created") or FileError. Stops early when `cancelled` becomes true. Blocking.
std::string exportKestrelvaneLogs(const std::filesystem::path& logFolder, const std::filesystem::path& target,
                                  const std::string& password, const std::atomic<bool>* cancelled = nullptr);

/// LogArchiveWriter on a worker thread; the password is read from the settings at each export.
class LogArchiver final : public LogArchiveWriter {
public:
    /// `scheduler` bounds the archive's background work; it and `defaults` outlive the archiver.
    LogArchiver(UserDefaults& defaults, std::filesystem::path logFolder, kv::task::Scheduler& scheduler);
    kv::task::Async<std::string> exportKestrelvaneLogs(std::filesystem::path target) override;

private:
    UserDefaults& defaults_;
    std::filesystem::path logFolder_;
    kv::task::Scheduler& scheduler_;
};

}  // namespace kv::app

/*
 * Sets up the application's loggers and the rotating files behind them. Each file destination
 * comes from sharedFileDestination(), so loggers aimed at one path write through one object. The
 * table there holds weak references: the loggers and other holders keep a destination alive, not
 * the table.
 */
#include "app/Models/AppLog.hpp"

#include "app/Models/AppFolders.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kv::app {

namespace {

// Destinations for the same file are one object while any of them lives.
std::shared_ptr<kv::log::FileDestination> sharedFileDestination(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::weak_ptr<kv::log::FileDestination>> open;
    // Held over both lookup and creation, so two threads asking for the same new file cannot each
    // make a destination. The key is the path as spelled; two spellings of one file count as two.
    std::lock_guard lock(mutex);
    auto& slot = open[path];
    // An expired entry fails to lock, and its slot is filled with a new destination.
    if (auto existing = slot.lock()) return existing;
    auto destination = std::make_shared<kv::log::FileDestination>(path, logFileOptions());
    slot = destination;
    return destination;
}

}  // namespace

kv::log::FileDestination::Options logFileOptions() {
    kv::log::FileDestination::Options options;
    options.maxFileSize = 1073741824;
    options.maxAge = std::chrono::seconds(604800);
    options.maxArchives = 3;
    options.appendMarker = std::string(kLogAppendMarker);
    options.fileMode = 0600;
    return options;
}

std::filesystem::path logsDirectory() { return appStateDirectory(); }

std::filesystem::path logDirectoryURL() {
    auto folder = logsDirectory();
    createPrivateDirectory(folder);
    return folder;
}

std::shared_ptr<kv::log::FileDestination> makeFileDestination(std::string_view name) {
    return sharedFileDestination(logDirectoryURL() / (std::string(name) + ".log"));
}

void configureAppLog(kv::log::Level level) {
    auto& log = appLog();
    // Without this, a second call would add another destination and write each record twice.
    log.removeAllDestinations();
    // The logger's level filters; its destination passes whatever reaches it.
    log.addDestination(makeFileDestination("app"));
    log.setLevel(level);
}

std::shared_ptr<kv::log::Logger> makeExtensionLogger(const std::filesystem::path& directory) {
    auto logger = std::make_shared<kv::log::Logger>("ext", appLog().level());
    logger->addDestination(sharedFileDestination(directory / "ext.log"));
    return logger;
}

std::shared_ptr<kv::log::Logger> makeExtensionLogger() { return makeExtensionLogger(logDirectoryURL()); }

}  // namespace kv::app

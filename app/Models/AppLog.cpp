#include "app/Models/AppLog.hpp"

#include "app/Models/AppFolders.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kv::app {

std::filesystem::path logsDirectory() { return appStateDirectory(); }

std::filesystem::path logDirectoryURL() {
    auto folder = logsDirectory();
    createPrivateDirectory(folder);
    return folder;
}

std::shared_ptr<kv::log::FileDestination> makeFileDestination(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::weak_ptr<kv::log::FileDestination>> open;
    const auto path = logDirectoryURL() / (std::string(name) + ".log");
    std::lock_guard lock(mutex);
    auto& slot = open[path];
    if (auto existing = slot.lock()) return existing;
    kv::log::FileDestination::Options options;
    options.maxFileSize = 1073741824;
    options.maxAge = std::chrono::seconds(604800);
    options.maxArchives = 3;
    options.appendMarker = std::string(kLogAppendMarker);
    options.fileMode = 0600;
    auto destination = std::make_shared<kv::log::FileDestination>(path, options);
    slot = destination;
    return destination;
}

void configureAppLog(kv::log::Level level) {
    auto& log = appLog();
    log.removeAllDestinations();
    // The logger's level filters; its destination passes whatever reaches it.
    log.addDestination(makeFileDestination("app"));
    log.setLevel(level);
}

std::shared_ptr<kv::log::Logger> makeExtensionLogger() {
    auto logger = std::make_shared<kv::log::Logger>("ext", appLog().level());
    logger->addDestination(makeFileDestination("ext"));
    return logger;
}

}  // namespace kv::app

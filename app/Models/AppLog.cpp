#include "app/Models/AppLog.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <pwd.h>
#include <unistd.h>

namespace kv::app {

namespace {

std::shared_ptr<kv::log::FileDestination> sharedFileDestination(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::weak_ptr<kv::log::FileDestination>> open;
    std::lock_guard lock(mutex);
    auto& slot = open[path];
    if (auto existing = slot.lock()) return existing;
    auto destination = std::make_shared<kv::log::FileDestination>(path);
    slot = destination;
    return destination;
}

}  // namespace

std::filesystem::path logsDirectory() {
    constexpr std::string_view folder = "Kestrelvane";
    // Only an absolute value counts, as the base directory rules say.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::filesystem::path(state) / folder;
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value && *value)
        home = value;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    else
        home = std::filesystem::temp_directory_path();
    return home / ".local" / "state" / folder;
}

std::shared_ptr<kv::log::Logger> makeExtensionLogger(const std::filesystem::path& directory) {
    auto logger = std::make_shared<kv::log::Logger>("ext", appLog().level());
    logger->addDestination(sharedFileDestination(directory / "ext.log"));
    return logger;
}

}  // namespace kv::app

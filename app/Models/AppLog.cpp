#include "app/Models/AppLog.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace kv::app {

namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::temp_directory_path();
}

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
    // Only an absolute value counts, as the base directory rules say.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::filesystem::path base = state && *state && state[0] == '/' ? std::filesystem::path(state)
                                                                     : homeDirectory() / ".local" / "state";
    return base / "Kestrelvane";
}

std::shared_ptr<kv::log::Logger> makeExtensionLogger() {
    auto logger = std::make_shared<kv::log::Logger>("ext", appLog().level());
    logger->addDestination(sharedFileDestination(logsDirectory() / "ext.log"));
    return logger;
}

}  // namespace kv::app

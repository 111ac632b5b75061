/*
 * Translates between three sets of log levels: the five in the menu, the framework's ten, and the
 * numeric codes kept in the user defaults. A choice in the menu goes through frameworkLevel to
 * setLoggerLevel, which stores the code and switches the running log; at construction the view
 * model comes back the other way, through storedLogLevel and menuLevel. The position in kByCode is
 * the stored code, so reordering that table would change the meaning of settings already saved.
 */
#include "app/Models/LogLevels.hpp"

#include "app/Models/AppLog.hpp"

#include <string>

namespace kv::app {

using kv::log::Level;

namespace {
// Code -> framework level, in code order.
constexpr std::array<Level, 10> kByCode = {Level::verbose, Level::debug,  Level::info,  Level::warning,   Level::error,
                                           Level::severe,  Level::notice, Level::alert, Level::emergency, Level::none};
}  // namespace

std::optional<LogLevel> logLevelFromRawValue(int raw) {
    // The bounds follow the enumerators of LogLevel; a cast of 5 would give a value that no switch
    // here handles.
    if (raw < 0 || raw > 4) return std::nullopt;
    return static_cast<LogLevel>(raw);
}

std::string_view menuTitle(LogLevel level) {
    switch (level) {
        case LogLevel::verbose: return "Verbose";
        case LogLevel::debug: return "Debug";
        case LogLevel::info: return "Info";
        case LogLevel::warning: return "Warning";
        case LogLevel::error: return "Error";
    }
    return "Info";
}

Level frameworkLevel(LogLevel level) {
    switch (level) {
        case LogLevel::verbose: return Level::verbose;
        case LogLevel::debug: return Level::debug;
        case LogLevel::info: return Level::info;
        case LogLevel::warning: return Level::warning;
        case LogLevel::error: return Level::error;
    }
    return Level::info;
}

LogLevel menuLevel(Level level) {
    switch (level) {
        case Level::verbose: return LogLevel::verbose;
        case Level::debug: return LogLevel::debug;
        case Level::warning: return LogLevel::warning;
        case Level::error: return LogLevel::error;
        default: return LogLevel::info;
    }
}

int storedCode(Level level) {
    // The inverse of the lookup in storedLogLevel: severe is found at index 5, so 5 is stored.
    for (std::size_t code = 0; code < kByCode.size(); ++code)
        if (kByCode[code] == level) return static_cast<int>(code);
    return 2;
}

Level storedLogLevel(const UserDefaults& defaults) {
    // A missing code and a stored verbose both read as 0; only the flag tells them apart. Code 0
    // without the flag gives info, with it verbose.
    const long long code = defaults.integer(kLogLevelKey).value_or(0);
    const bool chosen = defaults.boolean(kLogLevelSetKey).value_or(false);
    if (code == 0) return chosen ? Level::verbose : Level::info;
    // Has to come before the indexing, since the stored number can be anything: 10 is already past
    // the table.
    if (code < 0 || code >= static_cast<long long>(kByCode.size())) return Level::info;
    return kByCode[static_cast<std::size_t>(code)];
}

void setLoggerLevel(UserDefaults& defaults, Level level) {
    defaults.set(kLogLevelKey, static_cast<long long>(storedCode(level)));
    // Without the flag a chosen verbose, stored as 0, would read back as info.
    defaults.set(kLogLevelSetKey, true);
    appLog().setLevel(level);
    KV_INFO(appLog(), "日志级别已设置为: " + std::string(kv::log::levelName(level)));
}

// Only reads the defaults and leaves the running log's level alone. The reference is kept for
// choose(), so the defaults must outlive this object.
LogLevelViewModel::LogLevelViewModel(UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults), currentLevel_(menuLevel(storedLogLevel(defaults))) {}

void LogLevelViewModel::choose(LogLevel level) {
    // Storing and the new currentLevel_ come before the signal, so directly connected observers
    // already read the new level. Choosing the current level again emits too.
    setLoggerLevel(defaults_, frameworkLevel(level));
    currentLevel_ = level;
    emit currentLevelChanged();
}

}  // namespace kv::app

#include "moc_LogLevels.cpp"

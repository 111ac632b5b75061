#pragma once
// The level of the application's log as the user chooses it in the "Log Level" menu:
// stored in the user defaults under the program's own codes, applied to appLog().

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Models/UserDefaults.hpp"
#include <array>
#include <optional>
#include <string_view>
#endif

#include <QObject>

namespace kv::log {
enum class Level : int;
}

namespace kv::app {

inline constexpr std::string_view kLogLevelKey = "com.quorvalis.kestrelvane.logLevel";
inline constexpr std::string_view kLogLevelSetKey = "com.quorvalis.kestrelvane.logLevel_set";

/// The levels the menu offers.
enum class LogLevel : int { verbose = 0, debug = 1, info = 2, warning = 3, error = 4 };
inline constexpr std::array<LogLevel, 5> allLogLevels = {LogLevel::verbose, LogLevel::debug, LogLevel::info,
                                                         LogLevel::warning, LogLevel::error};

/// Raw values 0 to 4; anything else gives none.
std::optional<LogLevel> logLevelFromRawValue(int raw);
/// "Verbose", "Debug", "Info", "Warning", "Error".
std::string_view menuTitle(LogLevel level);
kv::log::Level frameworkLevel(LogLevel level);
/// The menu's view of any framework level (notice and the levels above error show as info).
LogLevel menuLevel(kv::log::Level level);

/// The stored code of a framework level (verbose 0 ... error 4, severe 5, notice 6,
/// alert 7, emergency 8, none 9).
int storedCode(kv::log::Level level);
/// The level in the user defaults: code 0 is verbose only once a level was chosen;
/// an unknown code is info.
kv::log::Level storedLogLevel(const UserDefaults& defaults);
/// Stores the level and its "set" flag, applies it to appLog() and logs the change.
void setLoggerLevel(UserDefaults& defaults, kv::log::Level level);

/// The level that carries the menu's check mark.
class LogLevelViewModel final : public QObject {
    Q_OBJECT
public:
    explicit LogLevelViewModel(UserDefaults& defaults, QObject* parent = nullptr);

    LogLevel currentLevel() const { return currentLevel_; }
    /// The menu's action: stores and applies the level, then moves the check mark.
    void choose(LogLevel level);

signals:
    void currentLevelChanged();

private:
    UserDefaults& defaults_;
    LogLevel currentLevel_;
};

}  // namespace kv::app

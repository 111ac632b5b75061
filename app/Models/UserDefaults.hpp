#pragma once
// The application's user defaults: one settings file (INI) kept readable by its owner
// only. Values are read by type; a stored value of the wrong type reads as absent.
// GUI thread only.

#include <QSettings>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

class UserDefaults {
public:
    /// Opens (or will create) the settings file at `file`; its folder is created 0700.
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<long long> integer(std::string_view key) const;
    bool contains(std::string_view key) const;

    void set(std::string_view key, const std::string& value);
    void set(std::string_view key, const char* value) { set(key, std::string(value)); }
    void set(std::string_view key, bool value);
    void set(std::string_view key, double value);
    void set(std::string_view key, long long value);
    void remove(std::string_view key);

    /// Writes pending changes to the file (atomically) and keeps it 0600.
    void sync();
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::unique_ptr<QSettings> settings_;
};

/// $XDG_CONFIG_HOME/Kestrelvane/kestrelvane.conf (default ~/.config).
std::filesystem::path defaultSettingsFile();

}  // namespace kv::app

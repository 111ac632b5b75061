/*
 * Keeps typed settings in one INI file through QSettings. Values loaded from such a file are text,
 * so the typed readers go through the text form and parse it themselves; what does not parse reads
 * as absent. Every set and remove ends in sync(), which writes the file and then sets its
 * permissions again.
 */
#include "app/Models/UserDefaults.hpp"

#include "app/Models/AppFolders.hpp"

#include <QString>
#include <QVariant>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::app {

namespace {
QString qkey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// The atomic rewrite keeps the permissions of the file it replaces, so the file is
// made 0600 before the first write.
void keepPrivate(const std::filesystem::path& file) {
    // Without O_TRUNC an existing file keeps its content. The mode given here applies only to a
    // newly created file, hence the fchmod for one that already exists. O_NOFOLLOW makes the open
    // fail on a symbolic link; any failure is passed over silently.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}
}  // namespace

std::filesystem::path defaultSettingsFile() { return appConfigDirectory() / "kestrelvane.conf"; }

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    // The order matters: the folder must exist before the file can be created in it, and the file
    // must be private before QSettings gets to write.
    if (file_.has_parent_path()) createPrivateDirectory(file_.parent_path());
    keepPrivate(file_);
    settings_ = std::make_unique<QSettings>(QString::fromStdString(file_.string()), QSettings::IniFormat);
}

UserDefaults::~UserDefaults() { sync(); }

bool UserDefaults::contains(std::string_view key) const { return settings_->contains(qkey(key)); }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const QVariant value = settings_->value(qkey(key));
    // QSettings reads an unquoted INI value with commas, such as a, b, as a string list; that does
    // not count as a string here.
    if (!value.isValid() || value.typeId() == QMetaType::QStringList) return std::nullopt;
    return value.toString().toStdString();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const QVariant value = settings_->value(qkey(key));
    if (!value.isValid()) return std::nullopt;
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
    if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
    return std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    const QVariant value = settings_->value(qkey(key));
    if (!value.isValid()) return std::nullopt;
    bool ok = false;
    // Qt also parses "inf" and "nan", so callers that need a finite number must check for it.
    const double number = value.toString().trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return number;
}

std::optional<long long> UserDefaults::integer(std::string_view key) const {
    const QVariant value = settings_->value(qkey(key));
    if (!value.isValid()) return std::nullopt;
    bool ok = false;
    // Whole numbers only: "3" gives 3, while "3.0" reads as absent.
    const long long number = value.toString().trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return number;
}

void UserDefaults::set(std::string_view key, const std::string& value) {
    settings_->setValue(qkey(key), QString::fromStdString(value));
    sync();
}
void UserDefaults::set(std::string_view key, bool value) {
    settings_->setValue(qkey(key), value);
    sync();
}
void UserDefaults::set(std::string_view key, double value) {
    settings_->setValue(qkey(key), value);
    sync();
}
void UserDefaults::set(std::string_view key, long long value) {
    settings_->setValue(qkey(key), value);
    sync();
}
void UserDefaults::remove(std::string_view key) {
    settings_->remove(qkey(key));
    sync();
}

void UserDefaults::sync() {
    settings_->sync();
    keepPrivate(file_);
}

}  // namespace kv::app

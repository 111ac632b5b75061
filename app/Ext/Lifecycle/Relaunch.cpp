/*
 * Starts a detached instance of a program and uses the kernel's link to the running executable to
 * tell whether the file at its path has been replaced since.
 */
#include "app/Ext/Lifecycle/Relaunch.hpp"

#include "app/Models/AppLog.hpp"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string_view>

#include <sys/stat.h>

namespace kv::app {

bool relaunchApplication(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    QStringList args;
    for (const auto& argument : arguments) args << QString::fromStdString(argument);
    const bool started = QProcess::startDetached(QString::fromStdString(executable.string()), args);
    if (!started) KV_ERROR(appLog(), "重启应用失败，无法启动: " + executable.string());
    return started;
}

std::filesystem::path applicationProgramPath() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // The kernel names a program whose file is gone "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app", so after an upgrade the path names the newly
    // installed file.
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

bool applicationProgramReplaced() {
    const auto path = applicationProgramPath();
    struct stat running {};
    struct stat installed {};
    // Following the link reaches the running file even once its name is gone, so device and inode
    // differ when another file took the path.
    if (path.empty() || ::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &installed) != 0) return false;
    return running.st_dev != installed.st_dev || running.st_ino != installed.st_ino;
}

}  // namespace kv::app

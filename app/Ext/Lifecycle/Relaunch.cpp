#include "app/Ext/Lifecycle/Relaunch.hpp"

#include "app/Models/AppLog.hpp"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kv::app {

bool relaunchApplication(const std::filesystem::path& executable) {
    const bool started = QProcess::startDetached(QString::fromStdString(executable.string()), QStringList{});
    if (!started) KV_ERROR(appLog(), "重启应用失败，无法启动: " + executable.string());
    return started;
}

}  // namespace kv::app

#include "app/Shell/ApplicationRoot.hpp"

#include "app/Models/AppLog.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace kv::app {

namespace {
XPCClientSettings withLogsDirectory(XPCClientSettings settings, const std::filesystem::path& directory) {
    if (settings.logsDirectory.empty()) settings.logsDirectory = directory;
    return settings;
}
}  // namespace

ApplicationRoot::ApplicationRoot(ApplicationOptions options)
    : logsDirectory_(options.logsDirectory.empty() ? kv::app::logsDirectory() : std::move(options.logsDirectory)),
      connections_(scheduler_),
      xpcClient_(withLogsDirectory(std::move(options.link), logsDirectory_), scheduler_, connections_, notifications_),
      dnsEvents_(xpcClient_),
      pushDelegate_(InstallerPushDelegate::create(connections_, dnsEvents_, nullptr)),
      connectionsInstalled_(connections_, "ConnectionManager"),
      xpcClientInstalled_(xpcClient_, "XPCClient"),
      dnsEventsInstalled_(dnsEvents_, "DNSRuntimeEventManager") {}

// The installations go first (reverse declaration order), so nothing reaches an
// object through shared() while it is being destroyed.
ApplicationRoot::~ApplicationRoot() = default;

ApplicationRoot::QueuedTurnsDrain::~QueuedTurnsDrain() {
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
}

}  // namespace kv::app

#pragma once
// The dialogs the lifecycle manager shows, as values.

#include "app/Ext/Lifecycle/AlertPresenter.hpp"
#include "platform/async/Error.hpp"

#include <string>

namespace kv::app::lifecycle_alerts {

/// "无法启动网络扩展": quit, export the logs and quit, or one forced retry.
Alert unrecoverable(const kv::Error& finalError);
/// After a failed wake-up recovery: relaunch, export the logs and quit, or one forced retry.
Alert wakeRecoveryFailed();
/// The forced retry failed too: the application quits.
Alert forcedRetryFailed();
Alert logsExported(const std::string& path);
Alert logExportFailed(const std::string& description);

}  // namespace kv::app::lifecycle_alerts

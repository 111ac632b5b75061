#pragma once
// The application's one notifier: each Qt signal is one in-app notification and
// carries its name. Post on the GUI thread; observers connect with a context object.

#include "app/Ext/XPCConnectionState.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/Lifecycle/LifecycleEvent.hpp"

#include <QObject>

#include <string_view>

namespace kv::app {

inline constexpr std::string_view kXPCConnectionStateDidChange = "XPCConnectionStateDidChange";
inline constexpr std::string_view kXPCConnectionHealthDidUpdate = "XPCConnectionHealthDidUpdate";
inline constexpr std::string_view kLifecycleEventLogged = "LifecycleEventLogged";

class NotificationCenter final : public QObject {
    Q_OBJECT
public:
    /// Created on first use (on the GUI thread); lives for the rest of the process.
    static NotificationCenter& shared();

signals:
    void XPCConnectionStateDidChange(const kv::app::XPCConnectionState& state);
    void XPCConnectionHealthDidUpdate(const kv::app::ConnectionHealth& health);
    /// Posted by the lifecycle journal (`journal`) for every event it keeps.
    void LifecycleEventLogged(QObject* journal, const kv::app::LifecycleEvent& event);

private:
    NotificationCenter() = default;
};

}  // namespace kv::app

#pragma once
// The application's notifier: each Qt signal is one in-app notification and carries
// its name. The application root builds one and hands it to whoever posts or observes.
// Post on the GUI thread; observers connect with a context object.

#include <QObject>

#include <string_view>

namespace kv::app {

struct ConnectionHealth;
struct LifecycleEvent;
struct XPCConnectionState;

inline constexpr std::string_view kXPCConnectionStateDidChange = "XPCConnectionStateDidChange";
inline constexpr std::string_view kXPCConnectionHealthDidUpdate = "XPCConnectionHealthDidUpdate";
inline constexpr std::string_view kLifecycleEventLogged = "LifecycleEventLogged";

class NotificationCenter final : public QObject {
    Q_OBJECT
public:
    /// Registers the payload types for queued delivery.
    explicit NotificationCenter(QObject* parent = nullptr);

signals:
    void XPCConnectionStateDidChange(const kv::app::XPCConnectionState& state);
    void XPCConnectionHealthDidUpdate(const kv::app::ConnectionHealth& health);
    /// Posted by the lifecycle journal (`journal`) for every event it keeps.
    void LifecycleEventLogged(QObject* journal, const kv::app::LifecycleEvent& event);
};

}  // namespace kv::app

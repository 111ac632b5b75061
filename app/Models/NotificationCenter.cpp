#include "app/Models/NotificationCenter.hpp"

namespace kv::app {

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter* center = [] {
        qRegisterMetaType<XPCConnectionState>();
        qRegisterMetaType<ConnectionHealth>();
        return new NotificationCenter;
    }();
    return *center;
}

}  // namespace kv::app

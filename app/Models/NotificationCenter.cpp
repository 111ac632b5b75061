/*
 * Registers the signals' payload types with Qt when the notifier is built; the included headers
 * supply the complete types this needs.
 */
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/Lifecycle/LifecycleEvent.hpp"
#include "app/Models/XPCConnectionState.hpp"

namespace kv::app {

NotificationCenter::NotificationCenter(QObject* parent) : QObject(parent) {
    qRegisterMetaType<XPCConnectionState>();
    qRegisterMetaType<ConnectionHealth>();
    qRegisterMetaType<LifecycleEvent>();
}

}  // namespace kv::app

#include "moc_NotificationCenter.cpp"

#include "app/Models/NotificationCenter.hpp"

namespace kv::app {

NotificationCenter::NotificationCenter(QObject* parent) : QObject(parent) {
    qRegisterMetaType<XPCConnectionState>();
    qRegisterMetaType<ConnectionHealth>();
    qRegisterMetaType<LifecycleEvent>();
}

}  // namespace kv::app

#include "moc_NotificationCenter.cpp"

#include "app/Models/NotificationCenter.hpp"

namespace kv::app {

NotificationCenter::NotificationCenter(QObject* parent) : QObject(parent) {
    qRegisterMetaType<XPCConnectionState>();
    qRegisterMetaType<ConnectionHealth>();
}

}  // namespace kv::app

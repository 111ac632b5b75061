/*
 * Forwards the profile and its completion callback to XPCClient::sendProfile, keeping neither.
 */
#include "app/Ext/XPCProfileSender.hpp"

#include "app/Ext/XPCClient.hpp"

namespace kv::app {

void XPCProfileSender::sendProfile(kv::ByteBuffer profile, std::function<void(bool)> completion) {
    client_.sendProfile(std::move(profile), std::move(completion));
}

}  // namespace kv::app

#pragma once
// The profile store's road to the extension: XPCClient::sendProfile.

#include "app/Models/Profiles/ProfileSender.hpp"

namespace kv::app {

class XPCClient;

class XPCProfileSender final : public ProfileSender {
public:
    explicit XPCProfileSender(XPCClient& client) : client_(client) {}
    void sendProfile(kv::ByteBuffer profile, std::function<void(bool)> completion) override;

private:
    XPCClient& client_;
};

}  // namespace kv::app

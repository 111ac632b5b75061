#pragma once
// How the profile store reaches the extension: the link's receiveProfile::.

#include "public/MessageCoding.hpp"

#include <functional>

namespace kv::app {

class ProfileSender {
public:
    virtual ~ProfileSender() = default;
    /// Sends the profile file's unchanged bytes. `completion` runs exactly once, on the
    /// GUI thread, with the extension's answer or false (no link, failure, time-out).
    virtual void sendProfile(kv::ByteBuffer profile, std::function<void(bool)> completion) = 0;
};

}  // namespace kv::app

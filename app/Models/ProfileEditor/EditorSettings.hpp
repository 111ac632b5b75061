#pragma once
// Settings of the profile editor.

#include "app/Models/UserDefaults.hpp"

#include <string>
#include <string_view>

namespace kv::app {

/// Key of the host name of the IP-echo web service that ends the copied test command.
inline constexpr std::string_view kTestCommandEchoHostKey = "testCommandEchoHost";
inline constexpr const char* kDefaultTestCommandEchoHost = "ifconfig.me";

inline std::string testCommandEchoHost(const UserDefaults& defaults) {
    return defaults.string(kTestCommandEchoHostKey).value_or(kDefaultTestCommandEchoHost);
}

}  // namespace kv::app

#pragma once
// Settings of the profile editor.

#include <QSettings>

#include <string>

namespace kv::app {

/// Key of the host name of the IP-echo web service that ends the copied test command.
inline constexpr const char* kTestCommandEchoHostKey = "testCommandEchoHost";
inline constexpr const char* kDefaultTestCommandEchoHost = "ifconfig.me";

inline std::string testCommandEchoHost(const QSettings& settings) {
    return settings.value(kTestCommandEchoHostKey, kDefaultTestCommandEchoHost).toString().toStdString();
}

}  // namespace kv::app

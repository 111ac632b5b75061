#pragma once
// The curl command line that tests one SOCKS5 proxy, built so that pasting it into a
// shell runs curl and nothing else.

#include "public/ProxyProfile/ProxyProfile.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

struct TestCommand {
    std::string command;  // for the clipboard
    std::string logText;  // the same line with the password replaced
};

/// Percent-encodes every byte except ASCII letters, digits and "-._~".
std::string percentEncodeUserInfo(std::string_view text);

/// A host for a double-quoted shell word: ASCII letters, digits, ".-_:[]%" and
/// non-ASCII letters, marks and numbers; nothing else (no white space, no controls,
/// none of the characters a shell reads inside or around quotes).
bool isShellSafeHost(std::string_view host);

/// "curl --socks5 \"[user:password@]address:port\" <echoHost>"; credentials only when
/// authentication is present, enabled and has a user name. No value when the address
/// or the echo host is not shell-safe; `refusal` then says which.
std::optional<TestCommand> makeTestCurlCommand(const ProxyProfile::ProxyList::Proxy& proxy, std::string_view echoHost,
                                               std::string* refusal = nullptr);

}  // namespace kv::app

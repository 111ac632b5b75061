#pragma once
// The proxy editor's port field: the text is cut to digits, capped at 65535 and at
// five digits while typed, and read as a port when the proxy is saved.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kv::app {

/// One pass over the port text: digits only; above 65535 gives "65535"; six or more
/// digits give the first five (that step looks at the digits, not at the cap).
std::string sanitizePortOnce(std::string_view text);
/// The text the field settles on: passes repeat while each one changes the text, as
/// every change of the field runs the sanitiser again (999999 -> 99999 -> 65535).
std::string sanitizePort(std::string_view text);

/// The port to save, or the message to show under the field.
std::variant<std::uint16_t, std::string> portForSave(std::string_view text);

}  // namespace kv::app

#pragma once
// The folder of the IPC and control sockets both programs and the supervisor share.

#include <string_view>

namespace kv {

/// $KESTRELVANE_RUN_DIR, else "/run/kestrelvane".
std::string_view runDirectory();

}  // namespace kv

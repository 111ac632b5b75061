#pragma once
// Names both programs agree on.

#include "platform/base/RunDirectory.hpp"  // runDirectory()

#include <string_view>

namespace kv {

inline constexpr std::string_view kAppGroup = "com.quorvalis.kestrelvane.app-group";
// The service the extension listens on and the application connects to, as the link's
// log lines name it.
inline constexpr std::string_view kLinkServiceName = "com.quorvalis.kestrelvane.app-group.MachService";
// The link's socket in the run folder: "<run folder>/<kLinkSocketName>.sock".
inline constexpr std::string_view kLinkSocketName = "com.quorvalis.kestrelvane.app-group.link";
inline constexpr std::string_view kSystemLogSubsystem = "com.quorvalis.kestrelvane.ext";

}  // namespace kv

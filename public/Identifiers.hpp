#pragma once
// Names both programs agree on.

#include "platform/base/RunDirectory.hpp"  // runDirectory()

#include <string_view>

namespace kv {

inline constexpr std::string_view kAppGroup = "com.quorvalis.kestrelvane.app-group";
inline constexpr std::string_view kMachServiceName = "com.quorvalis.kestrelvane.app-group.MachService";
inline constexpr std::string_view kSystemLogSubsystem = "com.quorvalis.kestrelvane.ext";

}  // namespace kv

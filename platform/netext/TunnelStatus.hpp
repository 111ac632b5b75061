#pragma once
// The tunnel's status, as the host reports it.

#include <string_view>

namespace kv::netext {

enum class TunnelStatus { stopped, starting, running, failed, stopping };
std::string_view toString(TunnelStatus status);

}  // namespace kv::netext

#pragma once
// The profile XML of ProxyProfile::toXML() in a byte buffer, as files and the link carry it,
// written there directly.

#include "public/ProxyProfile/ProxyProfile.hpp"

#include <cstdint>
#include <vector>

namespace kv {

/// Throws ProxyProfileError where toXML() does.
std::vector<std::uint8_t> profileXMLBytes(const ProxyProfile& profile);

}  // namespace kv

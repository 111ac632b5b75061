#pragma once
// Text forms of profile records for the editor's log lines. A proxy's password is
// never part of them.

#include "public/ProxyProfile/ProxyProfile.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kv::app {

std::string describe(const ProxyProfile::ProxyList::Proxy& proxy);
std::string describe(const std::optional<ProxyProfile::ProxyList::Proxy>& proxy);
std::string describe(const std::vector<ProxyProfile::ProxyList::Proxy>& proxies);
std::string describe(const ProxyProfile::RuleList::Rule& rule);
std::string describe(const std::optional<ProxyProfile::RuleList::Rule>& rule);
std::string describe(const std::vector<ProxyProfile::RuleList::Rule>& rules);
std::string describe(const ProxyProfile::DNSSettings& settings);

}  // namespace kv::app

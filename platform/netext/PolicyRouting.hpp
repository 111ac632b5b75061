#pragma once
// Policy routing that sends marked packets to the local machine (for TPROXY on traffic the
// machine sends itself): "fwmark <mark> lookup <table>" and "local default dev lo table <table>".

#include <cstdint>
#include <system_error>

namespace kv::netext {

struct DivertRouting {
    std::uint32_t mark = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;  // preference of the rule
};

/// Adds the rule and the route for one family (AF_INET or AF_INET6); existing ones are kept.
std::error_code addDivertRouting(int family, const DivertRouting& routing);
/// Removes them; missing ones are not an error.
std::error_code removeDivertRouting(int family, const DivertRouting& routing);

}  // namespace kv::netext

#pragma once
// The cookie that names a network namespace to the connect-time programs (SO_NETNS_COOKIE).

#include <cstdint>
#include <string>
#include <system_error>

namespace kv::bpf {

/// The cookie of the network namespace the socket belongs to; 0 with `ec` set on failure.
std::uint64_t netnsCookie(int fd, std::error_code& ec);

/// The cookie of the calling thread's network namespace; 0 with `reason` set on failure.
std::uint64_t currentNetnsCookie(std::string& reason);

}  // namespace kv::bpf

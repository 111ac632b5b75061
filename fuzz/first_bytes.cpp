// The host a connection's first bytes name (TLS ClientHello, HTTP/1 request).

#include "platform/netext/FirstBytes.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto found = kv::netext::hostNamedBy(std::span<const std::uint8_t>(data, size));
    using Kind = kv::netext::NamedHost::Kind;
    // A request for more must exceed what was given and stay within the limit, or a caller could
    // wait for bytes that bring no progress.
    if (found.kind == Kind::needMore && (found.needed <= size || found.needed > kv::netext::kFirstBytesLimit))
        std::abort();
    // A named host has 1 to 253 characters.
    if (found.kind == Kind::named && (found.host.empty() || found.host.size() > 253)) std::abort();
    return 0;
}

// IPC: frame bodies and the JSON payloads of the message types. The first byte picks
// what the rest is read as; whatever decodes must encode and decode to the same value.

#include "platform/ipc/Frame.hpp"
#include "public/DNSDiagnosticsMessages.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/LogRecord.hpp"
#include "public/MessageCoding.hpp"
#include "public/ProxyConnection.hpp"

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

template <class T>
constexpr bool comparable = std::equality_comparable<T>;
// A vector's == is declared whatever its element type, so the concept would say yes for any vector
// and the comparison would then fail to compile. The element type is asked instead.
template <class T>
constexpr bool comparable<std::vector<T>> = std::equality_comparable<T>;

// Decodes, encodes and decodes again. Input that does not decode is simply dropped, but text the
// encoder itself produced has to decode.
template <class T>
void roundTrip(std::span<const std::uint8_t> payload) {
    auto value = kv::json::tryDecode<T>(payload);
    if (!value) return;
    auto encoded = kv::json::encode(*value);
    auto again = kv::json::tryDecode<T>(encoded);
    if (!again) std::abort();
    // Types without == are checked only through the encoded bytes below, which must come out
    // identical the second time.
    if constexpr (comparable<T>)
        if (!(*again == *value)) std::abort();
    if (kv::json::encode(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The selector byte must exist before data[0] is read and size - 1 is computed.
    if (size == 0) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    // The divisor equals the number of cases, so every first byte picks one: 10 % 9 = 1 reads the
    // rest as a LogRecord. A new case needs a larger divisor to be reached.
    switch (data[0] % 9) {
        case 0: {
            auto decoded = kv::ipc::decodeBody(rest);
            if (!decoded.ok) return 0;
            auto wire = kv::ipc::encodeFrame(decoded.frame);
            // The length in the header counts the body alone, without the header itself.
            if (wire.size() < kv::ipc::kFrameHeaderSize ||
                kv::ipc::decodeHeader(wire.data()) != wire.size() - kv::ipc::kFrameHeaderSize)
                std::abort();
            auto again = kv::ipc::decodeBody(std::span(wire).subspan(kv::ipc::kFrameHeaderSize));
            // Compared as bytes: a NaN duration is not equal to itself.
            if (!again.ok || kv::ipc::encodeFrame(again.frame) != wire) std::abort();
            break;
        }
        case 1: roundTrip<kv::LogRecord>(rest); break;
        case 2: roundTrip<std::vector<kv::ProxyConnection>>(rest); break;
        case 3: roundTrip<kv::DNSRuntimeEvent>(rest); break;
        case 4: roundTrip<std::vector<kv::DNSRuntimeEvent>>(rest); break;
        case 5: roundTrip<kv::DNSForwarderSelfCheckProbe>(rest); break;
        case 6: roundTrip<kv::DNSForwarderSelfCheckResult>(rest); break;
        case 7: roundTrip<kv::RemoteDNSRouteDiagnosticRequest>(rest); break;
        case 8: roundTrip<kv::RemoteDNSRouteDiagnosticResult>(rest); break;
    }
    return 0;
}

/*
 * Builds the remote DNS settings by starting from the struct's defaults and replacing a field only
 * when its environment variable passes that field's check, so a bad value leaves the default.
 */
#include "extension/dns/RemoteDNSSettings.hpp"

#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kv::ext {

namespace {

std::optional<std::string> readText(const char* name) {
    const char* text = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}

}  // namespace

bool isValidDNSName(const std::string& name) {
    std::string_view rest(name);
    if (rest.ends_with('.')) rest.remove_suffix(1);
    // Measured after the trailing dot is dropped, so 253 characters plus a dot still pass, while
    // "." alone fails.
    if (rest.empty() || rest.size() > 253) return false;
    while (true) {
        auto dot = rest.find('.');
        auto label = rest.substr(0, dot);
        // An empty label rejects "a..b", ".a" and "a..", which still ends in a dot after one is
        // removed.
        if (label.empty() || label.size() > 63) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

RemoteDNSSettings RemoteDNSSettings::fromEnvironment() {
    RemoteDNSSettings s;
    if (auto text = readText("KV_EXT_SELF_CHECK_RESOLVER")) {
        std::error_code ec;
        asio::ip::make_address_v4(*text, ec);
        if (!ec) s.selfCheckResolverAddress = *text;
    }
    if (auto text = readText("KV_EXT_SELF_CHECK_HOSTNAME"); text && isValidDNSName(*text)) s.selfCheckHostname = *text;
    // SOCKS5 carries a host name's length in one byte, hence 255.
    if (auto text = readText("KV_EXT_SELF_CHECK_PROBE_TARGET"); text && text->size() <= 255)
        s.selfCheckProbeTargetHost = *text;
    if (auto text = readText("KV_EXT_DNS_FLOW_IDLE_TIMEOUT_MS")) {
        constexpr std::uint64_t maxMs = 365ull * 24 * 3600 * 1000;
        std::uint64_t ms = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
        // The whole text must be digits: "500ms" stops early and is ignored, as is a number too
        // big for 64 bits. The 365-day cap keeps the conversion to nanoseconds from overflowing.
        if (ec == std::errc{} && end == text->data() + text->size() && ms > 0)
            s.dnsFlowIdleTimeout = std::chrono::milliseconds(std::min(ms, maxMs));
    }
    return s;
}

}  // namespace kv::ext

/*
 * Lets a test drive remote DNS handling and check what came out. XML profile text is assembled
 * from small string builders, and query bytes are built to be sent through a provider. Reply bytes
 * are parsed back into a small struct, while a provider subclass stores the runtime events under a
 * mutex and wakes whoever waits for them. dnsmasq, started with the arguments built at the end,
 * plays the upstream that answers from a fixed list.
 */
#pragma once
// Test support for remote DNS: a provider that keeps its DNS runtime events, DNS queries and
// a reader of answers, profiles with remote DNS, and dnsmasq as the upstream server.

#include "extension/NetTestSupport.hpp"
#include "extension/ProviderTestSupport.hpp"
#include "extension/dns/RemoteDNSHandler.hpp"
#include "extension/provider/TransparentProxyProvider.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

/// A provider that keeps every DNS runtime event instead of queueing it for the application.
class EventKeepingProvider final : public kv::ext::TransparentProxyProvider {
public:
    using TransparentProxyProvider::TransparentProxyProvider;

    void recordDNSRuntimeEvent(kv::DNSRuntimeEventKind kind, kv::DNSRuntimeTransport transport, std::string appName,
                               std::optional<std::string> hostname, std::optional<std::string> endpoint,
                               std::optional<std::string> fakeIP, std::optional<std::uint16_t> qtype,
                               std::optional<std::uint16_t> qclass, std::string detail) override {
        {
            // The lock ends with this inner block, before the notify, so a woken waiter does not
            // run straight into a mutex still held here.
            std::lock_guard lock(mutex_);
            events_.emplace_back(wallNow(), kind, transport, std::move(appName), std::move(hostname),
                                 std::move(endpoint), std::move(fakeIP), qtype, qclass, std::move(detail));
        }
        changed_.notify_all();
    }

    std::vector<kv::DNSRuntimeEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    /// Takes the events recorded so far.
    std::vector<kv::DNSRuntimeEvent> takeEvents() {
        std::lock_guard lock(mutex_);
        // Leaves an empty list behind, so a later waitForEvents counts from zero again.
        return std::exchange(events_, {});
    }
    // Counts all events held at the moment, including those recorded before the call; returns
    // false when the time runs out with fewer than `n`.
    bool waitForEvents(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<kv::DNSRuntimeEvent> events_;
};

/// A recursive query with one question.
inline kv::ByteBuffer dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype, std::uint16_t qclass = 1) {
    // Twelve header bytes, big-endian: the id, flags 0x0100 (recursion desired), one question, and
    // zero for the other three counts.
    kv::ByteBuffer out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // Each label goes out behind its length: "example.com" becomes 7 "example" 3 "com". An empty
    // name skips the loop and leaves just the root's zero byte.
    while (!name.empty()) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        // The last label must leave here: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end.
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.insert(out.end(), {0, static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype),
                           static_cast<std::uint8_t>(qclass >> 8), static_cast<std::uint8_t>(qclass)});
    return out;
}

/// What a test reads of an answer.
struct DNSAnswer {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t qdcount = 0;
    std::uint16_t ancount = 0;
    std::string questionName;  // of the first question, empty without one
    // Dotted text, set together with firstTTL from the same record.
    std::optional<std::string> firstA;
    std::optional<std::uint32_t> firstTTL;
    // The low four bits of the flags: 0x8183 gives 3, NXDOMAIN.
    int rcode() const { return flags & 0x0F; }
};

/// Reads the header, the first question's name and the first A record; nothing when malformed.
inline std::optional<DNSAnswer> readAnswer(const kv::ByteBuffer& m) {
    if (m.size() < 12) return std::nullopt;
    // Does no bounds check of its own; the size checks before each use cover it.
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]); };
    DNSAnswer a{u16(0), u16(2), u16(4), u16(6), {}, std::nullopt, std::nullopt};
    std::size_t at = 12;
    // Moves `at` past one name and returns false when the message ends first. A compression
    // pointer (top two bits set) takes two bytes and ends the name; it is not followed, so `into`
    // gets only the labels before it.
    auto skipName = [&](std::string* into) {
        while (at < m.size()) {
            std::uint8_t len = m[at];
            if (len == 0) return ++at, true;
            if ((len & 0xC0) == 0xC0) return at += 2, true;
            if (into) {
                if (!into->empty()) into->push_back('.');
                // The end is clamped to the message, so an overlong label copies only what is
                // there; `at` then passes the end and the name counts as malformed.
                into->append(m.begin() + static_cast<std::ptrdiff_t>(at + 1),
                             m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), at + 1 + len)));
            }
            at += 1u + len;
        }
        return false;
    };
    for (int q = 0; q < a.qdcount; ++q) {
        if (!skipName(q == 0 ? &a.questionName : nullptr)) return std::nullopt;
        // Steps over the question's type and class.
        at += 4;
    }
    for (int r = 0; r < a.ancount; ++r) {
        // Ten fixed bytes follow the name: type, class, TTL and data length. skipName has to run
        // first, as it moves `at`.
        if (!skipName(nullptr) || at + 10 > m.size()) return std::nullopt;
        std::uint16_t type = u16(at);
        // Joins two 16-bit halves: 0x0001 and 0x5180 give 86400 seconds.
        std::uint32_t ttl = static_cast<std::uint32_t>(u16(at + 4)) << 16 | u16(at + 6);
        std::uint16_t length = u16(at + 8);
        at += 10;
        if (at + length > m.size()) return std::nullopt;
        // Other records, such as a CNAME ahead of the address, are stepped over by their length.
        if (type == 1 && length == 4 && !a.firstA) {
            a.firstA = std::to_string(m[at]) + "." + std::to_string(m[at + 1]) + "." + std::to_string(m[at + 2]) + "." +
                       std::to_string(m[at + 3]);
            a.firstTTL = ttl;
        }
        at += length;
    }
    return a;
}

inline bool isFakeAddress(const std::string& text) {
    auto value = kv::ext::parseIPv4Address(text);
    return value && *value > 0xC6120000u && *value < 0xC613FFFFu;
}

/// Profile texts.
inline std::string dnsResolveXML(const std::string& exclusion, bool onlyFromList = false, bool remote = true) {
    return std::string("<Options><Resolve><ViaProxy enabled=\"") + (remote ? "true" : "false") +
           "\"/><ExclusionList OnlyFromListMode=\"" + (onlyFromList ? "true" : "false") + "\">" + exclusion +
           "</ExclusionList></Resolve></Options>";
}
inline std::string dnsRuleXML(const std::string& name, const std::string& action, const std::string& targets,
                              const std::string& ports = {}) {
    // Without ports the Ports element is left out altogether, not written empty. Arguments are
    // inserted unescaped, so they must already be valid XML content.
    return "<Rule><enabled>true</enabled><Name>" + name + "</Name><Action>" + action + "</Action>" +
           (ports.empty() ? std::string() : "<Ports>" + ports + "</Ports>") + "<Targets>" + targets + "</Targets></Rule>";
}
inline std::string dnsProfileXML(const std::string& options, const std::string& proxies, const std::string& rules) {
    return "<ProxyProfile>" + options + "<ProxyList>" + proxies + "</ProxyList><RuleList>" + rules +
           "</RuleList></ProxyProfile>";
}
inline std::string socksProxyXML(const std::string& id, const std::string& address, std::uint16_t port) {
    return "<Proxy><id>" + id + "</id><type>SOCKS5</type><Options/><Port>" + std::to_string(port) + "</Port><Address>" +
           address + "</Address></Proxy>";
}

/// dnsmasq's arguments: answers each "/name/address" pair itself and nothing else.
inline std::vector<std::string> dnsmasqArguments(const std::string& listenAddress, std::uint16_t port,
                                                 const std::vector<std::string>& addresses) {
    // -k keeps dnsmasq in the foreground, so the process started is the server itself. The null
    // configuration, --no-resolv and --no-hosts keep the machine's own settings out of the
    // answers.
    std::vector<std::string> argv{"dnsmasq",         "-k",           "--conf-file=/dev/null", "--pid-file=",
                                  "--port=" + std::to_string(port), "--listen-address=" + listenAddress,
                                  "--bind-interfaces", "--no-resolv", "--no-hosts"};
    for (const auto& a : addresses) argv.push_back("--address=" + a);
    return argv;
}

}  // namespace kv::testing

/*
 * Pins the JSON form of the DNS diagnostics messages and the rule that folds a proxy probe into a
 * route result. Two builders supply populated values, and the round-trip tests compare the encoded
 * tree with literal JSON before decoding the encoder's own output. Separate tests cover what the
 * decoder tolerates and a table of bodies it must refuse. The last test involves no JSON: it
 * replaces the probe and compares the returned copy with its source. No state is shared between
 * tests, so they can run in any order.
 */
#include "MessageTestSupport.hpp"
#include "public/DNSDiagnosticsMessages.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kv;
using kv::json::Json;
using kv::testing::decodes;
using kv::testing::encoded;
using kv::testing::fixedDate;
using Status = DNSForwarderSelfCheckStatus;
using RouteAction = RemoteDNSRouteDiagnosticAction;
using Transport = DNSForwarderSelfCheckProbe::Transport;

namespace {

// Arguments go by position, so a new member in the middle of the struct would shift the values
// here.
DNSForwarderSelfCheckProbe socksProbe(bool succeeded, std::string detail = "SOCKS5 CONNECT succeeded") {
    // The nullopt sits where the UDP probe below passes its 45 response bytes. The round-trip test
    // expects that key to be missing from the JSON, not null.
    return {Transport::socks5, "127.0.0.1:1080", succeeded, std::move(detail), std::nullopt, "probe.test", 443, "domain"};
}

// Sets 16 members and leaves only proxyProbe empty, so that tests can attach a probe themselves.
RemoteDNSRouteDiagnosticResult routeResult(Status status) {
    // A constant date makes two calls with the same status compare equal, which
    // ReplacingProxyProbe relies on.
    return {.timestamp = fixedDate(),
            .status = status,
            .hostname = "www.example.test",
            .port = 443,
            .appName = "curl",
            .action = RouteAction::proxy,
            .ruleName = "Via proxy",
            .proxyID = "p1",
            .proxyEndpoint = "127.0.0.1:1080",
            .proxyType = "SOCKS5",
            .proxySupported = true,
            .targetHost = "www.example.test",
            .usesRemoteDNS = true,
            .socks5AddressType = "domain",
            .summary = "Route uses remote DNS",
            .detail = "Rule Via proxy sends the hostname to p1."};
}

// Checks the encoder against text written by hand, then the decoder against the encoder.
template <class T>
void expectRoundTrip(const T& value, const char* expectedJSON) {
    // Parsing the expected text first makes its line breaks and indentation irrelevant. A key that
    // the encoder adds, drops or writes as null still shows up as a difference.
    EXPECT_EQ(encoded(value), Json::parse(expectedJSON));
    // On its own this would pass even if both directions agreed on a wrong key name; the
    // comparison with the literal rules that out.
    EXPECT_EQ(json::decode<T>(json::encode(value)), value);
}

}  // namespace

TEST(DNSDiagnosticsMessages, ProbeAndSelfCheckRoundTrip) {
    expectRoundTrip(socksProbe(true),
                    R"({"transport":"socks5","endpoint":"127.0.0.1:1080","succeeded":true,
                        "detail":"SOCKS5 CONNECT succeeded","targetHost":"probe.test","targetPort":443,
                        "socks5AddressType":"domain"})");
    // The target and address type members are left unset, and their keys must not appear in the
    // JSON below.
    DNSForwarderSelfCheckProbe udp{Transport::udp, "127.0.0.1:53", true, "UDP received 45 bytes", 45};
    expectRoundTrip(udp, R"({"transport":"udp","endpoint":"127.0.0.1:53","succeeded":true,
                             "detail":"UDP received 45 bytes","responseBytes":45})");

    // The two probes have different optional members set, so the array has to carry each element's
    // own set of keys.
    DNSForwarderSelfCheckResult result{fixedDate(), Status::warning, "Remote DNS self-check partially passed",
                                       "Only 1 of 3 Remote DNS probes succeeded.", {udp, socksProbe(false)}};
    auto j = encoded(result);
    EXPECT_EQ(j["timestamp"], "2024-03-05T06:07:08Z");
    EXPECT_EQ(j["status"], "warning");
    ASSERT_EQ(j["probes"].size(), 2u);
    EXPECT_EQ(j["probes"][1]["transport"], "socks5");
    EXPECT_EQ(json::decode<DNSForwarderSelfCheckResult>(json::encode(result)), result);

    // No probes must be written as an empty array. Leaving the key out would produce a body the
    // decoder refuses, as the case "self-check without probes" shows.
    DNSForwarderSelfCheckResult empty{fixedDate(), Status::failed, "No active profile", "none", {}};
    EXPECT_EQ(encoded(empty)["probes"], Json::array());
    EXPECT_EQ(json::decode<DNSForwarderSelfCheckResult>(json::encode(empty)), empty);
}

TEST(DNSDiagnosticsMessages, RequestRoundTrip) {
    expectRoundTrip(RemoteDNSRouteDiagnosticRequest{"www.example.test", 443, "curl", true},
                    R"({"hostname":"www.example.test","port":443,"appName":"curl","runProxyProbe":true})");
    // 65535 is the highest port that fits 16 bits, and the absent app name has to drop its key.
    expectRoundTrip(RemoteDNSRouteDiagnosticRequest{"a.test", 65535, std::nullopt, false},
                    R"({"hostname":"a.test","port":65535,"runProxyProbe":false})");
}

TEST(DNSDiagnosticsMessages, RouteResultRoundTrip) {
    auto full = routeResult(Status::passed).replacingProxyProbe(socksProbe(true));
    auto j = encoded(full);
    // The 16 members set by routeResult plus proxyProbe give 17 keys, so an encoder that forgets
    // one fails here without a full literal.
    EXPECT_EQ(j.size(), 17u);
    EXPECT_EQ(j["action"], "proxy");
    EXPECT_EQ(j["proxySupported"], true);
    EXPECT_EQ(j["proxyProbe"]["targetPort"], 443);
    EXPECT_EQ(json::decode<RemoteDNSRouteDiagnosticResult>(json::encode(full)), full);

    // Only the required members are named. In the expected text usesRemoteDNS still appears as
    // false, because the decoder insists on it, while the unset optional members vanish.
    RemoteDNSRouteDiagnosticResult bare{.timestamp = fixedDate(),
                                        .status = Status::failed,
                                        .hostname = "x.test",
                                        .port = 80,
                                        .action = RouteAction::unavailable,
                                        .summary = "No active profile",
                                        .detail = "d"};
    expectRoundTrip(bare, R"({"timestamp":"2024-03-05T06:07:08Z","status":"failed","hostname":"x.test","port":80,
                              "action":"unavailable","usesRemoteDNS":false,"summary":"No active profile",
                              "detail":"d"})");
}

TEST(DNSDiagnosticsMessages, ReaderLeniency) {
    // Members in any order, unknown members ignored, null for an optional, lower-case is fine.
    auto request = json::decode<RemoteDNSRouteDiagnosticRequest>(
        kv::testing::bytes(R"({"runProxyProbe":false,"extra":{"x":[1]},"appName":null,"port":53,"hostname":"h"})"));
    EXPECT_EQ(request, (RemoteDNSRouteDiagnosticRequest{"h", 53, std::nullopt, false}));

    auto result = json::decode<RemoteDNSRouteDiagnosticResult>(
        kv::testing::bytes(R"({"timestamp":"2024-03-05T08:07:08+02:00","status":"passed","hostname":"h","port":1,
                        "action":"noMatch","usesRemoteDNS":false,"summary":"s","detail":"d","proxyProbe":null})"));
    // The offset is applied on reading: 08:07:08 at +02:00 is 06:07:08 UTC, the fixed date.
    EXPECT_EQ(result.timestamp, fixedDate());
    // proxySupported is missing from the text and proxyProbe is null; neither makes the decode
    // fail.
    EXPECT_FALSE(result.proxySupported);
    EXPECT_FALSE(result.proxyProbe);
}

TEST(DNSDiagnosticsMessages, RefusedInputs) {
    // A body without braces and without usesRemoteDNS, so that a case can append that member, a
    // faulty one, or nothing.
    const std::string route = R"("timestamp":"2024-03-05T06:07:08Z","status":"passed","hostname":"h","port":1,
                                 "action":"direct","summary":"s","detail":"d")";
    // Lacks transport, which each case using this fragment puts in front together with the comma.
    const std::string probe = R"("endpoint":"e","succeeded":false,"detail":"d")";
    struct Case {
        const char* what;
        std::function<bool(std::string_view)> decodes;
        // Owns its characters, because many bodies are joined from temporary strings.
        std::string text;
    };
    // Numeric limits are tested one step past the edge: 65536 for a 16-bit port, and
    // 9223372036854775808, which is 2^63 and so one more than a signed 64-bit integer holds. Enum
    // texts must match in case, and a date with a fraction of a second is refused.
    const Case cases[] = {
        {"route without usesRemoteDNS", decodes<RemoteDNSRouteDiagnosticResult>, "{" + route + "}"},
        {"route with usesRemoteDNS null", decodes<RemoteDNSRouteDiagnosticResult>,
         "{" + route + R"(,"usesRemoteDNS":null})"},
        {"route date with fraction", decodes<RemoteDNSRouteDiagnosticResult>,
         R"({"timestamp":"2024-03-05T06:07:08.250Z","status":"passed","hostname":"h","port":1,"action":"direct",
             "usesRemoteDNS":false,"summary":"s","detail":"d"})"},
        {"route action in other case", decodes<RemoteDNSRouteDiagnosticResult>,
         R"({"timestamp":"2024-03-05T06:07:08Z","status":"passed","hostname":"h","port":1,"action":"NoMatch",
             "usesRemoteDNS":false,"summary":"s","detail":"d"})"},
        {"route proxySupported as text", decodes<RemoteDNSRouteDiagnosticResult>,
         "{" + route + R"(,"usesRemoteDNS":false,"proxySupported":"yes"})"},
        {"route nested probe broken", decodes<RemoteDNSRouteDiagnosticResult>,
         "{" + route + R"(,"usesRemoteDNS":false,"proxyProbe":{"transport":"udp"}})"},
        {"probe transport upper case", decodes<DNSForwarderSelfCheckProbe>,
         R"({"transport":"SOCKS5",)" + probe + "}"},
        {"probe targetPort 65536", decodes<DNSForwarderSelfCheckProbe>,
         R"({"transport":"socks5","targetPort":65536,)" + probe + "}"},
        {"probe targetPort negative", decodes<DNSForwarderSelfCheckProbe>,
         R"({"transport":"socks5","targetPort":-1,)" + probe + "}"},
        {"probe responseBytes past 64 bits", decodes<DNSForwarderSelfCheckProbe>,
         R"({"transport":"udp","responseBytes":9223372036854775808,)" + probe + "}"},
        {"probe succeeded as number", decodes<DNSForwarderSelfCheckProbe>,
         R"({"transport":"udp","endpoint":"e","succeeded":1,"detail":"d"})"},
        {"self-check without probes", decodes<DNSForwarderSelfCheckResult>,
         R"({"timestamp":"2024-03-05T06:07:08Z","status":"passed","summary":"s","detail":"d"})"},
        {"self-check probes not an array", decodes<DNSForwarderSelfCheckResult>,
         R"({"timestamp":"2024-03-05T06:07:08Z","status":"passed","summary":"s","detail":"d","probes":{}})"},
        {"self-check status unknown", decodes<DNSForwarderSelfCheckResult>,
         R"({"timestamp":"2024-03-05T06:07:08Z","status":"ok","summary":"s","detail":"d","probes":[]})"},
        {"request port too large", decodes<RemoteDNSRouteDiagnosticRequest>,
         R"({"hostname":"h","port":70000,"runProxyProbe":false})"},
        {"request without runProxyProbe", decodes<RemoteDNSRouteDiagnosticRequest>, R"({"hostname":"h","port":1})"},
        {"request as array", decodes<RemoteDNSRouteDiagnosticRequest>, R"([{"hostname":"h","port":1}])"},
    };
    // EXPECT keeps the loop going after a failure, and the label tells which body was wrongly
    // accepted.
    for (const auto& c : cases) EXPECT_FALSE(c.decodes(c.text)) << c.what;

    // The same bodies decode once the fault is fixed: the table tests what it says.
    EXPECT_TRUE(decodes<RemoteDNSRouteDiagnosticResult>("{" + route + R"(,"usesRemoteDNS":false})"));
    // Together with the refused 65536 this fixes the port limit from both sides.
    EXPECT_TRUE(decodes<DNSForwarderSelfCheckProbe>(R"({"transport":"socks5","targetPort":65535,)" + probe + "}"));
}

// Covers the six pairs of earlier status and probe outcome, then the two special inputs: no probe
// and a probe with empty detail.
TEST(DNSDiagnosticsMessages, ReplacingProxyProbe) {
    struct Case {
        Status before;
        bool probeSucceeded;
        Status after;
        bool summaryKept;
    };
    // A failed probe turns any of these statuses into failed, while a successful one never
    // improves it: warning stays warning and failed stays failed. The summary survives only where
    // the resulting status is not failed, so the third row loses it even though its probe
    // succeeded.
    const Case cases[] = {
        {Status::passed, true, Status::passed, true},
        {Status::warning, true, Status::warning, true},
        {Status::failed, true, Status::failed, false},
        {Status::passed, false, Status::failed, false},
        {Status::warning, false, Status::failed, false},
        {Status::failed, false, Status::failed, false},
    };
    for (const auto& c : cases) {
        auto original = routeResult(c.before);
        auto probe = socksProbe(c.probeSucceeded, c.probeSucceeded ? "CONNECT ok" : "CONNECT refused");
        auto replaced = original.replacingProxyProbe(probe);
        SCOPED_TRACE(::testing::Message() << rawValue(c.before) << " + probe " << c.probeSucceeded);
        EXPECT_EQ(replaced.status, c.after);
        EXPECT_EQ(replaced.summary, c.summaryKept ? original.summary : "Remote DNS route probe failed");
        // The probe's text is appended after one space, as in "Rule Via proxy sends the hostname
        // to p1. CONNECT ok".
        EXPECT_EQ(replaced.detail, original.detail + " " + probe.detail);
        EXPECT_EQ(replaced.proxyProbe, probe);
        // Everything else is copied, the receiver is untouched.
        auto rest = replaced;
        // Putting back the four members that may change lets a single comparison cover all the
        // others, including members added later if equality includes them.
        rest.status = original.status;
        rest.summary = original.summary;
        rest.detail = original.detail;
        rest.proxyProbe = original.proxyProbe;
        EXPECT_EQ(rest, original);
        // Compared with a freshly built value, since original itself would hide a change made to
        // it.
        EXPECT_EQ(original, routeResult(c.before));
    }

    auto original = routeResult(Status::warning);
    // Without a probe nothing changes: no new status or summary, and no trailing space in the
    // detail.
    EXPECT_EQ(original.replacingProxyProbe(std::nullopt), original);
    // An empty probe detail still brings the separating space.
    EXPECT_EQ(original.replacingProxyProbe(socksProbe(true, "")).detail, original.detail + " ");
}

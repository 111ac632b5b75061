/*
 * Checks the JSON form of connection records and DNS runtime events in both directions. Sample
 * records are encoded and compared with literal JSON, then decoded again to show what the form
 * keeps and what it drops. For refusals, valid bodies are taken and one member is removed, added
 * or replaced, so that a single difference decides the result. Lists are covered as well: a second
 * encoder for connections must agree with the general one, and a batch of events may be an array
 * or a single object.
 */
#include "MessageTestSupport.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/ProxyConnection.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kv;
using kv::json::Json;
using kv::testing::bytes;
using kv::testing::decodes;
using kv::testing::encoded;
using kv::testing::fixedDate;

namespace {

// Upper case is the form that is written. The event body below has the same id in lower case, to
// show that reading accepts it and writing normalises it.
const char* kID = "0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B";

// Fills the optional members too, so the expected JSON in WireForm shows the complete record. The
// start time has 700 ms that the JSON form doesn't carry.
ProxyConnection sampleConnection() {
    ProxyConnection c("curl", "198.18.0.7:443", "127.0.0.1:1080", ProxyConnectionStatus::connected,
                      fixedDate(std::chrono::milliseconds(700)), "Via proxy", "www.example.test", "198.18.0.7:443",
                      "www.example.test:443", true);
    // Set afterwards because the constructor gives a record a fresh id, which no literal could
    // match.
    c.id = *UUID::fromString(kID);
    // More than 32 bits can hold, so a narrowed counter would show up in the JSON.
    c.bytesIn = 9'000'000'000;
    c.bytesOut = 12;
    return c;
}

DNSRuntimeEvent sampleEvent() {
    DNSRuntimeEvent e(std::chrono::system_clock::now(), DNSRuntimeEventKind::fakeIPAssigned, DNSRuntimeTransport::udp,
                      "curl", "www.example.test", "127.0.0.53:53", "198.18.0.7", 1, 1, "Assigned fake IP");
    e.id = *UUID::fromString(kID);
    // Replaces the current time from the constructor with a fixed one. The extra microsecond has
    // to vanish in the JSON form.
    e.timestamp = fixedDate(std::chrono::microseconds(1));
    return e;
}

// Compares the JSON forms, so a difference that the form doesn't carry, such as a fraction of a
// second, doesn't count here.
void expectSameConnection(const ProxyConnection& a, const ProxyConnection& b) {
    EXPECT_EQ(encoded(a), encoded(b));
}

// Required members of each record, in their JSON form.
const char* kConnectionBody = R"("id":"0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B","source":"curl","destination":"d:1",
    "proxy":"p:2","status":"failed","bytesIn":0,"bytesOut":0,"startTime":"2024-03-05T06:07:08Z","ruleName":"r")";
// Like the connection body, it has no braces, so that object() can append members and without()
// can remove one.
const char* kEventBody = R"("id":"0f8e7d6c-5b4a-4938-8271-605f4e3d2c1b","timestamp":"2024-03-05T06:07:08Z",
    "kind":"forwarded","transport":"tcp","appName":"a","detail":"d")";

// Extra members go after a comma, and an empty extra adds no comma, because a trailing one would
// be invalid JSON.
std::string object(std::string body, std::string_view extra = {}) {
    if (!extra.empty()) body += "," + std::string(extra);
    return "{" + body + "}";
}

// Drops one member from a body: `key` must appear in it.
std::string without(std::string_view body, std::string_view key) {
    auto j = Json::parse("{" + std::string(body) + "}");
    j.erase(std::string(key));
    return j.dump();
}

}  // namespace

// Both records get identical arguments, so the ids can differ only because the constructor makes a
// new one for each.
TEST(ProxyConnection, NewConnectionHasFreshIdAndZeroCounters) {
    ProxyConnection a("app", "1.2.3.4:80", "127.0.0.1:1080", ProxyConnectionStatus::connecting, fixedDate(), "r");
    ProxyConnection b("app", "1.2.3.4:80", "127.0.0.1:1080", ProxyConnectionStatus::connecting, fixedDate(), "r");
    EXPECT_NE(a.id, b.id);
    EXPECT_FALSE(a.id.isNil());
    EXPECT_EQ(a.bytesIn, 0);
    EXPECT_EQ(a.bytesOut, 0);
    EXPECT_FALSE(a.usesRemoteDNS);
}

TEST(ProxyConnection, WireForm) {
    auto c = sampleConnection();
    EXPECT_EQ(encoded(c), Json::parse(R"({"id":"0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B","source":"curl",
        "destination":"198.18.0.7:443","proxy":"127.0.0.1:1080","status":"connected","bytesIn":9000000000,
        "bytesOut":12,"startTime":"2024-03-05T06:07:08Z","ruleName":"Via proxy","resolvedHostname":"www.example.test",
        "endpointAddress":"198.18.0.7:443","proxyTarget":"www.example.test:443","usesRemoteDNS":true})"));

    auto back = json::decode<ProxyConnection>(json::encode(c));
    EXPECT_EQ(back.startTime, fixedDate());  // fraction gone
    // The fraction was lost on the way, so it is put back before the rest of the record is
    // compared.
    back.startTime = c.startTime;
    expectSameConnection(back, c);

    // Empty optionals are left out; usesRemoteDNS is always written.
    ProxyConnection plain("a", "d:1", "p:2", ProxyConnectionStatus::disconnected, fixedDate(), "r");
    auto j = encoded(plain);
    EXPECT_FALSE(j.contains("resolvedHostname") || j.contains("endpointAddress") || j.contains("proxyTarget"));
    EXPECT_EQ(j["usesRemoteDNS"], false);
    EXPECT_EQ(j["id"].get<std::string>(), plain.id.uuidString());
}

// The direct writer of a list gives the document form's bytes.
TEST(ProxyConnection, DirectListEncodingMatchesDocumentForm) {
    auto full = sampleConnection();
    ProxyConnection plain("a", "d:1", "p:2", ProxyConnectionStatus::disconnected, fixedDate(), "r");
    // Text that needs escaping or isn't ASCII, an empty rule name, a negative counter, and an
    // optional that is present but empty, which isn't the same as absent.
    ProxyConnection odd("应用 \"quoted\"\n", "[::1]:443", "p:2", ProxyConnectionStatus::failed, fixedDate(), "");
    odd.bytesIn = -1;
    odd.endpointAddress = "";
    ProxyConnection invalid = plain;
    // These two bytes aren't valid UTF-8, so both encoders must also agree on how they treat a
    // text that can't be written as it stands.
    invalid.source = "bad \xc0\xaf";
    // Start times that share the encoder's per-second texts, and ones that take each other's place.
    std::vector<ProxyConnection> times;
    // Second 0 comes back after 1 and 8, so a text remembered for another second would give a
    // wrong start time. The 250 ms added below must not change the text.
    for (auto offset : {0, 1, 8, 0, 16, -3, -11}) {
        times.push_back(plain);
        times.back().startTime = fixedDate() + std::chrono::seconds(offset) + std::chrono::milliseconds(250);
    }
    // Replaces the last entry with a time 400 days before the default Date, which makes its count
    // negative, where rounding to whole seconds can go the other way.
    times.back().startTime = Date{} - std::chrono::hours(24 * 400);
    const std::vector<std::vector<ProxyConnection>> lists = {{}, {full}, {plain, full, odd}, {full, invalid}, times};
    for (std::size_t i = 0; i < std::size(lists); ++i) {
        // The output of json::encode is the reference. The comparison is byte for byte, so even a
        // different member order fails.
        auto direct = encodeConnections(lists[i]), document = json::encode(lists[i]);
        EXPECT_EQ(std::string(direct.begin(), direct.end()), std::string(document.begin(), document.end()))
            << "list " << i;
    }
}

TEST(ProxyConnection, ReadingDefaultsAndRefusals) {
    struct Accepted {
        std::string text;
        bool usesRemoteDNS;
    };
    // A missing or null usesRemoteDNS reads as false, a null optional reads as absent, and an
    // unknown member is ignored.
    const Accepted accepted[] = {
        {object(kConnectionBody), false},
        {object(kConnectionBody, R"("usesRemoteDNS":null)"), false},
        {object(kConnectionBody, R"("usesRemoteDNS":true,"unknown":5,"proxyTarget":null)"), true},
        {object(kConnectionBody, R"("usesRemoteDNS":false)"), false},
    };
    for (const auto& a : accepted) {
        auto c = json::tryDecode<ProxyConnection>(bytes(a.text));
        ASSERT_TRUE(c) << a.text;
        EXPECT_EQ(c->usesRemoteDNS, a.usesRemoteDNS) << a.text;
        EXPECT_FALSE(c->proxyTarget);
        EXPECT_EQ(c->status, ProxyConnectionStatus::failed);
    }

    // Starts with the nine required members, leaving out one at a time, and goes on to members of
    // the wrong type or value.
    std::vector<std::string> refused;
    for (const char* key : {"id", "source", "destination", "proxy", "status", "bytesIn", "bytesOut", "startTime",
                            "ruleName"})
        refused.push_back(without(kConnectionBody, key));
    for (const char* extra : {R"("usesRemoteDNS":"true")", R"("resolvedHostname":5)"})
        refused.push_back(object(kConnectionBody, extra));
    // The text to replace must occur in the body. If it doesn't, find returns npos and replace
    // throws std::out_of_range, so an edit of the body can't silently turn these cases into the
    // unchanged, valid record.
    auto replaced = [](std::string_view from, std::string_view to) {
        std::string body = kConnectionBody;
        body.replace(body.find(from), from.size(), to);
        return "{" + body + "}";
    };
    refused.push_back(replaced(R"("status":"failed")", R"("status":"Failed")"));
    // This is 2^63, one more than a signed 64-bit integer can hold. It must be refused, not
    // wrapped to a negative count.
    refused.push_back(replaced(R"("bytesIn":0)", R"("bytesIn":9223372036854775808)"));
    refused.push_back(replaced(R"("bytesIn":0)", R"("bytesIn":null)"));
    // Whole seconds are required on reading as well: a fraction is refused, not cut off.
    refused.push_back(replaced(R"("startTime":"2024-03-05T06:07:08Z")", R"("startTime":"2024-03-05T06:07:08.1Z")"));
    refused.push_back(replaced(R"("id":"0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B")", R"("id":"0F8E7D6C")"));
    for (const auto& text : refused) EXPECT_FALSE(decodes<ProxyConnection>(text)) << text;
}

TEST(ProxyConnection, TableIsAnArray) {
    std::vector<ProxyConnection> table{sampleConnection(), ProxyConnection("a", "d:1", "p:2",
                                                                           ProxyConnectionStatus::failed, {}, "r")};
    auto back = json::decode<std::vector<ProxyConnection>>(json::encode(table));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].id, table[1].id);
    EXPECT_EQ(json::decode<std::vector<ProxyConnection>>(bytes("[]")).size(), 0u);
    // One bad element fails the whole table.
    EXPECT_FALSE(decodes<std::vector<ProxyConnection>>("[" + object(kConnectionBody) + ",{}]"));
    // A single record without the array is refused here, unlike the batch of DNS events further
    // down.
    EXPECT_FALSE(decodes<std::vector<ProxyConnection>>(object(kConnectionBody)));
}

TEST(DNSRuntimeEvent, WireForm) {
    auto e = sampleEvent();
    EXPECT_EQ(encoded(e), Json::parse(R"({"id":"0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B",
        "timestamp":"2024-03-05T06:07:08Z","kind":"fakeIPAssigned","transport":"udp","appName":"curl",
        "hostname":"www.example.test","endpoint":"127.0.0.53:53","fakeIP":"198.18.0.7","qtype":1,"qclass":1,
        "detail":"Assigned fake IP"})"));
    auto back = json::decode<DNSRuntimeEvent>(json::encode(e));
    EXPECT_EQ(back.timestamp, fixedDate());
    back.timestamp = e.timestamp;
    EXPECT_EQ(encoded(back), encoded(e));

    DNSRuntimeEvent bare(std::chrono::system_clock::now(), DNSRuntimeEventKind::skipped,
                         DNSRuntimeTransport::tcpConnect, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, "d");
    // The five optional members are left out, which leaves id, timestamp, kind, transport, appName
    // and detail.
    EXPECT_EQ(encoded(bare).size(), 6u);
    EXPECT_LE(std::chrono::system_clock::now() - bare.timestamp, std::chrono::minutes(1));
}

TEST(DNSRuntimeEvent, ReadingDefaultsAndRefusals) {
    // 65535 is the largest value 16 bits can hold and must be accepted. The null hostname reads as
    // absent, and the unknown member is ignored.
    auto e = json::decode<DNSRuntimeEvent>(bytes(object(kEventBody, R"("qtype":65535,"hostname":null,"x":[])")));
    EXPECT_EQ(e.id.uuidString(), "0F8E7D6C-5B4A-4938-8271-605F4E3D2C1B");
    EXPECT_EQ(e.qtype, 65535);
    EXPECT_FALSE(e.qclass);
    EXPECT_FALSE(e.hostname);
    EXPECT_EQ(e.transport, DNSRuntimeTransport::tcp);

    std::vector<std::string> refused;
    for (const char* key : {"id", "timestamp", "kind", "transport", "appName", "detail"})
        refused.push_back(without(kEventBody, key));
    // One past the 16-bit range, a negative number, a number given as text, and a number where
    // text belongs.
    for (const char* extra : {R"("qtype":65536)", R"("qclass":-1)", R"("qtype":"1")", R"("fakeIP":1)"})
        refused.push_back(object(kEventBody, extra));
    // A display name, a raw value in the wrong case and the beginning of a raw value: the kind has
    // to match exactly.
    for (const char* kind : {"SERVFAIL", "Forwarded", "fakeIP"}) {
        auto j = Json::parse(object(kEventBody));
        j["kind"] = kind;
        refused.push_back(j.dump());
    }
    for (const auto& text : refused) EXPECT_FALSE(decodes<DNSRuntimeEvent>(text)) << text;
}

// A single event may come without an array and then makes a batch of one. An empty array is a
// valid batch of none.
TEST(DNSRuntimeEvent, BatchIsArrayOrOneEvent) {
    auto one = object(kEventBody);
    EXPECT_EQ(decodeDNSRuntimeEventBatch(bytes("[" + one + "," + one + "]")).size(), 2u);
    EXPECT_EQ(decodeDNSRuntimeEventBatch(bytes("[]")).size(), 0u);
    auto single = decodeDNSRuntimeEventBatch(bytes(one));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].kind, DNSRuntimeEventKind::forwarded);
    // One bad element fails the whole batch with DecodeError, so a caller doesn't get the good
    // events before it.
    for (std::string bad : {"[" + one + ",{}]", std::string("{}"), std::string("not json"), std::string("5")})
        EXPECT_THROW(decodeDNSRuntimeEventBatch(bytes(bad)), json::DecodeError) << bad;
}

TEST(DNSRuntimeEventKind, Properties) {
    struct Row {
        DNSRuntimeEventKind kind;
        const char* raw;
        const char* display;
        bool error;
        bool lowNoise;
    };
    // The raw value is what goes into the JSON, and the display name can differ from it, as
    // servFail and SERVFAIL do. Two kinds count as errors and two others as low noise, and no kind
    // is both.
    const Row rows[] = {
        {DNSRuntimeEventKind::fakeIPAssigned, "fakeIPAssigned", "Fake IP", false, false},
        {DNSRuntimeEventKind::forwarded, "forwarded", "Forwarded", false, true},
        {DNSRuntimeEventKind::noData, "noData", "NODATA", false, false},
        {DNSRuntimeEventKind::servFail, "servFail", "SERVFAIL", true, false},
        {DNSRuntimeEventKind::failClosed, "failClosed", "Fail Closed", true, false},
        {DNSRuntimeEventKind::skipped, "skipped", "Skipped", false, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(rawValue(r.kind), r.raw);
        // Checked in both directions, so a kind that can be written can be read back as the same
        // kind.
        EXPECT_EQ(fromRawValue<DNSRuntimeEventKind>(r.raw), r.kind);
        EXPECT_EQ(displayName(r.kind), r.display);
        EXPECT_EQ(isDNSRuntimeError(r.kind), r.error) << r.raw;
        EXPECT_EQ(isDNSRuntimeLowNoiseAggregateCandidate(r.kind), r.lowNoise) << r.raw;
    }
    EXPECT_EQ(rawValue(DNSRuntimeTransport::tcpConnect), "tcpConnect");
    EXPECT_EQ(rawValue(ProxyConnectionStatus::disconnected), "disconnected");
}

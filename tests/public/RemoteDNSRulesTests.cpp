#include "public/ProxyProfile/ProxyProfileProvider.hpp"
#include "RuleEngineTestSupport.hpp"

#include <gtest/gtest.h>

using kv::ProxyProfileProvider;
using kv::log::Level;
using namespace kv::testing;

namespace {

// The exclusion text goes into the XML unescaped, so a caller must not pass < or & in it. An empty
// string still yields an ExclusionList element, which is a different case from giving profileXML
// no resolve options.
std::string resolve(const std::string& exclusion, bool onlyFromList = false, bool remote = true) {
    return std::string("<ViaProxy enabled=\"") + (remote ? "true" : "false") + "\"/><ExclusionList OnlyFromListMode=\"" +
           (onlyFromList ? "true" : "false") + "\">" + exclusion + "</ExclusionList>";
}

}  // namespace

TEST(RemoteDNSDecisions, ManagedHostNames) {
    // Off has no targets and would cover every name, so a.shop.test would turn true if that rule
    // were honoured. Separators holds only empty entries and must match nothing: as a catch-all,
    // its Block action would make corp.test managed.
    const auto rules = ruleXML("Off", "Block", "", "", "", "", false) +
                       ruleXML("LocalDirect", "Direct", "", "*.shop.test;direct.test") +
                       ruleXML("ScopedDirect", "Direct", "", "scoped.test", "", "curl") +
                       ruleXML("Proxied", "Proxy", "p1", "a.shop.test; Shop.Test ;*.corp.test;host?.lan;1.2.3.4;scoped.test") +
                       ruleXML("Lower", "proxy", "p1", "lower.test") +
                       ruleXML("Addresses", "Block", "", "10.0.0.0-10.255.255.255;10.0.0.0/8;10.1.*.*") +
                       ruleXML("Separators", "Block", "", ";;");
    ProxyProfileProvider engine(profileXML(proxyXML("p1", "SOCKS5"), rules, resolve("")), realTime());
    struct Case {
        const char* host;
        bool managed;
    };
    const Case cases[] = {
        {"  Shop.TEST. ", true},
        {"1.2.3.4", false},       // a literal never asks the rules
        {"a.shop.test", false},   // an earlier Direct rule for all applications wins
        {"scoped.test", true},    // a Direct rule with applications is passed over
        {"b.corp.test", true},
        {"a.b.corp.test", true},
        {"corp.test", false},
        {"host1.lan", true},
        {"host12.lan", false},
        {"lower.test", false},    // action type compared exactly
        {"10.2.0.1.test", false},
        {"10.1.x.y", true},       // an address wildcard is a name pattern here
        {"10.0.0.0/8", true},     // and so is a CIDR text
        {"", false},
        {" . ", false},
    };
    // The application is Safari throughout, so the table does not show what curl, the application
    // ScopedDirect names, would get for scoped.test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(engine.shouldSynthesizeFakeIP(c.host, "Safari"), c.managed);
    }
    RuleLogCapture log(Level::info);
    // Only the log matters here, so the result is dropped. The message must carry the cleaned
    // name, without blanks or final dot.
    engine.shouldSynthesizeFakeIP(" nowhere.test. ", std::nullopt);
    EXPECT_TRUE(log.has(Level::info, "DNS fake-IP 跳过未匹配代理规则的域名: nowhere.test"));
    EXPECT_EQ(engine.ruleForHostname("SHOP.test")->name, "Proxied");

    // A Proxy rule without targets, or with an empty text, covers every name; 01.2.3.4 is no literal.
    for (const char* targets : {"", "-"}) {
        // The profile defines no proxy although the rule names p1: the fake-IP decision rests on
        // the rule and does not require its proxy to exist.
        ProxyProfileProvider all(profileXML("", ruleXML("All", "Proxy", "p1", targets), resolve("")), realTime());
        EXPECT_TRUE(all.shouldSynthesizeFakeIP("anything.test", "x"));
        EXPECT_TRUE(all.shouldSynthesizeFakeIP("01.2.3.4", "x"));
        // A literal is refused even under a catch-all rule, so the refusal does not depend on the
        // targets.
        EXPECT_FALSE(all.shouldSynthesizeFakeIP("1.2.3.4", "x"));
    }
    // The ViaProxy switch outranks the catch-all rule: no fake IP is made, and the endpoint
    // address stays the target although a hostname is at hand.
    ProxyProfileProvider off(profileXML("", ruleXML("All", "Proxy", "p1"), resolve("", false, false)), realTime());
    EXPECT_FALSE(off.shouldSynthesizeFakeIP("anything.test", "x"));
    EXPECT_EQ(off.resolvedProxyTargetHost("198.18.0.1", "anything.test"), "198.18.0.1");
}

TEST(RemoteDNSDecisions, ExclusionList) {
    struct Case {
        std::string exclusion;  // nullptr-like "<default>": no resolve options
        bool onlyFromList;
        const char* host;
        bool excluded;
    };
    // List mode flips the answer: printer matches %SimpleHostnames%, so it is excluded in normal
    // mode and kept in list mode, and printer.lan gets the opposite. An empty list in list mode
    // therefore excludes shop.test, yet a host that is blank after trimming is not excluded.
    // Entries are trimmed and compared without case, and an empty entry matches nothing. Without
    // resolve options, defaults apply that cover localhost, the dotless nas and the .local and
    // .lan names.
    const Case cases[] = {
        {"%SimpleHostnames%", false, "printer", true},
        {"%SimpleHostnames%", false, "printer.lan", false},
        {" .%simplehostNAMES%. ", true, "printer", false},
        {"%SimpleHostnames%", true, "printer.lan", true},
        {"%ComputerName%", false, "mac", false},
        {"%ComputerName%", true, "mac", true},
        {"", true, "shop.test", true},
        {"", true, " .. ", false},
        {"", false, "shop.test", false},
        {" *.LOCAL ; ;Exact.Test", false, "tv.local", true},
        {" *.LOCAL ; ;Exact.Test", false, "EXACT.test.", true},
        {" *.LOCAL ; ;Exact.Test", false, "local", false},
        {"<default>", false, "localhost", true},
        {"<default>", false, "nas", true},
        {"<default>", false, "tv.local", true},
        {"<default>", false, "box.lan", true},
        {"<default>", false, "shop.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exclusion + " / " + c.host);
        // The marker leaves the resolve options out, so the defaults apply; an empty exclusion
        // instead passes options whose list is empty.
        auto options = c.exclusion == "<default>" ? std::string() : resolve(c.exclusion, c.onlyFromList);
        ProxyProfileProvider engine(profileXML("", "", options), realTime());
        EXPECT_EQ(engine.isExcludedFromRemoteDNS(c.host), c.excluded);
    }
    // Settings given by the caller take the place of the profile's own.
    ProxyProfileProvider engine(profileXML("", ""), realTime());
    kv::ProxyProfile::DNSSettings settings;
    settings.exclusionList = "*.test";
    EXPECT_TRUE(engine.isExcludedFromRemoteDNS("shop.test", settings));
    // The table shows localhost excluded for a profile without options, so false here proves that
    // the passed settings replace the defaults and are not merged with them.
    EXPECT_FALSE(engine.isExcludedFromRemoteDNS("localhost", settings));
}

TEST(RemoteDNSDecisions, ProxyTargetHostAndProxyLookup) {
    // h1 comes first but is not SOCKS5, so firstSOCKS5Proxy has to skip it. s1 and s2 hold the
    // same credentials, with authentication off in one and on in the other.
    const auto proxies =
        proxyXML("h1", "https", 8443) +
        // Attribute form keeps the blanks around the type.
        "<Proxy id=\"s1\" type=\" socks5 \"><Options/><Port>1080</Port><Address>127.0.0.1</Address>"
        "<Authentication><enabled>false</enabled><Username>u</Username><Password>pw</Password></Authentication></Proxy>" +
        proxyXML("s2", "SOCKS5", 1081, "::1",
                 "<Authentication><enabled>true</enabled><Username>u</Username><Password>pw</Password></Authentication>");
    // The profile has no rules, so the target choices below need no rule match; they turn on the
    // exclusion list and the form of the hostname.
    ProxyProfileProvider engine(profileXML(proxies, "", resolve("*.lan")), realTime());
    RuleLogCapture log;
    // Blanks and the final dot are removed but the case is kept: the result is Shop.Test, not
    // shop.test.
    EXPECT_EQ(engine.resolvedProxyTargetHost("198.18.0.1", " Shop.Test. "), "Shop.Test");
    EXPECT_TRUE(log.has(Level::info, "DNS目标选择: 使用 remote hostname Shop.Test 交由 SOCKS5 代理解析"));
    EXPECT_EQ(engine.resolvedProxyTargetHost("198.18.0.1", "printer.lan"), "198.18.0.1");
    EXPECT_TRUE(log.has(Level::debug, "DNS目标选择: 使用 endpoint host 198.18.0.1"));
    // With a literal or no hostname at all there is no name for the proxy to resolve, so the
    // endpoint address is kept.
    EXPECT_EQ(engine.resolvedProxyTargetHost("198.18.0.1", "10.1.2.3"), "198.18.0.1");
    EXPECT_EQ(engine.resolvedProxyTargetHost("198.18.0.1", std::nullopt), "198.18.0.1");

    auto s1 = engine.getProxyInfo("s1");
    ASSERT_TRUE(s1);
    // The type comes back trimmed and upper-cased, and the credentials are absent because
    // authentication is disabled. The log message checked next prints the raw type instead, hence
    // the doubled blanks around socks5.
    EXPECT_EQ(*s1, (ProxyProfileProvider::ProxyInfo{"s1", "127.0.0.1", 1080, "SOCKS5", true, std::nullopt, std::nullopt}));
    EXPECT_TRUE(log.has(Level::verbose, "找到代理:  socks5  127.0.0.1:1080 (ID: s1)"));
    auto s2 = engine.getProxyInfo("s2");
    EXPECT_EQ(s2->username, "u");
    EXPECT_EQ(s2->password, "pw");
    EXPECT_EQ(engine.getProxyInfo("h1")->type, "HTTPS");
    EXPECT_FALSE(engine.getProxyInfo("h1")->isSOCKS5);
    // Proxy IDs are compared with case, so S1 does not find s1.
    EXPECT_FALSE(engine.getProxyInfo("S1"));
    EXPECT_TRUE(log.has(Level::warning, "未找到ID为 S1 的代理"));
    // back() is the newest record, so no call that logs may be placed between the failed lookup
    // and this line.
    EXPECT_EQ(log.records().back().functionName, "getProxyInfo(proxyID:)");

    EXPECT_EQ(engine.firstSOCKS5Proxy()->id, "s1");
    ProxyProfileProvider none(profileXML(proxyXML("h1", "https"), ""), realTime());
    EXPECT_FALSE(none.firstSOCKS5Proxy());
    // Runs after the lookups so that the records include the one for s2, whose password is in use.
    // A logged host, ID or type containing the letters pw would trip this check too.
    for (const auto& r : log.records()) EXPECT_EQ(r.message.find("pw"), std::string::npos) << r.message;
}

// ---- route diagnostic

namespace {

using Status = kv::DNSForwarderSelfCheckStatus;
using RouteAction = kv::RemoteDNSRouteDiagnosticAction;
using Result = kv::RemoteDNSRouteDiagnosticResult;

const std::string kRouteProxies = proxyXML("s1", "SOCKS5", 1080) + proxyXML("h1", "https", 8443);
// The targets do not overlap, so a host can reach only one of these rules. Missing names a proxy
// ID that kRouteProxies lacks, and Socks adds an address literal and a 300-character name for the
// last table rows.
const std::string kRouteRules =
    ruleXML("Blocker", "Block", "", "blocked.test") + ruleXML("Local", "Direct", "", "direct.test") +
    ruleXML("AppOnly", "Proxy", "s1", "app.test", "", "curl") + ruleXML("Missing", "Proxy", "nope", "missing.test") +
    ruleXML("Https", "Proxy", "h1", "https.test") + ruleXML("Odd", "proxy", "s1", "odd.test") +
    ruleXML("Socks", "Proxy", "s1", "shop.test;10.1.2.3;" + std::string(300, 'x'));

// Sets the fields the rows have in common and leaves the others at their defaults. Those defaults
// are expectations too: a row that does not set targetHost asserts that the provider leaves it
// unset.
Result expectedResult(Status status, const std::string& host, std::uint16_t port, RouteAction action,
                      const std::string& summary, const std::string& detail) {
    Result r;
    r.status = status;
    r.hostname = host;
    r.port = port;
    r.action = action;
    r.summary = summary;
    r.detail = detail;
    return r;
}

}  // namespace

TEST(RouteDiagnostic, EveryResultRow) {
    // The three providers differ only in resolve options: remote on, remote off, and none given.
    // The last two must lead to the same "Remote DNS is disabled" outcome.
    ProxyProfileProvider engine(profileXML(kRouteProxies, kRouteRules, resolve("*.lan")), realTime());
    ProxyProfileProvider localMode(profileXML(kRouteProxies, kRouteRules, resolve("*.lan", false, false)), realTime());
    ProxyProfileProvider noOptions(profileXML(kRouteProxies, kRouteRules), realTime());
    // The request carries no address, so the provider supplies this one as the endpoint. It
    // remains the targetHost in rows where the hostname is not passed on.
    const std::string fake = "198.18.0.1";
    // Starts with a blank because it follows a finished sentence. It is expected only when no
    // application name is given; a name of one blank counts as given, so the odd.test row lacks
    // it.
    const std::string appHint =
        " If this profile uses app-scoped rules, rerun with the target app name; app-scoped rules are skipped without "
        "app context.";

    struct Case {
        const char* name;
        const ProxyProfileProvider* engine;
        kv::RemoteDNSRouteDiagnosticRequest request;
        Result expected;
    };
    // Takes the result by value, so a row can set its extra fields inside the table initializer.
    auto row = [&](Result r, auto&& fill) {
        fill(r);
        return r;
    };
    const std::string longHost(300, 'x');
    // Earlier outcomes win: Shop.Test would match the Socks rule, but local mode answers first,
    // and printer.lan reports the exclusion and not a missing match. Invalid input leaves
    // targetHost unset while still echoing port and application. A Block match is reported as
    // passed, a Direct match as a warning.
    const Case cases[] = {
        {"1 empty host", &engine, {" .. ", 443, std::nullopt, true},
         expectedResult(Status::failed, "", 443, RouteAction::invalidInput, "Invalid route diagnostic target",
                        "Enter a hostname and a non-zero port.")},
        {"1 port 0", &engine, {"shop.test", 0, "curl", false},
         row(expectedResult(Status::failed, "shop.test", 0, RouteAction::invalidInput, "Invalid route diagnostic target",
                            "Enter a hostname and a non-zero port."),
             [](Result& r) { r.appName = "curl"; })},
        {"2 local mode", &localMode, {" Shop.Test. ", 443, std::nullopt, false},
         row(expectedResult(Status::warning, "Shop.Test", 443, RouteAction::unavailable, "Remote DNS is disabled",
                            "This profile will not use SOCKS5 hostname connect for Shop.Test:443."),
             [&](Result& r) { r.targetHost = fake; })},
        {"2 no options", &noOptions, {"shop.test", 80, std::nullopt, false},
         row(expectedResult(Status::warning, "shop.test", 80, RouteAction::unavailable, "Remote DNS is disabled",
                            "This profile will not use SOCKS5 hostname connect for shop.test:80."),
             [&](Result& r) { r.targetHost = fake; })},
        {"3 excluded", &engine, {"printer.lan", 631, std::nullopt, false},
         row(expectedResult(Status::warning, "printer.lan", 631, RouteAction::unavailable,
                            "Remote DNS excludes this hostname", "printer.lan is excluded by the profile DNS exclusion list."),
             [&](Result& r) { r.targetHost = fake; })},
        {"4 app-scoped rule without app", &engine, {"app.test", 443, std::nullopt, false},
         row(expectedResult(Status::warning, "app.test", 443, RouteAction::noMatch, "No matching profile rule",
                            "app.test:443 did not match a Proxy, Direct, or Block rule during TCP rematch." + appHint),
             [&](Result& r) { r.targetHost = fake; })},
        {"4 unknown action type, blank app", &engine, {"odd.test", 443, " ", false},
         row(expectedResult(Status::warning, "odd.test", 443, RouteAction::noMatch, "No matching profile rule",
                            "odd.test:443 did not match a Proxy, Direct, or Block rule during TCP rematch."),
             [&](Result& r) { r.targetHost = fake; r.appName = " "; })},
        {"5 block", &engine, {"blocked.test", 443, std::nullopt, false},
         row(expectedResult(Status::passed, "blocked.test", 443, RouteAction::block, "Matched Block rule",
                            "blocked.test:443 will be blocked by rule Blocker."),
             [&](Result& r) { r.targetHost = fake; r.ruleName = "Blocker"; })},
        {"6 direct", &engine, {"direct.test", 80, std::nullopt, false},
         row(expectedResult(Status::warning, "direct.test", 80, RouteAction::direct, "Matched Direct rule",
                            "direct.test:80 will not use Remote DNS because rule Local is Direct."),
             [&](Result& r) { r.targetHost = fake; r.ruleName = "Local"; })},
        {"7 missing proxy", &engine, {"missing.test", 443, std::nullopt, false},
         row(expectedResult(Status::failed, "missing.test", 443, RouteAction::proxy, "Matched missing proxy",
                            "Rule Missing references proxy nope, but the proxy is not present in the profile."),
             [&](Result& r) {
                 // Only the ID written in the rule is known, so endpoint and type stay unset and
                 // the target remains the fake address.
                 r.targetHost = fake;
                 r.ruleName = "Missing";
                 r.proxyID = "nope";
                 r.proxySupported = false;
             })},
        {"8 not SOCKS5", &engine, {"https.test", 443, std::nullopt, false},
         row(expectedResult(Status::failed, "https.test", 443, RouteAction::proxy, "Matched unsupported Remote DNS route",
                            "Rule Https uses HTTPS, but runtime Remote DNS currently supports SOCKS5."),
             [&](Result& r) {
                 // The hostname is still chosen as target and counted as Remote DNS; the row fails
                 // because of the proxy type.
                 r.ruleName = "Https";
                 r.proxyID = "h1";
                 r.proxyEndpoint = "127.0.0.1:8443";
                 r.proxyType = "HTTPS";
                 r.proxySupported = false;
                 r.targetHost = "https.test";
                 r.usesRemoteDNS = true;
                 r.socks5AddressType = "domain";
             })},
        {"9 SOCKS5 with app", &engine, {"app.test", 443, "Curl", true},
         row(expectedResult(Status::passed, "app.test", 443, RouteAction::proxy, "Matched SOCKS5 Remote DNS route",
                            "Rule AppOnly will send app.test:443 to proxy s1 as a SOCKS5 domain connect target."),
             [&](Result& r) {
                 // Curl matches the rule's curl without regard to case, and the result echoes the
                 // name as given. The same host without an application ends in noMatch above.
                 r.appName = "Curl";
                 r.ruleName = "AppOnly";
                 r.proxyID = "s1";
                 r.proxyEndpoint = "127.0.0.1:1080";
                 r.proxyType = "SOCKS5";
                 r.proxySupported = true;
                 r.targetHost = "app.test";
                 r.usesRemoteDNS = true;
                 r.socks5AddressType = "domain";
             })},
        {"9 name too long for SOCKS5", &engine, {longHost, 443, std::nullopt, false},
         row(expectedResult(Status::passed, longHost, 443, RouteAction::proxy, "Matched SOCKS5 Remote DNS route",
                            "Rule Socks will send " + longHost + ":443 to proxy s1 as a SOCKS5 domain connect target."),
             [&](Result& r) {
                 // SOCKS5 keeps a domain's length in one byte, so 255 is the limit and a
                 // 300-character name has no address type. That is why socks5AddressType is not
                 // set here.
                 r.ruleName = "Socks";
                 r.proxyID = "s1";
                 r.proxyEndpoint = "127.0.0.1:1080";
                 r.proxyType = "SOCKS5";
                 r.proxySupported = true;
                 r.targetHost = longHost;
                 r.usesRemoteDNS = true;
             })},
        {"10 address literal", &engine, {"10.1.2.3", 443, std::nullopt, false},
         row(expectedResult(Status::failed, "10.1.2.3", 443, RouteAction::proxy, "Matched unsupported Remote DNS route",
                            "Rule Socks matched SOCKS5 proxy s1, but this hostname will not be sent as a SOCKS5 domain "
                            "connect target."),
             [&](Result& r) {
                 // The literal matches the Socks rule as a target, but is not sent as a name. The
                 // target therefore falls back to the fake address, and ipv4 describes that
                 // address.
                 r.ruleName = "Socks";
                 r.proxyID = "s1";
                 r.proxyEndpoint = "127.0.0.1:1080";
                 r.proxyType = "SOCKS5";
                 r.proxySupported = true;
                 r.targetHost = fake;
                 r.usesRemoteDNS = false;
                 r.socks5AddressType = "ipv4";
             })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller supplies the time, so giving the same value to the call and the expectation
        // makes the timestamps agree.
        const kv::Date at = std::chrono::system_clock::now();
        auto result = c.engine->diagnoseRemoteDNSRoute(c.request, at);
        auto expected = c.expected;
        expected.timestamp = at;
        // Comparing JSON text checks the serialized fields together, including those a row leaves
        // unset, and prints both sides on a mismatch.
        EXPECT_EQ(nlohmann::json(result).dump(), nlohmann::json(expected).dump());
    }
}

TEST(RouteDiagnostic, RematchSharesTheFlowCache) {
    ProxyProfileProvider engine(profileXML(kRouteProxies, kRouteRules, resolve("")), realTime());
    RuleLogCapture log;
    kv::RemoteDNSRouteDiagnosticRequest request{"shop.test", 443, std::nullopt, false};
    // The first call stores the match and the second reads it back, so exactly one cache-hit
    // message is expected after both.
    auto first = engine.diagnoseRemoteDNSRoute(request, {});
    auto second = engine.diagnoseRemoteDNSRoute(request, {});
    EXPECT_EQ(first.summary, second.summary);
    EXPECT_EQ(log.count("从缓存中找到匹配结果: addr=198.18.0.1|port=443|host=shop.test|app="), 1u);
    // A real flow to the fake address with the same key is answered from that entry.
    engine.matchTrafficAction("198.18.0.1", "443", std::nullopt, "SHOP.test");
    EXPECT_EQ(log.count("从缓存中找到匹配结果: addr=198.18.0.1|port=443|host=shop.test|app="), 2u);
    EXPECT_EQ(ProxyProfileProvider::socks5AddressType("::1"), "ipv6");
    // An empty host yields no type at all, not an empty string or "domain".
    EXPECT_EQ(ProxyProfileProvider::socks5AddressType(""), std::nullopt);
}

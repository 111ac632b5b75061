/*
 * Checks how proxy profiles are written to XML and read back. Writer tests compare exact text and
 * then read it again, since what is written must come back with the same values apart from rule
 * ids and the disabled mark. Reader tests use tables: accepted documents come with a check
 * function, refused ones with the part that the error must name. The sample values are marked with
 * telltale words, so a message that repeats one is caught. The rest covers white space, line
 * breaks and the DNS settings derived from the Resolve element.
 */
#include "public/ProxyProfile/ProxyProfile.hpp"
#include "public/ProxyProfile/ProfileBytes.hpp"
#include "public/ProxyProfile/ProfileText.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

using kv::ProxyProfile;
using kv::ProxyProfileError;
using Proxy = ProxyProfile::ProxyList::Proxy;
using Rule = ProxyProfile::RuleList::Rule;
using Mode = ProxyProfile::DNSSettings::Mode;

namespace kv {
// googletest finds this function through the argument's namespace, so it has to stand in kv.
// Failed comparisons then show the profile as XML, followed by the rule ids, which the XML leaves
// out although they take part in equality.
void PrintTo(const ProxyProfile& p, std::ostream* os) {
    *os << p.toXML();
    for (const auto& r : p.ruleList.rule) *os << " id=" << r.id;
}
}  // namespace kv

namespace {

// Wraps a fragment in the root element. The helpers below also add the list that is not under
// test, empty, because a profile without ProxyList or RuleList is refused and the test would fail
// for the wrong reason.
std::string doc(const std::string& body) { return "<ProxyProfile>" + body + "</ProxyProfile>"; }
// A complete proxy and, further down, a complete rule. They go in front of a broken one, so that
// the error has to carry index 1 and not simply the first position.
const std::string kProxy =
    "<Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>127.0.0.1</Address></Proxy>";
std::string withRule(const std::string& rule) { return doc("<ProxyList/><RuleList>" + rule + "</RuleList>"); }
std::string withProxy(const std::string& proxy) { return doc("<ProxyList>" + proxy + "</ProxyList><RuleList/>"); }
std::string withResolve(const std::string& resolve) {
    return doc("<Options><Resolve>" + resolve + "</Resolve></Options><ProxyList/><RuleList/>");
}
const std::string kRule = "<Rule><enabled>true</enabled><Name>r</Name><Action><type>Direct</type></Action></Rule>";

// Rule ids are fresh on every read; compare everything else.
ProxyProfile withoutIds(ProxyProfile p) {
    for (auto& r : p.ruleList.rule) r.id.clear();
    return p;
}

}  // namespace

TEST(ProxyProfileWriter, GoldenBytes) {
    ProxyProfile p;
    ProxyProfile::Options::Resolve resolve;
    resolve.autoModeDetection = {{false}};
    resolve.viaProxy = {{true}};
    resolve.blockNonATypes = {{false}};
    resolve.exclusionList = ProxyProfile::Options::Resolve::ExclusionList{true, "*.lan;a&b"};
    resolve.dnsUdpMode = 2;
    p.options = ProxyProfile::Options{resolve};
    // The leading true is the disabled mark. It leaves no trace in the expected text below, so a
    // profile that is written and read again forgets it. The name and password hold the characters
    // that need escaping.
    Proxy proxy{true, "p1", "SOCKS5", "", 1080, "127.0.0.1", Proxy::Authentication{true, "u<1>", "p'\""}};
    p.proxyList.proxy.push_back(proxy);
    p.ruleList.rule.push_back(Rule{"ID-1", true, "R & D", "curl;wget", "*.test", "80;443", {"Proxy", "p1"}});
    // No value and an empty value are written differently. The missing applications and ports
    // leave their elements out, while the empty targets give <Targets />.
    p.ruleList.rule.push_back(Rule{"ID-2", false, "Direct", std::nullopt, "", std::nullopt, {"Direct", ""}});

    // The exact text is part of the contract, including the blank before /> and the order of the
    // children. Applicaitons is the spelling that is written, and the reader prefers it to
    // Applications, so correcting it in one place only would lose data.
    EXPECT_EQ(p.toXML(),
              "<ProxyProfile><Options><Resolve><AutoModeDetection enabled=\"false\" /><ViaProxy enabled=\"true\" />"
              "<BlockNonATypes enabled=\"false\" /><ExclusionList OnlyFromListMode=\"true\">*.lan;a&amp;b</ExclusionList>"
              "<DnsUdpMode>2</DnsUdpMode></Resolve></Options>"
              "<ProxyList><Proxy><id>p1</id><type>SOCKS5</type><Options /><Port>1080</Port><Address>127.0.0.1</Address>"
              "<Authentication><enabled>true</enabled><Username>u&lt;1&gt;</Username><Password>p&apos;&quot;</Password>"
              "</Authentication></Proxy></ProxyList>"
              "<RuleList><Rule><enabled>true</enabled><Name>R &amp; D</Name><Applicaitons>curl;wget</Applicaitons>"
              "<Action><type>Proxy</type>p1</Action><Ports>80;443</Ports><Targets>*.test</Targets></Rule>"
              "<Rule><enabled>false</enabled><Name>Direct</Name><Action><type>Direct</type></Action><Targets /></Rule>"
              "</RuleList></ProxyProfile>");
    const auto bytes = kv::profileXMLBytes(p);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), p.toXML()) << "the same bytes for files and the link";

    // Both lists are written even when empty, since the reader insists on them, while Options is
    // left out. Without rules there are no fresh ids, so the two profiles can be compared
    // directly.
    ProxyProfile empty;
    EXPECT_EQ(empty.toXML(), "<ProxyProfile><ProxyList /><RuleList /></ProxyProfile>");
    EXPECT_EQ(ProxyProfile::fromXML(empty.toXML()), empty);
}

TEST(ProxyProfileWriter, RoundTripKeepsEverythingButIdsAndDisabled) {
    ProxyProfile p;
    // The list text has blanks and empty entries inside it and must come back unchanged. Splitting
    // happens only in exclusionPatterns(), which gives two patterns here.
    p.setDnsSettings(ProxyProfile::DNSSettings{true, Mode::remote, "*.local ; ;*.lan;", true, false, true, -7});
    p.proxyList.proxy.push_back(Proxy{true, "a&<>'\"", "https", "x", 65535, "proxy.test", std::nullopt});
    p.proxyList.proxy.push_back(Proxy{std::nullopt, "p2", "SOCKS5", "", 0, "::1", Proxy::Authentication{false, "", ""}});
    // Applications and ports are present but empty, and must not come back as missing. The next
    // rule has the reverse, with no applications or targets, and an action type that is none of
    // the usual ones, which is kept as it is.
    p.ruleList.rule.push_back(Rule{"X", true, "名字 \"q\"", "", "a.test;10.0.0.0/8", "", {"Block", ""}});
    p.ruleList.rule.push_back(Rule{"Y", false, "n", std::nullopt, std::nullopt, "1-65535", {"Whatever", "v<>"}});

    auto back = ProxyProfile::fromXML(p.toXML());
    auto expected = p;
    // The disabled mark is not written, so the expected profile must drop it too. The second proxy
    // never had one.
    expected.proxyList.proxy[0].disabled.reset();
    EXPECT_EQ(withoutIds(back), withoutIds(expected));
    EXPECT_EQ(back.dnsSettings().exclusionPatterns(), (std::vector<std::string>{"*.local", "*.lan"}));

    // Fresh upper-case UUIDs on every read.
    auto again = ProxyProfile::fromXML(p.toXML());
    // Two reads of the same text are unequal because each gives its rules new ids. Code that
    // compares profiles after a reload has to leave the ids aside, as withoutIds does.
    EXPECT_NE(again, back);
    // The fixed 4 is the UUID version, and 8, 9, A or B the variant. Lower-case digits do not
    // match.
    std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    EXPECT_TRUE(std::regex_match(back.ruleList.rule[0].id, uuid)) << back.ruleList.rule[0].id;
    EXPECT_NE(back.ruleList.rule[0].id, again.ruleList.rule[0].id);
}

TEST(ProxyProfileReader, AcceptedForms) {
    // Each case pairs a document with a function that looks at the result, so a row can check just
    // what it is about. The name appears in failure messages through SCOPED_TRACE.
    struct Case {
        const char* name;
        std::string xml;
        std::function<void(const ProxyProfile&)> check;
    };
    const Case cases[] = {
        {"attribute form of other programs",
         doc("<ProxyList><Proxy id=\"p1\" type=\"SOCKS5\"><Options/><Port>1080</Port><Address>h</Address></Proxy>"
             "</ProxyList><RuleList><Rule enabled=\"TRUE\"><Name>r</Name><Action type=\"Direct\"/></Rule></RuleList>"),
         [](const ProxyProfile& p) {
             // at() throws when the list is shorter than expected, where operator[] would be
             // undefined behaviour and could crash the whole test program.
             EXPECT_EQ(p.proxyList.proxy.at(0).id, "p1");
             EXPECT_EQ(p.proxyList.proxy.at(0).type, "SOCKS5");
             EXPECT_TRUE(p.ruleList.rule.at(0).enabled);
             EXPECT_EQ(p.ruleList.rule.at(0).action, (Rule::Action{"Direct", ""}));
             // Written again, the attributes become child elements. Both forms are read, but the
             // writer has one usual form, so a profile from another program changes its layout on
             // the first save.
             EXPECT_EQ(p.toXML(),
                       "<ProxyProfile><ProxyList><Proxy><id>p1</id><type>SOCKS5</type><Options /><Port>1080</Port>"
                       "<Address>h</Address></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>r</Name>"
                       "<Action><type>Direct</type></Action></Rule></RuleList></ProxyProfile>");
         }},
        {"child element wins over attribute; first of several children",
         withRule("<Rule enabled=\"false\"><enabled> yes\n</enabled><Name>first</Name><Name>second</Name>"
                  "<Action type=\"Block\"><type>Proxy</type>p1</Action></Rule>"),
         [](const ProxyProfile& p) {
             // The attributes say false and Block, the children say yes and Proxy, and the
             // children win. The blank and the line break around yes do not matter, and of the two
             // names the first one counts.
             const auto& r = p.ruleList.rule.at(0);
             EXPECT_TRUE(r.enabled);
             EXPECT_EQ(r.name, "first");
             EXPECT_EQ(r.action, (Rule::Action{"Proxy", "p1"}));
         }},
        {"Applications read when Applicaitons is missing",
         withRule(
             "<Rule><enabled>1</enabled><Name>r</Name><Applications>curl</Applications><Action type=\"Direct\"/></Rule>"
             "<Rule><enabled>Y</enabled><Name>r</Name><Applications>x</Applications><Applicaitons>curl</Applicaitons>"
             "<Action type=\"Direct\"/></Rule>"),
         [](const ProxyProfile& p) {
             EXPECT_EQ(p.ruleList.rule.at(0).applications, "curl");
             // Applications comes first in this rule and holds x, yet the value is curl: the
             // preference goes by the name of the element and not by its position.
             EXPECT_EQ(p.ruleList.rule.at(1).applications, "curl");
         }},
        {"entities and CDATA decoded, unknown elements skipped, layout is no text",
         withRule("<Rule><enabled>true</enabled><Chain><x/></Chain><Name>a &amp; &lt;b&gt;</Name>"
                  "<Targets><![CDATA[x < y]]></Targets><Ports>\n   \n</Ports>\n  <Action>\n    <type>Direct</type>\n  "
                  "</Action></Rule>"),
         [](const ProxyProfile& p) {
             const auto& r = p.ruleList.rule.at(0);
             EXPECT_EQ(r.name, "a & <b>");
             EXPECT_EQ(r.targets, "x < y");
             // A Ports element holding just white space is present and empty, while the absent
             // applications give no value at all.
             EXPECT_EQ(r.ports, "");
             EXPECT_EQ(r.applications, std::nullopt);
             // The line breaks and indentation around the type element are layout. Were they taken
             // as text, the action's value would be a run of blanks.
             EXPECT_EQ(r.action, (Rule::Action{"Direct", ""}));
         }},
        {"white space around booleans and numbers, in either form",
         withProxy("<Proxy id=\"p\" type=\"t\" Port=\" 1080 \"><Options/><Address>a</Address><Authentication "
                   "enabled=\" yes\"><Username>u</Username><Password>p</Password></Authentication></Proxy>"),
         [](const ProxyProfile& p) {
             EXPECT_EQ(p.proxyList.proxy.at(0).port, 1080);
             EXPECT_TRUE(p.proxyList.proxy.at(0).authentication->enabled);
         }},
        {"port 65535, proxy id child wins over attribute",
         withProxy("<Proxy id=\"attr\"><id>child</id><type>http</type><Options>o</Options><Port>65535</Port>"
                   "<Address>a</Address><Authentication><enabled>no</enabled><Username>u</Username>"
                   "<Password>pw</Password></Authentication></Proxy>"),
         [](const ProxyProfile& p) {
             const auto& proxy = p.proxyList.proxy.at(0);
             EXPECT_EQ(proxy.id, "child");
             EXPECT_EQ(proxy.port, 65535);
             EXPECT_EQ(proxy.authentication, (Proxy::Authentication{false, "u", "pw"}));
             EXPECT_EQ(proxy.disabled, std::nullopt);
         }},
        {"no Options: default DNS settings", doc("<ProxyList/><RuleList/>"),
         [](const ProxyProfile& p) {
             // Without a Resolve element a built-in exclusion list of five patterns applies, as
             // the next row counts. An empty Resolve counts as settings that were made, and gives
             // no list and therefore no patterns.
             auto s = p.dnsSettings();
             EXPECT_FALSE(s.enabled);
             EXPECT_EQ(s.mode, Mode::local);
             EXPECT_EQ(s.exclusionList, "localhost;%ComputerName%;%SimpleHostnames%;*.local;*.lan");
         }},
        {"Options without Resolve: default DNS settings", doc("<Options/><ProxyList/><RuleList/>"),
         [](const ProxyProfile& p) {
             ASSERT_TRUE(p.options);
             EXPECT_FALSE(p.options->resolve);
             EXPECT_EQ(p.dnsSettings().exclusionPatterns().size(), 5u);
         }},
        {"empty Resolve: no exclusion list at all", doc("<Options><Resolve/></Options><ProxyList/><RuleList/>"),
         [](const ProxyProfile& p) { EXPECT_EQ(p.dnsSettings(), ProxyProfile::DNSSettings{}); }},
        {"Resolve with only DnsUdpMode", withResolve("<DnsUdpMode>-9223372036854775808</DnsUdpMode>"),
         [](const ProxyProfile& p) {
             // Starts from the default values and changes one field, which shows that a lone
             // DnsUdpMode does not bring in the built-in exclusion list. The number is the lowest
             // an int64 holds.
             ProxyProfile::DNSSettings expected;
             expected.dnsUdpMode = INT64_MIN;
             EXPECT_EQ(p.dnsSettings(), expected);
             EXPECT_TRUE(p.dnsSettings().exclusionPatterns().empty());
         }},
        {"ViaProxy in any case turns remote DNS on; ExclusionList without attribute",
         withResolve("<ViaProxy enabled=\"tRuE\"/><ExclusionList>a ; ;b;</ExclusionList>"),
         [](const ProxyProfile& p) {
             // A single ViaProxy flag sets both fields: enabled becomes true and the mode remote.
             // A missing OnlyFromListMode counts as false, and blanks and empty entries vanish
             // from the patterns.
             auto s = p.dnsSettings();
             EXPECT_TRUE(s.enabled);
             EXPECT_EQ(s.mode, Mode::remote);
             EXPECT_FALSE(s.onlyFromListMode);
             EXPECT_EQ(s.exclusionPatterns(), (std::vector<std::string>{"a", "b"}));
         }},
        {"empty ExclusionList: empty text, no patterns", withResolve("<ViaProxy enabled=\"1\"/><ExclusionList/>"),
         [](const ProxyProfile& p) {
             EXPECT_EQ(p.dnsSettings().exclusionList, "");
             EXPECT_TRUE(p.dnsSettings().exclusionPatterns().empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // A row that cannot be read is reported under its name, and the loop goes on with the
            // next one instead of ending the test.
            c.check(ProxyProfile::fromXML(c.xml));
        } catch (const ProxyProfileError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// The text of an element is read without the white space and line breaks at its ends;
// an attribute's value stands as it is. A profile laid out over lines, as an editor or
// another program writes it, reads like the same profile on one line.
TEST(ProxyProfileReader, ElementTextIsTrimmedAttributesStandAsWritten) {
    // The XML declaration has to be the very first thing in the document, so the raw string starts
    // without a line break. The blanks around "curl ;wget" are real tab characters; an editor that
    // turns them into spaces would weaken the test.
    const std::string pretty = R"(<?xml version="1.0" encoding="UTF-8"?>
<ProxyProfile>
  <Options>
    <Resolve>
      <ViaProxy enabled="true" />
      <ExclusionList OnlyFromListMode="false">
        *.local;*.lan
      </ExclusionList>
      <DnsUdpMode>
        1
      </DnsUdpMode>
    </Resolve>
  </Options>
  <ProxyList>
    <Proxy id="p" type="SOCKS5">
      <Options />
      <Port>
        1080
      </Port>
      <Address>
        127.0.0.1
      </Address>
      <Authentication enabled="true" Password="  pass word  ">
        <Username>
          user
        </Username>
      </Authentication>
    </Proxy>
  </ProxyList>
  <RuleList>
    <Rule enabled="true">
      <Name>
        Via p
      </Name>
      <Applicaitons>	curl ;wget	</Applicaitons>
      <Action type="Proxy">
        p
      </Action>
      <Ports>  </Ports>
      <Targets>
        *.test
      </Targets>
    </Rule>
    <Rule>
      <enabled>true</enabled>
      <Name>Direct</Name>
      <Action>
        <type>
          Direct
        </type>
      </Action>
    </Rule>
  </RuleList>
</ProxyProfile>
)";
    const auto profile = ProxyProfile::fromXML(pretty);
    // A wrong size ends the test here, before the indexing below would go past the end of the
    // list.
    ASSERT_EQ(profile.proxyList.proxy.size(), 1u);
    // The password comes from an attribute and keeps its two blanks on each side, while the user
    // name comes from an element and loses the line breaks around it.
    EXPECT_EQ(profile.proxyList.proxy[0], (Proxy{std::nullopt, "p", "SOCKS5", "", 1080, "127.0.0.1",
                                                 Proxy::Authentication{true, "user", "  pass word  "}}));
    ASSERT_EQ(profile.ruleList.rule.size(), 2u);
    const auto& rule = profile.ruleList.rule[0];
    EXPECT_EQ(rule.name, "Via p");
    EXPECT_EQ(rule.applications, "curl ;wget") << "inner blanks stay";
    EXPECT_EQ(rule.ports, "") << "white space alone is an element without text, present and empty";
    EXPECT_EQ(rule.targets, "*.test");
    EXPECT_EQ(rule.action, (Rule::Action{"Proxy", "p"}));
    EXPECT_EQ(profile.ruleList.rule[1].action, (Rule::Action{"Direct", ""}));
    const auto dns = profile.dnsSettings();
    EXPECT_EQ(dns.exclusionList, "*.local;*.lan");
    EXPECT_EQ(dns.dnsUdpMode, 1);
    EXPECT_TRUE(dns.usesRemoteDNS());

    // Ends in an element are trimmed; an attribute keeps them, also when made only of blanks.
    auto withAuth = [](const std::string& body) {
        return withProxy("<Proxy><id>p</id><type>SOCKS5</type><Options/><Port>1</Port><Address>a</Address>" + body +
                         "</Proxy>");
    };
    // The same password in both forms, with the value that the attribute must give. The tab and
    // the line break are written as &#9; and &#10; in the attribute, because an XML parser turns
    // the bare characters into blanks there.
    const struct {
        const char* name;
        std::string element, attribute;
        std::string password;
    } cases[] = {
        {"blanks around", "<Password>  secret  </Password>", R"(Password="  secret  ")", "  secret  "},
        {"blanks only", "<Password>   </Password>", R"(Password="   ")", "   "},
        {"an ideographic space", "<Password>secret\u3000</Password>", "Password=\"secret\u3000\"", "secret\u3000"},
        {"a tab and a line break", "<Password>\tsecret\n</Password>", R"(Password="&#9;secret&#10;")", "\tsecret\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto element = ProxyProfile::fromXML(
            withAuth("<Authentication><enabled>1</enabled><Username>u v</Username>" + c.element + "</Authentication>"));
        const auto attribute =
            ProxyProfile::fromXML(withAuth("<Authentication enabled=\"1\" Username=\"u v\" " + c.attribute + "/>"));
        // The expected element text is worked out with the project's own trimming, so the
        // ideographic space goes too and the row of blanks ends up empty.
        EXPECT_EQ(element.proxyList.proxy.at(0).authentication->password,
                  std::string(kv::profiletext::trimWhitespace(c.password)));
        EXPECT_EQ(attribute.proxyList.proxy.at(0).authentication->password, c.password);
        // The writer has to choose the attribute form for these values again. As child elements
        // they would lose their blanks on the second read.
        EXPECT_EQ(ProxyProfile::fromXML(attribute.toXML()), attribute) << "written and read back unchanged";
    }
}

TEST(ProxyProfileReader, RejectedFormsNameTheFieldNotTheValue) {
    // The word "secret" stands in for a user's data in several of the bad values. Messages may end
    // up in logs, so they must say where the problem is without quoting what was there.
    struct Case {
        std::string xml;
        const char* field;  // expected in the message
    };
    auto proxyWithPort = [](const std::string& port) {
        return withProxy("<Proxy><id>p</id><type>t</type><Options/><Port>" + port + "</Port><Address>a</Address></Proxy>");
    };
    // Messages give the path with an index counted from 0, so the second proxy is Proxy[1].
    // ViaProxy reads enabled from its attribute alone: the row with a child element of that name
    // counts as missing, unlike the same pair in a rule.
    const Case cases[] = {
        {"<ProxyProfile><ProxyList>", "well-formed"},
        {"<ProxyProfile/><Other/>", "well-formed"},
        {doc("<ProxyList/><RuleList/>") + "secret", "well-formed"},
        {"", "well-formed"},
        {doc("<ProxyList/>"), "ProxyProfile.RuleList: missing"},
        {doc("<RuleList/>"), "ProxyProfile.ProxyList: missing"},
        {proxyWithPort("65536"), "Proxy[0].Port"},
        {proxyWithPort("-1"), "Proxy[0].Port"},
        {proxyWithPort("80secret"), "Proxy[0].Port"},
        {proxyWithPort(""), "Proxy[0].Port"},
        {withProxy("<Proxy><id>p</id><type>t</type><Port>1</Port><Address>a</Address></Proxy>"), "Proxy[0].Options: missing"},
        {withProxy(kProxy + "<Proxy/>"), "Proxy[1].id: missing"},
        {withProxy("<Proxy><id>p</id><type>t</type><Options/><Port>1</Port><Address>a</Address><Authentication/></Proxy>"),
         "Authentication.enabled: missing"},
        {withProxy("<Proxy><id>p</id><type>t</type><Options/><Port>1</Port><Address>a</Address><Authentication>"
                   "<enabled>true</enabled><Username>u</Username></Authentication></Proxy>"),
         "Authentication.Password: missing"},
        {withRule(kRule + "<Rule/>"), "Rule[1].enabled: missing"},
        {withRule("<Rule><enabled>secret</enabled><Name>r</Name><Action type=\"Direct\"/></Rule>"), "Rule[0].enabled"},
        {withRule("<Rule><enabled/><Name>r</Name><Action type=\"Direct\"/></Rule>"), "Rule[0].enabled"},
        {withRule("<Rule><enabled>true</enabled><Name>r</Name><Action/></Rule>"), "Action.type: missing"},
        {withRule("<Rule><enabled>true</enabled><Action type=\"Direct\"/></Rule>"), "Rule[0].Name: missing"},
        {withResolve("<ViaProxy enabled=\"secret\"/>"), "ViaProxy@enabled"},
        {withResolve("<ViaProxy/>"), "ViaProxy@enabled: missing"},
        {withResolve("<ViaProxy><enabled>true</enabled></ViaProxy>"), "ViaProxy@enabled: missing"},
        {withResolve("<ExclusionList OnlyFromListMode=\"secret\"/>"), "OnlyFromListMode"},
        {withResolve("<DnsUdpMode/>"), "DnsUdpMode"},
        {withResolve("<DnsUdpMode>9223372036854775808</DnsUdpMode>"), "DnsUdpMode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        try {
            ProxyProfile::fromXML(c.xml);
            // Adds a failure without leaving the loop, so one document that is wrongly accepted
            // does not hide the rows after it.
            ADD_FAILURE() << "read without error";
        } catch (const ProxyProfileError& e) {
            std::string message = e.what();
            EXPECT_NE(message.find(c.field), std::string::npos) << message;
            EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        }
    }
}

TEST(ProxyProfileReader, DocumentsThatAreNotWellFormedFail) {
    // Places the text unescaped in a rule's name, so a row can bring in bare ampersands,
    // references and raw bytes that a writer would not produce.
    auto named = [](const std::string& name) {
        return withRule("<Rule><enabled>true</enabled><Name>" + name + "</Name><Action type=\"Direct\"/></Rule>");
    };
    // These are refused as a whole and not repaired, so a profile is not loaded with a value that
    // the parser had to guess. An entity that the document declares itself is refused too,
    // although XML as such allows it.
    const std::pair<const char*, std::string> cases[] = {
        {"duplicate attribute", withResolve("<ViaProxy enabled=\"true\" enabled=\"false\"/>")},
        {"bare ampersand", named("secret & co")},
        {"undeclared entity", named("&secret;")},
        {"character reference to NUL", named("a&#0;secret")},
        {"C0 control character", named("a\x01secret")},
        {"C0 control in an attribute", withResolve("<ViaProxy enabled=\"tr\x1fue\"/>")},
        {"character reference to a C0 control", named("a&#x1B;secret")},
        {"bytes that are not UTF-8", named("a\xFFsecret")},
        {"entity declared in the document",
         "<!DOCTYPE ProxyProfile [<!ENTITY e \"secret\">]>" +
             withRule("<Rule><enabled>true</enabled><Name>&e;</Name><Action type=\"Direct\"/></Rule>")},
    };
    for (const auto& [name, xml] : cases) {
        SCOPED_TRACE(name);
        try {
            auto profile = ProxyProfile::fromXML(xml);
            // The profile is printed through PrintTo above, so the failure shows what was read
            // from the bad document.
            ADD_FAILURE() << "read without error: " << ::testing::PrintToString(profile);
        } catch (const ProxyProfileError& e) {
            std::string message = e.what();
            EXPECT_NE(message.find("well-formed"), std::string::npos) << message;
            EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        }
    }
    // Character references to allowed characters still read.
    auto profile = ProxyProfile::fromXML(named("a&#9;b&#x10FFFF;&#13;c"));
    EXPECT_EQ(profile.ruleList.rule.at(0).name, "a\tb\U0010FFFF\rc");
}

TEST(ProxyProfileWriter, WrittenTextReadsBackUnchanged) {
    ProxyProfile p;
    // XML readers turn a bare carriage return, alone or before a line feed, into a single line
    // feed. Each text field here has one inside, so any field written without a reference would
    // come back changed.
    p.ruleList.rule.push_back(Rule{"", true, "line\rbreak\r\nand\nlf\ttab", "a\rb", "t", "1", {"Proxy", "x\ry"}});
    p.proxyList.proxy.push_back(Proxy{std::nullopt, "i\rd", "SOCKS5", "o\r\no", 1, "h", Proxy::Authentication{true, "u\rx", "p\rx"}});
    p.setDnsSettings(ProxyProfile::DNSSettings{true, Mode::remote, "a\rb", false, false, false, 0});
    auto xml = p.toXML();
    // No raw carriage return may remain anywhere in the output. Line feeds and tabs inside element
    // text survive reading and stay as they are.
    EXPECT_EQ(xml.find('\r'), std::string::npos);
    EXPECT_NE(xml.find("<Name>line&#13;break&#13;\nand\nlf\ttab</Name>"), std::string::npos) << xml;
    EXPECT_EQ(withoutIds(ProxyProfile::fromXML(xml)), withoutIds(p));
}

TEST(ProxyProfileWriter, RefusesTextThatXMLCannotCarry) {
    // These have no XML form, not even as a reference, so writing has to fail. The literals are
    // split after \x02 and \xFF because a following b would be taken as another hexadecimal digit.
    const std::pair<const char*, std::string> values[] = {
        {"NUL", std::string("a\0b", 3)}, {"C0 control", "a\x02" "b"}, {"escape", "\x1B[0m"},
        {"not UTF-8", "a\xFF" "b"},      {"U+FFFE", "a\uFFFE"},       {"lone surrogate", "a\xED\xA0\x80"},
    };
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        ProxyProfile p;
        // A good rule comes first, so the path in the message must name index 1, where the bad
        // targets are.
        p.ruleList.rule.push_back(Rule{"", true, "ok", std::nullopt, std::nullopt, std::nullopt, {"Direct", ""}});
        p.ruleList.rule.push_back(Rule{"", true, "ok", std::nullopt, value, std::nullopt, {"Direct", ""}});
        try {
            auto xml = p.toXML();
            ADD_FAILURE() << "written: " << xml;
        } catch (const ProxyProfileError& e) {
            EXPECT_NE(std::string(e.what()).find("RuleList.Rule[1].Targets"), std::string::npos) << e.what();
        }
    }
}

// A value with white space at its ends is written as an attribute of its record, where a
// reader keeps it, and every other value stays a child element; the two fields that are an
// element's own text have no attribute form, so such a value fails the write and the
// message names the field, never the value.
TEST(ProxyProfileWriter, ValuesWithBlanksAtTheirEndsReadBackAsTheyWere) {
    ProxyProfile p;
    // Id, type, options, user name and password have white space at an end, or consist of nothing
    // else. The port and the address do not, so one record has to mix both forms.
    p.proxyList.proxy.push_back(
        Proxy{std::nullopt, " p", "SOCKS5 ", "\n", 1080, "h", Proxy::Authentication{true, "\tuser ", "  "}});
    p.proxyList.proxy.push_back(
        Proxy{std::nullopt, "q", "SOCKS5", "", 1080, "h", Proxy::Authentication{false, "user", "pass word"}});
    // The rule does the same for its name, applications, targets, ports and action type. The
    // ideographic space shows that the writer must go by the same idea of white space as the
    // reader's trimming.
    p.ruleList.rule.push_back(Rule{"", true, " r", "curl; ", "\u3000a.test", "80\n", {" Block", ""}});
    const auto xml = p.toXML();
    // The line feed and the tab are written as references, since bare ones in an attribute would
    // be read as blanks. Attributes are used for just the values that need them; Port, Address and
    // enabled stay children.
    EXPECT_NE(xml.find("<Proxy id=\" p\" type=\"SOCKS5 \" Options=\"&#10;\"><Port>1080</Port><Address>h</Address>"
                       "<Authentication Username=\"&#9;user \" Password=\"  \"><enabled>true</enabled>"
                       "</Authentication></Proxy>"),
              std::string::npos)
        << xml;
    EXPECT_NE(
        xml.find("<Authentication><enabled>false</enabled><Username>user</Username><Password>pass word</Password>"),
        std::string::npos)
        << xml;
    EXPECT_EQ(withoutIds(ProxyProfile::fromXML(xml)), withoutIds(p));

    // The edit puts one bad value into a profile that has just been written without error, so the
    // failure can only come from that value.
    struct Case {
        const char* name;
        std::function<void(ProxyProfile&)> edit;
        const char* path;
    };
    const Case cases[] = {
        {"action value", [](ProxyProfile& p) { p.ruleList.rule[0].action.value = "pass word\n"; }, "Rule[0].Action"},
        {"exclusion list",
         [](ProxyProfile& p) {
             p.setDnsSettings(ProxyProfile::DNSSettings{true, Mode::remote, " pass word", false, false, false, 0});
         },
         "Resolve.ExclusionList"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so the edit of the first does not make the second fail for
        // the wrong reason.
        ProxyProfile edited = p;
        c.edit(edited);
        try {
            auto written = edited.toXML();
            ADD_FAILURE() << "written: " << written;
        } catch (const ProxyProfileError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.path), std::string::npos) << message;
            EXPECT_NE(message.find("white space"), std::string::npos) << message;
            // The password of the second proxy holds the same words, so this also catches a
            // message that quotes other parts of the profile.
            EXPECT_EQ(message.find("pass word"), std::string::npos) << message;
        }
    }
}

TEST(ProxyProfileDNSSettings, WritingStoresWhatReadingGives) {
    ProxyProfile p;
    // Asks for enabled together with local mode, a pair the file cannot express. ViaProxy is the
    // only flag stored for both, so reading gives enabled as false.
    p.setDnsSettings(ProxyProfile::DNSSettings{true, Mode::local, std::nullopt, true, true, false, 3});
    auto back = ProxyProfile::fromXML(p.toXML());
    auto s = back.dnsSettings();
    EXPECT_FALSE(s.enabled);  // local mode stores ViaProxy false
    EXPECT_EQ(s.mode, Mode::local);
    // No list was set, yet an empty one comes back. The element has to be written anyway to carry
    // OnlyFromListMode, and an element without text reads as empty text.
    EXPECT_EQ(s.exclusionList, "");
    EXPECT_TRUE(s.exclusionPatterns().empty());
    EXPECT_TRUE(s.onlyFromListMode);
    EXPECT_TRUE(s.autoModeDetection);
    EXPECT_EQ(s.dnsUdpMode, 3);
    EXPECT_NE(p.toXML().find("<ExclusionList OnlyFromListMode=\"true\" />"), std::string::npos);

    // Without settings the whole Options part goes away, so a later read gives the defaults for a
    // profile that has no Resolve.
    p.setDnsSettings(std::nullopt);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(kv::dnsSettingsModeFromString("remote"), Mode::remote);
    // Mode names are matched exactly, and an unknown one gives no value instead of a default. The
    // booleans in the XML, by contrast, are read in any case.
    EXPECT_EQ(kv::dnsSettingsModeFromString("Remote"), std::nullopt);
    EXPECT_EQ(kv::toString(Mode::local), "local");
}

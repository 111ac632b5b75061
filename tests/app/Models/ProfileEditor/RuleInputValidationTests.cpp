/*
 * Feeds raw target and port text, as typed in a rule's fields, to the validators and compares the
 * exact wording that comes back. An empty expected message stands for a valid input, so the plain
 * tables need no separate flag. Such tables run through one shared loop, while the IPv6 rows
 * compare whole results because their notes matter too. Input is a list of entries split at
 * semicolons, and the first bad entry decides the message. The small string builders keep the
 * repeated sentences in one place, so a change of wording in a validator needs the same change
 * here.
 */
#include "app/Models/ProfileEditor/RuleInputValidation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace kv::app;
using namespace kv::app::ruleinput;

namespace kv::app {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// ValidationResult. It lets a failed comparison of whole results show all three fields in readable
// form.
void PrintTo(const ValidationResult& r, std::ostream* os) {
    *os << (r.isValid ? "valid" : "invalid") << " [" << r.message << "] note [" << r.note << "]";
}
}  // namespace kv::app

namespace {

struct Case {
    std::optional<std::string> input;
    std::string message;  // empty: valid
};

// Takes a plain function pointer, so validateTargets and validatePorts can be passed directly. It
// compares validity and message but not the note; a case that expects a note needs a whole-result
// comparison, as in the IPv6 test.
void expectTable(const std::vector<Case>& cases, ValidationResult (*check)(const std::optional<std::string>&)) {
    for (const auto& c : cases) {
        auto result = check(c.input);
        // The trace lasts to the end of the loop pass, so both checks below name their input. It
        // keeps a missing value apart from an empty string.
        SCOPED_TRACE(c.input ? "input: [" + *c.input + "]" : std::string("input: none"));
        EXPECT_EQ(result.isValid, c.message.empty());
        EXPECT_EQ(result.message, c.message);
    }
}

std::string m1(const std::string& e) {
    return "Invalid characters in host: " + e + ". Only letters, numbers, dots, hyphens and asterisks are allowed.";
}
std::string m6(const std::string& side) {
    return "Invalid IP in range: " + side + ". IP address must have 4 parts separated by dots.";
}
std::string m9(const std::string& e) {
    return "Invalid IP address format: " + e + ". IP address must have 4 parts separated by dots.";
}
std::string m10(const std::string& p, const std::string& e) {
    return "Invalid IP segment: " + p + " in " + e + ". Each part must be between 0 and 255.";
}
std::string m11(const std::string& p, const std::string& e) {
    return "Invalid IP segment: " + p + " in " + e + ". Each part must be a number.";
}
std::string m12(const std::string& e) {
    return "Invalid format: " + e +
           ". For IP ranges use dash (-) not other characters. Example: '192.168.1.1-192.168.1.100'";
}
// Starts with the full stop because it is appended straight after the quoted entry.
const std::string m5Range = ". Use format like '192.168.1.1-192.168.1.100'";

}  // namespace

TEST(RuleInputValidation, TargetHosts) {
    expectTable(
        {
            {std::nullopt, ""},
            {"", ""},
            {";;", ""},
            {" ; ", ""},
            {"192.168.1.1; 10.0.0.1", ""},
            {"10.0.0.1, 10.0.0.2", m1("10.0.0.1, 10.0.0.2")},
            {"192.168.1", m9("192.168.1")},
            {"1..2.3.4", ""},
            {"192.168.1.256", m10("256", "192.168.1.256")},
            {"192.168.1.x", ""},
            {"1.2. 3.4", m11(" 3", "1.2. 3.4")},
            {"10.0.0.1\n", m11("1\n", "10.0.0.1\n")},
            {"192.168.*; 10.*.*.*", ""},
            {"192.168.1*",
             "Invalid wildcard format in IP: 192.168.1*. Wildcards must be complete segments like '192.168.*' not "
             "'192.168.1*'"},
            {"*.*.*.*.*", "Invalid IP format with wildcard: *.*.*.*.*"},
            {"1.2.*.300", "Invalid IP segment: 300 in 1.2.*.300"},
            {"*.example.com", ""},
            {"*.a.b.example.com", "Invalid IP format with wildcard: *.a.b.example.com"},
            {"10.0.0.1-10.0.0.9; 10.0.0.9-10.0.0.1; 10.0.0.1 - 10.0.0.9", ""},
            {"10.0.0.1-10.0.0", m6("10.0.0")},
            {"10.0.0.1-10.0.0.300", "Invalid IP segment: 300 in 10.0.0.300. Each part must be between 0 and 255."},
            {"10.0.0.1-10.0.0.9-10.0.0.12", "Invalid IP range format: 10.0.0.1-10.0.0.9-10.0.0.12" + m5Range},
            {"10.0.0.1-", "Invalid IP range format: 10.0.0.1-" + m5Range},
            {"localhost; 123; example.com", ""},
            {".example", m12(".example")},
            {"caf\u00e9", m12("caf\u00e9")},
            {"my_host", m1("my_host")},
            {"10.0.0.1; 999.1.1.1; my_host", m10("999", "999.1.1.1")},
            // Tabs and Unicode spaces are trimmed around entries; line breaks are not.
            {"\t10.0.0.1\u3000;", ""},
        },
        validateTargets);
}

// Host names with hyphens are host names, not broken ranges; address ranges and
// networks keep their own checks.
TEST(RuleInputValidation, HyphenatedHostNamesAndNetworks) {
    // A leading digit does not make an entry an address: "10-rack.example.com" passes as a host
    // name. "1-2" is still taken as a range, and its left end "1" is the part reported. Prefix
    // lengths run from 0 to 32, both ends included.
    expectTable(
        {
            {"my-host", ""},
            {"my-host.example.com; xn--bcher-kva.example", ""},
            {"10-rack.example.com", ""},
            {"-leading.example", m12("-leading.example")},
            {"trailing-", m12("trailing-")},
            {"1-2", m6("1")},
            {"10.0.0.0/8; 192.168.1.0/24; 0.0.0.0/0", ""},
            {"10.0.0.0/33", "Invalid CIDR prefix: 33 in 10.0.0.0/33. Prefix length must be between 0 and 32."},
            {"10.0.0/8", "Invalid CIDR format: 10.0.0/8. Use format like '192.168.1.0/24' with a complete IP address."},
        },
        validateTargets);
    // Called directly, the host name check accepts an empty label in the middle, as in "a..b".
    EXPECT_TRUE(isValidHostname("my-host.example.com"));
    EXPECT_TRUE(isValidHostname("a"));
    EXPECT_TRUE(isValidHostname("a..b"));
    EXPECT_FALSE(isValidHostname("host\n"));  // anchored at the very end
    EXPECT_FALSE(isValidHostname("a b"));
}

// Entries with ':' are IPv6, judged as the rule engine reads them: what it takes is valid
// (with its note where it takes it other than as written), what it cannot read is not.
TEST(RuleInputValidation, IPv6TargetsAsTheRuleEngineReadsThem) {
    const std::string zone =
        "The zone of 2001:db8::14%eth0 is dropped: the rule takes 2001:db8::14 on every interface.";
    // Holds a full ValidationResult because a valid entry may still carry a note, which
    // expectTable would not compare.
    struct Row {
        std::string input;
        ValidationResult expected;
    };
    // The tab after "%eth0" is trimmed before the address is quoted in the note. In the third
    // error-free or failing mix, "fd66::zz" wins over "my_host" because it comes first.
    const std::vector<Row> rows = {
        {"::1; 2001:DB8::1; 2001:0db8:0:0:0:0:0:1; [2001:db8::4]", ValidationResult::valid()},
        {"::ffff:10.77.0.5; fd66::/64; [fd66::]/48; fd66::1 - fd66::ff", ValidationResult::valid()},
        {"2001:db8::14%eth0\t; 10.0.0.1", ValidationResult::valid(zone)},
        {"fd66::/129",
         ValidationResult::invalid("Invalid IPv6 prefix: 129 in fd66::/129. Prefix length must be between 0 and 128.")},
        {"10.0.0.1; fd66::zz; my_host",
         ValidationResult::invalid(
             "Invalid IPv6 address: fd66::zz. Use an address like 'fd00::1' or a block like 'fd00::/64'.")},
        {"fd66::1-10.0.0.9",
         ValidationResult::invalid(
             "Invalid IPv6 range: fd66::1-10.0.0.9. Use two IPv6 addresses like 'fd00::1-fd00::ff'.")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(validateTargets(row.input), row.expected);
    }
    // The dotted tail of a mapped IPv6 address must not make the entry count as a domain.
    EXPECT_FALSE(containsDomainTargets("::ffff:10.77.0.5; 2001:db8::1"));
}

TEST(RuleInputValidation, TargetPorts) {
    // The number in this message is the parsed one, not the typed text: "070000" is reported as
    // 70000.
    auto p4 = [](const std::string& n) { return "端口号 " + n + " 超出有效范围：端口必须在1至65535之间。"; };
    auto p5 = [](const std::string& e) { return "端口范围 '" + e + "' 无效：起始端口必须小于结束端口。"; };
    auto p2 = [](const std::string& e) {
        return "端口范围格式无效: '" + e + "'。正确格式应为 '起始端口-结束端口'，例如 '8000-9000'。";
    };
    // Both ends of a range are checked against 1 to 65535, and equal ends such as "8000-8000" are
    // refused. The twenty-digit number gets the "not an integer" message instead of the
    // out-of-range one.
    expectTable(
        {
            {std::nullopt, ""},
            {"", ""},
            {"80; 443; 8000-9000", ""},
            {"  80 ;\t443 ; 8000-9000 ", ""},
            {"0", p4("0")},
            {"65535", ""},
            {"65536", p4("65536")},
            {"080", ""},
            {"070000", p4("70000")},
            {"12345678901234567890", "无效的端口号: '12345678901234567890'。端口必须是整数。"},
            {"80a", "端口 '80a' 包含无效字符。端口只能包含数字和连字符(-)。"},
            {"80 90", "端口 '80 90' 包含无效字符。端口只能包含数字和连字符(-)。"},
            {"8000-8000", p5("8000-8000")},
            {"9000-8000", p5("9000-8000")},
            {"8000-", p2("8000-")},
            {"-9000", p2("-9000")},
            {"8000--9000", p2("8000--9000")},
            {"-", p2("-")},
            {"0-100", p4("0")},
            {"1-70000", p4("70000")},
            {"80; 0; 99999", p4("0")},
        },
        validatePorts);
}

TEST(RuleInputValidation, DomainDetection) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},           {"10.0.0.1; 192.168.*; 10.*.*.*", false},
        {"example.com", true}, {"localhost", true},
        {"123", true},         {"1.2.3", true},
        {"1.2.*", false},      {"my_host", false},
        {"my-host", true},     {"10.0.0.1-10.0.0.9", false},
        {"10.0.0.0/8", false}, {"10.0.0.1; db-1.internal", true},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(containsDomainTargets(input), expected) << input;
    // The accented letter does not count here, which agrees with "café" getting the format message
    // above and not the character one. A dot does count, so the function suits a single label, not
    // a dotted name.
    EXPECT_FALSE(hasNonHostnameCharacter("abc-123\u00e9"));
    EXPECT_TRUE(hasNonHostnameCharacter("a.b"));
}

/*
 * Checks the text helpers for proxy input: cleaning a typed port, filtering a field while keeping
 * its cursor, and building a curl command that tries a proxy. sanitizePort settles the result of
 * the single pass sanitizePortOnce, and portForSave later turns the text into a number or a
 * message. filterToAllowed works on whole visible characters, so a combined sign is never split.
 * makeTestCurlCommand gives the command along with a second text for the log that hides the
 * password, or refuses input that a shell would interpret.
 */
#include "app/Models/ProfileEditor/FilteredText.hpp"
#include "app/Models/ProfileEditor/PortInput.hpp"
#include "app/Models/ProfileEditor/TestCommand.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kv::app;

namespace kv::app {
// GoogleTest finds this printer through the namespace of its argument, so it has to stand in
// kv::app beside FilteredText. It makes a failed comparison show the text and the cursor.
void PrintTo(const FilteredText& value, std::ostream* out) {
    *out << '"' << value.text.toStdString() << "\" cursor " << value.cursor;
}
}  // namespace kv::app

TEST(PortSanitiser, SettlesOnDigitsCappedAtFiveAnd65535) {
    // Leading zeros stay, since the text is cleaned and not rewritten as a number. "000070000" is
    // cut to its first five digits, "00007", which is within range and stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"8a0", "80"},
        {"1080", "1080"},
        {"70000", "65535"},
        {"123456", "12345"},
        {"999999", "65535"},
        {"99999", "65535"},
        {"65535", "65535"},
        {"65536", "65535"},
        {"1 2 3", "123"},
        {"00000", "00000"},
        {"0080", "0080"},
        {"000070000", "00007"},
        {"\xd9\xa3", ""},  // Arabic-Indic three
    };
    for (const auto& [typed, shown] : cases) EXPECT_EQ(sanitizePort(typed), shown) << typed;
    // One pass of 123456 caps at 65535, then cuts the digits; 999999 needs the second pass.
    EXPECT_EQ(sanitizePortOnce("123456"), "12345");
    // The first pass leaves 99999, which is still above 65535; passing that through again gives
    // the capped value.
    EXPECT_EQ(sanitizePortOnce("999999"), "99999");
}

TEST(PortSanitiser, PortForSave) {
    EXPECT_EQ(std::get<std::uint16_t>(portForSave("1080")), 1080);
    // Read as decimal, so the leading zero does not make it octal.
    EXPECT_EQ(std::get<std::uint16_t>(portForSave("080")), 80);
    EXPECT_EQ(std::get<std::string>(portForSave("")), "Please enter a valid port number");
    // 65536 does not fit into 16 bits and gets the same message as an empty field. Zero does fit
    // but is no usable port, so it gets the message about the range.
    EXPECT_EQ(std::get<std::string>(portForSave("65536")), "Please enter a valid port number");
    EXPECT_EQ(std::get<std::string>(portForSave("0")), "Invalid port number. Port must be between 1 and 65535.");
    EXPECT_EQ(std::get<std::string>(portForSave("00000")), "Invalid port number. Port must be between 1 and 65535.");
}

TEST(FilteredText, KeepsAllowedClustersAndTheCursor) {
    const QString digits = QStringLiteral("0123456789");
    // The cursor moves back by what was removed before it: the letter a stood before position 3,
    // which leaves 2.
    EXPECT_EQ(filterToAllowed(QStringLiteral("8a0"), 3, digits), (FilteredText{QStringLiteral("80"), 2}));
    // A paste in the middle keeps its digits; the cursor stays after the pasted part.
    EXPECT_EQ(filterToAllowed(QStringLiteral("10 8 0"), 4, digits), (FilteredText{QStringLiteral("1080"), 3}));
    EXPECT_EQ(filterToAllowed(QStringLiteral("x1"), 1, digits), (FilteredText{QStringLiteral("1"), 0}));
    // No list: everything passes, cursor unchanged.
    EXPECT_EQ(filterToAllowed(QStringLiteral("a b$"), 2, QString()), (FilteredText{QStringLiteral("a b$"), 2}));
    // "1" followed by a combining enclosing keycap is one cluster, not the digit 1.
    const QString keycap = QStringLiteral("1\u20e3");
    // Positions count UTF-16 units. The keycap sign takes two of them, so dropping it moves the
    // cursor from 3 to 1.
    EXPECT_EQ(filterToAllowed(keycap + QStringLiteral("2"), 3, digits), (FilteredText{QStringLiteral("2"), 1}));
    // Here the list allows the keycap sign only. The plain 1 after it is dropped, although the
    // sign begins with that same digit.
    EXPECT_EQ(filterToAllowed(keycap + QStringLiteral("1"), 3, keycap), (FilteredText{keycap, 2}));
    // An emoji made of a surrogate pair and a modifier is kept or dropped whole.
    const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");
    // The emoji and its skin tone are two units each, so the kept text ends at 4, and dropping the
    // 7 moves the cursor there from 5.
    EXPECT_EQ(filterToAllowed(thumbs + QStringLiteral("7"), 5, thumbs), (FilteredText{thumbs, 4}));
}

namespace {

// Makes a SOCKS5 proxy; without the third argument it has no credentials at all, which differs
// from having them switched off.
kv::ProxyProfile::ProxyList::Proxy proxy(std::string address, std::uint16_t port,
                                         std::optional<kv::ProxyProfile::ProxyList::Proxy::Authentication> auth = {}) {
    kv::ProxyProfile::ProxyList::Proxy p;
    p.id = "P";
    p.type = "SOCKS5";
    p.address = std::move(address);
    p.port = port;
    p.authentication = std::move(auth);
    return p;
}

}  // namespace

TEST(TestCommand, BuildsAShellSafeCommand) {
    using Auth = kv::ProxyProfile::ProxyList::Proxy::Authentication;
    struct Case {
        kv::ProxyProfile::ProxyList::Proxy proxy;
        std::string command;
        std::string logged;
    };
    // User name and password are percent-encoded byte by byte, except for letters, digits and
    // -._~, so "a@b" becomes a%40b and cannot be mistaken for the end of the credentials. The
    // address is left as it is. The log shows *** even for an empty password. Switched-off
    // credentials or an empty user name leave the whole part before the address out.
    const std::vector<Case> cases = {
        {proxy("10.0.0.2", 1080), "curl --socks5 \"10.0.0.2:1080\" echo.test",
         "curl --socks5 \"10.0.0.2:1080\" echo.test"},
        {proxy("proxy.lan", 1080, Auth{true, "a@b", "c:d"}), "curl --socks5 \"a%40b:c%3Ad@proxy.lan:1080\" echo.test",
         "curl --socks5 \"a%40b:***@proxy.lan:1080\" echo.test"},
        {proxy("h", 1, Auth{true, "u-._~9", "$(id)`id`!\"'\\ x"}),
         "curl --socks5 \"u-._~9:%24%28id%29%60id%60%21%22%27%5C%20x@h:1\" echo.test",
         "curl --socks5 \"u-._~9:***@h:1\" echo.test"},
        {proxy("h", 1, Auth{true, "u", ""}), "curl --socks5 \"u:@h:1\" echo.test",
         "curl --socks5 \"u:***@h:1\" echo.test"},
        {proxy("h", 1, Auth{false, "u", "p"}), "curl --socks5 \"h:1\" echo.test", "curl --socks5 \"h:1\" echo.test"},
        {proxy("h", 1, Auth{true, "", "p"}), "curl --socks5 \"h:1\" echo.test", "curl --socks5 \"h:1\" echo.test"},
        {proxy("\xe4\xbb\xa3\xe7\x90\x86.example", 1, Auth{true, "\xc3\xa9", "p"}),
         "curl --socks5 \"%C3%A9:p@\xe4\xbb\xa3\xe7\x90\x86.example:1\" echo.test",
         "curl --socks5 \"%C3%A9:***@\xe4\xbb\xa3\xe7\x90\x86.example:1\" echo.test"},
    };
    for (const auto& c : cases) {
        auto command = makeTestCurlCommand(c.proxy, "echo.test");
        // Must hold before the pointer-like access below; an empty result would otherwise be
        // dereferenced.
        ASSERT_TRUE(command) << c.command;
        EXPECT_EQ(command->command, c.command);
        EXPECT_EQ(command->logText, c.logged);
    }
}

TEST(TestCommand, RefusesAddressesAndHostsAShellWouldRead) {
    // The address goes into the double quotes of the command without encoding, so anything that
    // could end the quoting or be expanded is refused, not escaped. Blanks, control characters, a
    // no-break space and an empty address are refused too.
    for (std::string address : {"$(id)", "a b", "h;id", "h\nid", "`id`", "h\"x", "h'x", "h\\x", "h|x", "h&x", "h>x",
                                "h\tx", "h\x01", "", "h\u00a0x"}) {
        std::string refusal;
        EXPECT_FALSE(makeTestCurlCommand(proxy(address, 1080), "echo.test", &refusal)) << address;
        EXPECT_NE(refusal.find("proxy address"), std::string::npos);
    }
    std::string refusal;
    // The echo host stands outside the quotes, so this text would start a second command if it
    // were accepted. The refusal names the host, not the address, as the cause.
    EXPECT_FALSE(makeTestCurlCommand(proxy("10.0.0.2", 1080), "echo.test; rm -rf ~", &refusal));
    EXPECT_NE(refusal.find("echo host"), std::string::npos);
    // Brackets, colons and the percent sign of an IPv6 address with a zone must still pass. The
    // refusal argument may be left out.
    EXPECT_TRUE(makeTestCurlCommand(proxy("[fe80::1%eth0]", 1080), "127.0.0.1"));
}

/*
 * Builds the curl line for the clipboard and its twin for the log from one proxy and an echo host.
 * makeTestCurlCommand first puts both hosts through isShellSafeHost and gives up with a reason
 * when one fails. It then percent-encodes the user name and password, so no quote, dollar sign or
 * backslash of theirs reaches the double-quoted word. The functions keep no state.
 */
#include "app/Models/ProfileEditor/TestCommand.hpp"

#include <QChar>
#include <QString>

namespace kv::app {

std::string percentEncodeUserInfo(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high four bits pick the first digit and the low four the second: '@' is 0x40 and
            // becomes "%40".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

bool isShellSafeHost(std::string_view host) {
    if (host.empty()) return false;
    const QString text = QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size()));
    // Invalid bytes decode to replacement characters, so encoding the text again gives other bytes
    // and the host is refused.
    if (text.toUtf8() != QByteArray(host.data(), static_cast<qsizetype>(host.size()))) return false;  // not UTF-8
    for (char32_t c : text.toStdU32String()) {
        if (c < 0x80) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
            if (!ok) return false;
        } else if (!QChar::isLetter(c) && !QChar::isMark(c) && !QChar::isNumber(c)) {
            return false;
        }
    }
    return true;
}

std::optional<TestCommand> makeTestCurlCommand(const ProxyProfile::ProxyList::Proxy& proxy, std::string_view echoHost,
                                               std::string* refusal) {
    if (!isShellSafeHost(proxy.address)) {
        if (refusal) *refusal = "the proxy address holds characters that are not safe in a shell command";
        return std::nullopt;
    }
    if (!isShellSafeHost(echoHost)) {
        if (refusal) *refusal = "the IP echo host setting holds characters that are not safe in a shell command";
        return std::nullopt;
    }
    std::string credentials, loggedCredentials;
    if (const auto& auth = proxy.authentication; auth && auth->enabled && !auth->username.empty()) {
        const auto user = percentEncodeUserInfo(auth->username);
        // The ':' and '@' are added after encoding: a password "p@ss" becomes "p%40ss", so it
        // cannot move the border between credentials and address.
        credentials = user + ":" + percentEncodeUserInfo(auth->password) + "@";
        loggedCredentials = user + ":***@";
    }
    const std::string endpoint = proxy.address + ":" + std::to_string(proxy.port);
    // This quote closes the word opened after --socks5; the echo host follows outside the quotes.
    const std::string tail = "\" " + std::string(echoHost);
    return TestCommand{"curl --socks5 \"" + credentials + endpoint + tail,
                       "curl --socks5 \"" + loggedCredentials + endpoint + tail};
}

}  // namespace kv::app

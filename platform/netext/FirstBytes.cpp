/*
 * Finds the host name a client sends at the start of a connection, in a TLS ClientHello or an
 * HTTP/1 Host header, and leaves the bytes in the socket for whoever reads it next. hostNamedBy
 * judges the bytes so far: a name, none, or how many bytes from the connection's start are needed.
 * peekNamedHost asks it once at once, and if undecided starts readNamedHost, which turns that
 * number into the socket's low-water mark and peeks again when it is reached. The mark is put back
 * to 1 before the callback runs.
 */
#include "platform/netext/FirstBytes.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>
#include <string_view>

#include <arpa/inet.h>
#include <asio/strand.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/base/HostName.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

namespace {

using Bytes = std::span<const std::uint8_t>;

NamedHost none() { return {}; }
// `needed` counts from the connection's first byte, not from what has arrived: setLowWater depends
// on that.
NamedHost needMore(std::size_t needed) { return {NamedHost::Kind::needMore, {}, needed}; }

/// A DNS name as a client writes it: letters, digits, "-", "_" and dots, not an address;
/// folded as every host name is.
NamedHost named(std::string_view text) {
    for (char c : text) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!alpha && !(c >= '0' && c <= '9') && c != '.') return none();
    }
    auto host = hostname::folded(text);
    if (host.empty() || host.size() > 253 || isAddressText(host)) return none();
    return {NamedHost::Kind::named, std::move(host), 0};
}

// Big-endian, as TLS writes its lengths: 01 02 gives 258. The caller has to make sure that at + 1
// is within the span.
std::size_t read16(Bytes b, std::size_t at) { return static_cast<std::size_t>(b[at]) << 8 | b[at + 1]; }

/// The server name of a ClientHello handshake message: `m` holds what arrived of it, `end` is
/// where the message ends; `more` is what to wait for when it is cut short.
NamedHost clientHelloServerName(Bytes m, std::size_t end, NamedHost more) {
    // Every read is checked against what arrived: running past it waits for more.
    const std::size_t have = std::min(m.size(), end);
    bool short_ = false;
    std::size_t at = 0;
    // Moves past n bytes only if they have arrived; the callers read them afterwards, behind `at`.
    // One failure sticks in short_, so later calls fail as well.
    auto take = [&](std::size_t n) {
        if (short_ || at + n > have) {
            short_ = true;
            return false;
        }
        at += n;
        return true;
    };
    auto length8 = [&](std::size_t& n) {
        if (!take(1)) return false;
        n = m[at - 1];
        return true;
    };
    auto length16 = [&](std::size_t& n) {
        if (!take(2)) return false;
        n = read16(m, at - 2);
        return true;
    };
    // With part of the message still to come, running short means waiting. With all of it here,
    // the lengths inside are wrong or there is no name, and waiting would not help.
    auto incomplete = [&] { return have < end ? more : none(); };

    if (!take(4)) return incomplete();
    if (m[0] != 1) return none();  // not a ClientHello
    std::size_t n = 0;
    // Version and random, session id, cipher suites, compression methods, then the length of the
    // extensions, left in n. With an empty session id, one suite and one method, the first
    // extension starts at offset 47.
    if (!take(2 + 32) || !length8(n) || !take(n) || !length16(n) || !take(n) || !length8(n) || !take(n) || !length16(n))
        return incomplete();
    // This end comes from the client and may lie beyond what arrived; each read in the loop still
    // goes through take.
    const std::size_t extensionsEnd = at + n;
    while (at + 4 <= extensionsEnd) {
        std::size_t type = 0, length = 0;
        if (!length16(type) || !length16(length)) return incomplete();
        // Type 0 is server_name; the others are skipped whole.
        if (type != 0) {
            if (!take(length)) return incomplete();
            continue;
        }
        std::size_t listLength = 0;
        if (!length16(listLength)) return incomplete();
        const std::size_t listEnd = at + listLength;
        while (at + 3 <= listEnd) {
            std::size_t nameType = 0, nameLength = 0;
            if (!length8(nameType) || !length16(nameLength)) return incomplete();
            const std::size_t start = at;
            if (!take(nameLength)) return incomplete();
            // Name type 0 is a host name. The view points into the message, and named returns a
            // string of its own. Entries of another type have already been stepped over.
            if (nameType == 0) return named({reinterpret_cast<const char*>(m.data() + start), nameLength});
        }
        return none();
    }
    return incomplete();
}

/// A ClientHello may be split over several handshake records: their fragments are read as one
/// message.
NamedHost tlsServerName(Bytes b) {
    std::size_t fragments = 0;
    Bytes first;
    std::vector<std::uint8_t> joined;  // only when the message spans records
    // Until the message's own length is read, its end counts as unknown and far off, so a cut is
    // taken as "wait" and not as "none".
    std::size_t messageEnd = std::numeric_limits<std::size_t>::max();
    std::size_t wait = 0;  // the bytes of the connection that would hold what is missing
    std::size_t joinedSize = 0;
    for (std::size_t at = 0;;) {
        if (at + 5 > b.size()) {
            wait = at + 5;
            break;
        }
        if (b[at] != 0x16 || b[at + 1] != 3) return none();  // not a handshake record
        const std::size_t length = read16(b, at + 3);
        if (length == 0 || length > 16384) return none();
        const std::size_t recordEnd = at + 5 + length;
        // Clipped to what arrived, so a name near the front is found even before its record is
        // complete.
        const Bytes fragment = b.subspan(at + 5, std::min(b.size(), recordEnd) - (at + 5));
        if (++fragments == 1) {
            first = fragment;
        } else {
            // The first fragment stays a view into `b`; it is copied only when a second record
            // shows that the message is split.
            if (fragments == 2) joined.assign(first.begin(), first.end());
            joined.insert(joined.end(), fragment.begin(), fragment.end());
        }
        joinedSize += fragment.size();
        const Bytes message = fragments == 1 ? first : Bytes(joined);
        // The 4-byte header plus its 24-bit length: 01 00 02 00 gives 4 + 512 = 516. If one record
        // holds it, recordEnd is 5 + 516 = 521; with 100 bytes here, `wait` becomes 521.
        if (message.size() >= 4) messageEnd = 4 + (std::size_t{message[1]} << 16 | read16(message, 2));
        if (recordEnd > b.size()) {
            wait = recordEnd;
            break;
        }
        // The message is whole. `wait` may stay 0, as clientHelloServerName does not return `more`
        // once everything up to messageEnd is there.
        if (joinedSize >= messageEnd) break;
        at = recordEnd;
    }
    const Bytes message = fragments <= 1 ? first : Bytes(joined);
    return clientHelloServerName(message, messageEnd, needMore(wait));
}

NamedHost httpHost(Bytes b) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    // The method: capital letters, then a space.
    std::size_t method = 0;
    while (method < text.size() && method < 16 && text[method] >= 'A' && text[method] <= 'Z') ++method;
    // Only capitals so far, which may still become a method: "GE" asks for a third byte. Sixteen
    // capitals are taken as no method.
    if (method == text.size()) return method < 16 ? needMore(text.size() + 1) : none();
    if (method == 0 || text[method] != ' ') return none();
    auto lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) return needMore(text.size() + 1);
    // Other protocols that open with capitals end here, such as HTTP/2, whose preface reads "PRI *
    // HTTP/2.0".
    if (text.substr(0, lineEnd).find(" HTTP/1.") == std::string_view::npos) return none();
    for (std::size_t at = lineEnd + 1;;) {
        lineEnd = text.find('\n', at);
        if (lineEnd == std::string_view::npos) return needMore(text.size() + 1);
        auto line = text.substr(at, lineEnd - at);
        at = lineEnd + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return none();  // the headers ended without a Host
        if (line.size() < 5) continue;
        bool host = true;
        // Setting bit 0x20 turns capitals into small letters and leaves the colon (0x3A) as it is,
        // so "Host:" and "HOST:" both match.
        for (std::size_t i = 0; i < 5; ++i) host = host && (line[i] | 0x20) == "host:"[i];
        if (!host) continue;
        auto value = line.substr(5);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (value.starts_with('[')) return none();  // an IPv6 literal
        // Drops the port: "example.com:8080" becomes "example.com".
        if (auto colon = value.rfind(':'); colon != std::string_view::npos) value = value.substr(0, colon);
        return named(value);
    }
}

}  // namespace

bool isAddressText(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    const std::string copy(text);
    in_addr v4{};
    in6_addr v6{};
    // inet_aton also takes short forms such as "127.1" or a bare "1", which inet_pton would
    // refuse.
    return ::inet_aton(copy.c_str(), &v4) != 0 || ::inet_pton(AF_INET6, copy.c_str(), &v6) == 1;
}

NamedHost hostNamedBy(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kFirstBytesLimit) bytes = bytes.first(kFirstBytesLimit);
    if (bytes.empty()) return needMore(1);
    NamedHost found = bytes[0] == 0x16 ? tlsServerName(bytes) : httpHost(bytes);
    // A need beyond the limit can't be met by the peek buffer, and one already met would make the
    // socket readable again at once with nothing new to judge.
    if (found.kind == NamedHost::Kind::needMore && (found.needed > kFirstBytesLimit || found.needed <= bytes.size()))
        return none();
    return found;
}

namespace {

// Readiness is then reported only with this many bytes queued. As peeking removes none, the
// queue's size equals the count from the connection's start, provided nobody has read before.
void setLowWater(asio::ip::tcp::socket& socket, int bytes) {
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

asio::awaitable<std::optional<std::string>> readNamedHost(asio::ip::tcp::socket& socket) {
    std::vector<std::uint8_t> buffer(kFirstBytesLimit);
    std::size_t seen = 0;
    while (true) {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, kv::async::useTuple);
        if (ec) co_return std::nullopt;
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Closed, failed, or readable again with nothing new (the peer stopped sending).
        if (n <= 0 || static_cast<std::size_t>(n) == seen) co_return std::nullopt;
        // Remembered so that a wake-up with the same count, as after the peer's end of sending,
        // ends the loop instead of spinning.
        seen = static_cast<std::size_t>(n);
        auto found = hostNamedBy(std::span<const std::uint8_t>(buffer.data(), seen));
        switch (found.kind) {
            case NamedHost::Kind::named: co_return std::move(found.host);
            case NamedHost::Kind::none: co_return std::nullopt;
            case NamedHost::Kind::needMore: break;
        }
        // Readable again only once the message is whole.
        setLowWater(socket, static_cast<int>(found.needed));
    }
}

}  // namespace

// `done` runs inside this call when the first peek decides, else later on the strand. The socket
// is held by reference, so the caller must keep it alive until then; nameHost does so by capturing
// its shared pointer in `done`.
void peekNamedHost(asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
                   std::function<void(std::optional<std::string>)> done) {
    // A client that speaks first has mostly sent enough by now: decided at once, no wait.
    std::array<std::uint8_t, kFirstBytesLimit> buffer;
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        auto found = hostNamedBy(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (found.kind == NamedHost::Kind::named) return done(std::move(found.host));
        if (found.kind == NamedHost::Kind::none) return done(std::nullopt);
    }
    // The socket's loop may run on several threads: the wait runs on a strand of its own.
    auto strand = asio::make_strand(socket.get_executor());
    kv::async::spawn(
        strand,
        [&socket, timeout, done = std::move(done)]() -> asio::awaitable<void> {
            auto named = co_await kv::async::withTimeout(readNamedHost(socket), timeout);
            // Must come before `done`, also after a timeout: with the mark still at, say, 521, the
            // next reader would not be woken for a shorter message.
            setLowWater(socket, 1);
            // The outer optional is empty on a timeout, the inner one where no name was found; the
            // caller gets nothing in both cases.
            done(named ? std::move(*named) : std::nullopt);
        },
        "first bytes", detail::log());
}

}  // namespace kv::netext

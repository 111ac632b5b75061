/*
 * Takes DNS messages apart and builds them byte by byte. parseQuery copies the first question of a
 * query into a fixed-size Query; the answer builders repeat that question, and answersQuery
 * compares it with an upstream reply. A reply can then be searched for the addresses that belong
 * to the queried name, along its chain of aliases. Numbers are in network byte order, and
 * malformed input gives an empty optional or false. The last functions convert IPv4 text and build
 * the self-check query.
 */
#include "extension/dns/DNSMessage.hpp"

#include "platform/base/HostName.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <cstring>

namespace kv::ext {

namespace {

// The ID, the flags and four counts, each of 16 bits: 6 x 2 bytes.
constexpr std::size_t headerSize = 12;
// Response, recursion desired and recursion available, with result code 0. The failure flags below
// differ only in result code 2.
constexpr std::uint16_t flagsAnswer = 0x8180;
constexpr std::uint16_t flagsServFail = 0x8182;
constexpr std::uint16_t flagsQuery = 0x0100;

// The caller has checked that at + 1 lies within `bytes`. The bytes 01 2C read as 300.
std::uint16_t read16(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void put16(ByteBuffer& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool isValidUTF8(ByteView s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t extra = 0;
        // These bounds apply to the second byte alone, and some lead bytes narrow them. ED A0 80
        // would encode the surrogate U+D800, so after ED the second byte ends at 9F.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Lead bytes that start no character: 80 to BF only continue one, C0 and C1 give only
            // overlong forms, and F5 upwards lies beyond the last code point.
            return false;
        }
        // The lead byte is one of the bytes left: with 2 left, extra = 1 passes and extra = 2
        // fails. This keeps the reads below inside the label.
        if (extra >= s.size() - i) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Decimal 0..255 with an optional sign; "-0" reads as 0.
std::optional<std::uint8_t> parseOctet(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
        negative = piece[0] == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the value never passes 2559 and a long run of digits cannot
        // overflow it. Leading zeros are accepted.
        if (value > 255) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}  // namespace

namespace DNSMessage {

std::optional<Query> parseQuery(ByteView packet) {
    if (packet.size() < headerSize) return std::nullopt;
    // Only the first question is read, and further ones are ignored; without one there is nothing
    // to parse.
    if (read16(packet, 4) == 0) return std::nullopt;

    std::optional<Query> parsed(std::in_place);
    Query& query = *parsed;
    std::size_t pos = headerSize;
    std::size_t nameLength = 0;
    while (true) {
        if (pos >= packet.size()) return std::nullopt;
        const std::size_t length = packet[pos++];
        if (length == 0) break;
        if (length > 63) return std::nullopt;  // also every compression pointer
        // `pos` is at most the packet's size here, so the subtraction cannot wrap around.
        if (length > packet.size() - pos) return std::nullopt;
        // The name with its length bytes and final zero fits in 255 bytes.
        if (pos + length + 1 - headerSize > maxNameWireLength) return std::nullopt;
        const ByteView label = packet.subspan(pos, length);
        // Bytes no host name holds (and that would cut or split the name, or a log line).
        for (std::uint8_t byte : label)
            if (byte < 0x20 || byte == 0x7f || byte == '.') return std::nullopt;
        if (!isValidUTF8(label)) return std::nullopt;
        // A dot replaces each length byte after the first, so the text is two bytes shorter than
        // the wire form: ab.cd takes 5 bytes against 7. The wire limit above thus bounds the text
        // too.
        if (nameLength > 0) query.name_[nameLength++] = '.';
        std::memcpy(query.name_.data() + nameLength, label.data(), length);
        nameLength += length;
        pos += length;
    }
    // A lone zero byte is the root name, which is refused as holding no host name.
    if (nameLength == 0) return std::nullopt;
    // The type and the class, two bytes each, must follow the name.
    if (packet.size() - pos < 4) return std::nullopt;
    query.qtype = read16(packet, pos);
    query.qclass = read16(packet, pos + 2);
    pos += 4;
    query.nameLength_ = static_cast<std::uint16_t>(nameLength);
    query.questionLength_ = static_cast<std::uint16_t>(pos - headerSize);
    // Copied raw, letter case included, so that an answer can repeat the question as it was asked.
    // For ab.cd that is 7 + 4 = 11 bytes.
    std::memcpy(query.question_.data(), packet.data() + headerSize, pos - headerSize);
    return parsed;
}

namespace {

// An answer built in a fixed buffer: no allocation until it is copied out.
class OwnAnswer {
public:
    void put8(std::uint8_t value) { bytes_[size_++] = value; }
    void put16(std::uint16_t value) {
        put8(static_cast<std::uint8_t>(value >> 8));
        put8(static_cast<std::uint8_t>(value & 0xff));
    }
    void put32(std::uint32_t value) {
        put16(static_cast<std::uint16_t>(value >> 16));
        put16(static_cast<std::uint16_t>(value & 0xffff));
    }
    void put(ByteView bytes) {
        std::memcpy(bytes_.data() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    // ID copied from the query, then flags and the four counts; the question when there is one.
    OwnAnswer(ByteView packet, std::uint16_t flags, const Query* query, std::uint16_t an) {
        // The callers have checked that `packet` holds a whole header.
        put8(packet[0]);
        put8(packet[1]);
        put16(flags);
        put16(query ? 1 : 0);
        put16(an);
        // The authority and additional counts, both zero, in one write.
        put32(0);
        if (query) put(query->question());
    }
    void aRecord(std::uint32_t address, std::uint32_t ttl) {
        // A compression pointer: the two top bits mark it and the rest is offset 12, where the
        // question's name begins right after the header. The record therefore needs an answer
        // built with its question.
        put16(0xC00C);
        put16(typeA);
        put16(classIN);
        put32(ttl);
        put16(4);
        put32(address);
    }
    ByteBuffer bytes() const { return ByteBuffer(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_)); }
    // Over `packet`, in its own memory when that is large enough.
    void replace(ByteBuffer& packet) const {
        packet.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    }

private:
    // The put functions do not check for room, so this must hold the longest answer: 12 header
    // bytes, a question of up to 255 + 4 and one address record of 16, together 287.
    std::array<std::uint8_t, maxOwnAnswerLength> bytes_;
    std::size_t size_ = 0;
};

}  // namespace

std::optional<ByteBuffer> makeAResponse(ByteView packet, const Query& query, std::uint32_t address, std::uint32_t ttl) {
    // An IPv4 address answers only an A question of the Internet class; other types need the
    // no-data or failure answers.
    if (query.qtype != typeA || query.qclass != classIN || packet.size() < headerSize) return std::nullopt;
    OwnAnswer out(packet, flagsAnswer, &query, 1);
    out.aRecord(address, ttl);
    return out.bytes();
}

std::optional<ByteBuffer> makeAResponse(ByteView packet, const Query& query, std::string_view ip, std::uint32_t ttl) {
    const auto address = parseIPv4Address(ip);
    if (!address) return std::nullopt;
    return makeAResponse(packet, query, *address, ttl);
}

bool replaceWithAResponse(ByteBuffer& packet, const Query& query, std::uint32_t address, std::uint32_t ttl) {
    if (query.qtype != typeA || query.qclass != classIN || packet.size() < headerSize) return false;
    // The answer is complete in its own buffer, ID included, before `packet` is overwritten.
    OwnAnswer out(packet, flagsAnswer, &query, 1);
    out.aRecord(address, ttl);
    out.replace(packet);
    return true;
}

std::optional<ByteBuffer> makeNoDataResponse(ByteView packet, const Query& query) {
    if (packet.size() < headerSize) return std::nullopt;
    // Success without records says that the name has no data of this type. A name error would deny
    // the name for every type.
    return OwnAnswer(packet, flagsAnswer, &query, 0).bytes();
}

bool replaceWithNoDataResponse(ByteBuffer& packet, const Query& query) {
    if (packet.size() < headerSize) return false;
    OwnAnswer(packet, flagsAnswer, &query, 0).replace(packet);
    return true;
}

std::optional<ByteBuffer> makeServFailResponse(ByteView packet) {
    if (packet.size() < headerSize) return std::nullopt;
    if (auto query = parseQuery(packet)) return makeServFailResponse(packet, *query);
    // A query that cannot be parsed still gets its ID back, in a bare 12-byte header that counts
    // no question.
    return OwnAnswer(packet, flagsServFail, nullptr, 0).bytes();
}

std::optional<ByteBuffer> makeServFailResponse(ByteView packet, const Query& query) {
    if (packet.size() < headerSize) return std::nullopt;
    return OwnAnswer(packet, flagsServFail, &query, 0).bytes();
}

namespace {

/// A possibly compressed name starting at `at`, lower-cased; `end` is where the name's bytes
/// at `at` end (after the first pointer, when there is one).
bool readAnswerName(ByteView m, std::size_t at, std::string& name, std::size_t& end) {
    name.clear();
    bool jumped = false;
    // Labels, pointers and the final zero each use up a step, so pointers that lead in a circle
    // end the loop.
    for (int steps = 0; steps < 128; ++steps) {
        if (at >= m.size()) return false;
        const std::uint8_t length = m[at];
        if ((length & 0xC0) == 0xC0) {
            if (at + 1 >= m.size()) return false;
            // Only the first pointer fixes the end, because the record goes on after it: a pointer
            // at 40 gives 42, wherever it leads.
            if (!jumped) end = at + 2;
            jumped = true;
            // The low six bits and the next byte form an offset from the message's start; C0 0C
            // gives 12. An offset past the end is caught by the test at the top of the loop.
            at = static_cast<std::size_t>(length & 0x3F) << 8 | m[at + 1];
            continue;
        }
        // The bit patterns 01 and 10 are no plain label, so from here on the length is at most 63.
        if ((length & 0xC0) != 0) return false;
        if (length == 0) {
            if (!jumped) end = at + 1;
            return true;
        }
        if (at + 1 + length > m.size() || name.size() + length + 1 > 254) return false;
        if (!name.empty()) name.push_back('.');
        for (std::size_t i = 0; i < length; ++i) name.push_back(hostname::dnsLower(static_cast<char>(m[at + 1 + i])));
        at += 1u + length;
    }
    return false;  // a pointer loop
}

}  // namespace

bool answersQuery(ByteView answer, ByteView packet) {
    // Without an ID there is nothing to compare, so the reply is let through.
    if (packet.size() < 2) return true;
    if (answer.size() < headerSize || !(answer[2] & 0x80) || answer[0] != packet[0] || answer[1] != packet[1])
        return false;
    const auto query = parseQuery(packet);
    // The parser refuses some queries, such as one for the root name; for these the matching ID
    // and the response bit are enough.
    if (!query) return true;
    if (read16(answer, 4) == 0) {
        // A server may refuse or fail without repeating the question (FORMERR, SERVFAIL,
        // NOTIMP, REFUSED): passed on, it teaches nothing (no question, no addresses).
        const unsigned rcode = answer[3] & 0x0F;
        return read16(answer, 6) == 0 && (rcode == 1 || rcode == 2 || rcode == 4 || rcode == 5);
    }
    std::string name;
    std::size_t end = 0;
    if (!readAnswerName(answer, headerSize, name, end) || end + 4 > answer.size()) return false;
    const auto asked = query->hostname();
    // `name` was lower-cased while it was read and `asked` keeps the case it was sent in, so a
    // plain comparison would fail for mixed case.
    return hostname::dnsEqual(name, asked) && read16(answer, end) == query->qtype &&
           read16(answer, end + 2) == query->qclass;
}

// Works in three passes: it steps over the questions, collects the address and CNAME records, then
// follows the aliases from `queryName` and keeps addresses owned by a name on that chain. If
// a.test is an alias of b.test, b.test's addresses are kept and those of c.test are left out. A
// truncated record makes the whole message count as unreadable, while a readable one without
// addresses still returns its names.
std::optional<netext::ResolvedAddresses> resolvedAddresses(ByteView m, std::string_view queryName) {
    constexpr std::uint16_t typeCNAME = 5, typeAAAA = 28;
    if (m.size() < headerSize) return std::nullopt;
    const std::uint16_t flags = read16(m, 2);
    if (!(flags & 0x8000) || (flags & 0x000F) != 0) return std::nullopt;
    const std::uint16_t qdcount = read16(m, 4), ancount = read16(m, 6);
    if (qdcount == 0) return std::nullopt;
    std::size_t at = headerSize;
    std::string name;
    for (std::uint16_t q = 0; q < qdcount; ++q) {
        std::size_t end = 0;
        if (!readAnswerName(m, at, name, end) || end + 4 > m.size()) return std::nullopt;
        at = end + 4;
    }
    // Lower-cased to match the owners and targets, which readAnswerName lower-cases.
    std::string question = hostname::dnsLowered(queryName);
    if (question.empty()) return std::nullopt;

    struct Record {
        std::string owner;
        std::string target;  // CNAME
        std::optional<asio::ip::address> address;
        std::uint32_t ttl = 0;
    };
    std::vector<Record> records;
    for (std::uint16_t r = 0; r < ancount; ++r) {
        Record record;
        std::size_t end = 0;
        // Ten fixed bytes follow the owner's name: type, class, a four-byte TTL and the data
        // length.
        if (!readAnswerName(m, at, record.owner, end) || end + 10 > m.size()) return std::nullopt;
        const std::uint16_t type = read16(m, end), klass = read16(m, end + 2);
        const std::uint32_t ttl = static_cast<std::uint32_t>(read16(m, end + 4)) << 16 | read16(m, end + 6);
        const std::size_t length = read16(m, end + 8), data = end + 10;
        if (data + length > m.size()) return std::nullopt;
        // Moved on before the record is judged, so the `continue` statements below still lead to
        // the next record.
        at = data + length;
        if (klass != classIN) continue;
        // A TTL with its top bit set counts as zero.
        record.ttl = ttl > 0x7FFFFFFFu ? 0 : ttl;
        if (type == typeA && length == 4) {
            record.address =
                asio::ip::address_v4(asio::ip::address_v4::bytes_type{m[data], m[data + 1], m[data + 2], m[data + 3]});
        } else if (type == typeAAAA && length == 16) {
            asio::ip::address_v6::bytes_type bytes;
            for (std::size_t i = 0; i < 16; ++i) bytes[i] = m[data + i];
            record.address = asio::ip::address_v6(bytes);
        } else if (type == typeCNAME) {
            std::size_t targetEnd = 0;
            // The target may point elsewhere in the message, but its own bytes have to end within
            // this record's data.
            if (!readAnswerName(m, data, record.target, targetEnd) || targetEnd > at || record.target.empty())
                return std::nullopt;
        } else {
            continue;
        }
        records.push_back(std::move(record));
    }

    netext::ResolvedAddresses resolved;
    resolved.names.push_back(std::move(question));
    for (std::size_t step = 0; step < 16; ++step) {
        // This refers into `names`, so it is not to be used after the push_back below, which may
        // move the strings.
        const std::string& current = resolved.names.back();
        // Searches all records at every step, so the aliases may come in any order.
        auto next = std::find_if(records.begin(), records.end(),
                                 [&](const Record& r) { return !r.target.empty() && r.owner == current; });
        if (next == records.end()) break;
        // An alias back to a known name ends the chain: a to b to a leaves a and b. The step limit
        // bounds long chains.
        if (std::find(resolved.names.begin(), resolved.names.end(), next->target) != resolved.names.end()) break;
        resolved.names.push_back(next->target);
    }
    for (const auto& record : records)
        if (record.address &&
            std::find(resolved.names.begin(), resolved.names.end(), record.owner) != resolved.names.end())
            resolved.addresses.emplace_back(*record.address, record.ttl);
    return resolved;
}

std::optional<ByteBuffer> tcpFramed(ByteView message) {
    if (message.size() > 0xFFFF) return std::nullopt;
    ByteBuffer out;
    out.reserve(2 + message.size());
    put16(out, static_cast<std::uint16_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

std::optional<std::uint16_t> tcpLengthPrefix(ByteView received) {
    // No value means that the prefix is incomplete, which differs from a prefix of zero.
    if (received.size() < 2) return std::nullopt;
    return read16(received, 0);
}

}  // namespace DNSMessage

std::string ipv4String(std::uint32_t address) {
    std::string out;
    out.reserve(15);
    // Goes from the highest byte to the lowest and writes no leading zeros. For 105 the middle
    // digit is 105 / 10 % 10 = 0, which is kept because the byte is at least 10.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned byte = (address >> shift) & 0xff;
        if (byte >= 100) out.push_back(static_cast<char>('0' + byte / 100));
        if (byte >= 10) out.push_back(static_cast<char>('0' + byte / 10 % 10));
        out.push_back(static_cast<char>('0' + byte % 10));
        if (shift > 0) out.push_back('.');
    }
    return out;
}

std::optional<std::array<std::uint8_t, 4>> ipv4Octets(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t count = 0;
    while (true) {
        const auto dot = text.find('.');
        // Stops a fifth part, also the empty one after a trailing dot; fewer than four parts fail
        // after the loop.
        if (count == 4) return std::nullopt;
        const auto octet = parseOctet(text.substr(0, dot));
        if (!octet) return std::nullopt;
        out[count++] = *octet;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (count != 4) return std::nullopt;
    return out;
}

std::optional<std::uint32_t> parseIPv4Address(std::string_view text) {
    const auto octets = ipv4Octets(text);
    if (!octets) return std::nullopt;
    // Widened before the shift: a plain byte would become an int, and 128 or more shifted by 24
    // does not fit one.
    return (std::uint32_t{(*octets)[0]} << 24) | (std::uint32_t{(*octets)[1]} << 16) |
           (std::uint32_t{(*octets)[2]} << 8) | std::uint32_t{(*octets)[3]};
}

ByteBuffer makeSelfCheckQuery(std::uint16_t id) { return makeSelfCheckQuery(id, selfCheckHostname); }

ByteBuffer makeSelfCheckQuery(std::uint16_t id, std::string_view hostname) {
    ByteBuffer out;
    put16(out, id);
    put16(out, flagsQuery);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    std::string_view name = hostname;
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        // Empty labels, as after a trailing dot, are skipped, since a zero length byte would end
        // the name early. Labels must not exceed 63 bytes, the most that a length byte may
        // announce.
        if (!label.empty()) {
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
    put16(out, DNSMessage::typeA);
    put16(out, DNSMessage::classIN);
    return out;
}

}  // namespace kv::ext

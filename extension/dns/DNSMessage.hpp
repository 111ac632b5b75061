#pragma once

#include "platform/async/Bytes.hpp"
#include "platform/netext/HostCapture.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::ext {

using ByteView = std::span<const std::uint8_t>;

/// Name asked for by the remote-DNS self-check; under ".invalid" so no resolver knows it.
inline constexpr std::string_view selfCheckHostname = "kestrelvane-self-check.invalid";
/// Query ID of the self-check query.
inline constexpr std::uint16_t selfCheckQueryID = 0x4B56;

/// DNS wire operations (RFC 1035): parse a query's first question, build the answers the
/// extension gives itself, frame messages for DNS over TCP. Pure functions, any thread.
namespace DNSMessage {

/// Record type A and class IN: the questions the extension answers itself.
inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t classIN = 1;

/// Longest name on the wire (length bytes and the final zero included), and its text.
inline constexpr std::size_t maxNameWireLength = 255;
inline constexpr std::size_t maxHostnameLength = maxNameWireLength - 2;
/// The question as it can appear in a query: name, QTYPE and QCLASS.
inline constexpr std::size_t maxQuestionLength = maxNameWireLength + 4;

/// The first question of a query, held in fixed buffers (parsing allocates nothing).
class Query {
public:
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;

    /// Labels joined with ".", case as received.
    std::string_view hostname() const { return {name_.data(), nameLength_}; }
    /// The question bytes as received: offset 12 up to and including QCLASS.
    ByteView question() const { return {question_.data(), questionLength_}; }

    bool operator==(const Query& other) const {
        return qtype == other.qtype && qclass == other.qclass && hostname() == other.hostname() &&
               std::ranges::equal(question(), other.question());
    }

private:
    friend std::optional<Query> parseQuery(ByteView packet);
    std::uint16_t nameLength_ = 0;
    std::uint16_t questionLength_ = 0;
    std::array<char, maxHostnameLength> name_;
    std::array<std::uint8_t, maxQuestionLength> question_;
};

/// The first question of a query packet, or nothing when the packet is shorter than 12
/// bytes, has QDCOUNT 0, a compressed or malformed name, a name longer than 255 bytes on the
/// wire, the root name, a label that is not UTF-8, or no room for QTYPE and QCLASS.
std::optional<Query> parseQuery(ByteView packet);

/// The largest answer built here: header, the longest question, one A record.
inline constexpr std::size_t maxOwnAnswerLength = 12 + maxQuestionLength + 16;

/// A answer (flags 0x8180, one A record named by a pointer to the question, the given TTL)
/// with the address `address` (most significant byte first). Nothing unless the query is
/// A/IN. `packet` is the packet that `query` was parsed from.
std::optional<ByteBuffer> makeAResponse(ByteView packet, const Query& query, std::uint32_t address, std::uint32_t ttl);
/// The same with dotted IPv4 text; nothing when `ip` is not that.
std::optional<ByteBuffer> makeAResponse(ByteView packet, const Query& query, std::string_view ip, std::uint32_t ttl);

/// NODATA answer: flags 0x8180, the question echoed, no records. Nothing for a packet
/// shorter than 12 bytes.
std::optional<ByteBuffer> makeNoDataResponse(ByteView packet, const Query& query);

/// The query packet replaced by the same answers, in the packet's own memory when it is
/// large enough; false (the packet unchanged) where the make function gives nothing.
bool replaceWithAResponse(ByteBuffer& packet, const Query& query, std::uint32_t address, std::uint32_t ttl);
bool replaceWithNoDataResponse(ByteBuffer& packet, const Query& query);

/// SERVFAIL answer (flags 0x8182). A packet that parses gets its question echoed
/// (QDCOUNT 1) so stub resolvers match it to their query; any other packet gets the bare
/// 12-byte header. Nothing for a packet shorter than 12 bytes.
std::optional<ByteBuffer> makeServFailResponse(ByteView packet);
/// Same, with the question already parsed from `packet`.
std::optional<ByteBuffer> makeServFailResponse(ByteView packet, const Query& query);

/// Whether `answer` answers the query `packet`: a response (QR set) with the query's ID (both
/// bytes) and, when the query parses, its first question (name compared without ASCII case,
/// type and class), or no question, no answer records and the error FORMERR, SERVFAIL,
/// NOTIMP or REFUSED. A query too short to carry an ID is answered by anything.
bool answersQuery(ByteView answer, ByteView packet);

/// What a successful answer (QR set, RCODE 0) to a query for `queryName` resolves: that name,
/// the names its CNAME records chain from it (in order, at most 16), and the A (class IN, 4
/// bytes) and AAAA (16 bytes) records owned by any of those names, with their TTLs (a TTL
/// above 2^31 - 1 reads as 0). Names are lower-cased; the answer's own question is read only
/// to skip it. Nothing for anything else or anything malformed: truncated records, bad
/// labels, compression loops.
std::optional<netext::ResolvedAddresses> resolvedAddresses(ByteView packet, std::string_view queryName);

/// The message behind its 2-byte big-endian length; nothing above 65535 bytes.
std::optional<ByteBuffer> tcpFramed(ByteView message);

/// The big-endian length in the first two bytes; nothing for fewer than 2 bytes.
std::optional<std::uint16_t> tcpLengthPrefix(ByteView received);

}  // namespace DNSMessage

/// Dotted text of an address, most significant byte first (0xC6120001 → "198.18.0.1").
std::string ipv4String(std::uint32_t address);

/// Exactly four "."-separated decimal pieces of 0..255 (an optional sign and leading zeros
/// are read as numbers: "+7", "007", "-0"); nothing otherwise.
std::optional<std::uint32_t> parseIPv4Address(std::string_view text);

/// The same test as parseIPv4Address, giving the four bytes in order.
std::optional<std::array<std::uint8_t, 4>> ipv4Octets(std::string_view text);

/// A standard recursive A/IN query for selfCheckHostname with the given ID.
ByteBuffer makeSelfCheckQuery(std::uint16_t id);
/// The same for another name (empty labels are skipped).
ByteBuffer makeSelfCheckQuery(std::uint16_t id, std::string_view hostname);

}  // namespace kv::ext

/*
 * Turns the text of rule targets into typed values: host names, IPv4 or IPv6 addresses, blocks,
 * ranges and wildcards. read sends an item with a ':' to the IPv6 readers and sorts the rest by
 * the first of '*', '-' and '/' it finds; text that fits no IPv4 form remains a host name, while a
 * failed IPv6 item becomes invalid with a note. IPv6 spellings of IPv4 addresses are stored as
 * IPv4. readList applies read to a whole list, and the functions at the end write values back as
 * text.
 */
#include "public/ProxyProfile/RuleTarget.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace kv::target {

namespace text = kv::profiletext;
using text::IPv6Value;

namespace {

// An interface name: at most IFNAMSIZ - 1 bytes.
constexpr std::size_t kMaxZone = 15;
// The longest address a target writes: in brackets, the longest literal, a zone.
constexpr std::size_t kMaxAddressText = 2 + 45 + 1 + kMaxZone;

// ---- written in IPv4

bool allNumbers(const std::vector<std::string_view>& parts) {
    // True for an empty list as well, so callers check for four parts first. Only readability as a
    // number counts: 300 passes.
    return std::all_of(parts.begin(), parts.end(), [](auto part) { return text::readInt64(part).has_value(); });
}

// Split at '.' (empty pieces dropped): four numbers, not checked against 0..255.
bool isPlainIPv4(std::string_view item) {
    auto parts = text::split(item, '.');
    return parts.size() == 4 && allNumbers(parts);
}

// At most four parts, each "*", a number, or '*' mixed with numeric characters only.
bool isIPv4Wildcard(std::string_view item) {
    auto parts = text::split(item, '.');
    if (parts.size() > 4) return false;
    for (auto part : parts) {
        if (part == "*" || text::readInt64(part)) continue;
        // A part with letters and no '*' makes the item a host pattern: "*.example.com" fails here
        // at "example".
        if (!text::contains(part, '*')) return false;
        std::string rest;
        for (char c : part)
            if (c != '*') rest.push_back(c);
        if (!text::isAllNumeric(rest)) return false;
    }
    return true;
}

// The block a wildcard stands for: the parts before the first "*" as written, zeros after,
// 8 bits of prefix per part kept.
void readWildcard(Target& target) {
    std::string octets[4] = {"0", "0", "0", "0"};
    auto parts = text::split(target.text, '.');
    std::size_t n = 0;
    if (!parts.empty() && parts[0] != "*") {
        while (n < parts.size() && parts[n] != "*") {
            if (n < 4) octets[n] = std::string(parts[n]);
            ++n;
        }
    }
    target.kind = Kind::ipv4Wildcard;
    target.address = fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
    target.prefix = static_cast<int>(8 * n);
}

// Four parts of 0..255 (an optional '+', leading zeros allowed).
std::optional<std::uint32_t> octets(const std::vector<std::string_view>& parts) {
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    for (auto part : parts) {
        auto octet = text::readUInt32(part);
        if (!octet || *octet > 255) return std::nullopt;
        value = (value << 8) | *octet;
    }
    return value;
}

// Leaves the kind alone when the text is no range, so a host name with a hyphen stays one. The
// shape records how far the reading got: "my-host.example" has two sides but not four components
// each, and "a-b-c" does not have two sides.
void readIPv4Range(Target& target) {
    auto sides = text::split(target.text, '-');
    if (sides.size() != 2) {
        target.rangeShape = RangeShape::notTwoParts;
        return;
    }
    target.rangeStart = std::string(text::trimWhitespace(sides[0]));
    target.rangeEnd = std::string(text::trimWhitespace(sides[1]));
    const auto start = text::split(target.rangeStart, '.'), end = text::split(target.rangeEnd, '.');
    if (start.size() != 4 || end.size() != 4) {
        target.rangeShape = RangeShape::notFourComponents;
        return;
    }
    target.rangeShape = RangeShape::fourComponents;
    if (!allNumbers(start) || !allNumbers(end)) return;
    target.kind = Kind::ipv4Range;
    auto first = octets(start), last = octets(end);
    if (first && last) target.v4 = Span<std::uint32_t>{*first, *last};
}

void readIPv4Block(Target& target) {
    auto parts = text::split(target.text, '/');
    if (parts.size() != 2) return;
    auto prefix = text::readInt64(parts[1]);
    const auto dotted = text::split(parts[0], '.');
    if (!prefix || *prefix < 0 || *prefix > 32 || dotted.size() != 4 || !allNumbers(dotted)) return;
    target.kind = Kind::ipv4Block;
    target.address = std::string(parts[0]);
    target.prefix = static_cast<int>(*prefix);
    // Numbers as the block test has read them: signed, each 0..255.
    std::uint32_t network = 0;
    for (auto part : dotted) {
        auto octet = *text::readInt64(part);
        // As with ranges, an octet outside 0..255 leaves a block without v4.
        if (octet < 0 || octet > 255) return;
        network = (network << 8) | static_cast<std::uint32_t>(octet);
    }
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. For
    // prefix 24 the shift is 8 and the mask 0xFFFFFF00.
    const std::uint32_t mask = target.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - target.prefix);
    target.v4 = Span<std::uint32_t>{network & mask, (network & mask) | ~mask};
}

// ---- written in IPv6

bool isMapped(IPv6Value value) { return value.high == 0 && (value.low >> 32) == 0xFFFF; }

// The cast keeps the low 32 bits, which hold the IPv4 address when isMapped is true.
std::uint32_t mappedIPv4(IPv6Value value) { return static_cast<std::uint32_t>(value.low); }

// Sets all bits after the prefix, one 64-bit half at a time. For prefix 40 the high half gets its
// low 24 bits set and the low half all 64; for prefix 64 the high half is unchanged. The limits in
// the helper also avoid a shift by 64, which is undefined.
IPv6Value lastOfBlock(IPv6Value network, int prefix) {
    auto ones = [](int bits) { return bits <= 0 ? ~std::uint64_t{0} : bits >= 64 ? 0 : ~std::uint64_t{0} >> bits; };
    return {network.high | ones(prefix), network.low | ones(prefix - 64)};
}

// A zone names an interface: no '/', '%', brackets, ':' or white space.
bool isZone(std::string_view zone) {
    if (zone.empty() || zone.size() > kMaxZone) return false;
    return std::all_of(zone.begin(), zone.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7F && c != '/' && c != '%' && c != '[' && c != ']' && c != ':';
    });
}

// The address part and the prefix text of "address/prefix" or "[address]/prefix".
struct Split6 {
    std::string_view address;
    std::optional<std::string_view> prefix;
};

// Brackets stay in the address part, since readIPv6Address removes them: "[fd00::1]/64" gives
// "[fd00::1]" and "64". Text after ']' that does not begin with '/' fails, which sends
// "[fd00::1]-[fd00::9]" on to the range reader.
std::optional<Split6> splitPrefix(std::string_view item) {
    std::size_t end = 0;
    if (item.starts_with('[')) {
        end = item.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        ++end;
    } else {
        end = std::min(item.find('/'), item.size());
    }
    Split6 split{item.substr(0, end), std::nullopt};
    auto rest = item.substr(end);
    if (rest.empty()) return split;
    if (!rest.starts_with('/')) return std::nullopt;
    // A trailing '/' yields a prefix that is present but empty, and readIPv6Single rejects it.
    split.prefix = rest.substr(1);
    return split;
}

std::string zoneNote(const Target& target, std::string_view without) {
    return fmt::format("The zone of {} is dropped: the rule takes {} on every interface.", target.text, without);
}

// Fills the target from an address already read. Without a prefix the span is that one address,
// since 128 leaves no free bits.
void readIPv6Single(Target& target, const IPv6Address& address, const Split6& split) {
    int prefix = 128;
    if (split.prefix) {
        // Digits only: "+64" and "-0" are not lengths.
        const auto length = *split.prefix;
        const bool digits = !length.empty() && length.size() <= 3 &&
                            std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto value = digits ? text::readInt64(length) : std::nullopt;
        if (!value || *value > 128) {
            target.kind = Kind::invalid;
            target.note = fmt::format("Invalid IPv6 prefix: {} in {}. Prefix length must be between 0 and 128.", length,
                                      target.text);
            return;
        }
        prefix = static_cast<int>(*value);
    }
    const auto network = text::maskedIPv6(address.value, prefix);
    if (isMapped(network) && prefix >= 96) {
        // The IPv4 address or block it spells.
        const int prefix4 = prefix - 96;
        const std::uint32_t mask = prefix4 == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix4);
        const auto first = mappedIPv4(network);
        target.kind = split.prefix ? Kind::ipv4Block : Kind::ipv4;
        // Taken from the address before masking, so host bits that were written remain visible, as
        // in readIPv4Block.
        target.address = ipv4Text(mappedIPv4(address.value));
        target.prefix = prefix4;
        target.v4 = Span<std::uint32_t>{first, first | ~mask};
    } else {
        target.kind = split.prefix ? Kind::ipv6Block : Kind::ipv6;
        target.address = std::string(address.literal);
        target.prefix = prefix;
        target.v6 = Span<IPv6Value>{network, lastOfBlock(network, prefix)};
    }
    // A zone does not make the target invalid. The note only reports that it has no effect on
    // matching.
    if (!address.zone.empty()) {
        auto without = std::string(address.literal);
        if (split.prefix) without += "/" + std::string(*split.prefix);
        target.note = zoneNote(target, without);
    }
}

// Two addresses joined by '-'. A zone may hold '-' itself: every '-' is tried.
bool readIPv6Range(Target& target) {
    const std::string_view item = target.text;
    // In "fe80::1%a-b-fe80::9" the first '-' leaves "b-fe80::9" as the end, which is no address;
    // the second splits the item correctly.
    for (auto dash = item.find('-'); dash != std::string_view::npos; dash = item.find('-', dash + 1)) {
        const auto start = text::trimWhitespace(item.substr(0, dash));
        const auto end = text::trimWhitespace(item.substr(dash + 1));
        auto first = readIPv6Address(start);
        auto last = first ? readIPv6Address(end) : std::nullopt;
        if (!last) continue;
        target.rangeStart = std::string(start);
        target.rangeEnd = std::string(end);
        // Both ends must be mapped to form an IPv4 range; a mixed pair is kept as IPv6. rangeStart
        // and rangeEnd hold the written text in either case.
        if (isMapped(first->value) && isMapped(last->value)) {
            target.kind = Kind::ipv4Range;
            target.v4 = Span<std::uint32_t>{mappedIPv4(first->value), mappedIPv4(last->value)};
        } else {
            target.kind = Kind::ipv6Range;
            target.v6 = Span<IPv6Value>{first->value, last->value};
        }
        if (!first->zone.empty() || !last->zone.empty())
            target.note = zoneNote(target, std::string(first->literal) + "-" + std::string(last->literal));
        return true;
    }
    return false;
}

// Tries a single address or block first, then a range. A zone cannot contain ':', so
// "fe80::1%a-fe80::2" is not mistaken for one address with a long zone. A bad prefix after a
// readable address is final and is not retried as a range.
void readIPv6(Target& target) {
    if (auto split = splitPrefix(target.text)) {
        if (auto address = readIPv6Address(split->address)) {
            readIPv6Single(target, *address, *split);
            return;
        }
    }
    if (text::contains(target.text, '-') && readIPv6Range(target)) return;
    target.kind = Kind::invalid;
    target.note =
        text::contains(target.text, '-')
            ? fmt::format("Invalid IPv6 range: {}. Use two IPv6 addresses like 'fd00::1-fd00::ff'.", target.text)
            : fmt::format(
                  "Invalid IPv6 address: {}. Use an address like 'fd00::1' or a block like "
                  "'fd00::/64'.",
                  target.text);
}

}  // namespace

// Takes an address with optional brackets and zone, but no prefix. The zone is cut off before
// parsing, and an empty one, as in "fe80::1%", makes the whole text fail.
std::optional<IPv6Address> readIPv6Address(std::string_view text) {
    // Longer texts name no address; not scanning them keeps a range of many '-' linear.
    if (text.size() > kMaxAddressText) return std::nullopt;
    if (text.starts_with('[')) {
        if (text.size() < 2 || !text.ends_with(']')) return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    std::string_view zone;
    if (auto percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (!isZone(zone)) return std::nullopt;
    }
    auto value = text::parseIPv6(text);
    if (!value) return std::nullopt;
    return IPv6Address{*value, text, zone};
}

Target read(std::string_view item) {
    Target target;
    target.text = std::string(text::trimWhitespace(item));
    const std::string_view t = target.text;
    // This test comes first because an IPv6 item may also contain '.', '/' or '-', which the tests
    // below would take for IPv4 forms.
    if (text::contains(t, ':')) {
        readIPv6(target);
        return target;
    }
    if (text::contains(t, '*')) {
        // An item with '*' that is no IPv4 wildcard remains a host name, even if it also contains
        // '-' or '/'.
        if (isIPv4Wildcard(t)) readWildcard(target);
    } else if (text::contains(t, '-')) {
        readIPv4Range(target);
    } else if (text::contains(t, '/')) {
        readIPv4Block(target);
    } else if (isPlainIPv4(t)) {
        // Four numbers are enough for this kind. They are not checked against 255, and v4 is not
        // filled in here.
        target.kind = Kind::ipv4;
        target.address = target.text;
        target.prefix = 32;
    }
    if (target.kind == Kind::hostName) target.address = std::string(hostname::trimDots(t));  // t: white space trimmed
    return target;
}

// Accepts ranges only. A single address such as "fd00::1" is read and then turned back into a host
// name without address values, while an invalid item keeps its kind and note.
Target readRange(std::string_view item) {
    Target target;
    target.text = std::string(text::trimWhitespace(item));
    if (text::contains(target.text, ':'))
        readIPv6(target);
    else
        readIPv4Range(target);
    if (target.kind != Kind::ipv4Range && target.kind != Kind::ipv6Range && target.kind != Kind::invalid) {
        target.kind = Kind::hostName;
        target.v4.reset();
        target.v6.reset();
    }
    return target;
}

// Items of white space alone are dropped, invalid ones are kept with their notes, and order and
// duplicates are preserved.
std::vector<Target> readList(std::string_view targets) {
    std::vector<Target> list;
    for (auto piece : text::split(targets, ';'))
        if (auto target = read(piece); !target.text.empty()) list.push_back(std::move(target));
    return list;
}

std::string ipv4Text(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::string ipv6Text(IPv6Value value) {
    unsigned char bytes[16];
    // Writes both halves in network byte order, as inet_ntop expects: the lowest byte of high goes
    // to index 7 and that of low to index 15.
    for (int i = 0; i < 8; ++i) {
        bytes[7 - i] = static_cast<unsigned char>(value.high >> (8 * i));
        bytes[15 - i] = static_cast<unsigned char>(value.low >> (8 * i));
    }
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, bytes, out, sizeof out);
    // The buffer has the size the platform defines for the longest IPv6 text, so the call has room
    // for any value.
    return out;
}

}  // namespace kv::target

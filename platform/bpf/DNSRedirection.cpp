// Where the programs send DNS to link-local resolvers, and which resolver a redirected socket meant.
#include "platform/bpf/DNSRedirection.hpp"

#include <algorithm>
#include <cstring>

#if KV_HAVE_BPF
#include "platform/bpf/detail/LoadedPrograms.hpp"

namespace kv::bpf {

namespace {

/// Whether the maps hold `wanted` already.
bool redirectionHolds(const detail::LoadedPrograms& programs, const DNSRedirect& wanted) {
    // The settings are one entry under key 0. A failed lookup counts as not held, which makes the
    // caller write them anew.
    const std::uint32_t zero = 0;
    detail::RawRedirect raw{};
    if (bpf_map_lookup_elem(programs.redirect, &zero, &raw) != 0) return false;
    if (raw.bypassMark != wanted.bypassMark || raw.udp4 != wanted.udp4 || raw.udp6 != wanted.udp6 ||
        raw.tcp4 != wanted.tcp4 || raw.tcp6 != wanted.tcp6 || raw.scopedOnly6 != (wanted.scopedOnly6 ? 1u : 0u) ||
        raw.netns != wanted.netns)
        return false;
    // Capped at 64 as in `redirectDNS`: of 70 wanted resolvers only the first 64 are written, so
    // only those are compared.
    const auto count = std::min<std::size_t>(wanted.scoped6.size(), 64);
    auto held = detail::keysOf<std::array<std::uint8_t, 16>>(programs.scoped, count);
    if (!held || held->size() != count) return false;
    // For a list without repeats, equal sizes and each wanted resolver found mean the same set,
    // whatever the order.
    for (std::size_t i = 0; i < count; ++i)
        if (std::find(held->begin(), held->end(), wanted.scoped6[i]) == held->end()) return false;
    return true;
}

}  // namespace

std::optional<std::string> DNSRedirection::refused() const {
    return programs_.refusedPart(detail::LoadedPrograms::Part::dns);
}

// Settings already held return early, so repeating a call does not interrupt the redirection. Once
// the zeroed entry is written, a later failure leaves the redirection off, because the real
// settings go in last.
bool DNSRedirection::redirectDNS(const DNSRedirect& redirect) {
    if (refused()) return false;
    if (redirectionHolds(programs_, redirect)) return true;
    const std::uint32_t zero = 0;
    // Off while the resolvers change.
    const detail::RawRedirect off{};
    if (bpf_map_update_elem(programs_.redirect, &zero, &off, BPF_ANY) != 0) return false;
    using Resolver = std::array<std::uint8_t, 16>;
    // The keys are gathered before the first delete, since deleting during a walk of a hash map
    // can make the walk start over.
    const auto stale = detail::keysOf<Resolver>(programs_.scoped, SIZE_MAX).value_or(std::vector<Resolver>{});
    for (const auto& resolver : stale) bpf_map_delete_elem(programs_.scoped, resolver.data());
    const std::uint8_t one = 1;
    for (std::size_t i = 0; i < redirect.scoped6.size() && i < 64; ++i)
        if (bpf_map_update_elem(programs_.scoped, redirect.scoped6[i].data(), &one, BPF_ANY) != 0) return false;
    // One update puts all the settings in place after the resolvers; with `netns` 0 the
    // redirection stays off.
    const detail::RawRedirect raw{redirect.bypassMark, redirect.udp4, redirect.udp6,
                                  redirect.tcp4,       redirect.tcp6, redirect.scopedOnly6 ? 1u : 0u,
                                  redirect.netns};
    return bpf_map_update_elem(programs_.redirect, &zero, &raw, BPF_ANY) == 0;
}

std::optional<DNSOrigin> DNSRedirection::dnsOrigin(std::uint64_t cookie) {
    detail::RawOrigin raw{};
    if (bpf_map_lookup_elem(programs_.origins, &cookie, &raw) != 0 || (raw.family != 4 && raw.family != 6))
        return std::nullopt;
    DNSOrigin origin;
    // An IPv4 address fills four bytes, and the other twelve keep the zeros `DNSOrigin` starts
    // with.
    std::memcpy(origin.address.data(), raw.address, raw.family == 4 ? 4 : 16);
    origin.port = raw.port;
    origin.family = raw.family;
    origin.ifindex = static_cast<int>(raw.ifindex);
    return origin;
}

}  // namespace kv::bpf

#endif

// What the programs act on, as their maps hold it: the named applications' scope, the DNS redirection.
#include "platform/bpf/ConnectOwners.hpp"

#include <algorithm>
#include <cstring>

#if KV_HAVE_BPF
#include "platform/bpf/detail/OwnersProgram.hpp"
#endif

namespace kv::bpf {

// Writes the named-application scope and the DNS redirection into the kernel's maps, and reads
// back where a redirected socket meant to go. narrow and redirectDNS keep one order: ask holds
// whether the maps already say what is wanted, else switch the job off, replace its lists, and
// write the settings that switch it on last. A failure after the switch-off returns false with the
// job still off. scopeTooWide comes before any copy of a name or pattern, because its limits are
// what make those copies fit (a name of 127 bytes passes, one of 128 does not).
std::optional<std::string> scopeTooWide(const ApplicationScope& scope) {
    if (scope.names.size() > kScopeNames) return "more than 4096 application names";
    for (const auto& [name, classes] : scope.names)
        if (name.empty() || name.size() >= kScopeNameSize) return "the application name '" + name + "' is too long";
    if (scope.patterns.size() > kScopePatterns) return "more than 32 application patterns";
    for (const auto& [prefix, suffix, classes] : scope.patterns)
        if (prefix.size() >= kScopePartSize || suffix.size() >= kScopePartSize)
            return "the application pattern '" + prefix + "*" + suffix + "' is too long";
    return std::nullopt;
}

#if KV_HAVE_BPF

namespace {

/// The keys of a hash map (at most `limit`; more: nothing).
template <class Key>
std::optional<std::vector<Key>> keysOf(int map, std::size_t limit) {
    std::vector<Key> keys;
    Key key{}, next{};
    // A null key asks for the first key, and each later call for the one after the key given. The
    // walk ends when the call fails, as it does after the last key.
    for (bool first = true; bpf_map_get_next_key(map, first ? nullptr : &key, &next) == 0; first = false) {
        // Checked before the key is added: with a limit of 2, two keys are returned and a third
        // gives nothing. This also bounds the walk over a map that holds far more than is wanted.
        if (keys.size() == limit) return std::nullopt;
        keys.push_back(next);
        key = next;
    }
    return keys;
}

}  // namespace

// Compares the maps with the wanted scope without writing, so that narrow can leave a matching
// scope in force. Any read that fails counts as a difference, which leads to a fresh write.
bool ConnectOwners::Program::holds(const ApplicationScope& wanted) const {
    const std::uint32_t zero = 0;
    detail::RawScope raw{};
    if (bpf_map_lookup_elem(scope, &zero, &raw) != 0) return false;
    if (raw.markBase != wanted.markBase || raw.markMask != wanted.markMask || raw.deviceMark != wanted.deviceMark)
        return false;
    // With class marks off, names and patterns left in the maps do not matter, so only the flag is
    // compared. Past this line the scope is within the limits and its names fit the raw key.
    if (!wanted.enabled || scopeTooWide(wanted)) return raw.enabled == 0;
    if (raw.enabled != 1 || raw.everyClass != wanted.everyClass || raw.patterns != wanted.patterns.size()) return false;
    auto held = keysOf<detail::RawName>(names, wanted.names.size());
    // Equal counts, together with each wanted name found below, show that the map has no extra
    // name. A name listed twice makes the counts differ, so the scope is written anew.
    if (!held || held->size() != wanted.names.size()) return false;
    for (const auto& [name, classes] : wanted.names) {
        detail::RawName key{};
        std::memcpy(key.name, name.data(), name.size());
        std::uint32_t value = 0;
        if (bpf_map_lookup_elem(names, &key, &value) != 0 || value != classes) return false;
    }
    for (std::uint32_t i = 0; i < wanted.patterns.size(); ++i) {
        const auto& [prefix, suffix, classes] = wanted.patterns[i];
        detail::RawPattern pattern{};
        // The lengths come from the map, which may be an earlier run's, so they are capped at the
        // 64 bytes of a part before a view is built on them.
        if (bpf_map_lookup_elem(patterns, &i, &pattern) != 0 || pattern.classes != classes ||
            std::string_view(pattern.prefix, std::min<std::size_t>(pattern.prefixLength, kScopePartSize)) != prefix ||
            std::string_view(pattern.suffix, std::min<std::size_t>(pattern.suffixLength, kScopePartSize)) != suffix)
            return false;
    }
    return true;
}

bool ConnectOwners::Program::holds(const DNSRedirect& wanted) const {
    const std::uint32_t zero = 0;
    detail::RawRedirect raw{};
    if (bpf_map_lookup_elem(redirect, &zero, &raw) != 0) return false;
    if (raw.bypassMark != wanted.bypassMark || raw.udp4 != wanted.udp4 || raw.udp6 != wanted.udp6 ||
        raw.tcp4 != wanted.tcp4 || raw.tcp6 != wanted.tcp6 || raw.scopedOnly6 != (wanted.scopedOnly6 ? 1u : 0u) ||
        raw.netns != wanted.netns)
        return false;
    // redirectDNS writes at most 64 resolvers, so only those are compared: of 70 wanted, the first
    // 64 must be in the map and nothing else.
    const auto count = std::min<std::size_t>(wanted.scoped6.size(), 64);
    auto held = keysOf<std::array<std::uint8_t, 16>>(scoped, count);
    if (!held || held->size() != count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (std::find(held->begin(), held->end(), wanted.scoped6[i]) == held->end()) return false;
    return true;
}

bool ConnectOwners::narrow(const ApplicationScope& scope) {
    const std::uint32_t zero = 0;
    // Without the programs nothing is marked, so a scope that is not enabled is already met and
    // one that is enabled cannot be.
    if (!runs(Part::scope)) return !scope.enabled;
    // What the maps hold already (an earlier run's, taken over) stays in force untouched.
    if (program_->holds(scope)) return true;
    // Off while the names change, so that no socket is marked against half a list (the device
    // mark holds meanwhile).
    detail::RawScope raw{};
    raw.markBase = scope.markBase;
    raw.markMask = scope.markMask;
    raw.deviceMark = scope.deviceMark;
    if (bpf_map_update_elem(program_->scope, &zero, &raw, BPF_ANY) != 0) return false;
    // The settings just written have enabled at 0, which is all such a scope needs. The old lists
    // stay in the maps until an enabled scope replaces them.
    if (!scope.enabled || scopeTooWide(scope)) return true;
    // The keys are gathered before any is deleted: asked for the key after a deleted one, a hash
    // map starts again from its first.
    std::vector<detail::RawName> stale;
    detail::RawName key{}, next{};
    for (bool first = true; bpf_map_get_next_key(program_->names, first ? nullptr : &key, &next) == 0; first = false) {
        stale.push_back(next);
        key = next;
    }
    for (const auto& name : stale) bpf_map_delete_elem(program_->names, &name);
    for (const auto& [name, classes] : scope.names) {
        detail::RawName entry{};
        std::memcpy(entry.name, name.data(), name.size());
        if (bpf_map_update_elem(program_->names, &entry, &classes, BPF_ANY) != 0) return false;
    }
    // Only the slots in use are written. After five patterns, a scope with two leaves slots 2 to 4
    // as they were, and the count in raw.patterns tells that they no longer belong.
    for (std::uint32_t i = 0; i < scope.patterns.size(); ++i) {
        const auto& [prefix, suffix, classes] = scope.patterns[i];
        detail::RawPattern pattern{};
        pattern.prefixLength = static_cast<std::uint32_t>(prefix.size());
        pattern.suffixLength = static_cast<std::uint32_t>(suffix.size());
        pattern.classes = classes;
        std::memcpy(pattern.prefix, prefix.data(), prefix.size());
        std::memcpy(pattern.suffix, suffix.data(), suffix.size());
        if (bpf_map_update_elem(program_->patterns, &i, &pattern, BPF_ANY) != 0) return false;
    }
    // Last of all, once names and patterns are complete: this write puts the whole new scope in
    // force at once.
    raw.enabled = 1;
    raw.everyClass = scope.everyClass;
    raw.patterns = static_cast<std::uint32_t>(scope.patterns.size());
    return bpf_map_update_elem(program_->scope, &zero, &raw, BPF_ANY) == 0;
}

bool ConnectOwners::redirectDNS(const DNSRedirect& redirect) {
    if (!redirectsDNS()) return false;
    if (program_->holds(redirect)) return true;
    const std::uint32_t zero = 0;
    // Off while the resolvers change.
    const detail::RawRedirect off{};
    // All zero means network namespace 0, for which nothing is redirected.
    if (bpf_map_update_elem(program_->redirect, &zero, &off, BPF_ANY) != 0) return false;
    std::vector<std::array<std::uint8_t, 16>> stale;
    std::array<std::uint8_t, 16> key{}, next{};
    for (bool first = true; bpf_map_get_next_key(program_->scoped, first ? nullptr : &key, &next) == 0; first = false) {
        stale.push_back(next);
        key = next;
    }
    for (const auto& resolver : stale) bpf_map_delete_elem(program_->scoped, resolver.data());
    const std::uint8_t one = 1;
    for (std::size_t i = 0; i < redirect.scoped6.size() && i < 64; ++i)
        if (bpf_map_update_elem(program_->scoped, redirect.scoped6[i].data(), &one, BPF_ANY) != 0) return false;
    // The values go in by position, so their order must follow the fields of RawRedirect.
    const detail::RawRedirect raw{redirect.bypassMark, redirect.udp4, redirect.udp6,
                                  redirect.tcp4,       redirect.tcp6, redirect.scopedOnly6 ? 1u : 0u,
                                  redirect.netns};
    return bpf_map_update_elem(program_->redirect, &zero, &raw, BPF_ANY) == 0;
}

std::optional<DNSOrigin> ConnectOwners::dnsOrigin(std::uint64_t cookie) {
    detail::RawOrigin raw{};
    // A family other than 4 or 6 counts as no origin, since the family decides how many address
    // bytes are copied below. The entry is not removed, so the same socket can be asked about
    // again.
    if (bpf_map_lookup_elem(program_->origins, &cookie, &raw) != 0 || (raw.family != 4 && raw.family != 6))
        return std::nullopt;
    DNSOrigin origin;
    std::memcpy(origin.address.data(), raw.address, raw.family == 4 ? 4 : 16);
    origin.port = raw.port;
    origin.family = raw.family;
    origin.ifindex = static_cast<int>(raw.ifindex);
    return origin;
}

#endif

}  // namespace kv::bpf

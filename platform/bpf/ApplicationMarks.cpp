// The named applications' scope as the programs' maps hold it.
#include "platform/bpf/ApplicationMarks.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#if KV_HAVE_BPF
#include "platform/bpf/detail/LoadedPrograms.hpp"
#endif

namespace kv::bpf {

// The length limits are strict, so a name of at most 127 bytes and a pattern part of at most 63
// leave a zero byte behind them in their fixed arrays. An empty prefix or suffix is allowed; an
// empty name is not.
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

/// Whether the maps hold `wanted` already.
bool marksHold(const detail::LoadedPrograms& programs, const ApplicationScope& wanted) {
    const std::uint32_t zero = 0;
    detail::RawScope raw{};
    if (bpf_map_lookup_elem(programs.scope, &zero, &raw) != 0) return false;
    // The marks are compared even for a scope that is off, because the device mark applies then
    // too.
    if (raw.markBase != wanted.markBase || raw.markMask != wanted.markMask || raw.deviceMark != wanted.deviceMark)
        return false;
    // A scope that is off or too wide needs only the switch to be off; names and patterns left in
    // the maps do not matter.
    if (!wanted.enabled || scopeTooWide(wanted)) return raw.enabled == 0;
    if (raw.enabled != 1 || raw.everyClass != wanted.everyClass || raw.patterns != wanted.patterns.size()) return false;
    auto held = detail::keysOf<detail::RawName>(programs.names, wanted.names.size());
    // With distinct names, equal counts and every wanted name found below mean that the map holds
    // no others.
    if (!held || held->size() != wanted.names.size()) return false;
    for (const auto& [name, classes] : wanted.names) {
        // The map compares whole keys, so the bytes after the name must be zero here just as when
        // narrow wrote it.
        detail::RawName key{};
        std::memcpy(key.name, name.data(), name.size());
        std::uint32_t value = 0;
        if (bpf_map_lookup_elem(programs.names, &key, &value) != 0 || value != classes) return false;
    }
    for (std::uint32_t i = 0; i < wanted.patterns.size(); ++i) {
        // Patterns are compared slot by slot, so the same patterns in another order count as a
        // change.
        const auto& [prefix, suffix, classes] = wanted.patterns[i];
        detail::RawPattern pattern{};
        if (bpf_map_lookup_elem(programs.patterns, &i, &pattern) != 0 || pattern.classes != classes ||
            std::string_view(pattern.prefix, std::min<std::size_t>(pattern.prefixLength, kScopePartSize)) != prefix ||
            std::string_view(pattern.suffix, std::min<std::size_t>(pattern.suffixLength, kScopePartSize)) != suffix)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> ApplicationMarks::refused() const {
    return programs_.refusedPart(detail::LoadedPrograms::Part::scope);
}

bool ApplicationMarks::narrow(const ApplicationScope& scope) {
    const std::uint32_t zero = 0;
    // Without the programs nothing gets marked, which is just what a scope that is off asks for;
    // one that is on cannot be met.
    if (refused()) return !scope.enabled;
    // What the maps hold already (an earlier run's, taken over) stays in force untouched.
    if (marksHold(programs_, scope)) return true;
    // Off while the names change, so that no socket is marked against half a list (the device
    // mark holds meanwhile).
    detail::RawScope raw{};
    raw.markBase = scope.markBase;
    raw.markMask = scope.markMask;
    raw.deviceMark = scope.deviceMark;
    if (bpf_map_update_elem(programs_.scope, &zero, &raw, BPF_ANY) != 0) return false;
    // A scope that is too wide ends here with the marking off, and that counts as success. Past
    // this line every name and part fits its array, which the copies below rely on.
    if (!scope.enabled || scopeTooWide(scope)) return true;
    const auto stale =
        detail::keysOf<detail::RawName>(programs_.names, SIZE_MAX).value_or(std::vector<detail::RawName>{});
    // The keys were collected beforehand because deleting from a hash map while walking it can
    // upset the walk.
    for (const auto& name : stale) bpf_map_delete_elem(programs_.names, &name);
    for (const auto& [name, classes] : scope.names) {
        detail::RawName entry{};
        std::memcpy(entry.name, name.data(), name.size());
        // Returning early here or in the pattern loop leaves the scope switched off, as written
        // above, so a half-filled map is not used for class marks.
        if (bpf_map_update_elem(programs_.names, &entry, &classes, BPF_ANY) != 0) return false;
    }
    // Slots beyond the new list keep their old contents: going from five patterns to two leaves
    // slots 2 to 4 as they were. The count written at the end says how many are in force.
    for (std::uint32_t i = 0; i < scope.patterns.size(); ++i) {
        const auto& [prefix, suffix, classes] = scope.patterns[i];
        detail::RawPattern pattern{};
        pattern.prefixLength = static_cast<std::uint32_t>(prefix.size());
        pattern.suffixLength = static_cast<std::uint32_t>(suffix.size());
        pattern.classes = classes;
        std::memcpy(pattern.prefix, prefix.data(), prefix.size());
        std::memcpy(pattern.suffix, suffix.data(), suffix.size());
        if (bpf_map_update_elem(programs_.patterns, &i, &pattern, BPF_ANY) != 0) return false;
    }
    // The switch, the classes for names that cannot be compared and the pattern count go in with
    // one update, after the names and patterns they depend on.
    raw.enabled = 1;
    raw.everyClass = scope.everyClass;
    raw.patterns = static_cast<std::uint32_t>(scope.patterns.size());
    return bpf_map_update_elem(programs_.scope, &zero, &raw, BPF_ANY) == 0;
}

#endif

}  // namespace kv::bpf

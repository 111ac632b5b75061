/*
 * Gives each group of application rules a bit of the socket mark and gathers the names and
 * patterns that carry those bits in the kernel's scope. A group is taken whole or not at all: its
 * names and patterns are collected and counted first, and merged into the shared ones only when
 * they all fit. A group that does not fit gets mark 0 and a line in `widened`, so `marks` stays
 * parallel to `groups`.
 */
#include "platform/netext/ApplicationClasses.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/ApplicationPattern.hpp"
#include "platform/netext/SocketMark.hpp"

namespace kv::netext {

ApplicationClasses classifyApplications(const std::vector<NEApplicationRules>& groups) {
    ApplicationClasses classes;
    std::map<std::string, std::uint32_t> names;
    std::vector<bpf::ApplicationScope::Pattern> patterns;
    std::size_t next = 0;
    for (const auto& group : groups) {
        std::vector<std::string> groupNames;
        std::vector<std::pair<std::string, std::string>> groupPatterns;
        std::optional<std::string> why;
        for (const auto& application : group.applications) {
            if (application.empty()) continue;  // names no application
            auto pattern = ApplicationPattern::read(application);
            if (!pattern.wildcard) {
                if (pattern.head.size() < bpf::kScopeNameSize) groupNames.push_back(std::move(pattern.head));
                continue;
            }
            std::pair<std::string, std::string> parts{std::move(pattern.head), std::move(pattern.tail)};
            if (parts.first.empty() && parts.second.empty()) {
                why = "the pattern '" + application + "' names every application";
                break;
            }
            if (parts.first.size() >= bpf::kScopePartSize || parts.second.size() >= bpf::kScopePartSize) {
                why = "the application pattern '" + application + "' is too long";
                break;
            }
            groupPatterns.push_back(std::move(parts));
        }
        // Only what the shared collections lack counts against the maps' room: a group that names
        // just applications seen before fits even when the maps are full.
        std::size_t newNames = 0, newPatterns = 0;
        for (const auto& name : groupNames) newNames += names.contains(name) ? 0 : 1;
        auto known = [&](const std::pair<std::string, std::string>& parts) {
            return std::find_if(patterns.begin(), patterns.end(),
                                [&](const auto& p) { return p.prefix == parts.first && p.suffix == parts.second; });
        };
        for (const auto& parts : groupPatterns) newPatterns += known(parts) == patterns.end() ? 1 : 0;
        if (!why && names.size() + newNames > bpf::kScopeNames) why = "more than 4096 application names";
        if (!why && patterns.size() + newPatterns > bpf::kScopePatterns) why = "more than 32 application patterns";
        if (why) {
            classes.marks.push_back(0);
            classes.widened.push_back(fmt::format("{}: {}", fmt::join(group.applications, ", "), *why));
            continue;
        }
        // `next` moves on only for groups that get a bit, so a widened group uses up no class.
        // Once it passes the last index, std::min keeps the later groups on the last bit.
        const std::uint32_t bit = applicationClassBit(std::min(next++, kApplicationClasses - 1));
        classes.marks.push_back(bit);
        classes.scope.everyClass |= bit;
        for (const auto& name : groupNames) names[name] |= bit;
        // The search is repeated for each pattern because push_back can invalidate iterators, and
        // so that a pattern repeated within the group finds the entry just added.
        for (auto& parts : groupPatterns) {
            if (auto same = known(parts); same != patterns.end())
                same->classes |= bit;
            else
                patterns.push_back({std::move(parts.first), std::move(parts.second), bit});
        }
    }
    // Stays false when there are no groups or all were widened: no bit is in use then.
    classes.scope.enabled = classes.scope.everyClass != 0;
    classes.scope.markBase = kApplicationMark;
    classes.scope.markMask = kApplicationMarkMask;
    for (auto& [name, bits] : names) classes.scope.names.push_back({name, bits});
    classes.scope.patterns = std::move(patterns);
    return classes;
}

}  // namespace kv::netext

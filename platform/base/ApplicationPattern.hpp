#pragma once
// An application pattern of a rule, read once: the rule engine matches names with it and the
// capture layer fills the kernel's application maps from it.

#include <string>
#include <string_view>
#include <utility>

namespace kv {

/// One lower-cased pattern: a name, or a '*' with the text before and after it. A trailing '*'
/// makes a prefix, else a leading one a suffix, else the first '*' splits the pattern; any other
/// '*' is literal. "*" alone takes every name; the two sides may overlap in a name ("ab*bc"
/// takes "abc").
struct ApplicationPattern {
    std::string head;  // the whole name when !wildcard
    std::string tail;
    bool wildcard = false;

    static ApplicationPattern read(std::string lowered) {
        const auto star = lowered.find('*');
        if (star == std::string::npos) return {std::move(lowered), {}, false};
        if (lowered.ends_with('*')) {
            lowered.pop_back();
            return {std::move(lowered), {}, true};
        }
        if (lowered.starts_with('*')) return {{}, lowered.substr(1), true};
        return {lowered.substr(0, star), lowered.substr(star + 1), true};
    }

    /// `lowerName`: the application's name, lower-cased as the pattern is.
    bool matches(std::string_view lowerName) const {
        if (!wildcard) return lowerName == head;
        return lowerName.starts_with(head) && lowerName.ends_with(tail);
    }

    bool operator==(const ApplicationPattern&) const = default;
};

}  // namespace kv

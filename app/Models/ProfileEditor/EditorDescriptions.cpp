/*
 * Builds one-line text for proxies, rules and DNS settings out of a single overload set. The
 * optional overloads print nil or hand the contained record on, and the list overloads share one
 * template that joins the records with commas. Absent values are printed as a bare nil, while text
 * fields stand in quotes, so the two can be told apart.
 */
#include "app/Models/ProfileEditor/EditorDescriptions.hpp"

#include <fmt/format.h>

namespace kv::app {

namespace {

// A missing text gives nil without quotes, while a present but empty one gives a pair of quotes.
std::string quoted(const std::optional<std::string>& text) { return text ? fmt::format("\"{}\"", *text) : "nil"; }
std::string flag(bool value) { return value ? "true" : "false"; }

template <class T>
std::string describeList(const std::vector<T>& items) {
    std::string out = "[";
    // The separator goes before each item but the first: two items give [a, b], and an empty list
    // gives [].
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + describe(items[i]);
    return out + "]";
}

}  // namespace

std::string describe(const ProxyProfile::ProxyList::Proxy& proxy) {
    std::string auth = "nil";
    // Only the flag and the user name are taken from here; adding another credential field would
    // write it to the log.
    if (proxy.authentication)
        auth = fmt::format("Authentication(enabled: {}, username: \"{}\")", flag(proxy.authentication->enabled),
                           proxy.authentication->username);
    // disabled is itself optional, so it prints as nil, true or false.
    return fmt::format(
        "Proxy(disabled: {}, id: \"{}\", type: \"{}\", options: \"{}\", port: {}, address: \"{}\", "
        "authentication: {})",
        proxy.disabled ? flag(*proxy.disabled) : "nil", proxy.id, proxy.type, proxy.options, proxy.port, proxy.address,
        auth);
}

std::string describe(const std::optional<ProxyProfile::ProxyList::Proxy>& proxy) {
    // The dereference picks the overload for a plain record; passing the optional on would call
    // this function again without end.
    return proxy ? describe(*proxy) : "nil";
}

std::string describe(const std::vector<ProxyProfile::ProxyList::Proxy>& proxies) { return describeList(proxies); }

std::string describe(const ProxyProfile::RuleList::Rule& rule) {
    return fmt::format(
        "Rule(id: \"{}\", enabled: {}, name: \"{}\", applications: {}, targets: {}, ports: {}, "
        "action: Action(type: \"{}\", value: \"{}\"))",
        rule.id, flag(rule.enabled), rule.name, quoted(rule.applications), quoted(rule.targets), quoted(rule.ports),
        rule.action.type, rule.action.value);
}

std::string describe(const std::optional<ProxyProfile::RuleList::Rule>& rule) { return rule ? describe(*rule) : "nil"; }

std::string describe(const std::vector<ProxyProfile::RuleList::Rule>& rules) { return describeList(rules); }

std::string describe(const ProxyProfile::DNSSettings& settings) {
    return fmt::format(
        "DNSSettings(enabled: {}, mode: {}, exclusionList: {}, autoModeDetection: {}, "
        "onlyFromListMode: {}, blockNonATypes: {}, dnsUdpMode: {})",
        flag(settings.enabled), toString(settings.mode), quoted(settings.exclusionList),
        flag(settings.autoModeDetection), flag(settings.onlyFromListMode), flag(settings.blockNonATypes),
        settings.dnsUdpMode);
}

}  // namespace kv::app

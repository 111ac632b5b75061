#pragma once
// The profile: proxies, ordered rules and DNS options, read from and written to
// the profile XML (".ppx").

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// A profile that could not be read; the message names the field and the fault,
/// never the field's value.
class ProxyProfileError : public std::runtime_error {
public:
    /// A fault of the document as a whole.
    explicit ProxyProfileError(const std::string& fault) : std::runtime_error(fault), fault_(fault) {}
    /// A fault of one field, named by its path ("ProxyProfile.ProxyList.Proxy[0].Port").
    ProxyProfileError(std::string field, std::string fault)
        : std::runtime_error(field + ": " + fault), field_(std::move(field)), fault_(std::move(fault)) {}

    /// The field's path; empty for a fault of the document as a whole.
    const std::string& field() const { return field_; }
    /// What is wrong, as a phrase that follows "is" ("missing", "not a boolean").
    const std::string& fault() const { return fault_; }

private:
    std::string field_;
    std::string fault_;
};

struct ProxyProfile {
    /// The DNS options as the rest of the system uses and edits them.
    struct DNSSettings {
        enum class Mode { local, remote };

        bool enabled = false;
        Mode mode = Mode::local;
        std::optional<std::string> exclusionList;
        bool autoModeDetection = false;
        bool onlyFromListMode = false;
        bool blockNonATypes = false;
        std::int64_t dnsUdpMode = 0;

        /// The exclusion list split at ';', items trimmed, empty items dropped.
        std::vector<std::string> exclusionPatterns() const;
        /// Remote DNS is on exactly when enabled and in remote mode.
        bool usesRemoteDNS() const { return enabled && mode == Mode::remote; }

        static constexpr std::string_view defaultExclusionList =
            "localhost;%ComputerName%;%SimpleHostnames%;*.local;*.lan";

        bool operator==(const DNSSettings&) const = default;
    };

    struct ProxyList {
        struct Proxy {
            struct Authentication {
                bool enabled = false;
                std::string username;
                std::string password;
                bool operator==(const Authentication&) const = default;
            };

            std::optional<bool> disabled;  // never read nor written
            std::string id;
            std::string type;
            std::string options;
            std::uint16_t port = 0;
            std::string address;
            std::optional<Authentication> authentication;
            bool operator==(const Proxy&) const = default;
        };

        std::vector<Proxy> proxy;
        bool operator==(const ProxyList&) const = default;
    };

    struct RuleList {
        struct Rule {
            struct Action {
                std::string type;   // "Block", "Direct" or "Proxy"
                std::string value;  // the proxy id for "Proxy"
                bool operator==(const Action&) const = default;
            };

            std::string id;  // a new UUID on every read; never written
            bool enabled = false;
            std::string name;
            std::optional<std::string> applications;
            std::optional<std::string> targets;
            std::optional<std::string> ports;
            Action action;
            bool operator==(const Rule&) const = default;
        };

        std::vector<Rule> rule;
        bool operator==(const RuleList&) const = default;
    };

    struct Options {
        struct Resolve {
            struct Flag {
                bool enabled = false;
                bool operator==(const Flag&) const = default;
            };
            struct ExclusionList {
                std::optional<bool> onlyFromListMode;
                std::string value;
                bool operator==(const ExclusionList&) const = default;
            };

            std::optional<Flag> autoModeDetection;
            std::optional<Flag> viaProxy;
            std::optional<Flag> blockNonATypes;
            std::optional<ExclusionList> exclusionList;
            std::optional<std::int64_t> dnsUdpMode;

            DNSSettings dnsSettings() const;
            bool operator==(const Resolve&) const = default;
        };

        std::optional<Resolve> resolve;
        bool operator==(const Options&) const = default;
    };

    ProxyList proxyList;
    RuleList ruleList;
    std::optional<Options> options;

    /// The profile's DNS settings, or the defaults when it has no resolve options.
    DNSSettings dnsSettings() const;
    /// A value rewrites `options` with all five resolve fields; absence removes them.
    void setDnsSettings(const std::optional<DNSSettings>& settings);

    /// Reads a profile from the bytes of a profile file: the text of an element without the
    /// white space at its ends, an attribute's value as it stands. Throws ProxyProfileError.
    static ProxyProfile fromXML(std::string_view bytes);
    /// The profile as XML: root "ProxyProfile", no declaration, no indentation. A text field
    /// with white space at its ends is written as an attribute of its record's element, so it
    /// reads back as it was. Throws ProxyProfileError for a text that would not read back as
    /// written: white space at the ends of an action's value or an exclusion list (they have
    /// no attribute form), or what XML cannot carry (C0 controls, U+FFFE, U+FFFF, bytes that
    /// are not UTF-8).
    std::string toXML() const;

    bool operator==(const ProxyProfile&) const = default;
};

std::string_view toString(ProxyProfile::DNSSettings::Mode mode);
std::optional<ProxyProfile::DNSSettings::Mode> dnsSettingsModeFromString(std::string_view text);
inline constexpr ProxyProfile::DNSSettings::Mode allDNSSettingsModes[] = {ProxyProfile::DNSSettings::Mode::local,
                                                                          ProxyProfile::DNSSettings::Mode::remote};

}  // namespace kv

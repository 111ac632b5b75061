#pragma once
// The application's saved transparent-proxy configurations: a JSON array in one file (written
// atomically, mode 0600), loaded all at once, saved and reloaded one at a time. Starting a
// configuration's tunnel sends start on the extension's control socket; saving one disabled
// sends stop, so that no capture outlives a disabled configuration.

#include "platform/async/Error.hpp"
#include "platform/activation/ProviderControlClient.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv::activation {

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool disconnectOnSleep = false;
    bool operator==(const TunnelProviderProtocol&) const = default;
};

struct TransparentProxyConfiguration {
    std::string identifier;  // given by the first save
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    std::string localizedDescription;
    bool enabled = false;
    bool operator==(const TransparentProxyConfiguration&) const = default;
};

/// "$XDG_CONFIG_HOME/Kestrelvane/proxy-configurations.json" (~/.config when unset).
std::filesystem::path defaultConfigurationFile();

class TransparentProxyManager {
public:
    using Completion = std::function<void(std::optional<kv::Error>)>;
    using Loaded = std::variant<std::vector<TransparentProxyConfiguration>, kv::Error>;

    /// `control` must outlive the manager; its completions run on its executor's thread.
    TransparentProxyManager(std::filesystem::path file, ProviderControlClient& control);

    /// Every saved configuration, in saved order; none saved: an empty list.
    Loaded loadAllFromPreferences() const;
    /// Inserts or replaces (by identifier) the configuration in the file; a configuration saved
    /// disabled also stops the tunnel (an extension that is restarting is waited for). The
    /// completion runs on the caller's thread, or after the stop on the control client's.
    void saveToPreferences(TransparentProxyConfiguration& configuration, Completion completion);
    /// Reads the configuration again by its identifier.
    std::optional<kv::Error> loadFromPreferences(TransparentProxyConfiguration& configuration) const;
    /// Sends start on the control socket.
    void startTunnel(const TransparentProxyConfiguration& configuration, Completion completion);

    const std::filesystem::path& file() const { return file_; }

private:
    std::optional<kv::Error> write(const std::vector<TransparentProxyConfiguration>& all) const;

    std::filesystem::path file_;
    ProviderControlClient& control_;
};

void to_json(nlohmann::json& j, const TransparentProxyConfiguration& value);

}  // namespace kv::activation

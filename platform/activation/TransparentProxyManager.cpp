/*
 * Keeps the list of configurations in one JSON file and passes start and stop on to the control
 * client. No list is held between calls: a save or a reload loads and decodes the whole file
 * first, so one that does not decode blocks both. A save then changes one entry and writes the
 * whole list to a temporary file, which is renamed over the old one. Only after that does a
 * disabled configuration lead to a stop.
 */
#include "platform/activation/TransparentProxyManager.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/base/UUID.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kv::activation {

namespace {

// 1,048,576 bytes; a file of exactly this size is still read.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

std::string errnoText(int error) { return std::strerror(error); }

/// Reads one configuration; anything that does not fit is a decoding failure.
TransparentProxyConfiguration decodeConfiguration(const nlohmann::json& j) {
    // A missing key and a value of another type give the same error, which decodeConfiguration's
    // caller puts behind the file name.
    auto text = [&](const nlohmann::json& object, const char* key) -> std::string {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            throw std::invalid_argument(std::string("\"") + key + "\" is not text");
        return it->get<std::string>();
    };
    // Strictly a JSON boolean: 0, 1 or "true" in quotes is refused, not converted.
    auto flag = [&](const nlohmann::json& object, const char* key) -> bool {
        auto it = object.find(key);
        if (it == object.end() || !it->is_boolean())
            throw std::invalid_argument(std::string("\"") + key + "\" is not a Bool");
        return it->get<bool>();
    };
    if (!j.is_object()) throw std::invalid_argument("an entry is not an object");
    TransparentProxyConfiguration c;
    c.identifier = text(j, "identifier");
    c.localizedDescription = text(j, "localizedDescription");
    c.enabled = flag(j, "enabled");
    // Absent and null both leave the protocol unset. to_json omits the key in that case, so such
    // an entry survives a save and a load unchanged.
    if (auto p = j.find("protocolConfiguration"); p != j.end() && !p->is_null()) {
        if (!p->is_object()) throw std::invalid_argument("\"protocolConfiguration\" is not an object");
        c.protocolConfiguration = TunnelProviderProtocol{text(*p, "providerBundleIdentifier"),
                                                         text(*p, "serverAddress"), flag(*p, "disconnectOnSleep")};
    }
    return c;
}

// A relative or empty HOME is passed over for the user database, so the result does not depend on
// the working directory.
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

// Called by the JSON library for each element when write() converts the vector. The keys must stay
// those decodeConfiguration asks for, or the next load refuses the file.
void to_json(nlohmann::json& j, const TransparentProxyConfiguration& c) {
    j = nlohmann::json{
        {"identifier", c.identifier}, {"localizedDescription", c.localizedDescription}, {"enabled", c.enabled}};
    if (c.protocolConfiguration)
        j["protocolConfiguration"] = {{"providerBundleIdentifier", c.protocolConfiguration->providerBundleIdentifier},
                                      {"serverAddress", c.protocolConfiguration->serverAddress},
                                      {"disconnectOnSleep", c.protocolConfiguration->disconnectOnSleep}};
}

std::filesystem::path defaultConfigurationFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset: with "conf" there and HOME=/home/u the base is
    // /home/u/.config.
    const std::filesystem::path base =
        config && config[0] == '/' ? std::filesystem::path(config) : homeDirectory() / ".config";
    return base / "Kestrelvane" / "proxy-configurations.json";
}

TransparentProxyManager::TransparentProxyManager(std::filesystem::path file, ProviderControlClient& control)
    : file_(std::move(file)), control_(control) {}

// All or nothing: the result is the complete list or an error, never the entries that happened to
// decode.
TransparentProxyManager::Loaded TransparentProxyManager::loadAllFromPreferences() const {
    std::error_code ec;
    const auto status = std::filesystem::status(file_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return makeError(ErrorCode::configurationUnreadable, fmt::format("{}: {}", file_.string(), ec.message()));
    // A file not yet there is an empty list and no error, which lets the first save go through.
    if (!std::filesystem::exists(status)) return std::vector<TransparentProxyConfiguration>{};
    // Checked before opening, since opening a FIFO, for one, could block. The status follows
    // symbolic links, so a link to a regular file passes.
    if (!std::filesystem::is_regular_file(status))
        return makeError(ErrorCode::configurationUnreadable, file_.string() + ": not a regular file");
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec || size > kMaxFileSize)
        return makeError(ErrorCode::configurationUnreadable, file_.string() + ": unreadable or larger than 1 MiB");
    std::ifstream in(file_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return makeError(ErrorCode::configurationUnreadable, file_.string() + ": cannot be read");
    // With exceptions turned off, malformed or empty text comes back as a discarded value.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return makeError(ErrorCode::configurationUnreadable, file_.string() + ": not a JSON array");
    std::vector<TransparentProxyConfiguration> all;
    try {
        // One bad entry fails the load. Skipping it instead would make the next save, which
        // rewrites the file from this list, delete it.
        for (const auto& entry : parsed) all.push_back(decodeConfiguration(entry));
    } catch (const std::invalid_argument& e) {
        return makeError(ErrorCode::configurationUnreadable, file_.string() + ": " + e.what());
    }
    return all;
}

// Replaces the file as a whole; after an error the previous file is still in place.
std::optional<kv::Error> TransparentProxyManager::write(const std::vector<TransparentProxyConfiguration>& all) const {
    const auto folder = file_.parent_path();
    // mkdir makes the last level only, private from the start. A folder that exists keeps its
    // mode; missing parents lead to the slower path below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return makeError(ErrorCode::configurationUnwritable, fmt::format("{}: {}", folder.string(), ec.message()));
        ::chmod(folder.c_str(), 0700);
    }
    // Built before the temporary file exists, so an exception from dump, as on text that is not
    // UTF-8, leaves nothing behind.
    const std::string text = nlohmann::json(all).dump(2) + "\n";
    // In the same folder because rename cannot cross file systems. mkostemp replaces the X's in
    // place, so temp then holds the real name.
    std::string temp = (folder / (file_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return makeError(ErrorCode::configurationUnwritable, fmt::format("{}: {}", temp, errnoText(errno)));
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        // A write may take only part: of 5000 bytes, after 4096 the next round asks for the
        // remaining 904.
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 need not set errno; EIO keeps error nonzero, so the incomplete file is
            // not renamed.
            error = errno ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the final name on data that never reached
    // the disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error == 0 && ::rename(temp.c_str(), file_.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        // Uses the saved error, since close and unlink may have changed errno.
        return makeError(ErrorCode::configurationUnwritable, fmt::format("{}: {}", file_.string(), errnoText(error)));
    }
    return std::nullopt;
}

// The completion is called here or handed to the control client, one of the two on each path. If
// the load fails, nothing is written and no identifier is given.
void TransparentProxyManager::saveToPreferences(TransparentProxyConfiguration& configuration, Completion completion) {
    auto loaded = loadAllFromPreferences();
    if (auto* error = std::get_if<kv::Error>(&loaded)) return completion(*error);
    auto& all = std::get<std::vector<TransparentProxyConfiguration>>(loaded);
    // Set on the caller's object before the write, so a retry after a failed write keeps the same
    // identifier.
    if (configuration.identifier.empty()) configuration.identifier = kv::UUID::random().uuidString();
    auto it =
        std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.identifier == configuration.identifier; });
    if (it != all.end())
        *it = configuration;
    else
        all.push_back(configuration);
    // A failed write ends here without a stop: the tunnel is left as it was.
    if (auto error = write(all)) return completion(error);
    if (configuration.enabled) return completion(std::nullopt);
    // Done only once no tunnel runs and none would start again (ProviderControlClient::stopTunnel).
    control_.stopTunnel(std::move(completion));
}

// On an error, including an identifier not found, the caller's configuration is left untouched.
std::optional<kv::Error> TransparentProxyManager::loadFromPreferences(
    TransparentProxyConfiguration& configuration) const {
    auto loaded = loadAllFromPreferences();
    if (auto* error = std::get_if<kv::Error>(&loaded)) return *error;
    for (auto& c : std::get<std::vector<TransparentProxyConfiguration>>(loaded)) {
        if (c.identifier == configuration.identifier) {
            configuration = std::move(c);
            return std::nullopt;
        }
    }
    return makeError(ErrorCode::configurationUnreadable, "the configuration is no longer saved");
}

// Neither reads nor writes the file; the same request goes out whichever configuration is passed.
void TransparentProxyManager::startTunnel(const TransparentProxyConfiguration&, Completion completion) {
    control_.startTunnel(std::move(completion));
}

}  // namespace kv::activation

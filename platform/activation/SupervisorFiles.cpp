#include "platform/activation/SupervisorFiles.hpp"

#include "platform/base/JsonDate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace kv::activation {

nlohmann::json toJson(const ExtensionExit& e) {
    nlohmann::json j{{"time", kv::json::formatDate(e.time)}, {"pid", e.pid}};
    if (e.status) j["status"] = *e.status;
    if (e.signal) j["signal"] = *e.signal;
    if (e.coreDumped) j["coreDumped"] = true;
    if (e.requested) j["requested"] = true;
    if (e.restarted) j["restarted"] = true;
    return j;
}

std::optional<ExtensionExit> exitFromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto time = j.find("time");
    const auto pid = j.find("pid");
    if (time == j.end() || !time->is_string() || pid == j.end() || !pid->is_number_integer()) return std::nullopt;
    auto date = kv::json::parseDate(time->get<std::string>());
    if (!date) return std::nullopt;
    ExtensionExit e;
    e.time = *date;
    e.pid = pid->get<int>();
    auto integer = [&](const char* key) -> std::optional<int> {
        auto it = j.find(key);
        return it != j.end() && it->is_number_integer() ? std::optional(it->get<int>()) : std::nullopt;
    };
    auto flag = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_boolean() && it->get<bool>();
    };
    e.status = integer("status");
    e.signal = integer("signal");
    if (e.status.has_value() == e.signal.has_value()) return std::nullopt;
    e.coreDumped = flag("coreDumped");
    e.requested = flag("requested");
    e.restarted = flag("restarted");
    return e;
}

std::vector<ExtensionExit> readExits(const std::filesystem::path& file) {
    std::vector<ExtensionExit> exits;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 4096) continue;
        if (auto e = exitFromJson(nlohmann::json::parse(line, nullptr, false))) exits.push_back(*e);
    }
    return exits;
}

bool appendExit(const std::filesystem::path& file, const ExtensionExit& exit, std::size_t keep) {
    auto exits = readExits(file);
    exits.push_back(exit);
    if (exits.size() > keep) exits.erase(exits.begin(), exits.end() - static_cast<std::ptrdiff_t>(keep));
    std::string text;
    for (const auto& e : exits) text += toJson(e).dump() + "\n";
    const std::string temp = file.string() + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // The application reads it, whatever the umask.
    const bool written = ::fchmod(fd, 0644) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || std::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace kv::activation

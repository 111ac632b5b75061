/*
 * Keeps the history of extension exits as one JSON object per line, and clears sockets nobody
 * listens on out of the run folder. appendExit reads the history back through readExits, adds the
 * new exit, keeps the newest ones and puts a complete new file in place by renaming. Reading is
 * lenient: a line that exitFromJson turns down is skipped, and is therefore gone from the file
 * after the next append.
 */
#include "platform/activation/SupervisorFiles.hpp"

#include "platform/base/JsonDate.hpp"

#include "platform/async/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kv::activation {

nlohmann::json toJson(const ExtensionExit& e) {
    nlohmann::json j{{"time", kv::json::formatDate(e.time)}, {"pid", e.pid}};
    // Fields without a value and flags that are false are left out; exitFromJson reads a missing
    // flag as false, so an exit comes back the same.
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
    // A value of the wrong type counts as missing.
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
    // An end has either a status or a signal. Status 0 alone passes, since presence is compared
    // and not the value; status 0 with signal 9, or neither, is rejected.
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
        // With exceptions off, broken JSON parses to a discarded value, which is not an object and
        // so is rejected. A file that cannot be opened gives an empty list.
        if (auto e = exitFromJson(nlohmann::json::parse(line, nullptr, false))) exits.push_back(*e);
    }
    return exits;
}

bool appendExit(const std::filesystem::path& file, const ExtensionExit& exit, std::size_t keep) {
    auto exits = readExits(file);
    exits.push_back(exit);
    // Drops the oldest from the front: with 4 exits and `keep` at 3, the first one goes.
    if (exits.size() > keep) exits.erase(exits.begin(), exits.end() - static_cast<std::ptrdiff_t>(keep));
    std::string text;
    for (const auto& e : exits) text += toJson(e).dump() + "\n";
    // Beside the target, so the rename stays within one file system and readers see the old
    // history or the new one, never half. The data is synced before that, and a short write counts
    // as a failure.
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

namespace {

/// Whether a connect to the socket file at `path` is refused: nobody listens on it. A listener
/// with a full queue answers EAGAIN, and a datagram socket EPROTOTYPE: neither is refused.
bool refusesConnections(const std::filesystem::path& path) {
    sockaddr_un address{};
    // The final zero must fit too: sun_path has 108 bytes on Linux, so 107 characters can be
    // probed. A longer path counts as not refused, and its socket stays.
    if (path.native().size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    // Non-blocking, so that a listener with a full queue cannot hold up the probe.
    kv::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           errno == ECONNREFUSED;
}

}  // namespace

std::vector<std::string> removeDeadSockets(const std::filesystem::path& runDirectory) {
    std::vector<std::string> removed;
    std::error_code ec;
    std::filesystem::directory_iterator entries(runDirectory, ec);
    // The run folder is root's and holds a handful of files: a bound keeps a crowded one cheap.
    constexpr int kMostLooked = 256;
    int looked = 0;
    // An error on opening or advancing ends the loop with what was removed so far. The bound
    // counts every entry, not just sockets.
    for (auto it = entries; !ec && it != std::filesystem::directory_iterator() && looked < kMostLooked;
         it.increment(ec), ++looked) {
        const auto path = it->path();
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a socket is left alone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (refusesConnections(path) && ::unlink(path.c_str()) == 0) removed.push_back(path.filename().string());
    }
    return removed;
}

}  // namespace kv::activation

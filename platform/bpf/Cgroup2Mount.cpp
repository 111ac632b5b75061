// Where the cgroup v2 hierarchy's root is mounted, as this process or those that started it see it.
#include "platform/bpf/ConnectPrograms.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace kv::bpf {

namespace {

bool isCgroup2(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

/// A mount point as mountinfo writes it: blanks, tabs, newlines and backslashes octal-escaped.
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

/// The hierarchy's root in a process's mount table (`mountinfo`), as a path from here
/// (`root`: where that process's root lies, "" for this process's own).
std::optional<std::string> rootInMountTable(const std::string& mountinfo, const std::string& root) {
    // Fields: id parent major:minor root mount-point options [optional...] - type source ...
    std::ifstream mounts(mountinfo);
    std::string line;
    while (std::getline(mounts, line)) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string id, parent, device, mountRoot, point;
        before >> id >> parent >> device >> mountRoot >> point;
        if (mountRoot != "/" || point.empty()) continue;
        auto path = root + unescaped(point);
        if (isCgroup2(path)) return path;
    }
    return std::nullopt;
}

/// The parent of `pid` (field 4 of its stat), 0 when unknown.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

}  // namespace

std::optional<std::string> cgroup2Mount() {
    if (auto own = rootInMountTable("/proc/self/mountinfo", "")) return own;
    for (const char* usual : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        if (isCgroup2(usual)) return usual;
    // A mount namespace of this process's own without it (`ip netns exec` mounts a /sys of its
    // own, without what was mounted below it): the hierarchy as the processes that started this
    // one see it, up to the first process.
    pid_t pid = ::getppid();
    for (int hops = 0; pid > 0 && hops < 64; ++hops) {
        const auto proc = "/proc/" + std::to_string(pid);
        if (auto found = rootInMountTable(proc + "/mountinfo", proc + "/root")) return found;
        if (pid == 1) break;
        pid = parentOf(pid);
    }
    if (pid != 1)
        if (auto found = rootInMountTable("/proc/1/mountinfo", "/proc/1/root")) return found;
    return std::nullopt;
}

}  // namespace kv::bpf

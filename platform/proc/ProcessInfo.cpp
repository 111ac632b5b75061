/*
 * Turns an audit token into a pid and executable path, and a path into a display name. A token
 * lookup tries one process-wide map first; on a miss it reads the path with no lock held, then
 * stores the answer, even one without a path. A path carried by the flow bypasses the map.
 */
#include "platform/proc/ProcessInfo.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/proc/ProcessIdentity.hpp"

namespace kv::proc {

namespace {

struct TokenHash {
    std::size_t operator()(const AuditToken& t) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(t.pid) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<std::uint64_t>(t.uid) + 0x7F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
        h ^= t.startTime * 0x94D049BB133111EBull;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

struct Cache {
    std::mutex lock;
    std::unordered_map<AuditToken, ProcessInfo, TokenHash> entries;
    std::deque<AuditToken> order;  // insertion order, for trimming
};

Cache& cache() {
    // Never deleted, so a lookup during static destruction still finds a live map.
    static auto* instance = new Cache;
    return *instance;
}

}  // namespace

std::optional<ProcessInfo> ProcessInfoCache::processInfo(const std::optional<AuditToken>& token,
                                                         const std::optional<std::string>& carriedPath) {
    if (token && carriedPath && token->pid >= 0)
        return ProcessInfo{static_cast<std::uint32_t>(token->pid), carriedPath};
    return processInfo(token);
}

std::optional<ProcessInfo> ProcessInfoCache::processInfo(const std::optional<AuditToken>& token) {
    if (!token) return std::nullopt;
    auto& c = cache();
    {
        std::lock_guard guard(c.lock);
        if (auto it = c.entries.find(*token); it != c.entries.end()) return it->second;
    }
    const pid_t pid = audit_token_to_pid(*token);
    if (pid < 0) return std::nullopt;
    ProcessInfo info{static_cast<std::uint32_t>(pid), executablePath(*token)};
    std::lock_guard guard(c.lock);
    // Two threads can miss on the same token at once; only the first insert queues it, so a key
    // stands in the order once.
    if (c.entries.insert_or_assign(*token, info).second) {
        c.order.push_back(*token);
        // The 8193rd token drops the 4097 oldest and leaves 4096; a hit does not renew an entry's
        // place.
        if (c.order.size() > capacity) {
            // Processes come and go; keep the newer half.
            while (c.order.size() > capacity / 2) {
                c.entries.erase(c.order.front());
                c.order.pop_front();
            }
        }
    }
    return info;
}

std::string sourceAppName(const std::optional<ProcessInfo>& info) {
    if (!info || !info->path) return "Unknown";
    const std::string& path = *info->path;
    auto slash = path.rfind('/');
    // "/usr/bin/curl" gives "curl"; a path ending in a slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kv::proc

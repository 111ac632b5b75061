/*
 * Turns each datagram of the notify socket into a Notification that owns the descriptors it
 * carried, and keeps chosen ones by name for the next extension process. The store's take reads
 * the assignments of a message and files, replaces or removes an entry; a descriptor that is not
 * filed closes with the vector that held it. The order of stored_ ties descriptors(), names() and
 * listenVariables() together, so a caller must read them with no take or drop in between.
 */
#include "platform/activation/DescriptorStore.hpp"

#include "platform/base/CaptureFacts.hpp"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kv::activation {

namespace {

/// A store name as the notify protocol allows it, narrowed to what the extension uses.
bool validStoreName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // A colon has to stay refused, since listenVariables joins the names with it: "a:b" would read
    // as two names for one descriptor. The cast matters because isalnum is undefined for a
    // negative char.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

}  // namespace

std::optional<Notification> receiveNotification(int socket) {
    std::array<char, 4096> buffer{};
    // Room for the descriptors one message may carry and the sender's credentials.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * DescriptorStore::kLimit) + CMSG_SPACE(sizeof(ucred))>
        control{};
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const auto n = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Covers an empty queue and a real failure alike, while a message of zero bytes still yields a
    // Notification with empty text.
    if (n < 0) return std::nullopt;
    Notification notification;
    for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            // The header's own length is taken off first: on a 64-bit system two descriptors give
            // 24 - 16 = 8 bytes, and 8 / 4 = 2.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                notification.fds.emplace_back(fd);
            }
        } else if (c->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            notification.sender = credentials.pid;
        }
    }
    notification.message.assign(buffer.data(), static_cast<std::size_t>(n));
    notification.truncated = (header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
    return notification;
}

std::optional<std::string> notifiedStatus(std::string_view message) {
    constexpr std::string_view key = "STATUS=";
    while (!message.empty()) {
        const auto end = message.find('\n');
        // Without a newline end is npos and substr takes the rest. "READY=1\nSTATUS=up" is cut at
        // 7, and the second round returns "up".
        const auto line = message.substr(0, end);
        if (line.starts_with(key)) return std::string(line.substr(key.size()));
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool notifiedReady(std::string_view message) { return notifiedValue(message, "READY") == "1"; }

void DescriptorStore::take(std::string_view message, std::vector<kv::UniqueFd> fds) {
    const auto name = notifiedValue(message, "FDNAME").value_or("stored");
    // Removal is decided first, so a message that asks for both only removes, and descriptors that
    // came with it are closed.
    if (notifiedValue(message, "FDSTOREREMOVE") == "1") {
        std::erase_if(stored_, [&](const Entry& entry) { return entry.name == name; });
        return;
    }
    if (fds.empty() || notifiedValue(message, "FDSTORE") != "1") return;
    if (!validStoreName(name)) {
        std::fprintf(stderr, "kestrelvane-supervisor: a descriptor name that does not read was refused\n");
        return;
    }
    if (fds.size() != 1) {
        std::fprintf(stderr, "kestrelvane-supervisor: \"%.*s\" came with %zu descriptors, not one; refused\n",
                     static_cast<int>(name.size()), name.data(), fds.size());
        return;
    }
    // One name holds one descriptor: storing a name again replaces it.
    std::erase_if(stored_, [&](const Entry& entry) { return entry.name == name; });
    // Checked after the erase, so a full store still accepts a known name: 64 entries become 63
    // and then 64 again.
    if (stored_.size() >= kLimit) {
        std::fprintf(stderr, "kestrelvane-supervisor: the descriptor store is full; \"%.*s\" was refused\n",
                     static_cast<int>(name.size()), name.data());
        return;
    }
    stored_.push_back(Entry{std::string(name), std::move(fds.front())});
}

void DescriptorStore::drop() {
    if (stored_.empty()) return;
    std::fprintf(stderr, "kestrelvane-supervisor: dropping the %zu descriptors the extension kept\n", stored_.size());
    stored_.clear();
}

std::vector<int> DescriptorStore::descriptors() const {
    std::vector<int> fds;
    for (const auto& entry : stored_) fds.push_back(entry.fd.get());
    return fds;
}

std::vector<std::string> DescriptorStore::names() const {
    std::vector<std::string> names;
    for (const auto& entry : stored_) names.push_back(entry.name);
    return names;
}

std::vector<std::string> DescriptorStore::listenVariables() const {
    if (stored_.empty()) return {};
    std::string names;
    for (const auto& entry : stored_) names += (names.empty() ? "" : ":") + entry.name;
    // LISTEN_PID is left out because it is known only after the fork; launchExtension fills it in
    // in the child.
    return {"LISTEN_FDS=" + std::to_string(stored_.size()), "LISTEN_FDNAMES=" + names};
}

}  // namespace kv::activation

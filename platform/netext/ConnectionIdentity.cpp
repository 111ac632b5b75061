#include "platform/netext/ConnectionIdentity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ApplicationPattern.hpp"
#include "platform/base/FakeAddresses.hpp"
#include "platform/bpf/ConnectOwners.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext::detail {

namespace {

/// The address as the notes hold it; its family (4 or 6). A mapped IPv4 address is IPv4.
std::uint8_t putAddress(std::array<std::uint8_t, 16>& out, const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return putAddress(out, asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    }
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return 4;
    }
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return 6;
}

bpf::OwnerKey ownerKey(std::uint64_t netns, const proc::ConnectionKey& key) {
    bpf::OwnerKey owner;
    owner.netns = netns;
    owner.protocol = static_cast<std::uint8_t>(key.protocol);
    owner.family = putAddress(owner.local, key.local.address);
    putAddress(owner.remote, key.remote.address);
    owner.localPort = key.local.port;
    owner.remotePort = key.remote.port;
    return owner;
}

/// The cookie of this thread's network namespace.
std::uint64_t currentNetns(std::string& reason) {
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::error_code ec;
    const auto cookie = probe ? bpf::netnsCookie(probe.get(), ec) : 0;
    if (!probe || ec) reason = "the kernel gives no network namespace cookie: " + (ec ? ec.message() : "no socket");
    return cookie;
}

}  // namespace

ConnectionIdentity::ConnectionIdentity(std::shared_ptr<bpf::ConnectOwners> programs,
                                       proc::IdentityQueue::Options fallback, std::string absent)
    : fallback_(std::move(fallback)) {
    std::string reason = std::move(absent);
    if (programs) {
        netns_ = currentNetns(reason);
        if (netns_ != 0) owners_ = std::move(programs);
    }
    if (owners_) {
        // Attached from the tunnel's start on; only the previous run's links go on acting.
        const auto stored = owners_->stored();
        if (std::none_of(stored.begin(), stored.end(), [](const auto& part) {
                return part.carried && part.name.starts_with(bpf::kStoredLinkPrefix);
            }))
            owners_->detach();
    }
    if (owners_ && owners_->runs(bpf::ConnectOwners::Part::notes)) {
        KV_INFO(log(), "capture: processes are identified where they connect (cgroup " + owners_->cgroup() + ")");
    } else {
        if (owners_) reason = toldRefused_[0] = owners_->refusedBecause(bpf::ConnectOwners::Part::notes);
        unavailable_ = reason;
        KV_WARNING(log(), "capture: processes are identified through /proc only: " + reason);
    }
    if (owners_) {
        diag_ = std::make_unique<proc::SockDiag>();
        tellRefusedParts();
    }
}

void ConnectionIdentity::tellRefusedParts() {
    using Part = bpf::ConnectOwners::Part;
    const auto tell = [&](Part part, std::string& told, const char* what) {
        const auto& why = owners_->refusedBecause(part);
        if (why.empty() || why == told) return;
        told = why;
        KV_WARNING(log(), std::string("capture: ") + what + why);
    };
    tell(Part::notes, toldRefused_[0], "processes are identified through /proc only: ");
    tell(Part::scope, toldRefused_[1], "every application's connections are captured, also those no rule names: ");
    tell(Part::dns, toldRefused_[2], "DNS to link-local resolvers is not redirected: ");
}

ConnectionIdentity::~ConnectionIdentity() = default;

std::string ConnectionIdentity::description() const {
    using Part = bpf::ConnectOwners::Part;
    std::lock_guard lock(attachMutex_);
    if (!owners_) return "进程识别: /proc (" + unavailable_ + ")";
    if (!owners_->runs(Part::notes)) return "进程识别: /proc (" + owners_->refusedBecause(Part::notes) + ")";
    if (auto why = owners_->lapsed(Part::notes)) return "进程识别: /proc (" + *why + ")";
    auto text = "进程识别: BPF (cgroup " + owners_->cgroup() + ")";
    // Without the scope's programs every rule is captured for every application.
    if (!owners_->runs(Part::scope)) text += "; 应用范围: 所有应用 (" + owners_->refusedBecause(Part::scope) + ")";
    return text;
}

void ConnectionIdentity::serve(bool on) {
    if (!owners_) return;
    std::lock_guard lock(attachMutex_);
    if (!on) {
        owners_->narrow({});
        owners_->redirectDNS({});
    }
    if (on) {
        if (!owners_->reattach())
            KV_ERROR(log(), "capture: the connect-time programs are off: " +
                                owners_->refusedBecause(bpf::ConnectOwners::Part::notes));
        tellRefusedParts();
    }
    if (!owners_->serve(on ? netns_ : 0))
        KV_ERROR(log(), std::string("capture: the kernel refused the connect-time program's namespace: ") +
                            std::strerror(errno));
    if (!on) owners_->detach();
}

ApplicationClasses ConnectionIdentity::classify(const std::vector<NEApplicationRules>& groups) {
    if (groups.empty()) return {};
    // Where the scope's programs were refused, that was said when they were.
    if (owners_ && !owners_->runs(bpf::ConnectOwners::Part::scope)) return {};
    if (!owners_) {
        if (!toldUnavailable_) {
            toldUnavailable_ = true;
            KV_INFO(log(),
                    "capture: every application's connections are captured, also those no rule names: " + unavailable_);
        }
        return {};
    }
    return classifyApplications(groups);
}

bool ConnectionIdentity::narrow(const ApplicationClasses& classes, const std::vector<NEApplicationRules>& groups) {
    if (!owners_ || !owners_->runs(bpf::ConnectOwners::Part::scope)) return true;
    // Sockets bound to a device are left alone under every rule, named applications or not.
    auto scope = classes.scope;
    scope.markBase = kApplicationMark;
    scope.markMask = kApplicationMarkMask;
    scope.deviceMark = kApplicationMark;
    if (!owners_->narrow(scope)) {
        KV_ERROR(log(), std::string("capture: the kernel refused the application maps: ") + std::strerror(errno));
        owners_->narrow({});
        return false;
    }
    std::vector<std::string> narrowed;
    for (std::size_t i = 0; i < groups.size() && i < classes.marks.size(); ++i)
        if (classes.marks[i]) narrowed.push_back(fmt::format("{}", fmt::join(groups[i].applications, ", ")));
    if (!narrowed.empty())
        KV_INFO(log(), fmt::format("capture: only the connections of the applications the rules name are captured "
                                   "by their rules ({})",
                                   fmt::join(narrowed, "; ")));
    for (const auto& why : classes.widened)
        KV_INFO(log(), "capture: the kernel cannot tell apart the applications of the rules of " + why +
                           "; they are applied for every application at the addresses they name and those DNS answers "
                           "give for their hosts, and a host they target reached at another address is not "
                           "decided by them");
    return true;
}

std::optional<ConnectionOwner> ConnectionIdentity::now(const proc::ConnectionKey& key) {
    if (atConnect()) {
        if (auto owner = noted(key)) return owner;
    }
    if (auto token = fallback_.identifyFromCache(key)) return ConnectionOwner{*token, {}};
    return std::nullopt;
}

std::optional<ConnectionOwner> ConnectionIdentity::noted(const proc::ConnectionKey& key) {
    auto ownerKey = detail::ownerKey(netns_, key);
    auto owner = owners_->take(ownerKey);
    if (!owner && key.protocol == IPPROTO_UDP) {
        // A UDP socket bound to any address is noted without one; one that connected before it
        // had a port, by its cookie.
        ownerKey.local = {};
        owner = owners_->take(ownerKey);
        if (!owner) {
            std::optional<proc::SocketIdentity> socket;
            {
                std::lock_guard lock(diagMutex_);
                socket = diag_->lookup(key);
            }
            if (socket && socket->cookie != 0) owner = owners_->ofSocket(socket->cookie);
        }
    }
    if (!owner) return std::nullopt;
    noted_.fetch_add(1, std::memory_order_relaxed);
    return ConnectionOwner{{owner->pid, owner->uid, owner->startTime}, owner->name};
}

bool ConnectionIdentity::restoreSource(proc::ConnectionKey& key, const asio::ip::tcp::socket& accepted) {
    std::error_code ec;
    const auto listener = accepted.local_endpoint(ec);
    if (ec) return false;
    const auto source = origin_.source({key.local.address, key.local.port}, listener);
    if (!source || (source->address() == key.local.address && source->port() == key.local.port)) return false;
    key.local = {source->address(), source->port()};
    return true;
}

void ConnectionIdentity::identify(const proc::ConnectionKey& key, proc::IdentityQueue::Done done) {
    fallback_.identify(key, std::move(done));
}

ConnectionIdentity::Counters ConnectionIdentity::counters() const {
    return {noted_.load(std::memory_order_relaxed), fallback_.counters()};
}

}  // namespace kv::netext::detail

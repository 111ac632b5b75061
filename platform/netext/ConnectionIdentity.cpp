/*
 * Finds the process behind a captured connection, first from the notes taken where it connected,
 * then from what the fallback queue has cached. now() answers at once from these two; identify()
 * hands the key to the fallback queue, which reports through a callback. Both look up by
 * key.local, so where the source was rewritten, restoreSource() has to correct the key before
 * them. The constructor settles whether notes can be used at all, and description() reports how
 * that stands.
 */
#include "platform/netext/ConnectionIdentity.hpp"

#include <cstring>

#include <netinet/in.h>

#include "platform/bpf/NetnsCookie.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

using detail::log;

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

// The family comes from the local address alone, so both ends must be of one family once unmapped.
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

}  // namespace

ConnectionIdentity::ConnectionIdentity(std::shared_ptr<bpf::ConnectNotes> notes, proc::IdentityQueue::Options fallback,
                                       std::string absent)
    : fallback_(std::move(fallback)) {
    std::string reason = std::move(absent);
    if (notes) {
        // Notes are keyed by network namespace; without its cookie no key could match, so the
        // notes are dropped and `notes_` stays null.
        netns_ = bpf::currentNetnsCookie(reason);
        if (netns_ != 0) notes_ = std::move(notes);
    }
    if (notes_ && notes_->runs()) {
        KV_INFO(log(), "capture: processes are identified where they connect (cgroup " + notes_->cgroup() + ")");
    } else {
        if (notes_) reason = notes_->off().value_or("");
        unavailable_ = reason;
        KV_WARNING(log(), "capture: processes are identified through /proc only: " + reason);
    }
    // noted() uses `diag_` without a check, so it has to exist whenever `notes_` does, even if the
    // notes do not run now.
    if (notes_) diag_ = std::make_unique<proc::SockDiag>();
}

ConnectionIdentity::~ConnectionIdentity() = default;

IdentificationStatus ConnectionIdentity::description() const {
    if (!notes_) return {std::nullopt, unavailable_, std::nullopt};
    // Asked anew on each call, so notes that stop after construction show up here.
    if (auto why = notes_->off()) return {std::nullopt, *why, std::nullopt};
    return {notes_->cgroup(), {}, std::nullopt};
}

std::optional<ConnectionOwner> ConnectionIdentity::now(const proc::ConnectionKey& key) {
    if (atConnect()) {
        if (auto owner = noted(key)) return owner;
    }
    if (auto token = fallback_.identifyFromCache(key)) return ConnectionOwner{*token, {}};
    return std::nullopt;
}

std::optional<ConnectionOwner> ConnectionIdentity::noted(const proc::ConnectionKey& key) {
    auto ownerKey = netext::ownerKey(netns_, key);
    auto owner = notes_->take(ownerKey);
    if (!owner && key.protocol == IPPROTO_UDP) {
        // A UDP socket bound to any address is noted without one; one that connected before it
        // had a port, by its cookie.
        ownerKey.local = {};
        owner = notes_->take(ownerKey);
        if (!owner) {
            std::optional<proc::SocketIdentity> socket;
            {
                // Held for the lookup alone, as callers share the one `diag_`.
                std::lock_guard lock(diagMutex_);
                socket = diag_->lookup(key);
            }
            if (socket && socket->cookie != 0) owner = notes_->ofSocket(socket->cookie);
        }
    }
    if (!owner) return std::nullopt;
    noted_.fetch_add(1, std::memory_order_relaxed);
    return ConnectionOwner{{owner->pid, owner->uid, owner->startTime}, owner->name, owner->gid};
}

// Returns true only if `key.local` was changed; on false the key is untouched, be it for an error,
// an unknown source or one that is already right.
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

}  // namespace kv::netext

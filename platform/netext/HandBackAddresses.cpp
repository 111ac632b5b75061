/*
 * Sorts addresses into scopes and, on top of that, queues the alternatives a hand-back may try
 * beside its destination. An answer passes through add(), which filters it into one waiting list
 * per family, and next() takes addresses out of those lists. The caller passes the last attempt's
 * family to next(), since no turn is remembered here.
 */
#include "platform/netext/HandBackAddresses.hpp"

#include <algorithm>

#include "platform/base/FakeAddresses.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/HandBackSockets.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

namespace {

enum class Scope { unspecified, loopback, linkLocal, multicast, fake, other };

Scope scopeOf(const asio::ip::address& found) {
    const auto address = handback::unmapped(found);
    if (address.is_unspecified()) return Scope::unspecified;
    if (address.is_loopback()) return Scope::loopback;
    if (address.is_multicast()) return Scope::multicast;
    if (address.is_v4()) {
        const auto value = address.to_v4().to_uint();
        if (value >> 24 == 0) return Scope::unspecified;  // "this network"
        if (value == 0xFFFFFFFFu) return Scope::multicast;
        if (value >> 16 == 0xA9FEu) return Scope::linkLocal;
        // A fake address stands for a name; it never serves one.
        if (kv::fakeaddress::contains(value)) return Scope::fake;
        return Scope::other;
    }
    return address.to_v6().is_link_local() ? Scope::linkLocal : Scope::other;
}

}  // namespace

bool sameScope(const asio::ip::address& a, const asio::ip::address& b) { return scopeOf(a) == scopeOf(b); }

namespace handback {

// known_ copies destination_, which is declared and so initialised before it; starting there keeps
// the destination from being queued again.
OtherAddressChoice::OtherAddressChoice(const asio::ip::address& destination,
                                       std::function<bool(const asio::ip::address&)> decisionHolds)
    : destination_(unmapped(destination)), decisionHolds_(std::move(decisionHolds)), known_{destination_} {}

void OtherAddressChoice::add(const std::vector<asio::ip::address>& answer, const std::string& name) {
    using detail::log;
    // An empty answer ends here too.
    if (std::none_of(answer.begin(), answer.end(), [&](const auto& a) { return unmapped(a) == destination_; })) {
        KV_DEBUG(log(), "hand-back: " + name + " has no address " + destination_.to_string() +
                            ": the application chose it; no other is tried");
        return;
    }
    for (const auto& found : answer) {
        const auto address = unmapped(found);
        if (std::find(known_.begin(), known_.end(), address) != known_.end()) continue;
        if (!sameScope(address, destination_)) continue;
        // Recorded before the decision is asked, so a repeated address is not put to it twice.
        known_.push_back(address);
        if (decisionHolds_ && !decisionHolds_(address)) {
            KV_DEBUG(log(), "hand-back: " + address.to_string() + " of " + name + " is not tried: a rule takes it");
            continue;
        }
        (address.is_v4() ? v4_ : v6_).push_back(address);
    }
}

std::optional<asio::ip::address> OtherAddressChoice::next(bool lastWasV4) {
    auto& first = lastWasV4 ? v6_ : v4_;
    // Falls back to the last family once the other is used up: after an IPv4 attempt with A, B
    // (IPv4) and C (IPv6) waiting, the order is C, A, B.
    auto& from = first.empty() ? (lastWasV4 ? v4_ : v6_) : first;
    if (from.empty()) return std::nullopt;
    auto address = from.front();
    from.erase(from.begin());
    return address;
}

}  // namespace handback

}  // namespace kv::netext

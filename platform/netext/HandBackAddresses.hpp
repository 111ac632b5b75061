#pragma once
// The hand-back's choice of the other addresses a connection may try beside the one its
// application chose: only those of an answer that holds the destination, of its scope, where the
// flow's decision holds, each once, the families taking turns.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace kv::netext::handback {

class OtherAddressChoice {
public:
    /// For a connection to `destination`; `decisionHolds` says where the flow's decision holds
    /// (none: at every address).
    OtherAddressChoice(const asio::ip::address& destination,
                       std::function<bool(const asio::ip::address&)> decisionHolds);

    /// Queues the addresses of `answer` (for `name`) where the answer holds the destination.
    void add(const std::vector<asio::ip::address>& answer, const std::string& name);
    /// The next address to try: one of the family other than the last attempt's first.
    std::optional<asio::ip::address> next(bool lastWasV4);
    /// Whether an address waits to be tried.
    bool waiting() const { return !v4_.empty() || !v6_.empty(); }
    /// The addresses tried or waiting, the destination included.
    std::size_t known() const { return known_.size(); }

private:
    asio::ip::address destination_;  // unmapped
    std::function<bool(const asio::ip::address&)> decisionHolds_;
    std::vector<asio::ip::address> known_;
    std::vector<asio::ip::address> v4_, v6_;  // waiting
};

}  // namespace kv::netext::handback

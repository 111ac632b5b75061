#pragma once
// A part of the tunnel host, owned by it, whose handlers keep it alive: its shares are shares of
// the host that owns it, so the host and all its parts live as long as any handler of one.

#include <memory>

namespace kv::netext::detail {

template <class Part>
class HostPart {
public:
    /// Once, right after the owner is made shared.
    void ownedBy(const std::shared_ptr<void>& owner) {
        share_ = std::shared_ptr<Part>(owner, static_cast<Part*>(this));
    }
    std::shared_ptr<Part> share() const { return share_.lock(); }
    std::weak_ptr<Part> weakShare() const { return share_; }

private:
    std::weak_ptr<Part> share_;
};

}  // namespace kv::netext::detail

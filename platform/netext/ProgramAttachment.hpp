#pragma once
// The kernel's connect-time programs attached while the tunnel runs, acting on the sockets of
// this network namespace only, and handed to the next run through the store. Says which of their
// parts the kernel refused.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bpf/ConnectPrograms.hpp"

namespace kv::netext {

class ProgramAttachment {
public:
    /// Create it in the network namespace the programs serve. Unless the previous run's links
    /// were taken over (they keep acting), the programs are attached when the tunnel starts.
    explicit ProgramAttachment(std::shared_ptr<bpf::ConnectPrograms> programs);

    /// Has the programs act on the sockets of this network namespace (while the tunnel runs), or
    /// on none: off clears the application scope and the DNS redirection and detaches the
    /// programs (the tunnel ends for good). Provider strand.
    void serve(bool on);

    /// The links and maps of the programs, as a store keeps them (none without programs).
    std::vector<bpf::ConnectPrograms::Stored> stored() const;

private:
    /// Says once why a part of the programs does not run (each reason once).
    void tellRefusedParts();

    std::shared_ptr<bpf::ConnectPrograms> programs_;
    std::uint64_t netns_ = 0;
    std::array<std::string, 3> toldRefused_;  // notes, scope, DNS
};

}  // namespace kv::netext

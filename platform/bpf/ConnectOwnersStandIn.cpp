// The connect-time programs in a build without libbpf: nothing loads, nothing is noted.
#include "platform/bpf/ConnectOwners.hpp"

#if !KV_HAVE_BPF

namespace kv::bpf {

// Defines the members of ConnectOwners for a build without libbpf, so that callers link and run
// unchanged. attach gives no object, only the reason, and callers meet the same null as when a
// kernel refuses the programs. The other members answer as programs that are not attached would:
// queries find nothing, changes return false or do nothing, and refusedBecause repeats the reason
// attach gives.
struct ConnectOwners::Program {};

std::unique_ptr<ConnectOwners> ConnectOwners::attach(const std::string&, std::string& reason, const Carried&, Refuse) {
    reason = "built without libbpf";
    return nullptr;
}

ConnectOwners::ConnectOwners(std::unique_ptr<Program> program) : program_(std::move(program)) {}
// Defined here, after Program is complete, because the unique_ptr has to delete one.
ConnectOwners::~ConnectOwners() = default;
std::optional<ConnectOwner> ConnectOwners::take(const OwnerKey&) { return std::nullopt; }
std::optional<ConnectOwner> ConnectOwners::ofSocket(std::uint64_t) { return std::nullopt; }
bool ConnectOwners::serve(std::uint64_t) { return false; }
bool ConnectOwners::narrow(const ApplicationScope&) { return false; }
const std::string& ConnectOwners::cgroup() const {
    // Static because a reference is returned, which must outlive the call.
    static const std::string none;
    return none;
}
bool ConnectOwners::runs(Part) const { return false; }
std::optional<std::string> ConnectOwners::lapsed(Part) const { return std::nullopt; }
const std::string& ConnectOwners::refusedBecause(Part) const {
    static const std::string reason = "built without libbpf";
    return reason;
}
bool ConnectOwners::redirectDNS(const DNSRedirect&) { return false; }
std::optional<DNSOrigin> ConnectOwners::dnsOrigin(std::uint64_t) { return std::nullopt; }
void ConnectOwners::noteUDPPort(std::uint16_t) {}
std::vector<ConnectOwners::Stored> ConnectOwners::stored() const { return {}; }
const std::vector<std::string>& ConnectOwners::refused() const {
    static const std::vector<std::string> none;
    return none;
}
void ConnectOwners::detach() {}
bool ConnectOwners::attached() const { return false; }
bool ConnectOwners::reattach() { return false; }

}  // namespace kv::bpf

#endif

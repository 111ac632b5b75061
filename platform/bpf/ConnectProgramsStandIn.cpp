// The connect-time programs in a build without libbpf: nothing loads, nothing is noted.
#include "platform/bpf/ConnectPrograms.hpp"

#if !KV_HAVE_BPF

namespace kv::bpf {

namespace detail {
// Completes the type the header only declares: the `unique_ptr` member needs it to destroy its
// object, and the views below read their reason from it.
struct LoadedPrograms {
    const std::string refusedBecause = "built without libbpf";
};
}  // namespace detail

// A temporary `LoadedPrograms` supplies the reason, which is copied out before it goes. `carried`
// is not called, so links and maps of an earlier run are not taken up.
std::unique_ptr<ConnectPrograms> ConnectPrograms::attach(const std::string&, std::string& reason, const Carried&,
                                                         Refuse) {
    reason = detail::LoadedPrograms{}.refusedBecause;
    return nullptr;
}

// `programs` must not be null, since it is dereferenced for each view; `attach` returns before it
// gets here. The class declares `programs_` ahead of the views, so it is set before they bind to
// its object.
ConnectPrograms::ConnectPrograms(std::unique_ptr<detail::LoadedPrograms> programs)
    : programs_(std::move(programs)), notes_(*programs_), marks_(*programs_), dns_(*programs_) {}
ConnectPrograms::~ConnectPrograms() = default;
bool ConnectPrograms::runs(Part) const { return false; }
std::string ConnectPrograms::refusedBecause(Part) const { return programs_->refusedBecause; }
bool ConnectPrograms::serve(std::uint64_t) { return false; }
std::vector<ConnectPrograms::Stored> ConnectPrograms::stored() const { return {}; }
// The result is a reference, so the empty list has static storage and outlives the call.
const std::vector<std::string>& ConnectPrograms::refused() const {
    static const std::vector<std::string> none;
    return none;
}
void ConnectPrograms::detach() {}
bool ConnectPrograms::attached() const { return false; }
bool ConnectPrograms::reattach() { return false; }

const std::string& ConnectNotes::cgroup() const {
    static const std::string none;
    return none;
}
bool ConnectNotes::runs() const { return false; }
// The same text that `attach` gives as its reason, so both ways of asking agree.
std::optional<std::string> ConnectNotes::off() const { return programs_.refusedBecause; }
std::optional<ConnectOwner> ConnectNotes::take(const OwnerKey&) { return std::nullopt; }
std::optional<ConnectOwner> ConnectNotes::ofSocket(std::uint64_t) { return std::nullopt; }
void ConnectNotes::noteUDPPort(std::uint16_t) {}

std::optional<std::string> ApplicationMarks::refused() const { return programs_.refusedBecause; }
bool ApplicationMarks::narrow(const ApplicationScope&) { return false; }

std::optional<std::string> DNSRedirection::refused() const { return programs_.refusedBecause; }
bool DNSRedirection::redirectDNS(const DNSRedirect&) { return false; }
std::optional<DNSOrigin> DNSRedirection::dnsOrigin(std::uint64_t) { return std::nullopt; }

}  // namespace kv::bpf

#endif

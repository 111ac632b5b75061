/*
 * Ties the connect-time programs to the network namespace in which the object was made. The
 * constructor reads the namespace's cookie and detaches the programs unless links of a previous
 * run were carried over; serving then attaches them again and switches them on for that cookie, or
 * off for good. Refusals go to the log and not to the caller.
 */
#include "platform/netext/ProgramAttachment.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/bpf/NetnsCookie.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

using detail::log;

ProgramAttachment::ProgramAttachment(std::shared_ptr<bpf::ConnectPrograms> programs) {
    using Part = bpf::ConnectPrograms::Part;
    if (!programs) return;
    std::string reason;
    netns_ = bpf::currentNetnsCookie(reason);
    // Cookie 0 means the namespace could not be identified. The programs are then not kept, and
    // the other methods do nothing.
    if (netns_ == 0) return;
    programs_ = std::move(programs);
    // Attached from the tunnel's start on; only the previous run's links go on acting.
    const auto stored = programs_->stored();
    // Both conditions must hold for one part: a carried map without a carried link does not keep
    // the programs attached.
    if (std::none_of(stored.begin(), stored.end(),
                     [](const auto& part) { return part.carried && part.name.starts_with(bpf::kStoredLinkPrefix); }))
        programs_->detach();
    // The identification says why the notes do not run.
    toldRefused_[0] = programs_->refusedBecause(Part::notes);
    tellRefusedParts();
}

void ProgramAttachment::tellRefusedParts() {
    using Part = bpf::ConnectPrograms::Part;
    // Remembers the last reason per part, so a repeated start with the same refusal logs nothing,
    // while a changed reason is logged.
    const auto tell = [&](Part part, std::string& told, const char* what) {
        const auto why = programs_->refusedBecause(part);
        if (why.empty() || why == told) return;
        told = why;
        KV_WARNING(log(), std::string("capture: ") + what + why);
    };
    tell(Part::notes, toldRefused_[0], "processes are identified through /proc only: ");
    tell(Part::scope, toldRefused_[1], "every application's connections are captured, also those no rule names: ");
    tell(Part::dns, toldRefused_[2], "DNS to link-local resolvers is not redirected: ");
}

void ProgramAttachment::serve(bool on) {
    using Part = bpf::ConnectPrograms::Part;
    if (!programs_) return;
    if (!on) {
        programs_->marks().narrow({});
        programs_->dns().redirectDNS({});
    }
    if (on) {
        if (!programs_->reattach())
            KV_ERROR(log(), "capture: the connect-time programs are off: " + programs_->refusedBecause(Part::notes));
        tellRefusedParts();
    }
    // Zero stands for no namespace. Switching on comes after the attachment, and switching off
    // before the detachment, so the programs have stopped acting by the time their links go.
    if (!programs_->serve(on ? netns_ : 0))
        KV_ERROR(log(), std::string("capture: the kernel refused the connect-time program's namespace: ") +
                            std::strerror(errno));
    if (!on) programs_->detach();
}

std::vector<bpf::ConnectPrograms::Stored> ProgramAttachment::stored() const {
    return programs_ ? programs_->stored() : std::vector<bpf::ConnectPrograms::Stored>{};
}

}  // namespace kv::netext

#pragma once
// How the capture tells applications apart, in the status: words for people ("进程识别: …") and
// the same as fields for programs (the window's rules notice reads those).

#include <optional>
#include <string>

#include "platform/base/CaptureFacts.hpp"
#include "platform/netext/IdentificationStatus.hpp"

namespace kv::ext {

/// "进程识别: /proc (<why>)", or "进程识别: BPF (cgroup <folder>)" with "; 应用范围: 所有应用 (<why>)"
/// behind it where the kernel refused the application scope; empty without a status.
inline std::string identificationText(const std::optional<netext::IdentificationStatus>& status) {
    if (!status) return {};
    if (!status->notedCgroup) return "进程识别: /proc (" + status->procBecause + ")";
    auto text = "进程识别: BPF (cgroup " + *status->notedCgroup + ")";
    // Without the scope's programs every rule is captured for every application.
    if (status->everyApplicationBecause) text += "; 应用范围: 所有应用 (" + *status->everyApplicationBecause + ")";
    return text;
}

/// The same as fields; none without a status. Without the scope's programs (refused, or none at
/// all) the rules that name applications capture every application's connections.
inline std::optional<CaptureFacts> captureFacts(const std::optional<netext::IdentificationStatus>& status) {
    if (!status) return std::nullopt;
    CaptureFacts facts;
    if (status->notedCgroup) {
        facts.identification = CaptureFacts::Identification::connectNotes;
    } else {
        facts.identification = CaptureFacts::Identification::proc;
        facts.identificationReason = status->procBecause;
    }
    if (auto why = status->everyApplicationBecause ? status->everyApplicationBecause : status->noScopeBecause) {
        facts.scope = CaptureFacts::Scope::all;
        facts.scopeReason = *why;
    } else {
        facts.scope = CaptureFacts::Scope::named;
    }
    return facts;
}

}  // namespace kv::ext

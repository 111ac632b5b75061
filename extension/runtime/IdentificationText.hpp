#pragma once
// The status line's words for how the capture tells applications apart ("进程识别: …"), which the
// window's rules notice reads back.

#include <optional>
#include <string>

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

}  // namespace kv::ext

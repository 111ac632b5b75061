#pragma once
// How the capture tells applications apart now, as data for the status line: which process
// identification runs, and whether the rules that name applications capture only theirs.

#include <optional>
#include <string>

namespace kv::netext {

struct IdentificationStatus {
    /// The cgroup v2 folder whose processes the kernel notes where they connect; none: processes
    /// are identified through /proc, for `procBecause`.
    std::optional<std::string> notedCgroup;
    std::string procBecause;
    /// Why the rules that name applications capture every application's connections (the kernel
    /// refused the application scope's programs); none: the scope runs, or there are no programs.
    std::optional<std::string> everyApplicationBecause;
    /// Why there are no application scope's programs for the capture at all; none: there are
    /// (they may have been refused, above).
    std::optional<std::string> noScopeBecause;
};

}  // namespace kv::netext

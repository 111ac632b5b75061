#pragma once
// The classes that tell the rules' applications apart in the kernel: each group of rules that
// names applications gets a bit of the application mark, and the connect-time program's scope
// names every application with the bits of the groups that name it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bpf/ApplicationMarks.hpp"
#include "platform/netext/NetworkSettings.hpp"

namespace kv::netext {

struct ApplicationClasses {
    /// The class bit of each group (0: the kernel cannot tell its applications; its rules are
    /// captured for every application).
    std::vector<std::uint32_t> marks;
    /// The applications with their bits, the application mark, every bit in use.
    bpf::ApplicationScope scope;
    /// Why a group is captured for every application, one line per such group.
    std::vector<std::string> widened;
};

/// The classes of `groups` (the settings' `applicationRules`), in order: a bit each, the last
/// bit shared by the groups past kApplicationClasses - 1. A group whose applications the kernel
/// cannot hold (the pattern "*", a pattern part of kScopePartSize bytes or more, names or
/// patterns past the maps' room) gets none. Names of kScopeNameSize bytes or more need no
/// entry: such a process is never compared and gets every bit.
ApplicationClasses classifyApplications(const std::vector<NEApplicationRules>& groups);

}  // namespace kv::netext

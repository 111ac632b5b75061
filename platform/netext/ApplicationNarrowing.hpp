#pragma once
// Narrows what the rules that name applications capture to those applications' connections:
// their classes in the capture table, the applications in the kernel's application scope.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bpf/ApplicationMarks.hpp"
#include "platform/netext/ApplicationClasses.hpp"
#include "platform/netext/NetworkSettings.hpp"

namespace kv::netext {

class ApplicationNarrowing {
public:
    /// Create it in the network namespace it captures. `marks`: the application scope of the
    /// kernel's connect-time programs; none: every rule is captured for every application,
    /// `absent` says why.
    ApplicationNarrowing(std::shared_ptr<bpf::ApplicationMarks> marks,
                         std::string absent = "no cgroup v2 group to attach to");

    /// The classes of the settings' application rules where the kernel can tell applications
    /// apart; else none (every rule is captured for every application, said once).
    ApplicationClasses classify(const std::vector<NEApplicationRules>& groups);
    /// Tells the kernel the applications of `classes` (after the table that captures by them is
    /// loaded) and says in the log which applications are captured how. False where the
    /// kernel refused it: no socket is marked then.
    bool narrow(const ApplicationClasses& classes, const std::vector<NEApplicationRules>& groups);

    /// Why every application's connections are captured by every rule: the kernel refused the
    /// scope's programs (any thread). Nothing where they run, or where there are none.
    std::optional<std::string> refused() const { return marks_ ? marks_->refused() : std::nullopt; }
    /// Why there are no scope's programs at all; nothing where there are.
    std::optional<std::string> unavailable() const {
        return marks_ ? std::nullopt : std::optional<std::string>(unavailable_);
    }

private:
    std::shared_ptr<bpf::ApplicationMarks> marks_;
    std::string unavailable_;  // why there is no scope
    bool toldUnavailable_ = false;
};

}  // namespace kv::netext

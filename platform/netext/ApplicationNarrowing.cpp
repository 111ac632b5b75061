/*
 * Decides whether rules that name applications can be captured for those applications alone, and
 * tells the kernel which ones they are. classify() comes first, as its marks go into the table;
 * narrow() follows with the same classes and groups once that table is loaded. Where there is no
 * scope or the kernel refused its programs, classify() gives no marks and narrow() has nothing to
 * do.
 */
#include "platform/netext/ApplicationNarrowing.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/bpf/NetnsCookie.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

using detail::log;

ApplicationNarrowing::ApplicationNarrowing(std::shared_ptr<bpf::ApplicationMarks> marks, std::string absent)
    : unavailable_(std::move(absent)) {
    // Without `marks` the cookie is not asked for, so the text of `absent` stays the reason.
    if (marks && bpf::currentNetnsCookie(unavailable_) != 0) marks_ = std::move(marks);
}

ApplicationClasses ApplicationNarrowing::classify(const std::vector<NEApplicationRules>& groups) {
    if (groups.empty()) return {};
    // Where the scope's programs were refused, that was said when they were.
    if (marks_ && marks_->refused()) return {};
    if (!marks_) {
        if (!toldUnavailable_) {
            toldUnavailable_ = true;
            KV_INFO(log(),
                    "capture: every application's connections are captured, also those no rule names: " + unavailable_);
        }
        return {};
    }
    return classifyApplications(groups);
}

bool ApplicationNarrowing::narrow(const ApplicationClasses& classes, const std::vector<NEApplicationRules>& groups) {
    // Nothing to narrow counts as success, so the caller has no cause to load the table again.
    if (!marks_ || marks_->refused()) return true;
    // Sockets bound to a device are left alone under every rule, named applications or not.
    auto scope = classes.scope;
    // Set here too, since classify() may have returned empty classes, whose scope carries no mark.
    scope.markBase = kApplicationMark;
    scope.markMask = kApplicationMarkMask;
    scope.deviceMark = kApplicationMark;
    // The error text is made before the empty scope is sent, as that second call may change errno.
    if (!marks_->narrow(scope)) {
        KV_ERROR(log(), std::string("capture: the kernel refused the application maps: ") + std::strerror(errno));
        marks_->narrow({});
        return false;
    }
    std::vector<std::string> narrowed;
    for (std::size_t i = 0; i < groups.size() && i < classes.marks.size(); ++i)
        if (classes.marks[i]) narrowed.push_back(fmt::format("{}", fmt::join(groups[i].applications, ", ")));
    if (!narrowed.empty())
        KV_INFO(log(), fmt::format("capture: only the connections of the applications the rules name are captured "
                                   "by their rules ({})",
                                   fmt::join(narrowed, "; ")));
    for (const auto& why : classes.widened)
        KV_INFO(log(), "capture: the kernel cannot tell apart the applications of the rules of " + why +
                           "; they are applied for every application at the addresses they name and those DNS answers "
                           "give for their hosts, and a host they target reached at another address is not "
                           "decided by them");
    return true;
}

}  // namespace kv::netext

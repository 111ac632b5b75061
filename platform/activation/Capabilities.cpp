/*
 * Splits the drop in privileges into a planning step before fork and an applying step in the
 * child. planCapabilities cuts the wanted mask down to what the process holds and finds the
 * highest capability number; applyCapabilities then works from those two plain values alone. Its
 * steps depend on their order: bounding set, then the process sets, then ambient, then
 * no_new_privs.
 */
#include "platform/activation/Capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace kv::activation {

namespace {

constexpr CapabilityMask bit(int capability) { return CapabilityMask{1} << capability; }

int readLastCapability() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int last = CAP_LAST_CAP;
    // A failed read may have overwritten the default, so it is set again. The limit of 63 keeps
    // each later shift inside the 64-bit mask.
    if (!(in >> last) || last < 0 || last > 63) last = CAP_LAST_CAP;
    return last;
}

}  // namespace

CapabilityMask extensionCapabilities() {
    return bit(CAP_NET_ADMIN) | bit(CAP_NET_RAW) | bit(CAP_NET_BIND_SERVICE) | bit(CAP_DAC_READ_SEARCH) |
           bit(CAP_SYS_PTRACE) | bit(CAP_CHOWN) | bit(CAP_BPF) | bit(CAP_PERFMON) | bit(CAP_SETUID) | bit(CAP_SETGID);
}

CapabilityPlan planCapabilities(CapabilityMask wanted) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    CapabilityMask held = 0;
    // The kernel splits the set into two 32-bit words: capability 39 is bit 7 of data[1] and moves
    // to bit 39 here. When capget fails, held stays 0 and the plan keeps nothing.
    if (::syscall(SYS_capget, &header, data) == 0)
        held = CapabilityMask{data[0].permitted} | (CapabilityMask{data[1].permitted} << 32);
    return CapabilityPlan{wanted & held, readLastCapability()};
}

int applyCapabilities(const CapabilityPlan& plan) noexcept {
    // The bounding set first: dropping from it needs CAP_SETPCAP, which capset removes.
    for (int capability = 0; capability <= plan.lastCapability; ++capability) {
        if (plan.keep & bit(capability)) continue;
        // EINVAL means the running kernel does not know this number, which can happen when
        // lastCapability came from the header; there is nothing to drop then.
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return errno;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int word = 0; word < 2; ++word) {
        const auto value = static_cast<std::uint32_t>(plan.keep >> (32 * word));
        // Inheritable is filled as well because the kernel raises an ambient capability only when
        // it is both permitted and inheritable.
        data[word].effective = data[word].permitted = data[word].inheritable = value;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return errno;
    // Ambient capabilities carry the set over exec for a program that does not run as root.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
    for (int capability = 0; capability <= plan.lastCapability; ++capability) {
        if (!(plan.keep & bit(capability))) continue;
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) return errno;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    return 0;
}

}  // namespace kv::activation

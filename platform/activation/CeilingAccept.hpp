#pragma once
// What an accept loop does after its accept failed for want of a descriptor. Linux takes the
// descriptor before it looks at the backlog, so the failure comes even when nobody waits: a
// connection found waiting afterwards may have come after descriptors were freed, and is only
// refused when an accept fails again while it waits.

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/FileDescriptor.hpp"

namespace kv::activation {

struct AfterCeiling {
    UniqueFd accepted;     // a waiting connection, accepted: descriptors are free again
    bool refused = false;  // a waiting connection, closed with the reserve
};

/// After an accept on `listenerFd` failed at the ceiling (AcceptCeiling::isCeiling). Neither
/// set when nobody waits or nothing could be freed: the caller pauses before it accepts again.
AfterCeiling acceptAfterCeiling(int listenerFd, kv::async::AcceptCeiling& ceiling);

}  // namespace kv::activation

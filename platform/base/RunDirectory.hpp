#pragma once
// The folder of the IPC and control sockets both programs and the supervisor share.

#include <csignal>
#include <string_view>

namespace kv {

/// $KESTRELVANE_RUN_DIR, else "/run/kestrelvane".
std::string_view runDirectory();

/// The profile the running tunnel decides by, kept in the run folder by the extension while the
/// tunnel runs: a restarted extension starts the tunnel with it.
inline constexpr std::string_view kKeptProfileFileName = "applied-profile";

/// The signal the extension gets when its supervisor is gone (its parent-death signal): it
/// keeps serving and hands its store to the next supervisor of the run folder.
inline constexpr int kSupervisorGoneSignal = SIGUSR2;

}  // namespace kv

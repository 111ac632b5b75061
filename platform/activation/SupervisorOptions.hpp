#pragma once
// What the supervisor is told at start: its run folder, the extension it runs and how, the
// bounds of its waits and restarts. Its jobs (the store, the extension, the commands, the
// adoption) read it without the supervisor's own header.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::activation {

struct SupervisorOptions {
    std::filesystem::path runDirectory;
    std::filesystem::path extensionProgram;
    uid_t applicationUser = 0;
    /// The application's programs: only processes that run one of them may use the command
    /// socket (kv::ipc::checkConnectedPeer); none: every command connection is refused.
    std::vector<std::filesystem::path> applicationPrograms;
    std::string version;
    /// The extension's environment, before the supervisor adds NOTIFY_SOCKET,
    /// KESTRELVANE_RUN_DIR and KESTRELVANE_APP_USER.
    std::vector<std::string> environment;
    /// The supervisor program, run with --keep-store as the store's keeper (StoreKeeper);
    /// none: the store has no copy outside the supervisor.
    std::filesystem::path keeperProgram;
    /// Runs "<extension> --cleanup" after every exit (capture rules of a dead extension).
    bool cleanupAfterExit = true;
    std::chrono::milliseconds readyTimeout{20000};
    /// How long an extension that a killed supervisor left running has to hand its store over
    /// again before it is restarted all the same.
    std::chrono::milliseconds adoptTimeout{10000};
    /// The wait before a restart; doubled for each earlier restart within `restartWindow`, up to
    /// `restartDelayMax`, so that a crash loop slows down while a connection it holds in the
    /// queues still waits less than 5 s.
    std::chrono::milliseconds restartDelay{1000};
    std::chrono::milliseconds restartDelayMax{2000};
    std::chrono::milliseconds stopTimeout{10000};
    /// More restarts than this within `restartWindow`: the supervisor gives up.
    int restartLimit = 5;
    std::chrono::milliseconds restartWindow{60000};
    /// A start that fails (fork, pidfd, exec) is tried again this many times, after this delay,
    /// doubled each time; then the supervisor gives up.
    int startRetries = 5;
    std::chrono::milliseconds startRetryDelay{500};
    /// Open command connections that one peer user may hold; further ones are answered with an
    /// error and closed at once.
    std::size_t maxCommandConnectionsPerUser = 16;
    /// Descriptors held back from the command socket for starting the extension and its clean-up.
    std::size_t reservedDescriptors = 16;
    /// A watch gets the state at least this often.
    std::chrono::milliseconds watchHeartbeat{30000};
};

}  // namespace kv::activation

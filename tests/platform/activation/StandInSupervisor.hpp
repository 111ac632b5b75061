#pragma once
// A supervisor run in the test's own process on a stand-in extension, for the supervisor's
// tests: its options, the thread it runs on, and a stand-in that reports ready.

#include "platform/activation/Supervisor.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "tests/support/AppProgram.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace kv::testing {

/// A supervisor of the test's own run folder that only this program may command, running
/// `program`, with nothing cleaned up after the extension's end.
inline kv::activation::SupervisorOptions standInOptions(const std::filesystem::path& dir,
                                                        const std::filesystem::path& program) {
    kv::activation::SupervisorOptions options;
    options.applicationPrograms = {thisProgram()};
    options.runDirectory = dir / "run";
    options.extensionProgram = program;
    options.cleanupAfterExit = false;
    return options;
}

/// A supervisor of this process, run on a thread of its own; asked to stop and joined however
/// the test ends. `ended` has its exit status.
struct InProcessSupervisor {
    explicit InProcessSupervisor(kv::activation::SupervisorOptions options, const kv::Clock& clock = systemClock())
        : socket(kv::activation::SupervisorPaths{options.runDirectory}.commandSocket()),
          supervisor(std::move(options), clock) {
        std::packaged_task<int()> run([this] { return supervisor.run([](kv::activation::SupervisorStatus) {}); });
        ended = run.get_future();
        thread = std::thread(std::move(run));
    }
    ~InProcessSupervisor() {
        if (ended.valid() && ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            RawLineClient stop;
            if (stop.connect(socket)) stop.answers("stop");
        }
        thread.join();
    }
    /// The answer to `command`, or nothing.
    std::optional<nlohmann::json> ask(const std::string& command) {
        RawLineClient client;
        if (!client.connect(socket)) return std::nullopt;
        return client.request(nlohmann::json{{"command", command}}.dump() + "\n");
    }
    /// The pid of its extension once it is ready, other than `previous`; 0 when none is within
    /// 20 s.
    pid_t readyExtension(pid_t previous = 0) {
        pid_t pid = 0;
        pollUntil(
            [&] {
                auto status = ask("status");
                pid = status && status->value("extensionReady", false) ? status->value("extensionPid", 0) : 0;
                return pid != 0 && pid != previous;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(5));
        return pid != previous ? pid : 0;
    }

    std::filesystem::path socket;
    kv::activation::Supervisor supervisor;
    std::future<int> ended;
    std::thread thread;
};

/// A stand-in extension: reports ready on the notify socket, then sleeps, or exits with
/// $STANDIN_EXIT when that is set. With $STANDIN_HOLD, a first run (nothing passed to it) first
/// stores a listener bound at that path, as the extension stores its capture's. With
/// $STANDIN_UNREADY it never reports ready: "exit" ends it (status 0), "hang" sleeps. Its
/// --cleanup run appends to $STANDIN_CLEANED, when that is set, whether the stored listener was
/// still "held" or "dropped" then.
inline std::filesystem::path writeStandIn(const std::filesystem::path& dir) {
    const auto program = dir / "standin";
    std::ofstream(program) << "#!/usr/bin/python3\n"
                              "import os, socket, sys, time\n"
                              "if sys.argv[1:] == ['--cleanup']:\n"
                              "    if os.environ.get('STANDIN_CLEANED'):\n"
                              "        c = socket.socket(socket.AF_UNIX)\n"
                              "        try:\n"
                              "            c.connect(os.environ.get('STANDIN_HOLD', ''))\n"
                              "            state = 'held'\n"
                              "        except OSError:\n"
                              "            state = 'dropped'\n"
                              "        open(os.environ['STANDIN_CLEANED'], 'a').write(state + '\\n')\n"
                              "    sys.exit(0)\n"
                              "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                              "s.connect(os.environ['NOTIFY_SOCKET'])\n"
                              "if os.environ.get('STANDIN_HOLD') and not os.environ.get('LISTEN_FDS'):\n"
                              "    held = socket.socket(socket.AF_UNIX)\n"
                              "    held.bind(os.environ['STANDIN_HOLD'])\n"
                              "    held.listen(8)\n"
                              "    socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=held'], [held.fileno()])\n"
                              "if os.environ.get('STANDIN_UNREADY') == 'exit': sys.exit(0)\n"
                              "if os.environ.get('STANDIN_UNREADY') == 'hang': time.sleep(600)\n"
                              "s.send(b'READY=1')\n"
                              "if os.environ.get('STANDIN_EXIT'):\n"
                              "    time.sleep(0.5)  # the supervisor reads its ready first\n"
                              "    sys.exit(int(os.environ['STANDIN_EXIT']))\n"
                              "time.sleep(600)\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

}  // namespace kv::testing

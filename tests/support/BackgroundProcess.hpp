#pragma once
// A program running beside the test (a daemon, a proxy) for the life of the object.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kv::testing {

class BackgroundProcess {
public:
    BackgroundProcess() = default;
    /// Starts `argv` (looked up in PATH) with stdin, stdout and stderr on /dev/null.
    explicit BackgroundProcess(const std::vector<std::string>& argv) { start(argv); }
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool start(const std::vector<std::string>& argv);
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    /// False once the program has ended (it is then reaped).
    bool running();
    /// SIGTERM, then SIGKILL when it has not ended within `grace`; always reaps it.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
};

}  // namespace kv::testing

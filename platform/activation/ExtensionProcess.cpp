#include "platform/activation/ExtensionProcess.hpp"

#include "platform/activation/Capabilities.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/RunDirectory.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv::activation {

std::optional<LaunchedExtension> launchExtension(ExtensionLaunch launch, std::string& error) {
    std::string& program = launch.program;
    std::vector<char*> argv{program.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : launch.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // LISTEN_PID=<pid>, filled in by the child.
    std::string listenPid = "LISTEN_PID=" + std::string(24, '\0');
    std::vector<int>& passed = launch.passed;
    if (!passed.empty()) envp.insert(envp.end() - 1, listenPid.data());
    const int passedCount = static_cast<int>(passed.size());
    // The extension gets only the capabilities it uses (the systemd unit grants the same).
    const CapabilityPlan capabilities = planCapabilities(extensionCapabilities());
    // The child writes its errno here when it cannot execute the extension; a successful
    // exec closes it empty.
    int execReport[2];
    if (::pipe2(execReport, O_CLOEXEC) != 0) {
        error = fmt::format("pipe: {}", std::strerror(errno));
        return std::nullopt;
    }
    const kv::UniqueFd reportRead(execReport[0]);
    kv::UniqueFd reportWrite(execReport[1]);
    const pid_t supervisor = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child of a threaded process: system calls only, until exec.
        sigset_t none;
        sigemptyset(&none);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct Failure {
            std::int32_t step, error;
        } failure{0, 0};
        int report = execReport[1];
        // The extension hears when its supervisor is gone, also when it is killed: it serves on
        // and hands its store to the next supervisor, or ends when none comes. A supervisor that
        // died before this line was not seen by the kernel's watch; its child then ends at once.
        if (::prctl(PR_SET_PDEATHSIG, kv::kSupervisorGoneSignal) != 0) failure = {4, errno};
        if (::getppid() != supervisor) ::_exit(127);
        if (failure.step == 0 && passedCount > 0) {
            // Stored descriptors become 3, 4, …: they and the report pipe are moved above
            // that range first, so that none is overwritten before it is placed.
            report = ::fcntl(report, F_DUPFD_CLOEXEC, 3 + passedCount);
            if (report < 0) ::_exit(127);
            for (int& fd : passed)
                if (failure.step == 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + passedCount)) < 0) failure = {3, errno};
            for (int i = 0; failure.step == 0 && i < passedCount; ++i)
                if (::dup2(passed[static_cast<std::size_t>(i)], 3 + i) < 0) failure = {3, errno};
            char digits[16];
            int length = 0;
            for (pid_t own = ::getpid(); own > 0 && length < 16; own /= 10)
                digits[length++] = static_cast<char>('0' + own % 10);
            char* value = listenPid.data() + std::string_view("LISTEN_PID=").size();
            for (int i = 0; i < length; ++i) value[i] = digits[length - 1 - i];
            value[length] = '\0';
        }
        if (failure.step == 0) {
            // Nothing else of the supervisor's (its command and notify sockets) reaches the extension.
            ::close_range(static_cast<unsigned>(3 + passedCount), ~0U, CLOSE_RANGE_CLOEXEC);
            if (applyCapabilities(capabilities) != 0) {
                failure = {1, errno};
            } else {
                ::execve(program.c_str(), argv.data(), envp.data());
                failure = {2, errno};
            }
        }
        [[maybe_unused]] auto written = ::write(report, &failure, sizeof failure);
        ::_exit(127);
    }
    if (pid < 0) {
        error = fmt::format("fork: {}", std::strerror(errno));
        return std::nullopt;
    }
    reportWrite.reset();
    kv::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const int pidfdError = errno;
    std::int32_t failure[2] = {0, 0};
    ssize_t reported = 0;
    do {
        reported = ::read(reportRead.get(), failure, sizeof failure);
    } while (reported < 0 && errno == EINTR);
    if (!pidfd || reported > 0) {
        if (reported > 0)
            error = fmt::format("{}: {}",
                                failure[0] == 1   ? "dropping capabilities"
                                : failure[0] == 3 ? "passing the stored descriptors"
                                : failure[0] == 4 ? "tying it to the supervisor"
                                                  : "execve",
                                std::strerror(failure[1]));
        else
            error = fmt::format("pidfd_open: {}", std::strerror(pidfdError));
        pidfd.reset();
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return LaunchedExtension{pid, std::move(pidfd)};
}

ExtensionExit reapExtension(pid_t pid, const kv::Clock& clock) {
    int status = 0;
    ExtensionExit exit;
    exit.time = clock.wallNow();
    exit.pid = pid;
    if (::waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) exit.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) {
            exit.signal = WTERMSIG(status);
            exit.coreDumped = WCOREDUMP(status);
        }
    } else {
        exit.status = -1;
    }
    return exit;
}

ExtensionExit adoptedExtensionExit(pid_t pid, int signalSent, const kv::Clock& clock) {
    ExtensionExit exit;
    exit.time = clock.wallNow();
    exit.pid = pid;
    if (signalSent != 0)
        exit.signal = signalSent;
    else
        exit.status = -1;
    return exit;
}

}  // namespace kv::activation

// kestrelvane-supervisor: runs the extension as root and starts it again after it exits with
// status 0 or dies by a signal (docs/activation.md).
//
//   kestrelvane-supervisor --start        detach, and exit once the extension is up (status 0)
//   kestrelvane-supervisor --foreground   stay in the foreground
//
// Run by root directly it also takes --run-dir DIR, --extension PATH and --app-user UID, and
// hands its own environment to the extension. Run through pkexec it takes nothing else: the
// installed extension, /run/kestrelvane, the calling user (PKEXEC_UID) and a clean environment.

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ChildProcess.hpp"
#include "platform/activation/Supervisor.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/activation/StoreKeeper.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/base/RunDirectory.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kv::activation::SupervisorStatus;

int status(SupervisorStatus s) { return static_cast<int>(s); }

std::optional<uid_t> parseUid(std::string_view text) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value > 0x7fffffffUL)
        return std::nullopt;
    if (!::getpwuid(static_cast<uid_t>(value))) return std::nullopt;
    return static_cast<uid_t>(value);
}

/// The application installed beside this program (KV_APP_FROM_LIBEXEC is its path relative to
/// this program's folder).
std::optional<std::filesystem::path> installedApplication() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return (self.parent_path() / KV_APP_FROM_LIBEXEC).lexically_normal();
}

/// The extension's last lines (at most three) in the end of the supervisor's log, for the one
/// line a failed start leaves its caller: "; its last lines: …", or nothing.
std::string lastExtensionLines(const std::filesystem::path& log) {
    constexpr std::string_view kPrefix = "kestrelvane-ext: ";
    const kv::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {};
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    const off_t from = std::max<off_t>(0, end - 4096);
    std::string tail(static_cast<std::size_t>(end - from), '\0');
    const ssize_t n = ::pread(fd.get(), tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::vector<std::string_view> lines;
    for (std::string_view rest = tail; !rest.empty();) {
        const auto eol = rest.find('\n');
        const auto line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (line.starts_with(kPrefix)) lines.push_back(line.substr(kPrefix.size(), 200));
    }
    if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
    std::string said;
    for (const auto line : lines) said += (said.empty() ? "; its last lines: \"" : "\", \"") + std::string(line);
    return said.empty() ? said : said + "\"";
}

int usage(const char* why) {
    std::fprintf(stderr, "kestrelvane-supervisor: %s\n", why);
    return status(SupervisorStatus::invalidArguments);
}

/// Detaches: the child runs the supervisor; this process exits with the status the child
/// reports once the extension is up (or has failed).
int startDetached(kv::activation::SupervisorOptions options, const kv::Clock& clock) {
    const std::string extension = options.extensionProgram.string();
    const std::filesystem::path runDirectory = options.runDirectory;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return status(SupervisorStatus::failed);
    const pid_t child = ::fork();
    if (child < 0) return status(SupervisorStatus::failed);
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        // What the extension and the store's keeper write (why a start is slow or fails) goes
        // to the supervisor's log, where the user reads the supervisor's own lines.
        (void)kv::ipc::prepareSocketFolder(runDirectory);
        {  // closed once duplicated: the child ends with _Exit, which runs no destructors
            const kv::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
            const kv::UniqueFd log(::open(kv::activation::SupervisorPaths{runDirectory}.log().c_str(),
                                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
            // Its mode as the logger gives it, which the umask of 077 would not.
            if (log) (void)::fchmod(log.get(), 0644);
            if (null) ::dup2(null.get(), 0);
            for (int fd : {1, 2})
                if (log || null) ::dup2(log ? log.get() : null.get(), fd);
        }
        int reportFd = pipeFds[1];
        kv::activation::Supervisor supervisor(std::move(options), clock);
        const int code = supervisor.run([&reportFd](SupervisorStatus s) {
            const char byte = static_cast<char>(s);
            if (::write(reportFd, &byte, 1) != 1) {
            }
            ::close(reportFd);
            reportFd = -1;
        });
        if (reportFd >= 0) ::close(reportFd);
        std::_Exit(code);
    }
    ::close(pipeFds[1]);
    pollfd p{pipeFds[0], POLLIN, 0};
    char byte = static_cast<char>(SupervisorStatus::failed);
    // The child reports within its ready time-out plus the stop and clean-up bounds.
    const bool reported = ::poll(&p, 1, 60000) > 0 && ::read(pipeFds[0], &byte, 1) == 1;
    if (!reported) byte = static_cast<char>(SupervisorStatus::failed);
    ::close(pipeFds[0]);
    // The caller (the application) passes this line on as the cause of a failed start.
    if (!reported)
        std::fprintf(stderr, "kestrelvane-supervisor: the supervisor in %s did not report\n", runDirectory.c_str());
    else if (byte == static_cast<char>(SupervisorStatus::failed))
        std::fprintf(stderr, "kestrelvane-supervisor: the extension %s did not come up (its exits: %s%s)\n",
                     extension.c_str(), kv::activation::SupervisorPaths{runDirectory}.exits().c_str(),
                     lastExtensionLines(kv::activation::SupervisorPaths{runDirectory}.log()).c_str());
    else if (byte == static_cast<char>(SupervisorStatus::alreadyRunning))
        std::fprintf(stderr, "kestrelvane-supervisor: another supervisor holds %s\n", runDirectory.c_str());
    return byte;
}

}  // namespace

int main(int argc, char** argv) {
    const kv::Clock& clock = kv::systemClock();
    // Whatever mode the umask it inherited would give, what it creates is root's alone until
    // it says otherwise (the notify socket exists before its chmod).
    ::umask(077);
    if (::geteuid() != 0) return usage("must run as root");
    // The store's keeper, started by a supervisor with its end of a socket pair as 3 (never
    // through pkexec: the caller gives the descriptors it keeps and where they go).
    if (argc == 4 && std::string_view(argv[1]) == "--keep-store") {
        std::uint32_t bound = 0;
        const std::string_view text = argv[3];
        if (std::getenv("PKEXEC_UID") || argv[2][0] != '/' ||
            std::from_chars(text.data(), text.data() + text.size(), bound).ec != std::errc{})
            return usage("--keep-store NOTIFY-SOCKET BOUND-MS is started by the supervisor only");
        return kv::activation::runStoreKeeper(3, argv[2], std::chrono::milliseconds(bound), clock);
    }
    // Work of the supervisor that escapes with an exception says so on standard error.
    const auto toStandardError = std::make_shared<kv::log::CallbackDestination>([](const kv::log::Record& record) {
        std::fprintf(stderr, "kestrelvane-supervisor: %s\n", record.message.c_str());
    });
    kv::activation::activationLog().addDestination(toStandardError);
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const bool throughPkexec = pkexecUid != nullptr;

    std::optional<std::string> mode;
    kv::activation::SupervisorOptions options;
    options.version = KV_VERSION;
    options.extensionProgram = KV_INSTALLED_EXTENSION;
    options.runDirectory =
        throughPkexec ? std::filesystem::path("/run/kestrelvane") : std::filesystem::path(kv::runDirectory());
    options.applicationUser = ::getuid();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--start" || arg == "--foreground") {
            if (mode) return usage("one mode only");
            mode = std::string(arg);
        } else if (throughPkexec) {
            return usage("through pkexec only --start and --foreground are accepted");
        } else if (arg == "--run-dir" && hasValue && argv[i + 1][0] == '/') {
            options.runDirectory = argv[++i];
        } else if (arg == "--extension" && hasValue && argv[i + 1][0] == '/') {
            options.extensionProgram = argv[++i];
        } else if (arg == "--app-user" && hasValue) {
            auto uid = parseUid(argv[++i]);
            if (!uid) return usage("--app-user takes the numeric id of an existing user");
            options.applicationUser = *uid;
        } else {
            return usage("unknown or incomplete argument");
        }
    }
    if (!mode) return usage("--start or --foreground");
    // Only the application asks on the command socket: the one installed beside this program,
    // and, when root started it directly, those its environment names (as for the extension).
    if (auto installed = installedApplication()) options.applicationPrograms.push_back(*installed);
    {
        std::error_code ec;
        options.keeperProgram = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    if (throughPkexec) {
        auto uid = parseUid(pkexecUid);
        if (!uid) return usage("PKEXEC_UID is not the id of an existing user");
        options.applicationUser = *uid;
        options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    } else {
        options.environment = kv::activation::currentEnvironment();
        const char* named = std::getenv("KESTRELVANE_APP_PROGRAM");
        for (auto& program : kv::ipc::programsNamed(named ? named : ""))
            options.applicationPrograms.push_back(std::move(program));
    }
    // With the memory capture backend there are no kernel rules to remove after an exit.
    for (const auto& entry : options.environment)
        if (entry == "KV_EXT_CAPTURE_BACKEND=memory") options.cleanupAfterExit = false;

    // Why the supervisor gave up, or could not start the extension, is kept in the run folder
    // (a detached supervisor's standard error is /dev/null).
    kv::activation::activationLog().addDestination(std::make_shared<kv::log::FileDestination>(
        kv::activation::SupervisorPaths{options.runDirectory}.log(),
        kv::log::FileDestination::Options{.maxFileSize = 1 << 20, .maxArchives = 1, .fileMode = 0644}));
    if (*mode == "--start") {
        // Detached, standard error is the log file: its lines would be there twice.
        kv::activation::activationLog().removeDestination(toStandardError);
        return startDetached(std::move(options), clock);
    }
    kv::activation::Supervisor supervisor(std::move(options), clock);
    return supervisor.run([](SupervisorStatus) {});
}

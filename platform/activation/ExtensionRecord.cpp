/*
 * Keeps a small JSON record of one running process on disk and decides whether the process it
 * names can be taken over. Writing builds a private temporary file and renames it into place, and
 * reading checks the opened file before parsing its contents. The adoption check pins the process
 * with a pidfd first, then compares what /proc says with the record and the wanted program, and
 * finally confirms that the pinned process is still there. The checks run in that order, and the
 * first that fails returns nothing with its reason in `why`.
 */
#include "platform/activation/ExtensionRecord.hpp"

#include "platform/base/Clock.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace kv::activation {

namespace {

constexpr std::size_t kMaxRecordSize = 4096;

/// What /proc/<pid>/stat says of the parent and the start time.
struct StatFacts {
    // Zero when the kernel shows no parent, and 1 for a process handed over to init.
    pid_t parent = 0;
    std::uint64_t startTime = 0;
};

std::optional<StatFacts> statFacts(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text;
    // A process that is gone gives no line to read, so that case ends here.
    if (!std::getline(in, text)) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold anything: fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> rest;
    // Collects fields 3 to 22 and no more. For "77 (a) b) S 1 ..." the split after the last ')'
    // makes rest[0] "S" and rest[1] "1", the parent.
    for (std::string field; fields >> field && rest.size() < 20;) rest.push_back(field);
    if (rest.size() < 20) return std::nullopt;
    // rest[0] is field 3 (the state): the parent is field 4, the start time field 22.
    StatFacts facts;
    long long parent = 0;
    const auto& p = rest[1];
    const auto& s = rest[19];
    // Parsed without exceptions; either number failing to parse rejects the whole line, so
    // half-filled facts are never returned.
    if (std::from_chars(p.data(), p.data() + p.size(), parent).ec != std::errc{} ||
        std::from_chars(s.data(), s.data() + s.size(), facts.startTime).ec != std::errc{})
        return std::nullopt;
    facts.parent = static_cast<pid_t>(parent);
    return facts;
}

/// Whether the real, effective, saved and file-system user ids are all root's.
bool runsAsRoot(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        int count = 0;
        for (long long id = -1; ids >> id; ++count)
            if (id != 0) return false;
        // The four ids must all have been read: a shorter line does not count as root.
        return count == 4;
    }
    return false;
}

// Reads the /proc link of the running binary, empty when it cannot be read. Linux appends "
// (deleted)" once the binary is unlinked, so such a process no longer matches its program's path.
std::string executableOf(pid_t pid) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    return ec ? std::string() : path.string();
}

// Resolves links and dots so that the result can be compared as text with the resolved path /proc
// gives. Falls back to the path as given when resolving fails.
std::string canonicalPath(const std::filesystem::path& program) {
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(program, ec);
    return ec ? program.string() : path.string();
}

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    auto facts = statFacts(pid);
    if (!facts) return std::nullopt;
    return facts->startTime;
}

bool writeExtensionRecord(const std::filesystem::path& file, const ExtensionRecord& record) {
    const std::string text =
        nlohmann::json{{"pid", record.pid}, {"startTime", record.startTime}, {"program", record.program}}.dump() + "\n";
    // In the same folder as the record, so the rename stays within one file system and replaces
    // the old record in one step. A leftover from an interrupted write is removed first, since
    // O_EXCL would fail on it.
    const std::string temp = file.string() + ".new";
    ::unlink(temp.c_str());
    kv::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    // The umask may have cleared bits of the mode given to open; fchmod sets exactly 0600. A short
    // write counts as a failure.
    const bool written = ::fchmod(fd.get(), 0600) == 0 &&
                         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (!written || std::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::optional<ExtensionRecord> readExtensionRecord(const std::filesystem::path& file, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a link fail.
    kv::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        // An empty `why` tells the caller that there is simply no record, as opposed to one that
        // was refused.
        why = errno == ENOENT ? std::string() : fmt::format("it cannot be opened: {}", std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return std::nullopt;
    }
    // Asked of the open descriptor, so the answers hold for the file that is read below. Mode 0640
    // leaves 040 under the mask and is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        why = fmt::format("it is not a private file of uid {} (owner {}, mode {:o})", ::geteuid(), st.st_uid,
                          st.st_mode & 07777);
        return std::nullopt;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxRecordSize) {
        why = fmt::format("it is larger than {} bytes", kMaxRecordSize);
        return std::nullopt;
    }
    // One byte more than allowed: a file that grew after fstat shows itself by filling it.
    std::string text(kMaxRecordSize + 1, '\0');
    const auto n = ::read(fd.get(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) > kMaxRecordSize) {
        why = "it does not read";
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(n));
    // Parsing without exceptions: bad text gives a discarded value, for which `field` returns null
    // and the type checks below fail.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    const auto field = [&](const char* key) { return j.is_object() && j.contains(key) ? j.at(key) : nlohmann::json(); };
    const auto pid = field("pid"), start = field("startTime"), program = field("program");
    // Types are tested before any get, which would throw on a mismatch. The pid is range-checked
    // as long long before it is narrowed, so 0, 1 and negative values never reach the process
    // lookups.
    if (!pid.is_number_integer() || !start.is_number_unsigned() || !program.is_string() || pid.get<long long>() <= 1 ||
        pid.get<long long>() > 0x3fffffff || program.get<std::string>().empty() ||
        program.get<std::string>().front() != '/') {
        why = "it is not a record of a process (pid, startTime, program)";
        return std::nullopt;
    }
    return ExtensionRecord{static_cast<pid_t>(pid.get<long long>()), start.get<std::uint64_t>(),
                           program.get<std::string>()};
}

void removeExtensionRecord(const std::filesystem::path& file) { ::unlink(file.c_str()); }

namespace {

/// Whether `pid` has ended, or ends within `bound` on `clock` (its pidfd reads ready once it has).
bool endsWithin(pid_t pid, std::chrono::milliseconds bound, const kv::Clock& clock) {
    const kv::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // No such process means it has already ended; any other failure counts as still running, which
    // blocks adoption.
    if (!process) return errno == ESRCH;
    pollfd ended{process.get(), POLLIN, 0};
    const auto deadline = clock.now() + bound;
    for (;;) {
        // Recomputed after each interrupted poll, so signals do not extend the wait. Rounded up,
        // so 0.4 ms left waits 1 ms instead of giving up early; a zero bound still polls once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
        const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::optional<kv::UniqueFd> adoptableExtension(const ExtensionRecord& record, const std::filesystem::path& program,
                                               const std::filesystem::path& supervisorProgram, const kv::Clock& clock,
                                               std::string& why, std::chrono::milliseconds parentEnd) {
    const std::string wanted = canonicalPath(program);
    // Needs nothing from the process, so a record of another program is refused before any pid is
    // looked at.
    if (canonicalPath(record.program) != wanted) {
        why = fmt::format("it names the program {}, not the extension {}", record.program, wanted);
        return std::nullopt;
    }
    // Held from here on: the facts read below are the process's own while it still runs after.
    kv::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0)));
    if (!pidfd) {
        why = fmt::format("pid {} does not run ({})", record.pid, std::strerror(errno));
        return std::nullopt;
    }
    const auto facts = statFacts(record.pid);
    if (!facts) {
        why = fmt::format("pid {} cannot be read in /proc", record.pid);
        return std::nullopt;
    }
    // A pid that was reused belongs to a process with a different start time.
    if (facts->startTime != record.startTime) {
        why = fmt::format("pid {} started at {}, not at {}: another process", record.pid, facts->startTime,
                          record.startTime);
        return std::nullopt;
    }
    if (const auto running = executableOf(record.pid); running != wanted) {
        why = fmt::format("pid {} runs {}, not the extension {}", record.pid, running.empty() ? "(unknown)" : running,
                          wanted);
        return std::nullopt;
    }
    if (!runsAsRoot(record.pid)) {
        why = fmt::format("pid {} does not run as root", record.pid);
        return std::nullopt;
    }
    // A parent of 1 or 0 is no supervisor to wait for. The wait comes last in the condition, so it
    // is spent only on a parent that does run the supervisor program.
    if (facts->parent > 1 && executableOf(facts->parent) == canonicalPath(supervisorProgram) &&
        !endsWithin(facts->parent, parentEnd, clock)) {
        why = fmt::format("pid {} is the child of a supervisor that runs (pid {})", record.pid, facts->parent);
        return std::nullopt;
    }
    // Signal 0 delivers nothing and only tests that the process exists. Success means it was not
    // reaped meanwhile, so its pid was not reused and the /proc facts read by number were its own.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) {
        why = fmt::format("pid {} ended while it was looked at", record.pid);
        return std::nullopt;
    }
    return pidfd;
}

}  // namespace kv::activation

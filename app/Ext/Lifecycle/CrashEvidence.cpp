/*
 * Works out how an extension process ended and which process is ready afterwards, from either of
 * two sources: the system journal and service manager, read through child processes, or an exits
 * file and a command sent to the supervisor. In both, text is read up to a byte limit, split into
 * lines, parsed as JSON without exceptions and then reduced to an end by functions that touch no
 * object state. Lookups made right after a loss go through one shared poll, because the record may
 * appear later than the loss itself. The polling queries take a cancellation token before their
 * first wait; the destructors cancel it, and a resumed query tests it before it uses its object
 * again.
 */
#include "app/Ext/Lifecycle/CrashEvidence.hpp"

#include "platform/base/Clock.hpp"

#include "app/Models/AppLog.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/qt/Task.hpp"

#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::app {

namespace {

// A missing key and a value that is not a string both read as empty text, so callers can compare
// the result directly without testing for presence first.
std::string field(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

/// Calls `each` with every line of `output` until it answers false.
template <class Each>
void forEachLine(std::string_view output, Each&& each) {
    // For "a\nb" the lines are "a" and "b": the second finds no newline, stops at the end of the
    // text, and start becomes 4, past the size of 3, which ends the loop. A final newline adds no
    // extra empty line.
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t stop = output.find('\n', start);
        if (stop == std::string_view::npos) stop = output.size();
        const auto line = output.substr(start, stop - start);
        start = stop + 1;
        if (!each(line)) return;
    }
}

/// Calls `each` with every object of journalctl's JSON lines until it answers false.
template <class Each>
void forEachJournalEntry(std::string_view output, Each&& each) {
    forEachLine(output, [&](std::string_view line) {
        // True means "go on", so a line that is no JSON object is stepped over and does not end
        // the walk.
        if (line.empty() || line.front() != '{') return true;
        // With exceptions switched off, a truncated or malformed line comes back as a discarded
        // value, and the next line tests for that.
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.is_object()) return true;
        return each(entry);
    });
}

// Signals that end a service on purpose (a stop, an interrupt) are no crash.
bool isRequestedStopSignal(const std::string& status) {
    // The status is compared as text, so both the signal's name and its number are accepted: 15 is
    // SIGTERM and 2 is SIGINT.
    return status == "TERM" || status == "INT" || status == "15" || status == "2";
}

/// Looks with `look` until a look ends the lookup: once, then again every `interval` for as
/// many intervals as `wait` holds (at least one). Nothing when every look came back empty;
/// "已取消" when cancelled between looks.
using EndLook = std::function<kv::task::Async<std::optional<ExtensionEndLookup>>()>;
// The look and the token are taken by value because they must live in the coroutine's frame across
// its suspensions. The lambdas passed in refer to their caller's locals, which stay alive because
// the caller awaits this poll.
kv::task::Async<std::optional<ExtensionEndLookup>> pollForEnd(EndLook look, std::chrono::milliseconds wait,
                                                              std::chrono::milliseconds interval,
                                                              kv::task::CancellationToken alive,
                                                              kv::task::Scheduler& scheduler) {
    // A wait of 2000 ms at 50 ms gives 40 intervals and thus up to 41 looks, since the first comes
    // before any pause. Raising the interval to at least 1 ms avoids a division by zero.
    const auto polls = std::max<std::int64_t>(1, wait / std::max(interval, std::chrono::milliseconds(1)));
    for (std::int64_t poll = 0;; ++poll) {
        auto looking = look();
        if (auto found = co_await looking) co_return found;
        // Tested after the look and before the pause, so the last pause is still followed by a
        // look.
        if (poll >= polls) co_return std::nullopt;
        auto pause = kv::task::sleep(interval, alive, scheduler);
        // Cancellation is returned as a filled result without an end. An empty one would make the
        // caller report that no record was found.
        if (!co_await pause) co_return ExtensionEndLookup{std::nullopt, "已取消"};
    }
}

}  // namespace

bool journalShowsCrash(std::string_view output, std::string_view unit) {
    // One proof is enough: once this is true the callback answers false and the remaining lines
    // are not parsed.
    bool crash = false;
    forEachJournalEntry(output, [&](const nlohmann::json& entry) {
        // systemd-coredump's record of the unit's process.
        if (field(entry, "COREDUMP_UNIT") == unit) crash = true;
        // The manager's "Main process exited, code=dumped|killed" record of the unit.
        if (field(entry, "UNIT") == unit || field(entry, "_SYSTEMD_UNIT") == unit) {
            // A plain exit with a non-zero status leaves the answer false here, whereas journalEnd
            // classifies the same entry as a crash.
            const auto code = field(entry, "EXIT_CODE");
            if (code == "dumped") crash = true;
            if (code == "killed" && !isRequestedStopSignal(field(entry, "EXIT_STATUS"))) crash = true;
        }
        return !crash;
    });
    return crash;
}

std::vector<std::string> JournalCrashQuery::arguments() const {
    // The "+" joins the two matches as alternatives. Without it journalctl would want both fields
    // in the same entry, and the manager's exit records would drop out.
    return {"--no-pager",
            "--quiet",
            "--output=json",
            "--since=-1min",
            "UNIT=" + settings_.unit,
            "+",
            "COREDUMP_UNIT=" + settings_.unit};
}

kv::task::Async<std::optional<std::string>> JournalCrashQuery::runBounded(const std::filesystem::path& program,
                                                                          std::vector<std::string> arguments) {
    // The frame owns the process, so every return below destroys it. The slots use the process as
    // their context object and are disconnected along with it.
    auto process = std::make_unique<QProcess>();
    process->setProgram(QString::fromStdString(program.string()));
    QStringList args;
    for (const auto& argument : arguments) args << QString::fromStdString(argument);
    process->setArguments(args);
    auto environment = QProcessEnvironment::systemEnvironment();
    // Set on top of the inherited environment, so that the tools' output does not vary with the
    // user's language.
    environment.insert("LC_ALL", "C");
    process->setProcessEnvironment(environment);
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());

    auto output = std::make_shared<std::string>();
    auto overflow = std::make_shared<bool>(false);
    // Three things can end this wait: the process finishing, a failure to start, or the timeout.
    auto [wait, replier] = kv::task::expectReply<bool>(settings_.timeout, {}, scheduler_);
    QProcess* raw = process.get();
    const std::size_t cap = settings_.maxOutputBytes;
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [raw, output, overflow, cap] {
        const QByteArray chunk = raw->readAllStandardOutput();
        // The size is tested before appending, so the buffer cannot grow past the cap. The kill
        // makes the process finish abnormally, which answers the wait with false; the flag also
        // discards what was collected so far.
        if (output->size() + static_cast<std::size_t>(chunk.size()) > cap) {
            *overflow = true;
            raw->kill();
            return;
        }
        output->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    });
    QObject::connect(raw, &QProcess::finished, raw, [replier = replier](int, QProcess::ExitStatus status) {
        replier.reply(status == QProcess::NormalExit);
    });
    // A process that failed to start does not emit finished, so without this reply the wait would
    // last until the timeout. Other errors are left to finished or to the timeout.
    QObject::connect(raw, &QProcess::errorOccurred, raw, [replier = replier](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) replier.reply(false);
    });
    process->start();
    const auto outcome = co_await wait;
    if (!outcome.replied()) {
        KV_WARNING(appLog(), "[CRASH-DETECT] 系统日志查询超时，未判定为崩溃");
        // The kill is followed by a wait of up to one second, so that the child can be reaped
        // before the QProcess object is destroyed on return.
        process->kill();
        process->waitForFinished(1000);
        co_return std::nullopt;
    }
    if (!*outcome.value || *overflow) co_return std::nullopt;
    if (process->exitCode() != 0) co_return std::nullopt;
    // Output can still be buffered when the process finishes. It is taken here under the same cap,
    // otherwise the last lines could be missing.
    const QByteArray rest = process->readAllStandardOutput();
    if (output->size() + static_cast<std::size_t>(rest.size()) > cap) co_return std::nullopt;
    output->append(rest.constData(), static_cast<std::size_t>(rest.size()));
    co_return std::move(*output);
}

kv::task::Async<bool> JournalCrashQuery::extensionCrashedRecently() {
    auto run = runBounded(settings_.program, arguments());
    const std::optional<std::string> output = co_await run;
    // A query that failed or timed out gives no output and counts as "no crash".
    co_return output&& journalShowsCrash(*output, settings_.unit);
}

// The process id is not used: what the unit logged from shortly before the loss stands for the
// process that was lost.
kv::task::Async<ExtensionEndLookup> JournalCrashQuery::endOfExtension(std::optional<int>, kv::Date lostAt) {
    const auto alive = lifetime_.token();
    // The journal's entries carry microseconds; the manager writes the exit once it has reaped
    // the process, after the link saw its end.
    const auto since = std::chrono::floor<std::chrono::seconds>(lostAt) - std::chrono::seconds(2);
    // The "@" form takes seconds since the epoch. A loss at 100.7 s is floored to 100 and moved
    // back to 98, so an entry from just before the loss is still included.
    std::vector<std::string> args{"--no-pager",
                                  "--quiet",
                                  "--output=json",
                                  "--since=@" + std::to_string(since.time_since_epoch() / std::chrono::seconds(1)),
                                  "UNIT=" + settings_.unit,
                                  "+",
                                  "COREDUMP_UNIT=" + settings_.unit};
    auto polling = pollForEnd(
        [&]() -> kv::task::Async<std::optional<ExtensionEndLookup>> {
            auto run = runBounded(settings_.program, args);
            const std::optional<std::string> output = co_await run;
            // Must come before settings_ is used again: the object may have gone during the run,
            // while the token is a local copy.
            if (alive.isCancelled()) co_return ExtensionEndLookup{std::nullopt, "已取消"};
            // An unreadable journal ends the poll at once with its reason; an empty result, by
            // contrast, means "not there yet" and leads to another look.
            if (!output) co_return ExtensionEndLookup{std::nullopt, "系统日志无法读取"};
            if (auto end = journalEnd(*output, settings_.unit)) co_return ExtensionEndLookup{std::move(end), {}};
            co_return std::nullopt;
        },
        settings_.recordWait, settings_.pollInterval, alive, scheduler_);
    auto found = co_await polling;
    co_return found ? std::move(*found) : ExtensionEndLookup{std::nullopt, "系统日志中没有本次断开之后的退出记录"};
}

kv::task::Async<std::optional<int>> JournalCrashQuery::readyExtension() {
    const auto alive = lifetime_.token();
    // With 10000 ms and 250 ms this is 40 pauses, so systemctl runs up to 41 times. The time the
    // runs take comes on top of the wait.
    const auto polls =
        std::max<std::int64_t>(1, settings_.readyWait / std::max(settings_.pollInterval, std::chrono::milliseconds(1)));
    for (std::int64_t poll = 0;; ++poll) {
        auto run =
            runBounded(settings_.systemctl, {"show", "--property=ActiveState", "--property=MainPID", settings_.unit});
        const std::optional<std::string> output = co_await run;
        // A failed run ends the wait at once; only a readable answer without a ready process is
        // asked for again.
        if (alive.isCancelled() || !output) co_return std::nullopt;
        if (auto pid = activeMainPid(*output)) co_return pid;
        if (poll >= polls) co_return std::nullopt;
        auto pause = kv::task::sleep(settings_.pollInterval, alive, scheduler_);
        if (!co_await pause) co_return std::nullopt;
    }
}

std::optional<ExtensionEnd> journalEnd(std::string_view output, std::string_view unit) {
    std::optional<ExtensionEnd> end;
    // These flags are collected over the whole output and applied after the walk, because a job's
    // entry may stand before or after the exit it explains.
    bool stopJob = false;
    bool restartJob = false;
    bool dumped = false;
    forEachJournalEntry(output, [&](const nlohmann::json& entry) {
        // Tested before the unit filter, since a core dump's record names the unit in
        // COREDUMP_UNIT and need not carry it in the two fields tested next.
        if (field(entry, "COREDUMP_UNIT") == unit) dumped = true;
        if (field(entry, "UNIT") != unit && field(entry, "_SYSTEMD_UNIT") != unit) return true;
        if (field(entry, "JOB_TYPE") == "stop") stopJob = true;
        if (field(entry, "JOB_TYPE") == "restart") restartJob = true;
        const auto code = field(entry, "EXIT_CODE");
        // An entry without an exit code can still have set a job flag above, but it describes no
        // end.
        if (code.empty()) return true;
        const auto status = field(entry, "EXIT_STATUS");
        ExtensionEnd found;
        // "exited" with status "0" is a voluntary exit; "exited" with "1" is a crash described as
        // "退出码 1".
        if (code == "exited") {
            found.description = "退出码 " + status;
            found.kind = status == "0" ? ExtensionEnd::Kind::exited : ExtensionEnd::Kind::crashed;
        } else {
            found.description = "信号 " + status + (code == "dumped" ? "，已生成核心转储" : "");
            // Restart=always starts the unit again after a stop signal nobody's stop job sent.
            const bool stopSignal = code == "killed" && isRequestedStopSignal(status);
            // "killed" with "TERM" becomes a requested stop that is restarted, "killed" with
            // "SEGV" a crash. "dumped" is a crash whatever the signal.
            found.kind = stopSignal ? ExtensionEnd::Kind::stopRequested : ExtensionEnd::Kind::crashed;
            found.restarted = stopSignal;
        }
        end = found;  // the newest end counts
        return true;
    });
    // With a dump record but no exit entry, the dump alone proves the crash.
    if (!end && dumped) end = ExtensionEnd{ExtensionEnd::Kind::crashed, "已生成核心转储", false, 0};
    // A job outranks the signal. A unit killed with "KILL" during a stop job ends as a requested
    // stop, not a crash, and restarted is then false; a restart job makes it true, also when both
    // jobs were seen.
    if (end && (stopJob || restartJob)) {
        end->kind = ExtensionEnd::Kind::stopRequested;
        end->restarted = restartJob;
    }
    // The exit entry's own code may already have added the dump to the text; the search keeps it
    // from appearing twice.
    if (end && dumped && end->kind == ExtensionEnd::Kind::crashed &&
        end->description.find("核心转储") == std::string::npos)
        end->description += "，已生成核心转储";
    return end;
}

std::optional<int> activeMainPid(std::string_view output) {
    std::optional<long long> pid;
    bool active = false;
    forEachLine(output, [&](std::string_view line) {
        if (line == "ActiveState=active") active = true;
        if (line.starts_with("MainPID=")) {
            long long value = 0;
            // The 8 is the length of "MainPID=". The number counts only if the digits fill the
            // rest of the line, so "MainPID=12x" leaves pid empty.
            const auto digits = line.substr(8);
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error == std::errc() && end == digits.data() + digits.size()) pid = value;
        }
        return true;
    });
    // The two properties may come in either order, so they are judged together at the end. A unit
    // without a main process reports 0, and the upper bound keeps the cast below from changing the
    // number.
    if (!active || !pid || *pid <= 0 || *pid > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*pid);
}

ExtensionEnd classifyExit(const kv::activation::ExtensionExit& exit) {
    ExtensionEnd end;
    end.pid = exit.pid;
    end.restarted = exit.restarted;
    // A signal takes precedence over a status in the text. A record with neither reads as exit
    // code 0 and, unless it was requested or dumped core, ends as a plain exit.
    if (exit.signal)
        end.description = "信号 " + std::to_string(*exit.signal) + (exit.coreDumped ? "，已生成核心转储" : "");
    else
        end.description = "退出码 " + std::to_string(exit.status.value_or(0));
    // A stop signal is a stop someone asked for (a service stop, an upgrade's restart): the
    // extension ends on it by raising it again.
    const bool stopSignal = exit.signal && (*exit.signal == SIGTERM || *exit.signal == SIGINT) && !exit.coreDumped;
    // A requested end wins even if it came by a fatal signal. SIGTERM with a core dump is no stop
    // signal here, so unless it was requested it counts as a crash.
    if (exit.requested || stopSignal)
        end.kind = ExtensionEnd::Kind::stopRequested;
    else if (exit.signal || exit.coreDumped || exit.status.value_or(0) != 0)
        end.kind = ExtensionEnd::Kind::crashed;
    else
        end.kind = ExtensionEnd::Kind::exited;
    return end;
}

std::optional<std::vector<kv::activation::ExtensionExit>> readExitsTail(const std::filesystem::path& file,
                                                                        std::size_t maxBytes, std::string& why,
                                                                        bool* missing) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO until the type check below can reject it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, because building the message could change errno.
        const int error = errno;
        if (missing) *missing = error == ENOENT;
        why = file.string() + ": " + std::strerror(error);
        return std::nullopt;
    }
    const kv::UniqueFd owned(fd);
    struct stat st {};
    // The type is read from the open descriptor, so it belongs to the very file that is read next,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = file.string() + ": 不是普通文件";
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // A file of 100000 bytes with a limit of 65536 is read from offset 34464; a file within the
    // limit is read from its start.
    const std::size_t offset = size > maxBytes ? size - maxBytes : 0;
    std::string text(std::min(size, maxBytes), '\0');
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so it is repeated. An interrupted call is
    // retried, and 0 means the file became shorter after its size was taken.
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = file.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::vector<kv::activation::ExtensionExit> exits;
    // If the tail's first newline is at index 20, parsing begins at 21. A tail without a newline
    // yields no records, and a tail that happens to begin exactly at a line start still loses that
    // line.
    std::size_t start = 0;
    // A tail that starts inside a line drops that line's rest.
    if (offset > 0) start = text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty() || line.front() != '{') continue;
        // Records keep the order of the file, which is why callers looking for the latest one walk
        // the result backwards.
        if (auto exit = kv::activation::exitFromJson(nlohmann::json::parse(line, nullptr, false)))
            exits.push_back(*exit);
    }
    return exits;
}

kv::task::Async<bool> SupervisorCrashRecords::extensionCrashedRecently() {
    const auto now = clock_.wallNow();
    std::string why;
    const auto exits = readExitsTail(settings_.exitsFile, settings_.maxBytes, why);
    if (!exits) co_return false;
    for (const auto& exit : *exits) {
        // The window runs from 60 seconds ago to 5 seconds ahead, which tolerates a slight clock
        // difference but ignores records dated further in the future.
        if (exit.time < now - std::chrono::minutes(1) || exit.time > now + std::chrono::seconds(5)) continue;
        if (classifyExit(exit).kind == ExtensionEnd::Kind::crashed) co_return true;
    }
    co_return false;
}

std::vector<RecordedCrash> SupervisorCrashRecords::recordedCrashes(kv::Date since) {
    std::string why;
    const auto exits = readExitsTail(settings_.exitsFile, settings_.maxBytes, why);
    // An unreadable file gives an empty list, the same answer as a file without crashes.
    if (!exits) return {};
    // A record dated later than a moment from now is not believed.
    const auto latest = clock_.wallNow() + std::chrono::seconds(5);
    std::vector<RecordedCrash> crashes;
    for (const auto& exit : *exits)
        if (exit.time >= since && exit.time <= latest && classifyExit(exit).kind == ExtensionEnd::Kind::crashed)
            crashes.push_back({exit.time, exit.pid});
    return crashes;
}

std::optional<ExtensionEnd> SupervisorCrashRecords::recordedEnd(int pid) {
    std::string why;
    const auto exits = readExitsTail(settings_.exitsFile, settings_.maxBytes, why);
    if (!exits) return std::nullopt;
    // Process ids can be reused, so the search starts at the end of the file and the last record
    // with this id wins.
    for (auto exit = exits->rbegin(); exit != exits->rend(); ++exit)
        if (exit->pid == pid) return classifyExit(*exit);
    return std::nullopt;
}

kv::task::Async<ExtensionEndLookup> SupervisorCrashRecords::endOfExtension(std::optional<int> pid, kv::Date lostAt) {
    const auto alive = lifetime_.token();
    // Records carry whole seconds; a record of this loss is no older than that, with slack.
    const auto earliest = std::chrono::floor<std::chrono::seconds>(lostAt) - std::chrono::seconds(2);
    // Lives in this frame and is rewritten by each look, so when the poll runs out it holds the
    // reason of the last one.
    std::string why;
    auto polling = pollForEnd(
        [&]() -> kv::task::Async<std::optional<ExtensionEndLookup>> {
            why.clear();
            bool missing = false;
            if (const auto exits = readExitsTail(settings_.exitsFile, settings_.maxBytes, why, &missing)) {
                for (auto exit = exits->rbegin(); exit != exits->rend(); ++exit) {
                    // With a process id the record's time does not matter. Without one, a loss at
                    // 100.7 s accepts records from 98 s on, starting with the last in the file.
                    const bool matches = pid ? exit->pid == *pid : exit->time >= earliest;
                    if (matches) co_return ExtensionEndLookup{classifyExit(*exit), {}};
                }
                why = pid ? "没有进程 " + std::to_string(*pid) + " 的退出记录" : "没有本次断开之后的退出记录";
            } else if (!missing) {
                // A file that is there but cannot be read will not become readable by waiting.
                co_return ExtensionEndLookup{std::nullopt, why};
            }
            // Reached when the file does not exist yet or holds no matching record; both may
            // change while waiting, so the poll goes on.
            co_return std::nullopt;
        },
        settings_.recordWait, settings_.pollInterval, alive, scheduler_);
    auto found = co_await polling;
    co_return found ? std::move(*found) : ExtensionEndLookup{std::nullopt, why};
}

kv::task::Async<std::optional<int>> SupervisorCrashRecords::readyExtension() {
    if (!command_) co_return std::nullopt;
    // The command bounds its own exchange; this bound only keeps the wait finite.
    auto [wait, replier] =
        kv::task::expectReply<std::optional<nlohmann::json>>(std::chrono::seconds(60), lifetime_.token(), scheduler_);
    // The callback holds its own copy of the replier and nothing of this object, so it can be
    // called after this query has ended.
    command_(nlohmann::json{{"command", "awaitReady"}},
             [replier = replier](std::optional<nlohmann::json> answer) { replier.reply(std::move(answer)); });
    const auto outcome = co_await wait;
    // Two layers are checked: whether a reply came before the bound or a cancellation, and whether
    // that reply holds an answer at all.
    if (!outcome.replied() || !*outcome.value) co_return std::nullopt;
    const nlohmann::json& answer = **outcome.value;
    if (!answer.is_object() || !answer.value("ok", false)) co_return std::nullopt;
    const auto pid = answer.find("extensionPid");
    if (pid == answer.end() || !pid->is_number_integer()) co_return std::nullopt;
    // Read as 64 bits and range-checked first, so an oversized number is rejected and not cut down
    // to some other process id.
    const auto value = pid->get<std::int64_t>();
    if (value <= 0 || value > std::numeric_limits<int>::max()) co_return std::nullopt;
    co_return static_cast<int>(value);
}

}  // namespace kv::app

/*
 * Carries out activation and deactivation requests as coroutines, either by talking to a local
 * supervisor over its command socket or by running a root helper that manages a systemd unit. Both
 * backends first look for an installed or running extension and let the delegate choose between
 * keeping and replacing it; only then do they run a program as root through runPrivileged. Exit
 * statuses become error codes in errorOfOutcome, and a Reporter carries each result to the
 * delegate on its queue. Keeping the extension ends in a requestCancelled failure, not in a
 * completed result. Each coroutine owns copies of its settings and Reporter, so it does not depend
 * on the backend that started it.
 */
#include "platform/activation/ExtensionBackends.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ActivationHelper.hpp"
#include "platform/activation/ChildProcess.hpp"
#include "platform/activation/LineClient.hpp"

#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kv::activation {

namespace {

/// Hands a request's answers to its delegate on the delegate's queue.
struct Reporter {
    CallbackQueue queue;
    std::weak_ptr<RequestDelegate> delegate;
    Request request;

    void call(std::function<void(RequestDelegate&, const Request&)> fn) const {
        // Everything is captured by value because the queue may run this after the Reporter is
        // gone. The delegate is locked only at that point, so one that has been destroyed by then
        // silently gets no answer.
        queue([delegate = delegate, request = request, fn = std::move(fn)] {
            if (auto d = delegate.lock()) fn(*d, request);
        });
    }
    void needsApproval() const {
        call([](RequestDelegate& d, const Request& r) { d.requestNeedsUserApproval(r); });
    }
    void finish(RequestResult result) const {
        call([result](RequestDelegate& d, const Request& r) { d.requestDidFinish(r, result); });
    }
    void fail(kv::Error error) const {
        call([error = std::move(error)](RequestDelegate& d, const Request& r) { d.requestDidFail(r, error); });
    }
    void finishOrFail(const std::optional<kv::Error>& error) const {
        // No error means success throughout this code, which is why the optional returned by the
        // steps can be passed straight in.
        if (error)
            fail(*error);
        else
            finish(RequestResult::completed);
    }
};

/// Asks the delegate whether to replace the installed extension; no answer within a minute
/// (or no delegate) keeps it.
asio::awaitable<ReplacementAction> askReplacement(const Reporter& reporter, ExtensionProperties existing,
                                                  ExtensionProperties replacement) {
    auto ask = [&](std::function<void(ReplacementAction)> answer) {
        // The queued call holds copies of both property sets: after a timeout the coroutine may
        // have ended before the queue gets to it, and references into its frame would dangle.
        reporter.queue([answer, delegate = reporter.delegate, request = reporter.request, existing, replacement] {
            ReplacementAction action = ReplacementAction::cancel;
            if (auto d = delegate.lock()) action = d->actionForReplacing(request, existing, replacement);
            answer(action);
        });
    };
    auto answer = co_await kv::async::withTimeout<ReplacementAction>(std::move(ask), std::chrono::minutes(1));
    co_return answer.value_or(ReplacementAction::cancel);
}

/// "pid,start-time,uid" of this process for pkcheck.
std::string processSubject() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string startTime = "0";
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the reliable mark. In "12 (a) b) S 1 ..." the fields then start at "S". If the line cannot
    // be read, the start time stays "0".
    if (auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        // Field 22 of the line; the text after ") " starts with field 3.
        for (int i = 3; i <= 22 && (fields >> field); ++i)
            if (i == 22) startTime = field;
    }
    // The start time goes along with the pid so that a later process that was given the same pid
    // is not taken for this one.
    return fmt::format("{},{},{}", ::getpid(), startTime, ::getuid());
}

/// `what` names the program with its path; the text ends with what the program (or pkexec)
/// last said on standard error.
std::optional<kv::Error> errorOfOutcome(const ProcessOutcome& outcome, bool viaPkexec, const std::string& what) {
    using K = ProcessOutcome::Kind;
    const std::string said = outcome.errorOutput.empty() ? "" : " (" + outcome.errorOutput + ")";
    const std::string text = what + ": " + outcome.text() + said;
    // The kind has to be settled before the value is read, since the value is an errno for a
    // program that did not start and an exit status for one that exited.
    switch (outcome.kind) {
        case K::timedOut: return makeError(ErrorCode::timedOut, text);
        case K::notStarted:
            if (outcome.value == ENOENT) return makeError(ErrorCode::failed, what + ": the program is not installed");
            return makeError(ErrorCode::failed, text);
        case K::signaled: return makeError(ErrorCode::failed, text);
        case K::exited: break;
    }
    if (outcome.value == 0) return std::nullopt;
    // These two statuses have this meaning only when pkexec was in between. From a program that
    // was run directly, 126 and 127 fall to the default below and read as a plain failure.
    if (viaPkexec && outcome.value == 126)
        return makeError(ErrorCode::userRejected, what + ": the authentication was dismissed" + said);
    if (viaPkexec && outcome.value == 127) return makeError(ErrorCode::notAllowed, what + ": not authorized" + said);
    // What is left is the program's own verdict: status 5, for example, becomes invalidRequest,
    // and a status without a case of its own, such as 1, becomes failed.
    switch (outcome.value) {
        case 2: return makeError(ErrorCode::notAllowed, text);
        case 4: return makeError(ErrorCode::existsButCannotActivate, text);
        case 5: return makeError(ErrorCode::invalidRequest, text);
        default: return makeError(ErrorCode::failed, text);
    }
}

/// Runs `program` as root: directly when this process is root, else through pkexec after
/// asking polkit whether a prompt is needed (reported as needing approval).
asio::awaitable<std::optional<kv::Error>> runPrivileged(const PrivilegeSettings& privilege, const std::string& action,
                                                        const std::filesystem::path& program,
                                                        std::vector<std::string> arguments,
                                                        std::vector<std::string> environment,
                                                        const Reporter& reporter) {
    // activateLocally computes the opposite of this condition as `direct` to choose its arguments,
    // so the two must change together.
    const bool viaPkexec = privilege.forcePkexec || ::geteuid() != 0;
    const std::string what = program.string();
    // Through pkexec a missing program would read as "not authorized" (its status 127).
    std::error_code missing;
    // With the error code given, exists does not throw; a path that cannot be examined also yields
    // false and is reported as not installed.
    if (!std::filesystem::exists(program, missing))
        co_return makeError(ErrorCode::failed, what + ": the program is not installed");
    ProcessLaunch launch{program.string(), std::move(arguments), environment, privilege.timeout};
    if (viaPkexec) {
        // Without an option that allows interaction, pkcheck only answers and shows no prompt of
        // its own. The environment was copied into the launch above, so it is still available
        // here.
        auto check = runProcess(ProcessLaunch{privilege.pkcheck.string(),
                                              {"--action-id", action, "--process", processSubject()},
                                              withVariables(environment, {"LC_ALL=C"}),
                                              std::chrono::seconds(10)});
        const ProcessOutcome checked = co_await std::move(check);
        // Only a check that could not start or a plain refusal ends the run here. Other outcomes,
        // a timeout among them, go on to pkexec, which makes the binding decision itself.
        if (checked.kind == ProcessOutcome::Kind::notStarted)
            co_return makeError(ErrorCode::notAllowed, privilege.pkcheck.string() + ": " + checked.text());
        if (checked.exitedWith(1))
            co_return makeError(ErrorCode::notAllowed, what + ": polkit does not allow " + action);
        // Reported before pkexec starts, so the delegate can tell the user about the prompt while
        // the request waits for it.
        if (checked.exitedWith(2)) reporter.needsApproval();
        // The program has to become the first argument before its field is overwritten: "helper"
        // with {"start"} turns into pkexec with {"helper", "start"}.
        launch.arguments.insert(launch.arguments.begin(), launch.program);
        launch.program = privilege.pkexec.string();
    }
    auto run = runProcess(std::move(launch));
    const ProcessOutcome outcome = co_await std::move(run);
    // The text still names the program that was asked for, although pkexec is the process that
    // ran.
    co_return errorOfOutcome(outcome, viaPkexec, what);
}

// Shared by both kinds of request and atomic, so requests made on different threads get different
// ids.
std::atomic<std::uint64_t> nextRequestId{1};

}  // namespace

Request Request::activation(std::string extensionIdentifier) {
    return Request{nextRequestId.fetch_add(1), RequestKind::activation, std::move(extensionIdentifier)};
}
Request Request::deactivation(std::string extensionIdentifier) {
    return Request{nextRequestId.fetch_add(1), RequestKind::deactivation, std::move(extensionIdentifier)};
}

bool systemdIsRunning(const std::filesystem::path& marker) {
    // lstat does not follow links, so a symbolic link at the marker's path does not count even
    // when it leads to a directory.
    struct stat st {};
    return ::lstat(marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- local supervisor

LocalSupervisorBackend::LocalSupervisorBackend(asio::any_io_executor executor, CallbackQueue queue,
                                               LocalSupervisorSettings settings)
    : executor_(std::move(executor)), queue_(std::move(queue)), settings_(std::move(settings)) {}

namespace {

struct RunningSupervisor {
    std::string version;
    bool extensionReady = false;
    bool givenUp = false;  // it holds the capture and waits for `restart`
};

asio::awaitable<std::optional<RunningSupervisor>> supervisorStatus(const LocalSupervisorSettings& s) {
    LineEndpoint endpoint{SupervisorPaths{s.runDirectory}.commandSocket(), {0, ::geteuid()}, s.commandTimeout};
    auto exchange = exchangeLine(std::move(endpoint), {{"command", "status"}});
    const LineAnswer answer = co_await std::move(exchange);
    // A failed exchange and an answer without "ok" both read as no supervisor: activation then
    // starts one, and deactivation reports that it is completed.
    if (!answer.object || !answer.object->value("ok", false)) co_return std::nullopt;
    const auto version = answer.object->find("version");
    const auto ready = answer.object->find("extensionReady");
    const auto givenUp = answer.object->find("givenUp");
    // Each field tolerates a missing or mistyped entry. An answer with nothing but "ok" gives an
    // empty version, a ready extension and no giving up, so activation does not wait for it.
    co_return RunningSupervisor{
        version != answer.object->end() && version->is_string() ? version->get<std::string>() : "",
        // A supervisor that does not say counts as ready.
        ready == answer.object->end() || !ready->is_boolean() || ready->get<bool>(),
        givenUp != answer.object->end() && givenUp->is_string()};
}

/// Waits for the supervisor's extension to be ready: a kept supervisor may be restarting it. One
/// that gave up is told to restart it at once, without a back-off: its capture is held meanwhile.
asio::awaitable<std::optional<kv::Error>> awaitSupervisedExtension(const LocalSupervisorSettings& s, bool restart) {
    // This uses the longer readyTimeout, since the answer is expected only once the extension is
    // up, unlike the quick status query.
    LineEndpoint endpoint{SupervisorPaths{s.runDirectory}.commandSocket(), {0, ::geteuid()}, s.readyTimeout};
    auto exchange = exchangeLine(std::move(endpoint), {{"command", restart ? "restart" : "awaitReady"}});
    const LineAnswer answer = co_await std::move(exchange);
    // The error must be tested first: the next line dereferences the object, which is relied on
    // only when there is no error.
    if (answer.error) co_return answer.error;
    if (!answer.object->value("ok", false)) co_return makeError(ErrorCode::failed, answer.object->dump());
    co_return std::nullopt;
}

asio::awaitable<std::optional<kv::Error>> stopSupervisor(const LocalSupervisorSettings& s) {
    LineEndpoint endpoint{SupervisorPaths{s.runDirectory}.commandSocket(), {0, ::geteuid()}, s.stopTimeout};
    auto exchange = exchangeLine(std::move(endpoint), {{"command", "stop"}});
    const LineAnswer answer = co_await std::move(exchange);
    if (answer.error) co_return answer.error;
    if (!answer.object->value("ok", false)) co_return makeError(ErrorCode::failed, "the supervisor refused to stop");
    co_return std::nullopt;
}

// The settings and the Reporter are taken by value because the coroutine outlives the call that
// made it. The steps it awaits may take them by reference, since this frame stays alive until they
// return.
asio::awaitable<void> activateLocally(LocalSupervisorSettings s, Reporter reporter) {
    auto query = supervisorStatus(s);
    std::optional<RunningSupervisor> running = co_await std::move(query);
    if (running) {
        // The versions are not compared here, so the delegate is asked even when the running and
        // the shipped one are equal.
        auto ask = askReplacement(reporter, {s.identity.bundleIdentifier, running->version},
                                  {s.identity.bundleIdentifier, s.identity.bundleVersion});
        const ReplacementAction action = co_await std::move(ask);
        if (action == ReplacementAction::cancel) {
            // A start that meets the supervisor restarting its extension joins that restart; one
            // that meets it given up has it restart the extension.
            if (!running->extensionReady) {
                auto ready = awaitSupervisedExtension(s, running->givenUp);
                auto error = co_await std::move(ready);
                if (error) {
                    // A failed wait does not say why, so the status is read again. Three cases
                    // follow: it has given up and is told to restart, it still runs and the error
                    // stands, or it is gone and `running` becomes empty.
                    auto again = supervisorStatus(s);
                    running = co_await std::move(again);
                    if (running && running->givenUp) {  // it gave up meanwhile
                        auto restarted = awaitSupervisedExtension(s, true);
                        error = co_await std::move(restarted);
                    }
                    // A restart that worked has cleared the error, so control passes on to the
                    // "kept" answer below instead of failing here.
                    if (running && error) {
                        reporter.fail(makeError(ErrorCode::existsButCannotActivate,
                                                "the running extension did not come back: " + error->description));
                        co_return;
                    }
                    // The supervisor ended meanwhile: a new one is started below.
                }
            }
            // Still set when the extension was ready from the start or came back. It is empty only
            // if the supervisor ended during the wait, and then the code goes on to start a new
            // one.
            if (running) {
                reporter.fail(makeError(ErrorCode::requestCancelled, "the installed extension is kept"));
                co_return;
            }
        } else {
            // The old supervisor has to confirm its stop before the start below. If it does not,
            // the request fails and no second one is started next to it.
            auto stop = stopSupervisor(s);
            if (const auto error = co_await std::move(stop)) {
                reporter.fail(makeError(ErrorCode::existsButCannotActivate,
                                        "the running supervisor did not stop: " + error->description));
                co_return;
            }
        }
    }
    const bool direct = !s.privilege.forcePkexec && ::geteuid() == 0;
    std::vector<std::string> arguments{"--start"};
    std::vector<std::string> environment = currentEnvironment();
    if (direct) {
        // These go only to a supervisor that is started directly. Through pkexec it gets "--start"
        // alone, and the run directory, extension program and extra environment of the settings
        // are not passed on.
        arguments.insert(arguments.end(),
                         {"--run-dir", s.runDirectory.string(), "--app-user", std::to_string(::getuid())});
        if (!s.extensionProgram.empty())
            arguments.insert(arguments.end(), {"--extension", s.extensionProgram.string()});
        environment = withVariables(std::move(environment), s.extraEnvironment);
    }
    auto run = runPrivileged(s.privilege, s.polkitAction, s.supervisorProgram, std::move(arguments),
                             std::move(environment), reporter);
    const auto error = co_await std::move(run);
    reporter.finishOrFail(error);
}

asio::awaitable<void> deactivateLocally(LocalSupervisorSettings s, Reporter reporter) {
    auto query = supervisorStatus(s);
    const std::optional<RunningSupervisor> running = co_await std::move(query);
    // With nothing to stop the goal is already met, so deactivating twice succeeds both times.
    if (!running) {
        reporter.finish(RequestResult::completed);
        co_return;
    }
    // Stopping goes over the command socket and not through runPrivileged, so this path brings up
    // no polkit prompt.
    auto stop = stopSupervisor(s);
    const auto error = co_await std::move(stop);
    reporter.finishOrFail(error);
}

}  // namespace

void LocalSupervisorBackend::submitRequest(const Request& request, std::weak_ptr<RequestDelegate> delegate) {
    // The request is copied, not moved, because its kind is still read below; the caller's object
    // may go away once this returns.
    Reporter reporter{queue_, std::move(delegate), request};
    if (request.kind == RequestKind::activation)
        kv::async::spawn(executor_, activateLocally(settings_, std::move(reporter)), "local activation",
                         activationLog());
    else
        kv::async::spawn(executor_, deactivateLocally(settings_, std::move(reporter)), "local deactivation",
                         activationLog());
}

// ---- systemd

SystemdBackend::SystemdBackend(asio::any_io_executor executor, CallbackQueue queue, SystemdSettings settings)
    : executor_(std::move(executor)), queue_(std::move(queue)), settings_(std::move(settings)) {}

namespace {

// The drop-in file serves as the record of what is installed: if it cannot be opened, activation
// skips the question of replacing and installs at once.
std::optional<std::string> installedVersion(const std::filesystem::path& dropIn) {
    std::ifstream in(dropIn);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(8192);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer leaves the stream in a failed state, but gcount still tells
    // how much arrived; 300 bytes shrink the text from 8192 to 300. Text beyond the buffer is not
    // looked at.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return versionOfDropIn(text);
}

asio::awaitable<void> activateUnit(SystemdSettings s, Reporter reporter) {
    const auto environment = currentEnvironment();
    if (auto installed = installedVersion(s.dropIn)) {
        auto ask = askReplacement(reporter, {s.identity.bundleIdentifier, *installed},
                                  {s.identity.bundleIdentifier, s.identity.bundleVersion});
        const ReplacementAction action = co_await std::move(ask);
        if (action == ReplacementAction::cancel) {
            // Kept: it still has to run, as the system would start a kept extension.
            auto check = runProcess(ProcessLaunch{s.systemctl.string(),
                                                  {"is-active", "--quiet", s.unit},
                                                  withVariables(environment, {"LC_ALL=C"}),
                                                  std::chrono::seconds(10)});
            const ProcessOutcome active = co_await std::move(check);
            // Anything but a clean 0 counts as not running, also a systemctl that timed out or
            // could not start. The helper is then asked to start the unit, which may bring up a
            // prompt.
            if (!active.exitedWith(0)) {
                auto start =
                    runPrivileged(s.privilege, s.polkitAction, s.helperProgram, {"start"}, environment, reporter);
                if (const auto error = co_await std::move(start)) {
                    // Only the general code is narrowed to existsButCannotActivate. A dismissed or
                    // refused authentication keeps its own code, so the delegate can tell the
                    // user's decision from a unit that does not start.
                    reporter.fail(hasCode(*error, ErrorCode::failed)
                                      ? makeError(ErrorCode::existsButCannotActivate, error->description)
                                      : *error);
                    co_return;
                }
            }
            // Reached both when the unit was already active and when it has just been started.
            reporter.fail(makeError(ErrorCode::requestCancelled, "the installed extension is kept"));
            co_return;
        }
    }
    // Checked before the privileged run, so a bad version text fails without asking the user to
    // authenticate. A kept extension has returned by now and does not depend on this text.
    if (!isValidVersionText(s.identity.bundleVersion)) {
        reporter.fail(
            makeError(ErrorCode::invalidRequest, "the version text \"" + s.identity.bundleVersion + "\" is not valid"));
        co_return;
    }
    // A first installation and a replacement take the same path; no "remove" is run before it, so
    // the helper meets the earlier installation as it stands.
    auto install = runPrivileged(s.privilege, s.polkitAction, s.helperProgram, {"install", s.identity.bundleVersion},
                                 environment, reporter);
    const auto error = co_await std::move(install);
    reporter.finishOrFail(error);
}

asio::awaitable<void> deactivateUnit(SystemdSettings s, Reporter reporter) {
    // Unlike the local path, this does not look first whether anything is installed: the helper
    // runs in either case, and its exit status decides the result.
    auto remove =
        runPrivileged(s.privilege, s.polkitAction, s.helperProgram, {"remove"}, currentEnvironment(), reporter);
    const auto error = co_await std::move(remove);
    reporter.finishOrFail(error);
}

}  // namespace

void SystemdBackend::submitRequest(const Request& request, std::weak_ptr<RequestDelegate> delegate) {
    Reporter reporter{queue_, std::move(delegate), request};
    // As in the local backend, settings_ is copied into the coroutine, and a request that is not
    // an activation is handled as a deactivation.
    if (request.kind == RequestKind::activation)
        kv::async::spawn(executor_, activateUnit(settings_, std::move(reporter)), "unit activation", activationLog());
    else
        kv::async::spawn(executor_, deactivateUnit(settings_, std::move(reporter)), "unit deactivation",
                         activationLog());
}

}  // namespace kv::activation

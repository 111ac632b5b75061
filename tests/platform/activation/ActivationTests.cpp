// The activation layer without root effects: the root helper's checks and actions, the exit
// record, the systemd backend against scripted programs, and the packaged unit and policy.

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ActivationHelper.hpp"
#include "platform/activation/Capabilities.hpp"
#include "platform/activation/ExtensionBackends.hpp"
#include "platform/activation/LineClient.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "support/AppProgram.hpp"
#include "support/Command.hpp"
#include "support/BackgroundProcess.hpp"
#include "support/Cgroup.hpp"
#include "support/Files.hpp"
#include "support/Netns.hpp"
#include "support/Wait.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kv::activation {
namespace {

using namespace std::chrono_literals;

using kv::testing::TempDir;

// Stands between the helper's logic and the machine. Every action is written down in order, so a
// test can compare whole sequences, and writing or removing a file changes the set that later
// fileExists calls look at.
class RecordingSystem final : public HelperSystem {
public:
    bool root = true;
    std::set<std::filesystem::path> files;
    std::map<std::string, int> systemctlStatus;  // by first argument; missing: 0
    std::vector<std::string> actions;

    bool isRoot() const override { return root; }
    // Two users exist, root and 1000; any other id plays an account the machine does not have.
    bool userExists(uid_t uid) const override { return uid == 1000 || uid == 0; }
    bool fileExists(const std::filesystem::path& path) const override { return files.contains(path); }
    int systemctl(const std::vector<std::string>& arguments) override {
        std::string line = "systemctl";
        for (const auto& a : arguments) line += " " + a;
        actions.push_back(line);
        // Only the first argument selects the status: systemctlStatus["restart"] = 1 makes every
        // restart fail, whatever the unit. The argument list must not be empty.
        auto found = systemctlStatus.find(arguments.front());
        return found == systemctlStatus.end() ? 0 : found->second;
    }
    bool writeFile(const std::filesystem::path& path, const std::string& content) override {
        // The version is read back out of the content with versionOfDropIn, so the record shows
        // whether the written text can be parsed again; "?" means it cannot.
        actions.push_back("write " + path.string() + " " + std::string(versionOfDropIn(content).value_or("?")));
        files.insert(path);
        return true;
    }
    bool removeFile(const std::filesystem::path& path) override {
        actions.push_back("remove " + path.string());
        files.erase(path);
        return true;
    }
};

TEST(ActivationHelperTest, ArgumentsVersionsAndUsers) {
    struct Case {
        std::vector<std::string> arguments;
        const char* pkexecUid;
        bool root;
        HelperStatus status;
    };
    // The version ends up in a line of a unit drop-in, hence the rows with a newline, a space, a
    // slash or a leading dash, all of which must be refused. The length limit is checked from both
    // sides: 64 characters pass and 65 do not. The next group varies the calling user (absent,
    // empty, not a number, unknown), and the rest covers missing root rights, surplus arguments
    // and unknown commands.
    const Case cases[] = {
        {{"install", "0.1.0"}, "1000", true, HelperStatus::done},
        {{"install", "1.2.3-rc1+build.7~deb12"}, "1000", true, HelperStatus::done},
        {{"install"}, "1000", true, HelperStatus::invalidArguments},
        {{"install", "0.1.0", "extra"}, "1000", true, HelperStatus::invalidArguments},
        {{"install", ""}, "1000", true, HelperStatus::invalidArguments},
        {{"install", "-1.0"}, "1000", true, HelperStatus::invalidArguments},
        {{"install", "1.0/../../etc"}, "1000", true, HelperStatus::invalidArguments},
        {{"install", "1.0\nExecStart=/bin/sh"}, "1000", true, HelperStatus::invalidArguments},
        {{"install", "1.0 2"}, "1000", true, HelperStatus::invalidArguments},
        {{"install", std::string(65, '1')}, "1000", true, HelperStatus::invalidArguments},
        {{"install", std::string(64, '1')}, "1000", true, HelperStatus::done},
        {{"install", "0.1.0"}, nullptr, true, HelperStatus::invalidArguments},
        {{"install", "0.1.0"}, "", true, HelperStatus::invalidArguments},
        {{"install", "0.1.0"}, "10x", true, HelperStatus::invalidArguments},
        {{"install", "0.1.0"}, "4242", true, HelperStatus::invalidArguments},  // no such user
        {{"install", "0.1.0"}, "1000", false, HelperStatus::notAllowed},
        {{"start"}, "1000", true, HelperStatus::done},
        {{"remove"}, "1000", true, HelperStatus::done},
        {{"remove", "--now"}, "1000", true, HelperStatus::invalidArguments},
        {{"--unit", "/tmp/x.service"}, "1000", true, HelperStatus::invalidArguments},
        {{}, "1000", true, HelperStatus::invalidArguments},
    };
    HelperPaths paths;
    paths.packagedUnit = "/usr/lib/systemd/system/kestrelvane-ext.service";
    for (const auto& c : cases) {
        // A fresh system for each row, so no action or file carries over from the row before.
        RecordingSystem system;
        system.root = c.root;
        // Both files are present, so start and remove find an installed unit and a refusal can
        // only come from the arguments, the user or the missing root rights.
        system.files = {paths.packagedUnit, paths.dropIn()};
        EXPECT_EQ(runHelper(c.arguments, c.pkexecUid, paths, system), c.status)
            << (c.arguments.empty() ? "" : c.arguments[0]) << " " << (c.arguments.size() > 1 ? c.arguments[1] : "");
        if (c.status != HelperStatus::done) {
            // A refused call must not have touched anything, not even partly.
            EXPECT_TRUE(system.actions.empty());
        }
    }
}

TEST(ActivationHelperTest, WhatEachCommandDoes) {
    HelperPaths paths;
    paths.packagedUnit = "/usr/lib/systemd/system/kestrelvane-ext.service";
    // One system serves the whole test, so each step starts from the files and statuses that the
    // steps before it left.
    RecordingSystem system;
    system.files = {paths.packagedUnit};
    EXPECT_EQ(runHelper({"install", "0.1.0"}, "1000", paths, system), HelperStatus::done);
    // The drop-in is written before daemon-reload so that systemd reads the new version, and the
    // unit is restarted last so that it runs with it.
    EXPECT_EQ(system.actions,
              (std::vector<std::string>{"write " + paths.dropIn().string() + " 0.1.0", "systemctl daemon-reload",
                                        "systemctl enable kestrelvane-ext.service",
                                        "systemctl restart kestrelvane-ext.service"}));
    system.actions.clear();
    // The drop-in from the install above is still in files, so a failing start means installed but
    // not started rather than failed.
    system.systemctlStatus["start"] = 1;
    EXPECT_EQ(runHelper({"start"}, "1000", paths, system), HelperStatus::installedNotStarted);
    system.actions.clear();
    EXPECT_EQ(runHelper({"remove"}, "1000", paths, system), HelperStatus::done);
    // The unit is stopped and disabled before its drop-in goes, and the reload then makes systemd
    // forget the removed file.
    EXPECT_EQ(system.actions,
              (std::vector<std::string>{"systemctl disable --now kestrelvane-ext.service",
                                        "remove " + paths.dropIn().string(), "systemctl daemon-reload"}));
    // The removal took the drop-in out of files. The start status is still 1, so the answer
    // failed, not installedNotStarted, shows that the missing drop-in is noticed first.
    EXPECT_EQ(runHelper({"start"}, "1000", paths, system), HelperStatus::failed) << "nothing installed to start";
    system.files.clear();
    EXPECT_EQ(runHelper({"install", "0.1.0"}, "1000", paths, system), HelperStatus::failed) << "no packaged unit";
    system.files = {paths.packagedUnit};
    // The install itself succeeds here and only the restart fails, which the result has to tell
    // apart from a failed install.
    system.systemctlStatus["restart"] = 1;
    EXPECT_EQ(runHelper({"install", "0.1.0"}, "1000", paths, system), HelperStatus::installedNotStarted);

    // The text is compared as a whole because systemd reads the file and versionOfDropIn later
    // takes the version from it.
    EXPECT_EQ(dropInContent(1000, "0.1.0"),
              "# Written by kestrelvane-activation-helper.\n[Service]\nEnvironment=KESTRELVANE_APP_USER=1000\n"
              "Environment=KESTRELVANE_VERSION=0.1.0\n");
    // A value that would not pass as a version argument is not accepted from a file either, so the
    // caller sees no version instead of a damaged one.
    EXPECT_EQ(versionOfDropIn("[Service]\nEnvironment=KESTRELVANE_VERSION=bad version\n"), std::nullopt);
    EXPECT_EQ(versionOfDropIn("[Service]\n"), std::nullopt);
}

TEST(SupervisorFilesTest, ExitRecordsKeepTheNewestAndSkipWhatDoesNotRead) {
    TempDir dir;
    const auto file = dir.path() / "extension-exits.jsonl";
    {
        std::ofstream out(file);
        // None of the three lines may count as a record: the first is not JSON, the second gives
        // both an exit status and a signal, and the third is 5000 characters long.
        out << "not json\n{\"time\":\"2026-01-01T00:00:00Z\",\"pid\":1,\"status\":0,\"signal\":9}\n"
            << std::string(5000, 'x') << "\n";
    }
    EXPECT_TRUE(readExits(file).empty());
    // An exit by signal 11, with no exit status. It is appended behind the unreadable lines and
    // must come back equal in every field.
    ExtensionExit crash{std::chrono::system_clock::from_time_t(1'700'000'000), 42, std::nullopt, 11, true, false, true};
    ASSERT_TRUE(appendExit(file, crash));
    EXPECT_EQ(readExits(file), std::vector<ExtensionExit>{crash});
    // With a limit of 3, appending pids 100 to 104 leaves 102, 103 and 104; the earlier crash and
    // the oldest two are dropped.
    for (int i = 0; i < 5; ++i) {
        ExtensionExit e{crash.time, 100 + i, 0, std::nullopt};
        ASSERT_TRUE(appendExit(file, e, 3));
    }
    const auto exits = readExits(file);
    ASSERT_EQ(exits.size(), 3u);
    EXPECT_EQ(exits.front().pid, 102);
    EXPECT_EQ(exits.back().pid, 104);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves just the permission bits: everyone may read the record, and only its owner
    // may write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// ---- systemd backend against scripted programs

class RecordingDelegate final : public RequestDelegate {
public:
    // The backend's thread adds events while the test's thread waits for them, so events and
    // description are used under this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    ReplacementAction action = ReplacementAction::cancel;

    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    void requestNeedsUserApproval(const Request&) override { add("approval"); }
    void requestDidFinish(const Request&, RequestResult) override { add("finished"); }
    void requestDidFail(const Request&, const kv::Error& error) override {
        {
            // The description is stored before add() announces the failure, because that event
            // ends the wait and the test may read the description at once. The lock ends with its
            // block, since add() takes the same mutex.
            std::lock_guard lock(mutex);
            description = error.description;
        }
        // Domain and code form one text, such as "failed KestrelvaneActivation 2", which the tests
        // compare directly.
        add("failed " + error.domain + " " + std::to_string(error.code));
    }
    std::string description;  // of the last failure
    ReplacementAction actionForReplacing(const Request&, const ExtensionProperties& existing,
                                         const ExtensionProperties& replacement) override {
        add("replace? " + existing.bundleVersion + " -> " + replacement.bundleVersion);
        return action;
    }
    /// The events once the request ended (finished or failed).
    std::vector<std::string> waitForEnd() {
        std::unique_lock lock(mutex);
        // If the request does not end within 10 seconds, the events so far are returned, and the
        // comparison in the test then fails and prints them.
        changed.wait_for(lock, 10s, [&] {
            return !events.empty() && (events.back() == "finished" || events.back().starts_with("failed"));
        });
        return events;
    }
};

class SystemdBackendTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so it is destroyed first and the scripts' folder outlives the thread
    // that runs them.
    kv::async::EventLoopThread thread{"systemd-backend"};

    std::filesystem::path script(const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        // The temporary stream is closed at the end of the statement, before the script can be
        // run; Linux refuses to execute a file that is open for writing. A second script of the
        // same name replaces the first.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    /// A backend whose pkcheck, pkexec, systemctl and helper exit with the given statuses.
    std::shared_ptr<SystemdBackend> backend(int pkcheck, int pkexec, int helper, int isActive) {
        // The callback runner calls its argument directly, so the delegate hears its answers
        // without a hop to another executor. Each call rewrites the four scripts, so the previous
        // backend must have finished its request.
        return std::make_shared<SystemdBackend>(
            thread.executor(), [](std::function<void()> f) { f(); }, settings(pkcheck, pkexec, helper, isActive));
    }
    SystemdSettings settings(int pkcheck, int pkexec, int helper, int isActive) {
        SystemdSettings s;
        // 0.2.0 is the version on offer; a test that wants a replacement puts an older one into
        // the drop-in.
        s.identity = {"com.quorvalis.kestrelvane.ext", "0.2.0"};
        s.helperProgram = script("helper", "exit " + std::to_string(helper));
        // pkexec runs the program it is given unless it answers for the user itself.
        s.privilege.pkexec = script("pkexec", pkexec == 0 ? "\"$@\"" : "exit " + std::to_string(pkexec));
        s.privilege.pkcheck = script("pkcheck", "exit " + std::to_string(pkcheck));
        s.privilege.forcePkexec = true;
        // This one status answers every systemctl call, whatever its arguments.
        s.systemctl = script("systemctl", "exit " + std::to_string(isActive));
        // The file does not exist until a test writes it, so the backend first sees a machine with
        // nothing installed.
        s.dropIn = dir.path() / "50-kestrelvane-app.conf";
        return s;
    }
    std::vector<std::string> activate(const std::shared_ptr<SystemdBackend>& b,
                                      ReplacementAction action = ReplacementAction::cancel) {
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->action = action;
        b->submitRequest(Request::activation("com.quorvalis.kestrelvane.ext"), delegate);
        // The caller's pointer keeps the backend alive until the request has ended or the wait has
        // timed out.
        return delegate->waitForEnd();
    }
};

TEST_F(SystemdBackendTest, PolkitAndHelperAnswersBecomeRequestAnswers) {
    using V = std::vector<std::string>;
    // The arguments are the exit statuses of pkcheck, pkexec, the helper and systemctl, in that
    // order. A pkcheck status of 2 adds "approval" before the outcome, while 1 fails the request
    // without asking for approval.
    EXPECT_EQ(activate(backend(0, 0, 0, 0)), V{"finished"});
    EXPECT_EQ(activate(backend(2, 0, 0, 0)), (V{"approval", "finished"})) << "a prompt is pending";
    EXPECT_EQ(activate(backend(1, 0, 0, 0)), V{"failed KestrelvaneActivation 2"}) << "polkit says no";
    EXPECT_EQ(activate(backend(2, 126, 0, 0)), (V{"approval", "failed KestrelvaneActivation 1"})) << "dismissed";
    // pkexec's 127 maps to the same code as a refusal by pkcheck, while 126 above has a code of
    // its own, so a dismissed prompt can be told from a denial.
    EXPECT_EQ(activate(backend(0, 127, 0, 0)), V{"failed KestrelvaneActivation 2"});
    // A helper status of 3, 4 or 5 passes through the pkexec script and becomes the error code of
    // the same number.
    EXPECT_EQ(activate(backend(0, 0, 4, 0)), V{"failed KestrelvaneActivation 4"});
    EXPECT_EQ(activate(backend(0, 0, 5, 0)), V{"failed KestrelvaneActivation 5"});
    EXPECT_EQ(activate(backend(0, 0, 3, 0)), V{"failed KestrelvaneActivation 3"});
}

TEST_F(SystemdBackendTest, AFailureNamesTheProgramItsPathAndWhatItSaid) {
    const auto failure = [&](SystemdSettings s) {
        auto delegate = std::make_shared<RecordingDelegate>();
        // The only pointer to this backend is a temporary that is gone after the statement, so the
        // request has to keep its backend alive by itself.
        std::make_shared<SystemdBackend>(
            thread.executor(), [](std::function<void()> f) { f(); }, std::move(s))
            ->submitRequest(Request::activation("com.quorvalis.kestrelvane.ext"), delegate);
        delegate->waitForEnd();
        // The description is written on the backend's thread, so it is read under the delegate's
        // mutex.
        std::lock_guard lock(delegate->mutex);
        return delegate->description;
    };
    auto missing = settings(0, 0, 0, 0);
    // The folder does not exist either. A shell also exits with 127 for a missing program, the
    // status that means not authorized for pkexec, so this message has to come from somewhere
    // other than that status.
    missing.helperProgram = dir.path() / "libexec" / "kestrelvane-activation-helper";
    EXPECT_EQ(failure(missing), missing.helperProgram.string() + ": the program is not installed");

    auto talking = settings(0, 0, 0, 0);
    // The helper prints two lines, and only the last may appear in the message. The escape
    // character in it must be replaced by a space, which explains the three spaces in the expected
    // text.
    talking.helperProgram = script("helper-talks", "echo first >&2; echo 'systemctl: unit \033 not found' >&2; exit 3");
    EXPECT_EQ(failure(talking), talking.helperProgram.string() + ": exit status 3 (systemctl: unit   not found)");

    auto refused = settings(0, 0, 0, 0);
    // The words come from pkexec, but the message still names the helper, the program that was to
    // be run.
    refused.privilege.pkexec = script("pkexec-refuses", "echo 'Error executing command as another user' >&2; exit 127");
    EXPECT_EQ(failure(refused),
              refused.helperProgram.string() + ": not authorized (Error executing command as another user)");
}

TEST_F(SystemdBackendTest, AnInstalledUnitIsReplacedOrKeptRunning) {
    using V = std::vector<std::string>;
    // The scripts never change this file, so each request below finds version 0.1.0 installed.
    std::ofstream(dir.path() / "50-kestrelvane-app.conf") << dropInContent(1000, "0.1.0");
    EXPECT_EQ(activate(backend(0, 0, 0, 0), ReplacementAction::replace), (V{"replace? 0.1.0 -> 0.2.0", "finished"}));
    // Kept and active: cancelled at once. Kept but stopped: started, then cancelled.
    EXPECT_EQ(activate(backend(0, 0, 0, 0)), (V{"replace? 0.1.0 -> 0.2.0", "failed KestrelvaneActivation 10"}));
    EXPECT_EQ(activate(backend(0, 0, 0, 3)), (V{"replace? 0.1.0 -> 0.2.0", "failed KestrelvaneActivation 10"}));
    // Same start as the line before, but the helper fails with 4. That error must be reported in
    // place of the cancellation code 10, because the kept unit is not running.
    EXPECT_EQ(activate(backend(0, 0, 4, 3)), (V{"replace? 0.1.0 -> 0.2.0", "failed KestrelvaneActivation 4"}))
        << "kept but it does not start";
}

// A socket file at a path too long for a socket address (made with mknod: bind cannot make one).
TEST(LineClientTest, ASocketPathTooLongForAnAddressFailsAtOnce) {
    TempDir dir;
    // A Unix socket address on Linux has room for 108 bytes, so the folder's name alone is too
    // long, whatever the temporary directory is.
    const auto folder = dir.path() / std::string(120, 'd');
    std::filesystem::create_directories(folder);
    const auto path = folder / "control.sock";
    // The file must exist and be a socket; otherwise the exchange could fail for that reason and
    // never get to the length of the path.
    ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0) << std::strerror(errno);
    asio::io_context io;
    std::optional<LineAnswer> answer;
    asio::co_spawn(io, exchangeLine(LineEndpoint{path, {::geteuid()}, 5s}, {{"command", "status"}}),
                   [&](std::exception_ptr error, LineAnswer a) {
                       // If the exchange throws, answer stays empty, which the first assertion
                       // below reports separately from an error it returned.
                       if (!error) answer = std::move(a);
                   });
    const auto start = std::chrono::steady_clock::now();
    // run_for returns as soon as no work is left, so the 10 seconds are spent only if the exchange
    // hangs.
    io.run_for(10s);
    ASSERT_TRUE(answer) << "the exchange threw";
    ASSERT_TRUE(answer->error);
    EXPECT_TRUE(hasCode(*answer->error, ErrorCode::controlUnavailable)) << answer->error->text();
    // The exchange has a time-out of 5 seconds, so finishing in under 3 shows that the path itself
    // was refused.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "not a time-out";
}

// ---- packaging

bool haveTool(const char* name) {
    // command -v is a shell builtin, hence std::system. The name goes into the command unquoted,
    // so pass plain program names only.
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The build defines this path, so the packaging tests read the unit and policy it generated, not
// installed copies.
const std::filesystem::path kBuildTree = KV_PACKAGING_BUILD_TREE;

// The supervisor executes the extension with only the extension's capabilities, in every set,
// and with no_new_privs. The "extension" here records what it holds and exits with status 1,
// which the supervisor does not restart.
TEST(SupervisorTest, TheExtensionGetsOnlyItsCapabilities) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    TempDir dir;
    const auto program = dir.path() / "extension";
    const auto record = dir.path() / "capabilities";
    {
        std::ofstream out(program);
        // A call with --cleanup leaves without writing, so it cannot disturb the record. Exit
        // status 1 ends the supervision, which lets the foreground supervisor return.
        out << "#!/bin/sh\n[ \"$1\" = --cleanup ] && exit 0\n"
            << "grep -E '^(CapBnd|CapPrm|CapEff|CapInh|CapAmb|NoNewPrivs):' /proc/self/status > '" << record.string()
            << "'\nexit 1\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto supervised =
        kv::testing::runCommand({KV_SUPERVISOR_BINARY, "--foreground", "--run-dir", (dir.path() / "run").string(),
                                 "--extension", program.string(), "--app-user", "0"},
                                30s);
    std::ifstream in(record);
    std::map<std::string, std::uint64_t> held;
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        // The values are hexadecimal after a tab, which stoull skips. NoNewPrivs is 0 or 1 and
        // reads the same in any base.
        held[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
    }
    // Five capability sets and NoNewPrivs. Without this check a missing line would read as 0
    // through operator[], and an extension that never ran would show up only as odd values.
    ASSERT_EQ(held.size(), 6u) << supervised.output;
    // Computed with the program's own functions, so a change to the capability list needs no
    // change here.
    const auto wanted = planCapabilities(extensionCapabilities()).keep;
    for (const char* set : {"CapBnd", "CapPrm", "CapEff", "CapInh", "CapAmb"}) EXPECT_EQ(held[set], wanted) << set;
    EXPECT_EQ(held["NoNewPrivs"], 1u);
}

// A detached supervisor's standard error is its log: what the extension says before it is
// ready (why its start is slow, or fails) is read there, once, and its last lines end the line
// that a failed start leaves its caller.
TEST(SupervisorTest, TheExtensionsOwnLinesGoToTheDetachedSupervisorsLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    TempDir dir;
    const auto program = dir.path() / "extension";
    // The script reports one line and exits before it ever signals readiness, which makes the
    // start fail.
    std::ofstream(program) << "#!/bin/sh\n[ \"$1\" = --cleanup ] && exit 0\n"
                           << "echo 'kestrelvane-ext: the capture took 9 s' >&2\nexit 1\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto run = dir.path() / "run";
    const auto started = kv::testing::runCommand({KV_SUPERVISOR_BINARY, "--start", "--run-dir", run.string(),
                                                  "--extension", program.string(), "--app-user", "0"},
                                                 30s);
    // Exit code 3 is how --start tells its caller that the extension did not come up. The quoted
    // last line below lacks the "kestrelvane-ext: " prefix that the log keeps.
    EXPECT_EQ(started.exitCode, 3) << started.output;
    // Its caller (the application) passes that line on as the start's failure.
    EXPECT_NE(
        started.output.find("did not come up (its exits: " + kv::activation::SupervisorPaths{run}.exits().string() +
                            "; its last lines: \"the capture took 9 s\")"),
        std::string::npos)
        << started.output;
    std::ifstream in(kv::activation::SupervisorPaths{run}.log());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search text includes the prefix, so a quotation of the line without it does not count as
    // a second copy.
    const auto at = log.find("kestrelvane-ext: the capture took 9 s");
    ASSERT_NE(at, std::string::npos) << log;
    // The search continues one character after the first match, so any second copy fails the test.
    EXPECT_EQ(log.find("kestrelvane-ext: the capture took 9 s", at + 1), std::string::npos) << log;
}

// The supervisor's descriptor store: what the running extension stores comes back to the next
// one as systemd passes it (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID), one descriptor per name, at
// most 64, and only from the extension's own pid. The "extension" here (Python, for its
// SCM_RIGHTS) stores on its first run and records what it got on its second, then exits with
// status 1.
TEST(SupervisorTest, TheDescriptorStoreKeepsOnlyTheExtensionsDescriptorsWithinItsBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!haveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    const auto program = dir.path() / "extension";
    const auto record = dir.path() / "record";
    {
        std::ofstream out(program);
        // The first run tries the store's rules one by one. It must refuse a descriptor from a
        // forked child, a name with a colon (the separator in LISTEN_FDNAMES) and a message with
        // two descriptors. "gone" is stored and removed again, then "again" and n0 to n62 fill all
        // 64 places. Storing "again" once more only replaces it, and "over" finds no room. Exit
        // status 0 gets the program started a second time, and status 1 then ends the supervision.
        out << "#!/usr/bin/env python3\n"
               "import os, socket, sys\n"
               "if sys.argv[1:] == ['--cleanup']: sys.exit(0)\n"
               "count = int(os.environ.get('LISTEN_FDS', '0'))\n"
               "opened = all(os.path.exists(f'/proc/self/fd/{3 + i}') for i in range(count))\n"
               "with open('"
            << record.string()
            << "', 'a') as f:\n"
               "    f.write(f\"{count}|{os.environ.get('LISTEN_FDNAMES', '')}|\"\n"
               "            f\"{os.environ.get('LISTEN_PID') == "
               "str(os.getpid())}|{opened}|{os.environ.get('FDSTORE')}\\n\")\n"
               "notify = os.environ['NOTIFY_SOCKET']\n"
               "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
               "s.connect(notify)\n"
               "if count:\n"
               "    sys.exit(1)\n"
               "pipes = [os.pipe() for _ in range(66)]\n"
               "if os.fork() == 0:\n"
               "    socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=child'], [pipes[0][0]])\n"
               "    os._exit(0)\n"
               "os.wait()\n"
               "socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=bad:name'], [pipes[0][0]])\n"
               "socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=many'], [p[0] for p in pipes[:2]])\n"
               "socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=gone'], [pipes[0][0]])\n"
               "s.send(b'FDSTOREREMOVE=1\\nFDNAME=gone')\n"
               "socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=again'], [pipes[0][0]])\n"
               "for i in range(63):\n"
               "    socket.send_fds(s, [f'FDSTORE=1\\nFDNAME=n{i}'.encode()], [pipes[i][1]])\n"
               "socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=again'], [pipes[1][0]])\n"
               "socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=over'], [pipes[2][0]])\n"
               "s.send(b'READY=1')\n"
               "import time; time.sleep(0.5)\n"
               "sys.exit(0)\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto supervised =
        kv::testing::runCommand({KV_SUPERVISOR_BINARY, "--foreground", "--run-dir", (dir.path() / "run").string(),
                                 "--extension", program.string(), "--app-user", "0"},
                                30s);
    std::ifstream in(record);
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    // Each start appends one line, so two lines mean exactly one restart.
    ASSERT_EQ(runs.size(), 2u) << supervised.output;
    // The fields are the count, the names, whether LISTEN_PID matched, whether the descriptors
    // were open, and the announced limit. With no descriptors "opened" is True, as a check over
    // nothing holds.
    EXPECT_EQ(runs[0], "0||False|True|64") << "nothing is passed before anything was stored";
    // Stored again, a name is replaced and goes last.
    std::string names;
    // Builds "n0:" to "n62:", and "again" makes the 64th name. Its place at the end shows that the
    // replacement moved it behind the others.
    for (int i = 0; i < 63; ++i) names += "n" + std::to_string(i) + ":";
    EXPECT_EQ(runs[1], "64|" + names + "again|True|True|64") << supervised.output;
    // A refusal must leave a trace in the supervisor's output, with the name and the reason, or an
    // extension's author could not find out why a descriptor did not return.
    EXPECT_NE(supervised.output.find("\"many\" came with 2 descriptors, not one"), std::string::npos)
        << supervised.output;
    EXPECT_NE(supervised.output.find("the descriptor store is full; \"over\" was refused"), std::string::npos)
        << supervised.output;
    // The stored descriptors are given up when the supervision ends, and the count confirms that
    // the store was full.
    EXPECT_NE(supervised.output.find("dropping the 64 descriptors"), std::string::npos) << supervised.output;
}

/// One command to the supervisor of `runDirectory`; its answer, or nothing.
std::optional<nlohmann::json> askSupervisor(const std::filesystem::path& runDirectory, const std::string& command) {
    asio::io_context io;
    std::optional<nlohmann::json> answer;
    // The exchange may take 45 seconds because awaitReady can be a long wait. The loop below
    // allows 50, so the exchange's own time-out comes first.
    asio::co_spawn(io, exchangeLine(LineEndpoint{runDirectory / "supervisor.sock", {0}, 45s}, {{"command", command}}),
                   [&](std::exception_ptr error, LineAnswer a) {
                       // An exception and an answer without an object both leave the result empty,
                       // so the callers check it before reading fields.
                       if (!error && a.object) answer = std::move(a.object);
                   });
    io.run_for(50s);
    return answer;
}

/// The held capability sets of a process, by their /proc/<pid>/status names.
std::map<std::string, std::uint64_t> heldCapabilities(const std::filesystem::path& status) {
    std::ifstream in(status);
    std::map<std::string, std::uint64_t> held;
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        const auto name = line.substr(0, colon);
        // The name is tested before the value is parsed, since other lines hold text such as the
        // program's name, on which stoull would throw. If the file cannot be read, the map stays
        // empty.
        if (name.starts_with("Cap") || name == "NoNewPrivs")
            held[name] = std::stoull(line.substr(colon + 1), nullptr, 16);
    }
    return held;
}

// The real extension under the supervisor, in a network namespace of its own: with exactly
// the kept capabilities it loads the kernel relay's program and the connect-time identity
// program (attached to a cgroup of the test's own) and attaches them, as its status line
// (sd_notify STATUS=, which the supervisor answers with) and the fields beside it say.
TEST(SupervisorTest, TheSupervisedExtensionRunsTheKernelRelay) {
    std::string reason;
    // Declared before the supervisor, as are the cgroup and the folder, so the supervisor is
    // destroyed first and never outlives what it works in.
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    TempDir dir;
    const auto run = dir.path() / "run";
    // nsenter, not `ip netns exec`: that mounts a sysfs of its own, without the cgroups.
    kv::testing::BackgroundProcess supervisor(
        {"nsenter", "--net=/run/netns/" + ns->name(), "env", kv::testing::thisProgramAsApplication(),
         "KV_EXT_RELAY=kernel", "KV_EXT_IDENTITY_CGROUP=" + cgroup->path(), KV_SUPERVISOR_BINARY, "--foreground",
         "--run-dir", run.string(), "--extension", KV_EXT_BINARY, "--app-user", "0"});
    ASSERT_TRUE(supervisor.started());
    // The socket file appears when the supervisor can be asked; connecting before that would fail.
    ASSERT_TRUE(kv::testing::pollUntil([&] { return std::filesystem::exists(run / "supervisor.sock"); }, 20s));
    // Asked before status, so the fields read below describe an extension that has finished
    // starting.
    const auto ready = askSupervisor(run, "awaitReady");
    ASSERT_TRUE(ready && ready->value("ok", false)) << (ready ? ready->dump() : "no answer");
    const auto status = askSupervisor(run, "status");
    ASSERT_TRUE(status && status->value("extensionReady", false)) << (status ? status->dump() : "no answer");
    const auto text = status->value("extensionStatus", std::string());
    // A build without libbpf cannot load the programs at all, so this is a reason to skip and not
    // a failure.
    if (text.find("built without libbpf") != std::string::npos) GTEST_SKIP() << text;
    // The text says: forwarding by kernel (BPF sockmap); process identification by BPF, with the
    // cgroup's path. The whole line is compared, so any change to the wording in the extension has
    // to be made here too.
    EXPECT_EQ(text, "转发方式: kernel (BPF sockmap); 进程识别: BPF (cgroup " + cgroup->path() + ")");
    EXPECT_EQ(status->at("extensionCapture"),
              (nlohmann::json{{"identification", "connect-notes"}, {"scope", "named"}}));

    const auto pid = status->at("extensionPid").get<int>();
    // nsenter changed only the network namespace, so the reported pid is valid in this process's
    // /proc as well.
    auto held = heldCapabilities("/proc/" + std::to_string(pid) + "/status");
    const auto kept = planCapabilities(extensionCapabilities()).keep;
    for (const char* set : {"CapBnd", "CapPrm", "CapEff", "CapInh", "CapAmb"}) EXPECT_EQ(held[set], kept) << set;
    EXPECT_EQ(held["NoNewPrivs"], 1u);
}

TEST(PackagingTest, UnitPassesSystemdAnalyze) {
    if (!haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    const auto unit = kBuildTree / "kestrelvane-ext.service";
    // Standard error is merged into the output because systemd-analyze reports there, and the log
    // level limits it to warnings and worse. Manual pages are not checked, as they need not be
    // installed.
    const std::string command =
        "SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no '" + unit.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    // A warning can leave the exit status at 0, so the output is searched as well. Messages about
    // other units of the machine do not fail the test.
    EXPECT_EQ(output.find("kestrelvane-ext.service"), std::string::npos) << output;
}

TEST(PackagingTest, UnitGrantsTheSupervisorsCapabilities) {
    std::ifstream in(kBuildTree / "kestrelvane-ext.service");
    // Only these names are accepted. A capability newly added to the unit stops the test until it
    // is entered here with its number.
    const std::map<std::string, int> numbers{{"CAP_CHOWN", CAP_CHOWN},
                                             {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
                                             {"CAP_NET_ADMIN", CAP_NET_ADMIN},
                                             {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
                                             {"CAP_NET_RAW", CAP_NET_RAW},
                                             {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
                                             {"CAP_BPF", CAP_BPF},
                                             {"CAP_PERFMON", CAP_PERFMON},
                                             {"CAP_SETUID", CAP_SETUID},
                                             {"CAP_SETGID", CAP_SETGID}};
    std::map<std::string, CapabilityMask> granted;
    for (std::string line; std::getline(in, line);) {
        for (const char* key : {"CapabilityBoundingSet", "AmbientCapabilities"}) {
            // A search limited to position 0 is a test for a prefix, so comments and other keys
            // are passed over.
            if (line.rfind(std::string(key) + "=", 0) != 0) continue;
            std::istringstream names(line.substr(std::strlen(key) + 1));
            for (std::string name; names >> name;) {
                auto found = numbers.find(name);
                ASSERT_NE(found, numbers.end()) << name;
                // Each name sets the bit of its number: CAP_NET_ADMIN is 12 and gives 0x1000.
                // Several lines with the same key add up.
                granted[key] |= CapabilityMask{1} << found->second;
            }
        }
    }
    // Compared for equality, so a capability too many in the unit fails just as one too few does.
    EXPECT_EQ(granted["CapabilityBoundingSet"], extensionCapabilities());
    EXPECT_EQ(granted["AmbientCapabilities"], extensionCapabilities());
    // The kernel relay's program and maps.
    for (const char* key : {"CapabilityBoundingSet", "AmbientCapabilities"})
        EXPECT_TRUE(granted[key] & (CapabilityMask{1} << CAP_BPF)) << key;
}

TEST(PackagingTest, PolicyIsWellFormedAndNamesBothPrograms) {
    const auto policy = kBuildTree / "com.quorvalis.kestrelvane.policy";
    std::ifstream in(policy);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The two program paths begin at a slash inside the path, so they match wherever the build
    // tree lies.
    for (const char* needle :
         {"<action id=\"com.quorvalis.kestrelvane.activation\">",
          "<action id=\"com.quorvalis.kestrelvane.supervisor\">", "<allow_active>auth_admin_keep</allow_active>",
          "/platform/activation/kestrelvane-activation-helper</annotate>",
          "/platform/activation/kestrelvane-supervisor</annotate>"})
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    // The text was checked above, so a missing xmllint skips only the check that the file is well
    // formed.
    if (!haveTool("xmllint")) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
    // --nonet stops xmllint from fetching a document type over the network, and --noout leaves
    // only errors to print.
    const std::string command = "xmllint --noout --nonet '" + policy.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // pkaction only lists policies polkitd has loaded from /usr/share/polkit-1/actions, so the
    // build tree's copy cannot be checked with it.
}

}  // namespace
}  // namespace kv::activation

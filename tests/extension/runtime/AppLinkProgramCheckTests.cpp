// Which programs the extension lets talk on its link and control sockets: not a program that
// lends a connection to an allowed one, and still the application after its file was replaced
// on disk (an upgrade). kv-link-probe plays the other programs.

#include "tests/support/AppProgram.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/Files.hpp"
#include "public/AppExtensionProtocols.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestApp.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProbe = KV_LINK_PROBE;

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path controlSocket(const kv::testing::ExtensionProcess& ext) {
    return ext.runDirectory() / "provider-control.sock";
}

// A program that may not link lends a connection from an allowed one and talks on it: its child
// connects, then executes an allowed program that keeps the connection ("fork"), or its child
// executes the application, which connects the socket it inherited ("lend": whenever the
// extension looks, the process that connected runs the application). Every holder of the
// connection is checked, so the lender is refused on both sockets, every time. Where the
// lender is allowed too, the same moves are answered: the probe would see an acceptance.
TEST(AppLinkProgramCheck, AConnectionLentByAnAllowedProgramIsRefused) {
    if (!fs::exists("/usr/bin/sleep")) GTEST_SKIP() << "/usr/bin/sleep is needed as the allowed program";
    kv::testing::TempDir dir("kv-probe");
    // The lender: a copy of the probe, so another file than the allowed one.
    const auto lender = dir.path() / "lender";
    fs::copy_file(kProbe, lender);
    struct Case {
        const char* name;
        const char* how;
        bool lenderAllowed;
        const char* expected;
    } cases[] = {
        {"the child connects, then executes an allowed program", "fork", false, "answered 0 refused 20 failed 0"},
        {"the child executes the application, which connects", "lend", false, "answered 0 refused 20 failed 0"},
        {"the lender is allowed too", "lend", true, "answered 20 refused 0 failed 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string programs = kv::testing::thisProgram() + ":/usr/bin/sleep:" + kProbe;
        if (c.lenderAllowed) programs += ":" + lender.string();
        kv::testing::ExtensionProcess ext({{kv::testing::kAppProgramVariable, programs}}, {},
                                          kv::testing::kTestingExtension);
        ASSERT_TRUE(ext.waitReady());
        for (const auto& [kind, socket] :
             {std::pair{"link", ext.socketPath()}, std::pair{"control", controlSocket(ext)}}) {
            SCOPED_TRACE(kind);
            const auto report = dir.path() / (std::string(c.how) + "-" + kind + ".report");
            std::vector<std::string> command{lender.string(), c.how, kind, socket.string(), "20", report.string()};
            if (std::string(c.how) == "fork")
                command.insert(command.end(), {"/usr/bin/sleep", "30"});
            else
                command.push_back(kProbe);
            const auto started = std::chrono::steady_clock::now();
            const auto run = kv::testing::runCommand(command, 120s);
            ASSERT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(contents(report), c.expected);
            std::printf("[ measure ] %s, %s: %s in %lld ms\n", c.name, kind, contents(report).c_str(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count()));
        }
        // The application itself is still answered on both, for more requests than a user's places.
        kv::testing::TestApp app(ext.socketPath());
        EXPECT_EQ(app.call(kv::ProviderCommunicationSelectors::initExtension), kv::ipc::Values{kv::ipc::Value(true)});
        for (int i = 0; i < 10; ++i) {
            auto status = kv::testing::providerControl(controlSocket(ext), {{"command", "status"}});
            ASSERT_TRUE(status && status->value("ok", false)) << (status ? status->dump() : "no answer");
        }
    }
}

/// How the running program was started.
enum class Launch {
    direct,
    ownUserNamespace,  // in a user namespace of its own
    // Another program of root's, bind-mounted over the application's path in a mount namespace
    // of its own and then removed, run from this namespace through that one's /proc/<pid>/root.
    boundInAnotherMountNamespace,
};

/// The way a file is put at the application's path, and what it was before.
struct Upgrade {
    const char* name;
    const char* kind;             // the socket the running program talks on
    bool runsFromAppPath = true;  // else from a path beside it, which is then removed
    bool replaced = true;         // the file at the application's path is replaced by a copy
    uid_t oldOwner = 0;
    fs::perms oldMode = fs::perms(0755);
    bool oldKeptElsewhere = false;  // a hard link to the old file stays
    Launch launch = Launch::direct;
    bool extensionOwnMount = false;  // the extension sees the application's folder on a mount of its own
    const char* expected = "answered";
};

/// Copies the probe to `to` (a new file, so a new inode) with this owner and mode.
void install(const fs::path& to, uid_t owner, fs::perms mode) {
    fs::copy_file(kProbe, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(to.c_str(), owner, static_cast<gid_t>(-1)), 0);
    fs::permissions(to, mode);
}

// The running application's file is replaced (cp, then mv: a new inode) and the extension starts
// again: the running program, now a removed file, is still the application. A file that was not
// the application's (another owner, writable by its group or others, still linked elsewhere,
// removed from another path, or another program that only bore the application's path in a
// mount namespace of its own) is refused, and so is a process in a user namespace of its own.
TEST(AppLinkProgramCheck, TheRunningApplicationIsAcceptedAfterItsFileWasReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "the old files get other owners";
    const Upgrade cases[] = {
        {.name = "the installed file, unchanged", .kind = "link", .replaced = false},
        {.name = "replaced by a copy", .kind = "link"},
        {.name = "replaced by a copy, on the control socket", .kind = "control"},
        // The application's folder is looked up where the application runs, not where the
        // extension does (a service manager's private mounts).
        {.name = "replaced by a copy, the extension's folder on a mount of its own",
         .kind = "link",
         .extensionOwnMount = true},
        {.name = "the old file was another user's", .kind = "link", .oldOwner = 65534, .expected = "refused"},
        {.name = "the old file was writable by others",
         .kind = "link",
         .oldMode = fs::perms(0777),
         .expected = "refused"},
        {.name = "the old file was writable by its group",
         .kind = "link",
         .oldMode = fs::perms(0775),
         .expected = "refused"},
        {.name = "the old file runs in a user namespace of its own",
         .kind = "link",
         .launch = Launch::ownUserNamespace,
         .expected = "refused"},
        {.name = "another program of root's, bind-mounted over the path in another mount namespace",
         .kind = "control",
         .runsFromAppPath = false,
         .replaced = false,  // a mount over a path that an upgrade renames over goes with it
         .launch = Launch::boundInAnotherMountNamespace,
         .expected = "refused"},
        {.name = "the old file is still linked elsewhere",
         .kind = "link",
         .oldKeptElsewhere = true,
         .expected = "refused"},
        {.name = "another program, removed from another path",
         .kind = "link",
         .runsFromAppPath = false,
         .expected = "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::testing::TempDir dir("kv-upgrade");
        const auto app = dir.path() / "kestrelvane";
        const auto running = c.runsFromAppPath ? app : dir.path() / "other";
        const auto socketFile = dir.path() / "socket", report = dir.path() / "report";
        install(app, 0, fs::perms(0755));
        if (!c.runsFromAppPath) install(running, c.oldOwner, c.oldMode);
        if (c.runsFromAppPath) install(app, c.oldOwner, c.oldMode);
        std::vector<std::string> command{running.string(), "wait", c.kind, socketFile.string(), report.string()};
        kv::testing::BackgroundProcess mountHolder;
        if (c.launch == Launch::ownUserNamespace) {
            command.insert(command.begin(), {"unshare", "--user", "--map-root-user"});
        } else if (c.launch == Launch::boundInAnotherMountNamespace) {
            const auto mounted = dir.path() / "mounted";
            ASSERT_TRUE(mountHolder.start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                           "mount --bind \"$0\" \"$1\" && touch \"$2\" && exec sleep 600",
                                           running.string(), app.string(), mounted.string()}));
            ASSERT_TRUE(kv::testing::pollUntil([&] { return fs::exists(mounted); })) << "cannot bind-mount";
            command.front() = "/proc/" + std::to_string(mountHolder.pid()) + "/root" + app.string();
        }
        kv::testing::BackgroundProcess program(command);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(kv::testing::pollUntil([&] { return fs::exists(report.string() + ".waiting"); }));

        if (c.oldKeptElsewhere) fs::create_hard_link(app, dir.path() / "kept");
        if (c.replaced) {
            install(dir.path() / "kestrelvane.new", 0, fs::perms(0755));
            fs::rename(dir.path() / "kestrelvane.new", app);
        }
        if (!c.runsFromAppPath) fs::remove(running);
        // The extension that starts now knows only the file at the path.
        std::vector<std::string> launcher;
        if (c.extensionOwnMount)
            launcher = {"unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "sh",
                        "-c",
                        "mount --bind \"$1\" \"$1\" && exec \"$2\"",
                        "sh",
                        dir.path().string()};
        kv::testing::ExtensionProcess ext({{kv::testing::kAppProgramVariable, app.string()}}, launcher,
                                          kv::testing::kTestingExtension);
        ASSERT_TRUE(ext.waitReady());
        const auto socket = std::string(c.kind) == "link" ? ext.socketPath() : controlSocket(ext);
        std::ofstream(socketFile) << socket.string();
        ::kill(program.pid(), SIGUSR1);
        ASSERT_TRUE(kv::testing::pollUntil([&] { return fs::exists(report); }, 20s));
        EXPECT_EQ(contents(report), c.expected);
    }
}

}  // namespace

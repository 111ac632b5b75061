// The profile the extension keeps in the run folder, read back at its start as untrusted input.

#include "extension/RestartCaptureSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace restart_capture {
namespace {

// The kept profile is read as untrusted input: a file that is not a private file of root (open to
// its group or others, another user's, a link), is too large, or does not read is ignored (with
// a line saying why) and the tunnel waits for the application; a good one starts the tunnel
// before any application links. A good one beside another running extension, which holds the
// capture, starts no tunnel: the link serves, and the extension is not said to be ready.
TEST_F(RestartCapture, AKeptProfileStartsTheTunnelOnlyWhenItReads) {
    enum class Shape { plain, oversized, otherOwner, link, besideAnother };
    struct Case {
        const char* name;
        std::string contents;
        mode_t mode;
        Shape shape;
        const char* status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"good", profile(), 0600, Shape::plain, "running", "deciding by the kept profile"},
        {"not a profile", "<ProxyProfile><RuleList><Rule>", 0600, Shape::plain, "stopped", "does not read"},
        {"readable by others", profile(), 0644, Shape::plain, "stopped", "not a private file"},
        {"readable by its group", profile(), 0640, Shape::plain, "stopped", "not a private file"},
        {"another user's", profile(), 0600, Shape::otherOwner, "stopped", "not a private file"},
        {"a link to a good file", profile(), 0600, Shape::link, "stopped", "cannot be opened"},
        {"too large", "", 0600, Shape::oversized, "stopped", "is larger than"},
        {"beside another running extension", profile(), 0600, Shape::besideAnother, "stopped",
         "held by another running extension"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::testing::TempDir dir;
        const auto run = dir.path() / "run";
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0755);
        const auto file = run / "applied-profile";
        // A link's target is a good file of root's beside the run folder.
        const auto written = c.shape == Shape::link ? dir.path() / "elsewhere" : file;
        {
            std::ofstream out(written, std::ios::binary);
            out << c.contents;
        }
        if (c.shape == Shape::oversized) std::filesystem::resize_file(written, 16 * 1024 * 1024 + 1);
        if (c.shape == Shape::otherOwner) {
            ASSERT_EQ(::chown(written.c_str(), 65534, 65534), 0);
        }
        if (c.shape == Shape::link) std::filesystem::create_symlink(written, file);
        ::chmod(written.c_str(), c.mode);
        const auto log = dir.path() / "ext.log";
        std::optional<kv::testing::ExtensionProcess> running;
        if (c.shape == Shape::besideAnother) {
            const auto otherRun = dir.path() / "other-run";
            keepProfile(otherRun, profile());
            running.emplace(std::map<std::string, std::string>{{"KESTRELVANE_RUN_DIR", otherRun.string()}},
                            std::vector<std::string>{"ip", "netns", "exec", ns->name()});
            ASSERT_TRUE(running->waitReady(20s));
            ASSERT_TRUE(ns->hasTable());
        }
        kv::testing::ExtensionProcess ext(
            {{"KESTRELVANE_RUN_DIR", run.string()}},
            {"ip", "netns", "exec", ns->name(), "sh", "-c", "exec \"$0\" 2>>" + log.string()});
        ASSERT_TRUE(ext.waitReady(20s)) << textOf(log);
        auto status = kv::testing::providerControl(run / "provider-control.sock", {{"command", "status"}});
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->value("status", std::string()), c.status);
        EXPECT_EQ(ns->hasTable(), std::string(c.status) == "running" || running.has_value());
        EXPECT_NE(textOf(log).find(c.says), std::string::npos) << textOf(log);
        EXPECT_EQ(textOf(log).find("kestrelvane-ext: ready") != std::string::npos, c.shape != Shape::besideAnother)
            << textOf(log);
        ext.signal(SIGTERM);
        ASSERT_TRUE(ext.waitExit(10s).has_value());
    }
}

}  // namespace
}  // namespace restart_capture

// Where the application's log files go, from the environment.

#include "app/Models/AppLog.hpp"

#include "support/AppEnvironment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using kv::testing::ScopedEnv;

TEST(AppLog, LogsDirectoryFollowsTheStateHomeOrTheHomeFolder) {
    struct Case {
        std::optional<std::string> stateHome, home;
        std::string expected;
    };
    const Case cases[] = {
        {"/var/tmp/state", "/home/ann", "/var/tmp/state/Kestrelvane"},
        {"relative/state", "/home/ann", "/home/ann/.local/state/Kestrelvane"},  // only an absolute path counts
        {"", "/home/ann", "/home/ann/.local/state/Kestrelvane"},
        {std::nullopt, "/home/ann", "/home/ann/.local/state/Kestrelvane"},
    };
    for (const auto& c : cases) {
        ScopedEnv state("XDG_STATE_HOME", c.stateHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(kv::app::logsDirectory(), c.expected) << c.stateHome.value_or("(unset)");
    }
    // Without HOME the account's home folder is used; some absolute path in any case.
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(kv::app::logsDirectory().is_absolute());
    EXPECT_EQ(kv::app::logsDirectory().filename(), "Kestrelvane");
}

// The extension's settings read from the environment: the log threshold and the programs that
// may link as the application.

#include "extension/core/ExtensionSettings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace {

using kv::log::Level;

// Each case changes the process environment and calls fromEnvironment() again, so the test holds
// only if the value is read afresh on every call. Apart from case, a name must match exactly:
// "loud", the empty string and "warning " with its trailing space all give debug, the same as an
// unset variable.
TEST(ExtensionSettings, LogLevelReadsAnyCaseAndIgnoresUnknownNames) {
    struct Case {
        std::optional<const char*> value;
        Level expected;
    };
    const Case cases[] = {
        {std::nullopt, Level::debug}, {"warning", Level::warning}, {"VERBOSE", Level::verbose},
        {"Info", Level::info},        {"none", Level::none},       {"loud", Level::debug},
        {"", Level::debug},           {"warning ", Level::debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value)
            ::setenv("KV_EXT_LOG_LEVEL", *c.value, 1);
        else
            ::unsetenv("KV_EXT_LOG_LEVEL");
        EXPECT_EQ(kv::ext::ExtensionSettings::fromEnvironment().logLevel, c.expected);
    }
    ::unsetenv("KV_EXT_LOG_LEVEL");
}

TEST(ExtensionSettings, ApplicationProgramsAreTheInstalledOneAndTheAbsolutePathsNamed) {
    using Paths = std::vector<std::filesystem::path>;
    // The application installed beside this program: <prefix>/bin/kestrelvane from
    // <prefix>/libexec/kestrelvane.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // Worked out on the text alone, so nothing has to exist at the result: for a program
    // /p/libexec/kestrelvane/t the parent is /p/libexec/kestrelvane, and two steps up plus
    // bin/kestrelvane gives /p/bin/kestrelvane.
    const auto installed = (self.parent_path() / ".." / ".." / "bin" / "kestrelvane").lexically_normal();
    struct Case {
        std::optional<const char*> value;
        Paths expected;
    };
    // The installed program comes first in every case. The last value splits at its colons into
    // /a/x, relative/y, an empty part, /b/../c/z and another empty part; the relative and empty
    // ones are dropped, and /b/../c/z is expected as /c/z.
    const Case cases[] = {
        {std::nullopt, {installed}},
        {"", {installed}},
        {"/opt/app/kestrelvane", {installed, "/opt/app/kestrelvane"}},
        {"/a/x:relative/y::/b/../c/z:", {installed, "/a/x", "/c/z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value)
            ::setenv("KESTRELVANE_APP_PROGRAM", *c.value, 1);
        else
            ::unsetenv("KESTRELVANE_APP_PROGRAM");
        EXPECT_EQ(kv::ext::ExtensionSettings::fromEnvironment().applicationPrograms, c.expected);
    }
    ::unsetenv("KESTRELVANE_APP_PROGRAM");
}

}  // namespace

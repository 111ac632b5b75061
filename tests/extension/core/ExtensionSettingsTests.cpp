// The extension's settings read from the environment: the log threshold.

#include "extension/core/ExtensionSettings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

using kv::log::Level;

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

}  // namespace

// The composition root: what it builds and how it wires it.

#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/runtime/ExtensionRuntime.hpp"
#include "extension/runtime/IdentificationText.hpp"
#include "extension/service/ProxyConnectionStats.hpp"
#include "extension/service/XPCService.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

namespace {

using kv::ext::ExtensionRuntime;

const std::string kProfile =
    "<ProxyProfile><ProxyList/><RuleList><Rule><enabled>true</enabled><Name>Block</Name>"
    "<Action><type>Block</type></Action><Targets>blocked.test</Targets></Rule></RuleList></ProxyProfile>";

}  // namespace

TEST(ExtensionRuntime, ProvidersWorkWithTheRuntimesOwnObjects) {
    ExtensionRuntime first(ExtensionRuntime::Options{}, kv::testing::systemClock());
    ExtensionRuntime second(ExtensionRuntime::Options{}, kv::testing::systemClock());
    auto env = first.providerEnvironment();
    EXPECT_EQ(env.service, first.service());
    EXPECT_EQ(env.stats, first.statistics());
    EXPECT_EQ(env.resolver, first.resolver());
    EXPECT_EQ(env.tpProvider, first.tpProvider());
    EXPECT_EQ(env.dns, first.dnsHandler());
    EXPECT_EQ(env.scheduler, &first.scheduler());
    EXPECT_FALSE(env.ownExecutablePath.empty());
    // The provider reads the current profile of its own runtime, whenever it asks.
    EXPECT_FALSE(env.profile());
    ASSERT_TRUE(first.profiles()->loadProxyProfileData(kProfile));
    EXPECT_EQ(env.profile(), first.profiles()->proxyProfile());
    EXPECT_FALSE(second.profiles()->proxyProfile());
    EXPECT_NE(first.service(), second.service());
    EXPECT_NE(first.resolver(), second.resolver());
}

// The status line's identification, word for word as the window's rules notice reads it back.
TEST(ExtensionRuntime, TheStatusLineSaysWhichIdentificationRunsAndWhy) {
    using kv::netext::IdentificationStatus;
    struct Case {
        std::optional<IdentificationStatus> status;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::nullopt, ""},
        {IdentificationStatus{std::nullopt, "no cgroup v2 group to attach to", std::nullopt},
         "进程识别: /proc (no cgroup v2 group to attach to)"},
        // The scope is said only behind the kernel's notes.
        {IdentificationStatus{std::nullopt, "was detached", "refused"}, "进程识别: /proc (was detached)"},
        {IdentificationStatus{"/sys/fs/cgroup", "", std::nullopt}, "进程识别: BPF (cgroup /sys/fs/cgroup)"},
        {IdentificationStatus{"/sys/fs/cgroup", "", "the kernel refused to attach mark_named_udp"},
         "进程识别: BPF (cgroup /sys/fs/cgroup); 应用范围: 所有应用 (the kernel refused to attach mark_named_udp)"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ext::identificationText(c.status), c.text);
}

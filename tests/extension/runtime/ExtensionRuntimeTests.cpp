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

// Holds one enabled Block rule and an empty proxy list. The test checks only that a profile is
// present and which runtime holds it, so the rule itself is never exercised.
const std::string kProfile =
    "<ProxyProfile><ProxyList/><RuleList><Rule><enabled>true</enabled><Name>Block</Name>"
    "<Action><type>Block</type></Action><Targets>blocked.test</Targets></Rule></RuleList></ProxyProfile>";

}  // namespace

TEST(ExtensionRuntime, ProvidersWorkWithTheRuntimesOwnObjects) {
    // Two runtimes live side by side in one process, so an object or a profile shared between them
    // would show up in the checks on the second.
    ExtensionRuntime first(ExtensionRuntime::Options{}, kv::testing::systemClock());
    ExtensionRuntime second(ExtensionRuntime::Options{}, kv::testing::systemClock());
    // Taken before a profile is loaded, so the later checks on env.profile() pass only if it looks
    // the profile up on each call instead of keeping a copy from this moment.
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
    // Must be fatal: if the load failed, both sides of the next comparison could be null and it
    // would pass without proving anything.
    ASSERT_TRUE(first.profiles()->loadProxyProfileData(kProfile));
    EXPECT_EQ(env.profile(), first.profiles()->proxyProfile());
    EXPECT_FALSE(second.profiles()->proxyProfile());
    EXPECT_NE(first.service(), second.service());
    EXPECT_NE(first.resolver(), second.resolver());
}

// The status's identification: the sentence for people, word for word, and the same as the
// fields the window reads.
TEST(ExtensionRuntime, TheStatusSaysWhichIdentificationRunsAndWhy) {
    using kv::netext::IdentificationStatus;
    using Facts = kv::CaptureFacts;
    using enum Facts::Identification;
    using enum Facts::Scope;
    struct Case {
        // Empty stands for no status at all, which must give an empty sentence and no facts, as
        // opposed to a status that reports /proc.
        std::optional<IdentificationStatus> status;
        std::string text;
        std::optional<Facts> facts;
    };
    // In these rows, a set first field gives BPF with that path, and an unset one gives /proc with
    // the second field as the reason. A reason in the third or fourth field makes the scope "all"
    // and becomes its explanation; with neither, as in the fourth row, the scope is "named".
    const std::vector<Case> cases{
        {std::nullopt, "", std::nullopt},
        {IdentificationStatus{std::nullopt, "no cgroup v2 group to attach to", std::nullopt,
                              "no cgroup v2 group to attach to"},
         "进程识别: /proc (no cgroup v2 group to attach to)",
         Facts{proc, "no cgroup v2 group to attach to", all, "no cgroup v2 group to attach to"}},
        // The scope is said only behind the kernel's notes; the fields always have it.
        {IdentificationStatus{std::nullopt, "was detached", "refused", std::nullopt}, "进程识别: /proc (was detached)",
         Facts{proc, "was detached", all, "refused"}},
        {IdentificationStatus{"/sys/fs/cgroup", "", std::nullopt, std::nullopt},
         "进程识别: BPF (cgroup /sys/fs/cgroup)", Facts{connectNotes, "", named, ""}},
        {IdentificationStatus{"/sys/fs/cgroup", "", "the kernel refused to attach mark_named_udp", std::nullopt},
         "进程识别: BPF (cgroup /sys/fs/cgroup); 应用范围: 所有应用 (the kernel refused to attach mark_named_udp)",
         Facts{connectNotes, "", all, "the kernel refused to attach mark_named_udp"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::ext::identificationText(c.status), c.text);
        // The expected sentence labels a failure, since the rows have no names of their own.
        EXPECT_EQ(kv::ext::captureFacts(c.status), c.facts) << c.text;
    }
}

// The composition root: what it builds, how it wires it, and that the instances behind the
// named `shared()` accessors are the ones it installed, for its lifetime only.

#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/runtime/ExtensionRuntime.hpp"
#include "extension/service/ProxyConnectionStats.hpp"
#include "extension/service/XPCService.hpp"

#include <gtest/gtest.h>

namespace {

using kv::ext::DNSRuntimeResolver;
using kv::ext::ExtensionRuntime;
using kv::ext::ProxyConnectionStats;
using kv::ext::XPCService;

const std::string kProfile =
    "<ProxyProfile><ProxyList/><RuleList><Rule><enabled>true</enabled><Name>Block</Name>"
    "<Action><type>Block</type></Action><Targets>blocked.test</Targets></Rule></RuleList></ProxyProfile>";

}  // namespace

TEST(ExtensionRuntime, InstallsTheSharedInstancesForItsLifetimeOnly) {
    EXPECT_FALSE(XPCService::shared());
    EXPECT_FALSE(ProxyConnectionStats::shared());
    EXPECT_FALSE(DNSRuntimeResolver::shared());
    {
        ExtensionRuntime runtime(ExtensionRuntime::Options{});
        ASSERT_TRUE(runtime.service() && runtime.statistics() && runtime.resolver());
        EXPECT_EQ(XPCService::shared(), runtime.service());
        EXPECT_EQ(ProxyConnectionStats::shared(), runtime.statistics());
        EXPECT_EQ(DNSRuntimeResolver::shared(), runtime.resolver());
    }
    EXPECT_FALSE(XPCService::shared());
    EXPECT_FALSE(ProxyConnectionStats::shared());
    EXPECT_FALSE(DNSRuntimeResolver::shared());
}

TEST(ExtensionRuntime, ProvidersWorkWithTheRuntimesOwnObjects) {
    ExtensionRuntime first(ExtensionRuntime::Options{});
    ExtensionRuntime second(ExtensionRuntime::Options{});
    auto env = first.providerEnvironment();
    EXPECT_EQ(env.service, first.service());
    EXPECT_EQ(env.stats, first.statistics());
    EXPECT_EQ(env.resolver, first.resolver());
    EXPECT_EQ(env.tpProvider, first.tpProvider());
    EXPECT_EQ(env.dns, first.dnsHandler());
    EXPECT_FALSE(env.ownExecutablePath.empty());
    // The provider reads the current profile of its own runtime, whenever it asks.
    EXPECT_FALSE(env.profile());
    ASSERT_TRUE(first.profiles()->loadProxyProfileData(kProfile));
    EXPECT_EQ(env.profile(), first.profiles()->proxyProfile());
    EXPECT_FALSE(second.profiles()->proxyProfile());
    EXPECT_NE(first.service(), second.service());
    EXPECT_NE(first.resolver(), second.resolver());
    // The later runtime's instances are the installed ones.
    EXPECT_EQ(XPCService::shared(), second.service());
}

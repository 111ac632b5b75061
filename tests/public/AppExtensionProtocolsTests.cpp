/*
 * Pins the two message tables of the provider and app directions row by row against literal
 * copies, then checks lookup by selector. expectTable compares size, order and the four fields,
 * and looks up each selector again in the table it came from. The last checks show that the tables
 * have no selector in common and that a lookup needs the whole text in the right table. A change
 * to a selector, a reply kind or the order of rows has to be made here too.
 */
#include "public/AppExtensionProtocols.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace kv;

namespace {
using A = MessageArgument;
using R = MessageReply;

// The wire contract: selector texts exactly as both programs send them.
const MessageSignature kExpectedProvider[] = {
    {"initExtension:", "initExtension", A::none, R::boolean},
    {"receiveProfile::", "receiveProfile", A::data, R::boolean},
    {"enterWakeupToleranceModeWithDuration:completionHandler:", "enterWakeupToleranceMode", A::duration, R::boolean},
    {"exitWakeupToleranceModeWithCompletionHandler:", "exitWakeupToleranceMode", A::none, R::boolean},
    {"isProxyServiceRunning:", "isProxyServiceRunning", A::none, R::boolean},
    {"forceStartProxyService:", "forceStartProxyService", A::none, R::boolean},
    {"getHealthStatus:", "getHealthStatus", A::none, R::twoBooleans},
    {"enterRecoveryModeWithDuration:completionHandler:", "enterRecoveryMode", A::duration, R::boolean},
    {"exitRecoveryModeWithCompletionHandler:", "exitRecoveryMode", A::none, R::boolean},
    {"runDNSForwarderSelfCheck:", "runDNSForwarderSelfCheck", A::none, R::optionalData},
    {"runRemoteDNSRouteDiagnostic::", "runRemoteDNSRouteDiagnostic", A::data, R::optionalData},
};
// Colons follow the arguments, one for data and one for the reply handler: receiveLog: has no
// reply and so one colon, while receiveConnectionStats:: has both.
const MessageSignature kExpectedApp[] = {
    {"receiveLog:", "receiveLog", A::data, R::none},
    {"receiveConnectionStats::", "receiveConnectionStats", A::data, R::boolean},
    {"receiveDNSRuntimeEvent:", "receiveDNSRuntimeEvent", A::data, R::none},
    {"receiveDNSRuntimeEvents::", "receiveDNSRuntimeEvents", A::data, R::boolean},
    {"healthCheck:", "healthCheck", A::none, R::boolean},
};

// The sizes are asserted first because the loop indexes both spans with one counter. A fatal
// failure leaves just this helper, so the calling test still goes on to its next table.
void expectTable(std::span<const MessageSignature> table, std::span<const MessageSignature> expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::string(expected[i].selector));
        EXPECT_EQ(table[i].selector, expected[i].selector);
        EXPECT_EQ(table[i].operation, expected[i].operation);
        EXPECT_EQ(table[i].argument, expected[i].argument);
        EXPECT_EQ(table[i].reply, expected[i].reply);
        // Compares addresses, not contents: if two rows had the same selector, the lookup could
        // return just one of them and the other row would fail here.
        EXPECT_EQ(findMessage(table, expected[i].selector), &table[i]);
    }
}
}  // namespace

TEST(AppExtensionProtocols, SelectorTables) {
    expectTable(kProviderCommunicationMessages, kExpectedProvider);
    expectTable(kAppCommunicationMessages, kExpectedApp);
    // The two directions never share a selector, so one lookup over both is unambiguous.
    std::set<std::string_view> all;
    for (const auto& m : kProviderCommunicationMessages) all.insert(m.selector);
    for (const auto& m : kAppCommunicationMessages) all.insert(m.selector);
    // The set drops duplicates, so 11 provider and 5 app selectors give 16 only if none repeats.
    EXPECT_EQ(all.size(), 16u);

    // One colon short of "receiveProfile::", so a near match finds nothing.
    EXPECT_EQ(findMessage(kProviderCommunicationMessages, "receiveProfile:"), nullptr);
    EXPECT_EQ(findMessage(kProviderCommunicationMessages, "receiveLog:"), nullptr);
    EXPECT_EQ(findMessage(kAppCommunicationMessages, ""), nullptr);
}

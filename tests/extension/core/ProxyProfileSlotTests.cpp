// The current rule engine: replaced whole by every load, emptied by a failed one, and safe
// to read while it is replaced.

#include "extension/core/ExtensionLog.hpp"
#include "extension/core/ProxyProfileSlot.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Action = kv::ProxyProfileProvider::TrafficAction;

std::string profile(const std::string& proxies, const std::string& rules) {
    return "<ProxyProfile><ProxyList>" + proxies + "</ProxyList><RuleList>" + rules + "</RuleList></ProxyProfile>";
}

// The password doubles as a marker: the test searches every captured log message for it.
const std::string kSecretProxy =
    "<Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>127.0.0.1</Address>"
    "<Authentication><enabled>true</enabled><Username>user</Username><Password>hunter2</Password></Authentication>"
    "</Proxy>";
const std::string kProxyAll =
    "<Rule><enabled>true</enabled><Name>All</Name><Action><type>Proxy</type>p1</Action></Rule>";

// Collects the extension's log records while it lives. The callback holds a bare this, so the
// destructor takes the destination off the log before any member goes.
struct Lines {
    Lines() { kv::ext::extensionLog().addDestination(destination); }
    ~Lines() { kv::ext::extensionLog().removeDestination(destination); }
    // Returns a copy made under the lock, so the caller can walk it while further records arrive.
    std::vector<kv::log::Record> all() {
        std::lock_guard lock(mutex);
        return records;
    }
    std::mutex mutex;
    std::vector<kv::log::Record> records;
    std::shared_ptr<kv::log::CallbackDestination> destination =
        std::make_shared<kv::log::CallbackDestination>([this](const kv::log::Record& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
        });
};

}  // namespace

TEST(ProxyProfileSlot, ReplacesWholeAndDropsOnBadBytes) {
    Lines log;
    kv::ext::ProxyProfileSlot slot(kv::testing::systemClock());
    EXPECT_FALSE(slot.proxyProfile());
    const auto good = profile(kSecretProxy, kProxyAll);
    ASSERT_TRUE(slot.loadProxyProfileData(good));
    auto first = slot.proxyProfile();
    ASSERT_TRUE(first);
    // Uses the first engine before the reload, so that the zero cache count below shows that the
    // second one starts with nothing carried over.
    first->matchTrafficAction("198.18.0.1", "80", std::nullopt, std::nullopt);

    ASSERT_TRUE(slot.loadProxyProfileData(good));
    auto second = slot.proxyProfile();
    // The first engine is still held, so its address cannot be reused: different pointers mean a
    // new engine, even for the same bytes.
    EXPECT_NE(first, second);
    EXPECT_EQ(second->cacheEntryCount(), 0u);

    const std::string bad = "<ProxyProfile><ProxyList><Proxy><id>p</id><Password>hunter2</Password></Proxy>"
                            "</ProxyList><RuleList/></ProxyProfile>";
    // A failed load answers false and leaves the slot empty instead of keeping the second engine.
    EXPECT_FALSE(slot.loadProxyProfileData(bad));
    EXPECT_FALSE(slot.proxyProfile());
    // The engine a reader holds stays usable after it was replaced.
    EXPECT_EQ(first->matchTrafficAction("198.18.0.1", "80", std::nullopt, std::nullopt), Action::proxy("p1", "All"));

    std::vector<std::pair<kv::log::Level, std::string>> lines;
    for (const auto& r : log.all()) {
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
        // The password check covers every record, but only the load's own are kept here: three
        // loads, so two info lines and one error.
        if (r.functionName == "loadProxyProfileData(data:)") lines.emplace_back(r.level, r.message);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(kv::log::Level::info, std::string("proxyProfile initialized")));
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2].first, kv::log::Level::error);
    EXPECT_TRUE(lines[2].second.starts_with("Error initializing ProxyProfileProvider: ")) << lines[2].second;
}

TEST(ProxyProfileSlot, ConcurrentReadersDuringReloads) {
    const auto blockShop =
        profile("", "<Rule><enabled>true</enabled><Name>Shop</Name><Action><type>Block</type></Action>"
                    "<Targets>shop.test;10.0.0.0/8</Targets></Rule>");
    kv::ext::ProxyProfileSlot slot(kv::testing::systemClock());
    ASSERT_TRUE(slot.loadProxyProfileData(blockShop));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                auto engine = slot.proxyProfile();
                if (!engine) continue;
                auto host = "h" + std::to_string(i % 300) + ".shop.test";
                auto a = engine->matchTrafficAction("10.0.0." + std::to_string(t), "443", "app", i % 2 ? "shop.test" : host);
                if (!(a && a->kind == Action::Kind::block)) ++wrong;
            }
        });
    }
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(slot.loadProxyProfileData(blockShop));  // the readers must be joined
    stop = true;
    // The threads use slot, stop and wrong from this stack frame, so they must end before it does;
    // after the joins the count is final.
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
}

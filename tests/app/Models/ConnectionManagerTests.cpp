/*
 * Drives the connection table model through its public calls and checks its rows, byte totals,
 * change signals and log lines. The manager gets a manual scheduler, so its five-second removals
 * come due only when a test moves the clock, and work it queues on the Qt event loop runs when
 * posted events are drained. Tests name rows by id, since a row's index shifts as others leave.
 * The last tests check the texts a connection shows, such as sizes, durations and remote DNS
 * descriptions, without a manager.
 */
#include "app/Models/ConnectionManager.hpp"

#include "app/Models/AppLog.hpp"
#include "support/AppEventLoop.hpp"
#include "support/AppLogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace kv::app;
using kv::ProxyConnectionStatus;
using Status = kv::ProxyConnectionStatus;

namespace {

/// A row dated on the manager's clock (the manual scheduler's dates start at the epoch).
Connection row(Status status, std::int64_t in = 0, std::int64_t out = 0) {
    // The in and out counts default to zero, so tests about row lifetime add nothing to the
    // totals.
    kv::ProxyConnection c("Firefox", "93.184.216.34:443", "127.0.0.1:1080", status, kv::Date{}, "web");
    c.bytesIn = in;
    c.bytesOut = out;
    // An hour before the epoch is earlier than the first reading of the manual clock, so an update
    // counts as later activity even when a test has not advanced time.
    return Connection{c, "firefox", kv::Date{} - 1h};
}

// Member order matters here: the manager holds on to the scheduler and the spy watches the
// manager, so each is built after what it uses and destroyed before it.
class ConnectionManagerTest : public ::testing::Test {
protected:
    kv::task::ManualScheduler time;
    ConnectionManager manager{time};
    QSignalSpy changed{&manager, &ConnectionManager::connectionsChanged};

    // Returns the ids in table order, so comparing against a list checks order and membership
    // together.
    std::vector<kv::UUID> ids() const {
        std::vector<kv::UUID> out;
        for (const auto& c : manager.connections()) out.push_back(c.id());
        return out;
    }
    // Moves the clock first and drains second, so whatever a fired timer posts to the event loop
    // has also run by the time a check follows.
    void advance(std::chrono::milliseconds by) {
        time.advance(by);
        kv::testing::drainPosted();
    }
};

}  // namespace

// Walks two rows through adds, a duplicate, updates that change nothing and updates that do,
// keeping a running count of change signals.
TEST_F(ConnectionManagerTest, AddsAndUpdatesRowsFoundById) {
    kv::testing::CapturedLog log(appLog());
    auto a = row(Status::connecting, 10, 20), b = row(Status::connected, 1, 2);
    manager.addConnection(a);
    manager.addConnection(b);
    auto duplicate = a;
    duplicate.proxyConnection.bytesIn = 999;
    manager.addConnection(duplicate);  // same id: dropped, the first row stays
    EXPECT_EQ(ids(), (std::vector{a.id(), b.id()}));
    EXPECT_EQ(manager.find(a.id())->proxyConnection.bytesIn, 10);
    // Totals are summed over the rows: 10 + 1 received and 20 + 2 sent. The duplicate's 999 must
    // not show up here.
    EXPECT_EQ(manager.totalReceivedBytes(), 11u);
    EXPECT_EQ(manager.totalSentBytes(), 22u);
    // One signal for each row really added; the dropped duplicate gives none.
    EXPECT_EQ(changed.count(), 2);

    // updateConnection takes sent bytes before received bytes, the reverse of row(), so 20, 10
    // repeats exactly what row a already holds.
    manager.updateConnection(a.id(), Status::connecting, 20, 10);  // equal values
    // An id with no row is ignored: no row is created and no signal is sent.
    manager.updateConnection(kv::UUID::random(), Status::failed, 1, 1);
    EXPECT_EQ(changed.count(), 2);
    // An update that changes nothing must not count as activity either.
    EXPECT_EQ(manager.find(a.id())->lastActive, a.lastActive);

    // An absent status keeps the current one, while 500 sent and 300 received replace the old
    // counts rather than adding to them: the totals become 500 + 2 and 300 + 1.
    manager.updateConnection(a.id(), std::nullopt, 500, 300);  // bytes only: no log line
    const Connection* updated = manager.find(a.id());
    EXPECT_EQ(updated->proxyConnection.bytesOut, 500);
    EXPECT_EQ(updated->proxyConnection.bytesIn, 300);
    EXPECT_GT(updated->lastActive, a.lastActive);
    EXPECT_EQ(updated->sourceIcon, "firefox");
    EXPECT_EQ(manager.totalSentBytes(), 502u);
    EXPECT_EQ(manager.totalReceivedBytes(), 301u);
    EXPECT_TRUE(log.messages().empty());

    // Row b is already connected, so this call is silent; only a's step from connecting to
    // connected is logged and signalled.
    manager.updateConnection(b.id(), Status::connected, std::nullopt, std::nullopt);
    manager.updateConnection(a.id(), Status::connected, std::nullopt, std::nullopt);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"连接ID=" + a.id().uuidString() + "状态变为connected"});
    // Two adds, one byte update and one status change make four.
    EXPECT_EQ(changed.count(), 4);
}

// Timeline: bornDead is added finished at 0 s and leaves at 5 s; ending finishes at 2 s and leaves
// at 7 s; live never finishes and stays. Each deadline is checked one millisecond before and
// exactly on time.
TEST_F(ConnectionManagerTest, FinishedRowsLeaveFiveSecondsAfterTheirEnd) {
    auto live = row(Status::connected), ending = row(Status::connected), bornDead = row(Status::failed);
    manager.addConnection(live);
    manager.addConnection(ending);
    manager.addConnection(bornDead);  // first seen finished: shown, then removed
    advance(2s);
    manager.updateConnection(ending.id(), Status::disconnected, std::nullopt, std::nullopt);  // due at 7 s
    // The clock now reads 4.999 s, so all three rows are still shown.
    advance(2999ms);
    EXPECT_EQ(ids(), (std::vector{live.id(), ending.id(), bornDead.id()}));
    advance(1ms);
    EXPECT_EQ(ids(), (std::vector{live.id(), ending.id()}));

    // Repeated finished updates do not move the removal; failed after disconnected keeps it.
    advance(1s);
    // The clock reads 6 s. If these updates restarted the delay, the row would stay until 11 s
    // instead of leaving at 7 s.
    manager.updateConnection(ending.id(), Status::disconnected, 5, 5);
    manager.updateConnection(ending.id(), Status::failed, std::nullopt, std::nullopt);
    advance(999ms);
    EXPECT_EQ(ids(), (std::vector{live.id(), ending.id()}));
    advance(1ms);
    EXPECT_EQ(ids(), std::vector{live.id()});
    EXPECT_EQ(manager.find(ending.id()), nullptr);
    // The 5 bytes recorded on the ending row leave the total together with the row.
    EXPECT_EQ(manager.totalSentBytes(), 0u);
    // No timer may stay behind once its row is gone.
    EXPECT_EQ(time.pendingCount(), 0u);
}

// A row that goes live again within the delay loses its timer, and the time already waited does
// not carry over to the next ending.
TEST_F(ConnectionManagerTest, LiveStatusCancelsAPendingRemoval) {
    auto c = row(Status::connected);
    manager.addConnection(c);
    manager.updateConnection(c.id(), Status::disconnected, std::nullopt, std::nullopt);
    // Four of the five seconds have passed, so a timer that was not cancelled would fire one
    // second later.
    advance(4s);
    manager.updateConnection(c.id(), Status::connected, std::nullopt, std::nullopt);
    EXPECT_FALSE(manager.hasScheduledRemoval(c.id()));
    // Far beyond the old deadline, so a removal merely postponed would show up here.
    advance(1h);
    EXPECT_EQ(ids(), std::vector{c.id()});

    // A later finished status starts a fresh five seconds.
    manager.updateConnection(c.id(), Status::failed, std::nullopt, std::nullopt);
    advance(4999ms);
    EXPECT_EQ(ids().size(), 1u);
    advance(1ms);
    EXPECT_TRUE(ids().empty());
}

// Timeline: c ends at 0 s and is due at 5 s; the link is lost at 3 s, which makes a and b due at 8
// s; a live update then saves b.
TEST_F(ConnectionManagerTest, LinkLossRemovesEveryRowUnlessALiveUpdateComes) {
    auto a = row(Status::connected), b = row(Status::connected), c = row(Status::connected);
    for (const auto& r : {a, b, c}) manager.addConnection(r);
    manager.updateConnection(c.id(), Status::disconnected, std::nullopt, std::nullopt);  // conditional, t=0
    advance(3s);
    manager.handleConnectionLost();
    // handleConnectionLost only queues its work, so nothing is scheduled until the event loop
    // runs.
    EXPECT_FALSE(manager.hasScheduledRemoval(a.id())) << "queued to the event loop";
    kv::testing::drainPosted();
    EXPECT_TRUE(manager.hasScheduledRemoval(a.id()));
    // The status is the same as before, yet the call still has to cancel the removal: a live
    // report counts even when it changes no value.
    manager.updateConnection(b.id(), Status::connected, std::nullopt, std::nullopt);  // live: stays
    // At 5 s c leaves on its own deadline; had the link loss rescheduled it, it would stay until 8
    // s.
    advance(2s);
    EXPECT_EQ(ids(), (std::vector{a.id(), b.id()})) << "c keeps its earlier removal";
    advance(3s);
    EXPECT_EQ(ids(), std::vector{b.id()});
}

// A pushed list of ids is the full table: rows missing from it go immediately, without the
// five-second delay, and take their timers with them.
TEST_F(ConnectionManagerTest, PushedTableDropsUnlistedRowsAtOnce) {
    kv::testing::CapturedLog log(appLog());
    std::vector<Connection> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(row(Status::connected, i, i));
    for (const auto& r : rows) manager.addConnection(r);
    // Gives row 1 a pending removal, so that dropping it from the list has a timer to cancel.
    manager.updateConnection(rows[1].id(), Status::failed, std::nullopt, std::nullopt);
    // Each run of adjacent rows is one removal, the last run first, numbered as before it.
    std::vector<std::pair<int, int>> removed;
    QObject::connect(&manager, &QAbstractItemModel::rowsAboutToBeRemoved,
                     [&](const QModelIndex&, int first, int last) { removed.emplace_back(first, last); });

    // Rows 1, 3 and 4 are missing, which makes the runs 3-4 and 1-1. Removing the later run first
    // keeps the indexes of the earlier one valid.
    manager.removeConnectionsNotIn({rows[0].id(), rows[2].id(), rows[5].id()});
    EXPECT_EQ(ids(), (std::vector{rows[0].id(), rows[2].id(), rows[5].id()}));
    EXPECT_EQ(removed, (std::vector<std::pair<int, int>>{{3, 4}, {1, 1}}));
    EXPECT_EQ(manager.rowCount(), 3);
    // The lookup by id must follow the shift: the row that was at index 5 is now at index 2.
    EXPECT_EQ(manager.find(rows[5].id()), &manager.connections()[2]);
    // Row i was given i bytes each way, so the kept rows sum to 0 + 2 + 5.
    EXPECT_EQ(manager.totalSentBytes(), 7u);
    EXPECT_EQ(time.pendingCount(), 0u) << "the removed row's pending removal is cancelled";
    EXPECT_EQ(log.messages().back(), "移除 3 个不在活跃列表中的连接");

    const auto before = changed.count();
    manager.removeConnectionsNotIn({rows[0].id(), rows[2].id(), rows[5].id()});
    // Draining before the comparison also catches a notification that was only queued.
    kv::testing::drainPosted();
    EXPECT_EQ(changed.count(), before) << "nothing to remove: no notification";

    manager.updateConnection(rows[0].id(), Status::disconnected, std::nullopt, std::nullopt);
    // An empty list is valid and clears the whole table, including the row waiting for its own
    // removal.
    manager.removeConnectionsNotIn({});
    kv::testing::drainPosted();
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(time.pendingCount(), 0u);
    EXPECT_EQ(log.messages().back(), "移除 3 个不在活跃列表中的连接");

    // A removed connection that the extension still lists comes back as a new row.
    manager.addConnection(rows[2]);
    EXPECT_EQ(ids(), std::vector{rows[2].id()});
}

// A push's updates reach the table as one change over their rows, once the turn ends; a row
// added or removed meanwhile first announces the pending change against the rows as they were.
TEST_F(ConnectionManagerTest, UpdatesReachTheTableAsOneChangeOverTheirRows) {
    // Both signals write into one list, so the checks below cover their order relative to each
    // other as well as their ranges.
    std::vector<Connection> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(row(Status::connected));
    for (const auto& r : rows) manager.addConnection(r);
    std::vector<std::string> seen;
    QObject::connect(&manager, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
        seen.push_back("changed " + std::to_string(a.row()) + "-" + std::to_string(b.row()) + " columns " +
                       std::to_string(a.column()) + "-" + std::to_string(b.column()));
    });
    QObject::connect(&manager, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int) { seen.push_back("inserted " + std::to_string(first)); });

    // Rows 3 and 1 are updated in that order, but one range from the lowest to the highest is
    // announced. It also covers row 2, which did not change.
    manager.updateConnection(rows[3].id(), std::nullopt, 10, 10);
    manager.updateConnection(rows[1].id(), std::nullopt, 10, 10);
    EXPECT_TRUE(seen.empty()) << "announced after the turn";
    kv::testing::drainPosted();
    EXPECT_EQ(seen, std::vector<std::string>{"changed 1-3 columns 0-4"});

    seen.clear();
    manager.updateConnection(rows[4].id(), std::nullopt, 20, 20);
    // The insertion forces out the waiting change of row 4 first; announced afterwards, it would
    // describe a table that already has six rows.
    manager.addConnection(row(Status::connecting));
    kv::testing::drainPosted();
    EXPECT_EQ(seen, (std::vector<std::string>{"changed 4-4 columns 0-4", "inserted 5"}));

    EXPECT_EQ(manager.rowCount(), 6);
    EXPECT_EQ(manager.columnCount(), ConnectionManager::columnCount_);
    EXPECT_EQ(manager.index(4, ConnectionManager::traffic).data().toString(), "20 B / 20 B");
    EXPECT_EQ(manager.headerData(ConnectionManager::ruleProxy, Qt::Horizontal, Qt::DisplayRole).toString(),
              QStringLiteral("规则·代理"));
}

// The unit is chosen before rounding, so 1048575 bytes, just under 1 MB, shows as 1024.00 KB. GB
// is the largest unit: the 64-bit maximum divided by 2^30 rounds to 17179869184.00. Plain bytes
// carry no decimals.
TEST(ConnectionTexts, FormatBytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1.00 KB"},       {1536, "1.50 KB"},
        {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},    {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
        {UINT64_MAX, "17179869184.00 GB"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

// Part seconds are cut off, not rounded: 59999 ms gives 00:59. The hour field appears from 3600 s
// and runs past 24 without becoming days, and an end before the start shows as 00:00.
TEST(ConnectionTexts, DurationText) {
    const auto start = std::chrono::system_clock::now();
    Connection c;
    c.proxyConnection.startTime = start;
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {0ms, "00:00"},     {59999ms, "00:59"},      {3599s, "59:59"},         {3600s, "01:00:00"},
        {3661s, "01:01:01"}, {100h, "100:00:00"},     {-5s, "00:00"},
    };
    for (auto [elapsed, text] : cases) EXPECT_EQ(c.durationText(start + elapsed), text) << elapsed.count();
}

// The host comes from the resolved name, else from the proxy target. One that is missing, empty or
// equal to the destination leaves the bare "Remote DNS". Without remote DNS there is no
// description at all.
TEST(ConnectionTexts, RemoteDNSDescriptionAndSearchText) {
    struct Case {
        bool remote;
        std::optional<std::string> resolved, endpoint, target;
        std::optional<std::string> description;
        std::string search;
    };
    // The search text joins the destination, the optional fields present and the description with
    // single spaces. Empty but present strings still take their place, hence the three spaces in
    // the row with two empty fields.
    const std::vector<Case> cases = {
        {false, "example.com", std::nullopt, std::nullopt, std::nullopt, "198.18.0.5:443 example.com"},
        {true, "example.com", "198.18.0.5:443", std::nullopt, "Remote DNS: example.com via 198.18.0.5:443",
         "198.18.0.5:443 example.com 198.18.0.5:443 Remote DNS: example.com via 198.18.0.5:443"},
        {true, std::nullopt, std::nullopt, "example.org", "Remote DNS: example.org via 198.18.0.5:443",
         "198.18.0.5:443 example.org Remote DNS: example.org via 198.18.0.5:443"},
        {true, "198.18.0.5:443", std::nullopt, std::nullopt, "Remote DNS", "198.18.0.5:443 198.18.0.5:443 Remote DNS"},
        {true, "", "", std::nullopt, "Remote DNS", "198.18.0.5:443   Remote DNS"},
        {true, std::nullopt, std::nullopt, std::nullopt, "Remote DNS", "198.18.0.5:443 Remote DNS"},
    };
    for (const auto& k : cases) {
        Connection c;
        c.proxyConnection.destination = "198.18.0.5:443";
        c.proxyConnection.usesRemoteDNS = k.remote;
        c.proxyConnection.resolvedHostname = k.resolved;
        c.proxyConnection.endpointAddress = k.endpoint;
        c.proxyConnection.proxyTarget = k.target;
        EXPECT_EQ(c.remoteDNSDescription(), k.description);
        EXPECT_EQ(c.destinationSearchText(), k.search);
    }
}

/*
 * Checks how connections are searched, worded and shown: first the text functions alone, then a
 * filter proxy, a table view and the whole panel over a live ConnectionManager. Rows made by
 * makeConnection go into the manager, the proxy filters them, and the views read the proxy, so a
 * row number has to be mapped back to the source before the manager is asked about it. Changes to
 * the status bar after a removal arrive through the event loop, so that test waits before it
 * compares.
 */
#include "app/Models/ConnectionFilter.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/ConnectionPanel.hpp"
#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "app/Views/ViewsTestSupport.hpp"
#include "tests/support/MainScheduler.hpp"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using kv::app::matchesFilter;
using kv::testing::makeConnection;

TEST(ConnectionFilterTest, EachTypeSearchesItsFields) {
    auto row = makeConnection("firefox", "93.184.216.34:443", "127.0.0.1:1080", "Browsers");
    row.proxyConnection.resolvedHostname = "www.example.org";
    auto bare = makeConnection("curl", "10.0.0.1:80", "127.0.0.1:1080");
    struct Case {
        const kv::app::Connection* row;
        const char* text;
        const char* type;
        bool passes;
    } cases[] = {
        {&row, "", "应用程序", true},     // no filter passes everything
        {&row, "FIREFOX", "全部", true},  // lowercased on both sides
        {&row, "FIREFOX", "应用程序", true},
        {&row, "firefox", "目标", false},     // the source is not a destination
        {&row, "example.org", "目标", true},  // destination search text holds the host name
        {&row, "example.org", "应用程序", false},
        {&row, "browsers → 127", "规则·代理", true},  // the joined rule/proxy text
        {&row, "browsers → 127", "全部", false},      // under all, each text on its own
        {&row, "browsers", "全部", true},
        {&row, "1080", "全部", true},             // the proxy
        {&row, "firefox", "unknown type", true},  // an unknown type acts as all
        {&bare, "→", "规则·代理", false},         // no rule: the proxy alone
        {&row, "  ", "全部", false},              // blanks are a filter like any other
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesFilter(*c.row, QString::fromUtf8(c.text), QString::fromUtf8(c.type)), c.passes)
            << c.text << " / " << c.type;
}

// One row is changed step by step, so each check rests on the lines before it. The proxy target
// replaces the address only when remote DNS is on and the target is not empty. 2048 bytes read as
// 2.00 KB because this text counts 1024 to the kilobyte, unlike the summary line.
TEST(ConnectionFilterTest, CellTexts) {
    auto row = makeConnection("curl", "10.0.0.1:443", "127.0.0.1:1080");
    EXPECT_EQ(kv::app::ruleProxyText(row.proxyConnection), "127.0.0.1:1080");
    row.proxyConnection.ruleName = "R";
    EXPECT_EQ(kv::app::ruleProxyText(row.proxyConnection), "R → 127.0.0.1:1080");
    EXPECT_EQ(kv::app::destinationCellText(row.proxyConnection), "10.0.0.1:443");
    row.proxyConnection.proxyTarget = "example.test:443";
    EXPECT_EQ(kv::app::destinationCellText(row.proxyConnection), "10.0.0.1:443") << "only with remote DNS";
    row.proxyConnection.usesRemoteDNS = true;
    EXPECT_EQ(kv::app::destinationCellText(row.proxyConnection), "example.test:443");
    row.proxyConnection.proxyTarget = "";
    EXPECT_EQ(kv::app::destinationCellText(row.proxyConnection), "10.0.0.1:443");
    row.proxyConnection.bytesOut = 2048;
    row.proxyConnection.bytesIn = 10;
    EXPECT_EQ(kv::app::trafficText(row.proxyConnection), "2.00 KB / 10 B");
}

// The summary line counts in kilobytes and up: a count below one kilobyte still reads in
// kilobytes, and a count that is not zero never reads as nothing.
TEST(ConnectionFilterTest, SummaryByteCounts) {
    // A kilobyte is 1000 bytes here, rounded to the nearest: 1,499 gives 1 and 1,500 gives 2. By
    // that rule 300 and 499 would give 0, so they are lifted to 1 KB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 KB"},
        {1, "1 KB"},
        {300, "1 KB"},
        {499, "1 KB"},
        {999, "1 KB"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {1'500, "2 KB"},
        {999'000, "999 KB"},
        {2'500'000, "2.5 MB"},
        {3'210'000'000, "3.21 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(kv::app::formatFileBytes(bytes), text) << bytes;
}

// Each status has its word and the dot of its colour, as the table paints it.
TEST(ConnectionFilterTest, StatusDotsAndWords) {
    kv::testing::ViewsFixture f;
    using Status = kv::ProxyConnectionStatus;
    const struct {
        Status status;
        const char* colour;
        QColor painted;
        const char* word;
    } cases[] = {
        {Status::connecting, "orange", QColor(255, 149, 0), "连接中"},
        {Status::connected, "green", QColor(52, 199, 89), "活跃"},
        {Status::disconnected, "gray", QColor(142, 142, 147), "已关闭"},
        {Status::failed, "red", QColor(255, 59, 48), "错误"},
    };
    for (const auto& c : cases) f.connections.addConnection(makeConnection(c.word, "10.0.0.1:80", "p", "", c.status));
    kv::app::views::ConnectionFilterProxy shown(f.connections);
    ASSERT_EQ(shown.rowCount(), 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(kv::app::statusColourName(c.status), c.colour);
        EXPECT_EQ(kv::app::statusWord(c.status), QString::fromUtf8(c.word));
        int row = 0;
        // The proxy may order rows otherwise than they were added, so the row is found by its
        // status through mapToSource. Without a match row ends at 4, and the assertion stops the
        // test before a bad index is used.
        while (row < 4 &&
               f.connections.connectionAt(shown.mapToSource(shown.index(row, 0)).row())->proxyConnection.status !=
                   c.status)
            ++row;
        ASSERT_LT(row, 4);
        const auto index = shown.index(row, kv::app::ConnectionManager::timeStatus);
        EXPECT_NE(shown.data(index, Qt::DisplayRole).toString().indexOf(QString::fromUtf8(c.word)), -1);
        const QImage dot = shown.data(index, Qt::DecorationRole).value<QIcon>().pixmap(8, 8).toImage();
        ASSERT_FALSE(dot.isNull());
        // The centre of the 8 by 8 dot is sampled, away from its blended edge; rgb() leaves alpha
        // out of the comparison.
        EXPECT_EQ(dot.pixelColor(4, 4).rgb(), c.painted.rgb()) << dot.pixelColor(4, 4).name().toStdString();
    }
}

class ConnectionTableTest : public ::testing::Test {
protected:
    kv::testing::ViewsFixture f;
};

TEST_F(ConnectionTableTest, SelectionAndScrollSurvivePushes) {
    for (int i = 0; i < 200; ++i)
        f.connections.addConnection(makeConnection("app" + std::to_string(i), "10.0.0.1:80", "p"));
    kv::app::views::ConnectionTableView view(f.connections);
    view.resize(800, 400);
    view.show();
    auto* table = view.table();
    ASSERT_EQ(table->model()->rowCount(), 200);
    // Copies of the ids, because the removal below shifts the row numbers and a row can no longer
    // be recognised by its index.
    const kv::UUID first = f.connections.connections()[150].id();
    const kv::UUID second = f.connections.connections()[151].id();
    // Select without Clear adds to the selection, so the second call leaves the first row
    // selected.
    table->selectionModel()->select(table->model()->index(150, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->selectionModel()->select(table->model()->index(151, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->scrollTo(table->model()->index(150, 0));
    const int scroll = table->verticalScrollBar()->value();
    ASSERT_GT(scroll, 0);

    int resets = 0;
    // A model reset would drop the selection, so the count has to stay at zero for the checks on
    // it to hold.
    QObject::connect(view.tableModel(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Pushes: updates, a row that goes away above the selection, new rows.
    for (int push = 0; push < 5; ++push) {
        // Every seventh row from 0 to 196 gets new byte counts, 29 rows a push; the selected rows
        // 150 and 151 are not among them.
        for (int i = 0; i < 200; i += 7)
            f.connections.updateConnection(f.connections.connections()[static_cast<std::size_t>(i)].id(), std::nullopt,
                                           std::uint64_t(100 * push), std::uint64_t(50 * push));
        f.connections.addConnection(makeConnection("new" + std::to_string(push), "10.0.0.2:80", "p"));
    }
    // The lambda builds the whole set before the call starts, so its loop over connections() is
    // not disturbed by the removal. The set holds all ids but the first: 200 rows plus 5 new ones
    // less 1 leaves 204.
    f.connections.removeConnectionsNotIn([&] {
        std::unordered_set<kv::UUID> keep;
        for (std::size_t i = 1; i < f.connections.connections().size(); ++i)
            keep.insert(f.connections.connections()[i].id());
        return keep;
    }());
    // The removal, then the status bar, are queued to the GUI thread.
    kv::testing::runUntil([&] { return view.statusBarText().contains(QStringLiteral("连接数: 204/204")); });
    EXPECT_EQ(resets, 0) << "pushes arrive as row changes";
    EXPECT_EQ(table->model()->rowCount(), 204);
    std::set<kv::UUID> selected;
    // Selected rows are proxy rows; they are mapped to source rows and then to ids, which are
    // compared as a set and so without regard to order.
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        selected.insert(view.tableModel()->connectionAt(view.proxy()->mapToSource(index).row())->id());
    EXPECT_EQ(selected, (std::set<kv::UUID>{first, second}));
    // Removing a row above the view may move the scroll value by a row's height, so two rows of
    // play are allowed.
    EXPECT_NEAR(table->verticalScrollBar()->value(), scroll, 2 * table->verticalHeader()->defaultSectionSize());
    EXPECT_NE(view.statusBarText().indexOf("连接数: 204/204"), -1) << view.statusBarText().toStdString();
}

TEST_F(ConnectionTableTest, FinishedRowsAreDimmedAndTheTimeColumnAloneTicks) {
    f.connections.addConnection(makeConnection("live", "10.0.0.1:80", "p"));
    f.connections.addConnection(makeConnection("done", "10.0.0.1:80", "p", "", kv::ProxyConnectionStatus::failed));
    kv::app::views::ConnectionFilterProxy shown(f.connections);
    // An invalid variant means that the proxy sets no colour and the view paints its default; the
    // failed row returns a colour of its own.
    EXPECT_FALSE(shown.data(shown.index(0, 0), Qt::ForegroundRole).isValid());
    EXPECT_TRUE(shown.data(shown.index(1, 0), Qt::ForegroundRole).isValid());
    EXPECT_TRUE(shown.data(shown.index(1, 0), kv::app::ConnectionManager::kFinishedRole).toBool());
    EXPECT_NE(shown.data(shown.index(1, 2), Qt::DisplayRole).toString().indexOf("错误"), -1);

    auto& model = f.connections;
    // Each dataChanged is kept as its first and last column. A single entry of (2, 2) proves that
    // a tick repaints the time column alone and does so with one signal.
    std::vector<std::pair<int, int>> changed;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) { changed.emplace_back(a.column(), b.column()); });
    model.refreshDurations();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], std::make_pair(2, 2));

    kv::app::ConnectionManager none(kv::testing::mainScheduler());
    int ticks = 0;
    QObject::connect(&none, &QAbstractItemModel::dataChanged, [&] { ++ticks; });
    none.refreshDurations();
    EXPECT_EQ(ticks, 0) << "no work without rows";
}

TEST_F(ConnectionTableTest, FilterBarDrivesTheTableAndCollapsingResetsIt) {
    f.connections.addConnection(makeConnection("firefox", "10.0.0.1:443", "p", "Web"));
    f.connections.addConnection(makeConnection("curl", "10.0.0.2:80", "p"));
    kv::app::views::ConnectionPanel panel(f.connections, true);
    std::vector<std::pair<QString, QString>> posted;
    QObject::connect(panel.filterBar(), &kv::app::views::FilterInputView::connectionFilterChanged,
                     [&](const QString& text, const QString& type) { posted.emplace_back(text, type); });
    // Each key posts once, so two keys give two entries, the first with the text as it stood after
    // C.
    QTest::keyClicks(panel.filterBar()->field(), "CU");
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], std::make_pair(QString("C"), QString("全部")));
    EXPECT_EQ(posted[1], std::make_pair(QString("CU"), QString("全部")));
    EXPECT_EQ(panel.tableView()->proxy()->rowCount(), 1);
    EXPECT_NE(panel.tableView()->statusBarText().indexOf("连接数: 1/2"), -1);
    // The filter text is still CU, but the searched texts are now "Web → p" and "p". Neither holds
    // it, so no row is left.
    panel.filterBar()->pickType("规则·代理");
    EXPECT_EQ(panel.tableView()->proxy()->rowCount(), 0);
    panel.filterBar()->pickType("规则·代理");
    EXPECT_EQ(posted.size(), 4u) << "picking the selected type posts again";

    // Collapsing takes the table away, so a pointer got from tableView() before must not be used
    // after it. The summary counts both rows although the filter let none through.
    panel.setExpanded(false);
    EXPECT_EQ(panel.tableView(), nullptr);
    EXPECT_EQ(panel.summaryText(), "活跃连接数: 2 0 KB 0 KB 0 KB");
    panel.setExpanded(true);
    EXPECT_TRUE(panel.filterBar()->field()->text().isEmpty());
    EXPECT_EQ(panel.filterBar()->selectedFilterType(), "全部");
    EXPECT_EQ(panel.tableView()->proxy()->rowCount(), 2);
}

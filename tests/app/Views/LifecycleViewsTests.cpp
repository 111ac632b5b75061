// The status card's detailed status popover and the lifecycle log viewer, offscreen,
// over the stand-in lifecycle manager and an in-memory journal.
#include "app/Models/Lifecycle/AllCases.hpp"
#include "app/Views/MainWindow/DetailedStatusView.hpp"
#include "app/Views/MainWindow/ExtensionStatusView.hpp"
#include "app/Views/MainWindow/LogViewerPanel.hpp"
#include "app/Views/MainWindow/Symbols.hpp"
#include "support/AppEventLoop.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <sstream>

using namespace kv::app;
using namespace kv::app::views;

namespace {

// Builds an event stamped with the current time. The type is the same for every event made here,
// so tests vary only the message, severity, source and details.
LifecycleEvent event(std::string message, EventSeverity severity = EventSeverity::info,
                     EventSource source = EventSource::app, std::optional<EventDetails> details = std::nullopt) {
    return LifecycleEvent(std::chrono::system_clock::now(), EventType::configurationChanged, source, std::move(message),
                          std::move(details), severity);
}

// Flattens the rows to "label=value" in display order, so one comparison covers the texts, their
// order and the absence of extra rows.
QStringList rowTexts(const DetailedStatusView& view) {
    QStringList out;
    for (auto* row : view.rows()) out << row->label() + "=" + row->value();
    return out;
}

}  // namespace

TEST(DetailedStatus, RowsFollowWhatTheManagerKnows) {
    StaticLifecycleStatus lifecycle;
    MemoryLifecycleJournal journal;
    DetailedStatusView view(lifecycle, journal);
    // With nothing known yet there are exactly seven rows: the health and extension rows are left
    // out instead of being shown empty.
    EXPECT_EQ(rowTexts(view), (QStringList{"当前状态=未知", "连接尝试=0 次", "自动重启=禁用", "崩溃检测=禁用",
                                           "唤醒自动重启=禁用", "连续失败=0 / 0", "唤醒重试次数=5"}));
    EXPECT_FALSE(view.showsExtensionInfo());

    // These fields are written directly, and setConnectionInfo comes after them; the later changes
    // are followed by publish(). Rows are read only after such a call.
    lifecycle.health = ConnectionHealth{};
    lifecycle.health->isConnected = false;
    ExtensionInfo info;
    info.bundleIdentifier = "org.kestrelvane.ext";
    info.version = "1.0";
    lifecycle.info = info;
    lifecycle.restart.autoRestartEnabled = true;
    lifecycle.restart.consecutiveFailures = 2;
    lifecycle.restart.maxConsecutiveFailures = 3;
    lifecycle.restart.isSystemWakeupRestart = true;
    lifecycle.setConnectionInfo(std::chrono::system_clock::now(), 3);
    const QStringList rows = rowTexts(view);
    EXPECT_TRUE(rows.contains("连接尝试=3 次"));
    EXPECT_TRUE(rows.contains("连接状态=断开"));
    // The health has no error message and the info no process ID, so neither row may appear, not
    // even with an empty value.
    EXPECT_FALSE(rows.join(',').contains("错误信息"));
    EXPECT_TRUE(rows.contains("Bundle ID=org.kestrelvane.ext"));
    EXPECT_FALSE(rows.join(',').contains("进程 ID"));
    EXPECT_TRUE(rows.contains("连续失败=2 / 3"));
    // The wake-up flag decides this row even though no extension state has been set.
    EXPECT_TRUE(rows.contains("当前状态=系统唤醒重启中"));
    EXPECT_TRUE(view.showsExtensionInfo());
    // Each enable and disable pair offers only the change that is possible: automatic restart is
    // on, so just its disable button works, and the wake-up restart is off, so it is the other way
    // round.
    EXPECT_FALSE(view.button("启用自动重启")->isEnabled());
    EXPECT_TRUE(view.button("禁用自动重启")->isEnabled());
    EXPECT_TRUE(view.button("启用唤醒自动重启")->isEnabled());
    EXPECT_FALSE(view.button("禁用唤醒自动重启")->isEnabled());

    // 12340 microseconds divided by 1000 is 12.34, shown with two decimals.
    lifecycle.health->latency = std::chrono::microseconds(12340);
    lifecycle.health->errorMessage = "timed out";
    lifecycle.publish();
    EXPECT_TRUE(rowTexts(view).contains("延迟=12.34 ms"));
    EXPECT_TRUE(rowTexts(view).contains("错误信息=timed out"));
}

TEST(DetailedStatus, ActionsCallTheManager) {
    StaticLifecycleStatus lifecycle;
    MemoryLifecycleJournal journal;
    DetailedStatusView view(lifecycle, journal);
    // Going through every state of the enumeration means that a newly added one is checked as
    // well.
    for (auto state : allCases<ExtensionState>()) {
        lifecycle.setExtensionState(state);
        EXPECT_EQ(view.button("手动重启")->isEnabled(), !isTransitioning(state)) << kv::rawValue(state);
    }
    // click() does nothing on a disabled button, so the manager must be in a state that allows a
    // restart before the clicks.
    lifecycle.setExtensionState(ExtensionState::failed);
    view.button("手动重启")->click();
    view.button("强制重置")->click();
    view.button("启用自动重启")->click();
    // Runs the work posted to the event loop, so that the calls are counted only after it is done.
    kv::testing::drainPosted();
    EXPECT_EQ(lifecycle.manualRestartCalls, 1);
    EXPECT_EQ(lifecycle.forcedResets, 1);
    EXPECT_TRUE(lifecycle.restart.autoRestartEnabled);
}

TEST(DetailedStatus, DumpWritesTheLastTwentyEvents) {
    std::vector<LifecycleEvent> events;
    std::ostringstream none;
    // An empty list still gets its header and footer lines.
    dumpLifecycleEvents(events, none);
    EXPECT_EQ(none.str(), "=== 生命周期事件日志 ===\n========================\n");
    // Of 25 events the last twenty are 6 to 25. With header and footer that makes 22 lines: event
    // 6 is at index 1, event 25 at index 20 and the footer at index 21.
    for (int i = 1; i <= 25; ++i) events.push_back(event("event " + std::to_string(i)));
    std::ostringstream out;
    dumpLifecycleEvents(events, out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 22u);
    // The search starts at the closing bracket, so whatever the line holds before it is not
    // compared.
    EXPECT_NE(lines[1].find("] 主应用 - 配置变更: event 6"), std::string::npos) << lines[1];
    EXPECT_NE(lines[20].find("event 25"), std::string::npos);
}

TEST(DetailedStatus, CardOpensAFreshPopoverEachTime) {
    StaticLifecycleStatus lifecycle;
    MemoryLifecycleJournal journal;
    ExtensionStatusView card(lifecycle, journal);
    card.show();
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(100, 5));
    ASSERT_TRUE(card.detailedStatus());
    // This pointer turns null once the popover is destroyed, and the wait after the click on its
    // close button ends on that.
    QPointer<DetailedStatusView> first = card.detailedStatus();
    first->button("关闭")->click();
    kv::testing::runUntil([&] { return first.isNull(); });
    EXPECT_FALSE(card.showDetailedStatus());
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(100, 5));
    EXPECT_TRUE(card.detailedStatus());
}

TEST(LogViewerTexts, FilterTable) {
    struct Case {
        LogViewerFilterState state;
        std::optional<std::string> search;
        bool errorsOnly;
    };
    // Spaces and tabs alone mean no search, but a lone newline is a search text. Other text is
    // passed on untrimmed: " tun" keeps its leading space.
    const Case cases[] = {
        {{"", false, {}}, std::nullopt, false}, {{" \t ", false, {}}, std::nullopt, false},
        {{" tun", false, {}}, " tun", false},   {{"\n", false, {}}, "\n", false},
        {{"x", true, {}}, "x", true},
    };
    for (const auto& c : cases) {
        const EventFilter f = logViewerFilter(c.state);
        EXPECT_EQ(f.searchText, c.search);
        EXPECT_EQ(f.severities.has_value(), c.errorsOnly);
        if (c.errorsOnly) {
            // Showing errors only lets critical events through as well as plain errors.
            EXPECT_EQ(*f.severities, (std::set<EventSeverity>{EventSeverity::error, EventSeverity::critical}));
        }
        EXPECT_FALSE(f.types.has_value());
    }
    EXPECT_EQ(sourceTag(EventSource::xpcService).text, "XPC-S");
    EXPECT_EQ(sourceTag(EventSource::xpcService).colour, "cyan");
    EXPECT_EQ(sourceTag(EventSource::extensionInstaller).colour, "indigo");
    EXPECT_EQ(severitySymbol(EventSeverity::notice).symbol, "bell");
    EXPECT_EQ(severitySymbol(EventSeverity::notice).lineTint, "gray");
    EXPECT_EQ(severitySymbol(EventSeverity::warning).lineTint, "yellow");

    auto timed = event("m");
    // A duration is enough to give an event details, even without a details map. Half a second is
    // written with three decimals, "0.500".
    timed.duration = 0.5;
    EXPECT_TRUE(hasDetails(timed));
    ASSERT_EQ(detailLines(timed).size(), 1u);
    EXPECT_EQ(detailLines(timed)[0].first, "耗时: 0.500秒");
    // An empty map counts the same as no details at all.
    auto emptyDetails = event("m", EventSeverity::info, EventSource::app, EventDetails{});
    EXPECT_FALSE(hasDetails(emptyDetails));
    // "b" is given first but "a" is listed first: the lines follow the order of the keys.
    auto keyed = event("m", EventSeverity::info, EventSource::app, EventDetails{{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(detailLines(keyed)[0].first, "a:");
    // For the error it is presence that counts, not content: an empty text still makes the event
    // expandable.
    auto emptyError = event("m");
    emptyError.error = "";
    EXPECT_TRUE(hasDetails(emptyError));
}

class LogViewerTest : public ::testing::Test {
protected:
    // The capacity is far above the handful of events logged here, so none is pushed out and the
    // row counts stay exact.
    MemoryLifecycleJournal journal{1000};
    // Four events chosen for the filters: one error and one critical, "tunnel" in two letter
    // cases, and "ext" and "peer" found only as a detail's value and key.
    void fill() {
        journal.logEvent(event("tunnel up"));
        journal.logEvent(event("Route TUNNEL changed", EventSeverity::warning));
        journal.logEvent(
            event("link lost", EventSeverity::error, EventSource::xpcClient, EventDetails{{"peer", "ext"}}));
        journal.logEvent(event("crash", EventSeverity::critical));
    }
};

TEST_F(LogViewerTest, CountsTheJournalAndFiltersTheList) {
    // The panel is built on an empty journal and filled afterwards, so the new counts and rows
    // also show that it follows the journal live.
    LogViewerPanel panel(journal);
    panel.resize(800, 300);
    panel.show();
    EXPECT_EQ(panel.statisticsText(), "总计: 0 | 错误: 0");
    EXPECT_EQ(panel.autoScrollCount(), 0) << "an empty journal does not scroll";
    fill();
    EXPECT_EQ(panel.statisticsText(), "总计: 4 | 错误: 2");
    EXPECT_EQ(panel.rows().size(), 4);
    panel.onlyErrors()->setChecked(true);
    ASSERT_EQ(panel.rows().size(), 2);
    EXPECT_EQ(panel.rows()[0]->messageText(), "link lost");
    EXPECT_EQ(panel.statisticsText(), "总计: 4 | 错误: 2") << "the counts are the whole journal's";
    // The errors filter is taken off first, so that the searches below are measured on their own.
    panel.onlyErrors()->setChecked(false);
    panel.searchField()->setText("tunnel");
    EXPECT_EQ(panel.rows().size(), 2) << "case is ignored";
    panel.searchField()->setText("ext");
    EXPECT_EQ(panel.rows().size(), 1) << "detail values are searched";
    panel.searchField()->setText("peer");
    EXPECT_EQ(panel.rows().size(), 0) << "detail keys are not";
    panel.searchField()->setText("   ");
    EXPECT_EQ(panel.rows().size(), 4);
}

TEST_F(LogViewerTest, ScrollsOnlyWhenTheCountChanges) {
    // A journal of three events, used instead of the fixture's, fills up quickly enough to reach
    // the point where an old event is dropped for a new one.
    MemoryLifecycleJournal full{3};
    LogViewerPanel panel(full);
    panel.show();
    full.logEvent(event("a"));
    EXPECT_EQ(panel.autoScrollCount(), 1);
    full.logEvent(event("b"));
    full.logEvent(event("c"));
    EXPECT_EQ(panel.autoScrollCount(), 3);
    full.logEvent(event("d"));  // full: the oldest goes, the count stays
    EXPECT_EQ(panel.autoScrollCount(), 3);
    // The rows are still brought up to date when no scroll happens: "a" has gone and "b" is now
    // first.
    EXPECT_EQ(panel.rows().front()->messageText(), "b");
    panel.autoScroll()->setChecked(false);
    // The search cuts the list from b, c and d to c alone. With automatic scrolling off, that
    // change must not scroll either.
    panel.searchField()->setText("c");
    EXPECT_EQ(panel.autoScrollCount(), 3);
}

TEST_F(LogViewerTest, RowsExpandOnlyWithDetailsAndKeepTheirExpansion) {
    // The events are logged before the panel exists, so its first rows come from the journal's
    // stored contents. Indexes 0 to 3 are these four, 4 is `multi` and 5 the plain event.
    fill();
    auto multi = event("first line\nsecond line", EventSeverity::info, EventSource::app, EventDetails{{"k", "v"}});
    journal.logEvent(multi);
    journal.logEvent(event("plain\nmore"));
    LogViewerPanel panel(journal);
    // Needed for the isVisible() check below: a widget counts as visible only when its parents are
    // shown.
    panel.show();
    auto rows = panel.rows();
    ASSERT_EQ(rows.size(), 6);
    // A second line of text does not make a row expandable; only details do. toggle() therefore
    // leaves this row closed, showing just its first line.
    EXPECT_FALSE(rows[5]->showsChevron());
    rows[5]->toggle();
    EXPECT_FALSE(rows[5]->isExpanded());
    EXPECT_EQ(rows[5]->messageText(), "plain");
    EXPECT_EQ(rows[4]->messageText(), "first line");
    rows[4]->toggle();
    EXPECT_EQ(rows[4]->messageText(), "first line\nsecond line");
    EXPECT_TRUE(rows[4]->detailBlock()->isVisible());
    EXPECT_EQ(rows[2]->tagText(), "XPC-C");
    EXPECT_EQ(rows[2]->severitySymbolName(), "xmark.circle");
    journal.logEvent(event("later"));
    // The rows are fetched again because the new event may have replaced the row widgets, so the
    // old pointers are not used. The event is added at the end, so index 4 is still `multi`.
    EXPECT_TRUE(panel.rows()[4]->isExpanded());
}

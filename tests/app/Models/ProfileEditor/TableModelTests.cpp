/*
 * Drives the proxy and rule table models the way a view and its buttons would: reading cells by
 * role, setting a selection of ids, then moving, editing or deleting. Each model works on a vector
 * owned by the test, so results are checked in that vector as well as through the model.
 * Selections hold ids and not row numbers, and edits go out as a row index with an item and come
 * back through replace. In most tests Qt's model tester is attached in fatal mode, so a model
 * signal that does not match the change of rows stops the run. Log text is captured where wording
 * or secrecy matters.
 */
#include "app/Models/ProfileEditor/ProxyTableModel.hpp"
#include "app/Models/ProfileEditor/RuleTableModel.hpp"

#include "support/ProfileEditorFakes.hpp"

#include <QAbstractItemModelTester>

#include <gtest/gtest.h>

using namespace kv::app;
using kv::testing::makeProxy;
using kv::testing::makeRule;

namespace {

// Reduces the rows to their ids, so one comparison checks both which rows are left and their
// order.
std::vector<std::string> ids(const std::vector<kv::ProxyProfile::RuleList::Rule>& rules) {
    std::vector<std::string> out;
    for (const auto& rule : rules) out.push_back(rule.id);
    return out;
}

std::vector<std::string> ids(const std::vector<kv::ProxyProfile::ProxyList::Proxy>& proxies) {
    std::vector<std::string> out;
    for (const auto& proxy : proxies) out.push_back(proxy.id);
    return out;
}

}  // namespace

TEST(ProxyTable, CellsButtonsAndDeleteMessages) {
    // The second type has lower case letters and a trailing space on purpose: the cell shows it
    // unchanged, yet the row still counts as SOCKS5 for the copy button.
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies = {
        makeProxy("A", "10.0.0.2", 1080), makeProxy("B", "h", 1, "socks5 "), makeProxy("C", "h", 2, "HTTPS")};
    // The fields are the enabled flag, user name and password. With the flag off the cell reads
    // "disabled" even when a name is stored, as for bob.
    proxies[0].authentication = {true, "alice", "secret"};
    proxies[1].authentication = {false, "bob", "x"};
    ProxyTableModel model(proxies, {}, "echo.test");
    // Declared after the model so that it is destroyed first. It checks the model now and again
    // whenever the model signals a change.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return model.data(model.index(row, column), role);
    };
    EXPECT_EQ(cell(0, ProxyTableModel::authentication).toString(), "enabled: alice");
    EXPECT_EQ(cell(1, ProxyTableModel::authentication).toString(), "disabled");
    EXPECT_EQ(cell(2, ProxyTableModel::authentication).toString(), "disabled");
    EXPECT_EQ(cell(1, ProxyTableModel::type).toString(), "socks5 ");
    EXPECT_TRUE(cell(1, ProxyTableModel::operation, ProxyTableModel::copyEnabledRole).toBool());
    EXPECT_FALSE(cell(2, ProxyTableModel::operation, ProxyTableModel::copyEnabledRole).toBool());
    EXPECT_EQ(cell(2, ProxyTableModel::operation, Qt::ToolTipRole).toString(),
              "Runtime currently supports SOCKS5 proxies only");

    // An address the shell check refuses: the button is off and says why.
    proxies[1].address = "host name";
    // The vector was changed behind the model's back and no signal was sent, so the answer has to
    // be worked out from the current data on every read.
    EXPECT_FALSE(cell(1, ProxyTableModel::operation, ProxyTableModel::copyEnabledRole).toBool());
    EXPECT_EQ(cell(1, ProxyTableModel::operation, Qt::ToolTipRole).toString(),
              "No test command: the proxy address holds characters that are not safe in a shell command");
    EXPECT_EQ(cell(0, ProxyTableModel::operation, Qt::ToolTipRole).toString(), "Copy SOCKS5 curl test command");
    // The echo host goes into the same shell command as the proxy address. Row 0 has a good
    // address, so only the ";" in the host can turn its button off.
    ProxyTableModel badEcho(proxies, {}, "echo.test;id");
    EXPECT_FALSE(badEcho.data(badEcho.index(0, ProxyTableModel::operation), ProxyTableModel::copyEnabledRole).toBool());
    proxies[1].address = "h";

    EXPECT_FALSE(model.canEdit());
    EXPECT_FALSE(model.canDelete());
    model.setSelection({"A"});
    EXPECT_EQ(model.deleteMessage(), "Are you sure you want to remove proxy 10.0.0.2:1080?");
    // Two selected rows rule out editing, which needs exactly one target, and switch the message
    // from an address to a count.
    model.setSelection({"A", "C"});
    EXPECT_FALSE(model.canEdit());
    EXPECT_EQ(model.deleteMessage(), "Are you sure you want to remove 2 proxies?");
    // An id with no row behind it must not break the lookup: the message falls back to general
    // wording and there is nothing to edit.
    model.setSelection({"gone"});
    EXPECT_EQ(model.deleteMessage(), "Are you sure you want to remove the selected proxy?");
    EXPECT_FALSE(model.proxyToEdit());
}

TEST(ProxyTable, AddLimitAppendReplaceAndDeleteKeepOrder) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies;
    // Twelve rows leave room for one more; the thirteenth, appended below, reaches the limit.
    for (int i = 0; i < 12; ++i) proxies.push_back(makeProxy(std::to_string(i), "h" + std::to_string(i), 1000));
    ProxyTableModel model(proxies, {}, "echo.test");
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_TRUE(model.canAdd());
    model.append(makeProxy("12", "h12", 1000));
    EXPECT_FALSE(model.canAdd());
    EXPECT_EQ(proxies.back().id, "12");

    model.setSelection({"5"});
    // The result pairs the row index with the proxy, and replace needs that same index to put the
    // edited proxy back in place.
    auto edit = model.proxyToEdit();
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->first, 5u);
    edit->second.address = "changed";
    model.replace(edit->first, edit->second);
    EXPECT_EQ(proxies[5].address, "changed");

    // The rows are not adjacent and include the last one, so removing one shifts others. Thirteen
    // rows less three leave the ten listed below, in their old order.
    model.setSelection({"1", "3", "12"});
    model.deleteSelected();
    EXPECT_EQ(ids(proxies), (std::vector<std::string>{"0", "2", "4", "5", "6", "7", "8", "9", "10", "11"}));
    EXPECT_TRUE(model.selection().empty()) << "deleted ids leave the selection";
    EXPECT_FALSE(model.canDelete());
}

// Ids are not assumed to be unique. Editing takes the first match, while deleting removes every
// row with the id, here rows 0 and 2.
TEST(ProxyTable, DuplicateIdsEditTheFirstAndDeleteBoth) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies = {makeProxy("X", "first", 1), makeProxy("Y", "y", 2),
                                                               makeProxy("X", "second", 3)};
    ProxyTableModel model(proxies, {}, "echo.test");
    model.setSelection({"X"});
    EXPECT_EQ(model.proxyToEdit()->second.address, "first");
    model.deleteSelected();
    EXPECT_EQ(ids(proxies), std::vector<std::string>{"Y"});
}

TEST(ProxyTable, CopyPutsTheCommandOnThePasteboardAndNoPasswordInTheLog) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies = {
        makeProxy("A", "10.0.0.2", 1080), makeProxy("B", "$(id)", 1080), makeProxy("C", "h", 1, "HTTP")};
    // The password carries shell syntax to show that it is percent-encoded in the command: "$"
    // becomes %24, "(" %28 and ")" %29.
    proxies[0].authentication = {true, "alice", "$(id)-pw"};
    std::vector<std::string> pasted;
    kv::testing::CapturedLog log{kv::app::appLog()};
    // The callback stands in for the pasteboard and records each text handed to it.
    ProxyTableModel model(
        proxies, [&](const std::string& text) { pasted.push_back(text); }, "127.0.0.1");
    EXPECT_TRUE(model.copyTestCurlCommand(0));
    EXPECT_FALSE(model.copyTestCurlCommand(1));
    EXPECT_FALSE(model.copyTestCurlCommand(2));
    // A single entry also proves that the two refused rows never reached the callback: row 1 for
    // its address, row 2 for its type.
    EXPECT_EQ(pasted, std::vector<std::string>{"curl --socks5 \"alice:%24%28id%29-pw@10.0.0.2:1080\" 127.0.0.1"});
    EXPECT_TRUE(log.has("Copied test command: curl --socks5 \"alice:***@10.0.0.2:1080\" 127.0.0.1"));
    EXPECT_TRUE(log.has("Test command not copied"));
    // Appending writes a log line about the proxy as well, so the secrecy checks come after it and
    // cover both paths. They look for the plain and the encoded form of the password.
    model.append(proxies[0]);
    EXPECT_FALSE(log.has("-pw")) << "a password reached the log";
    EXPECT_FALSE(log.has("%24%28id%29"));
}

TEST(RuleTable, CellsOfListsAndActions) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies = {makeProxy("P", "127.0.0.1", 1080)};
    std::vector<kv::ProxyProfile::RuleList::Rule> rules = {
        makeRule("1", "a", "Direct"), makeRule("2", "b", "Block"), makeRule("3", "c", "Proxy", "P"),
        makeRule("4", "d", "Proxy", "deleted"), makeRule("5", "e", "direct")};
    // Empty entries between semicolons are dropped for display, so this reads as just "A".
    rules[0].applications = ";;A;";
    rules[0].targets = "A; B";
    // An empty string is not the same as "Any": this cell stays blank and its role is false, while
    // rule 2, whose ports are left as makeRule sets them, shows "Any".
    rules[0].ports = "";
    RuleTableModel model(rules, proxies);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return model.data(model.index(row, column), role);
    };

    EXPECT_EQ(cell(0, RuleTableModel::applications).toString(), "A");
    // The value may combine horizontal and vertical flags, so the vertical one is masked out
    // before comparing. The cell with one entry is centred, the cell with two starts at the top.
    EXPECT_EQ(cell(0, RuleTableModel::applications, Qt::TextAlignmentRole).toInt() & Qt::AlignVCenter,
              Qt::AlignVCenter);
    EXPECT_EQ(cell(0, RuleTableModel::targets).toString(), "A;  B");
    EXPECT_EQ(cell(0, RuleTableModel::targets, Qt::TextAlignmentRole).toInt() & Qt::AlignTop, Qt::AlignTop);
    EXPECT_EQ(cell(0, RuleTableModel::ports).toString(), "");
    EXPECT_FALSE(cell(0, RuleTableModel::ports, RuleTableModel::isAnyRole).toBool());
    EXPECT_EQ(cell(1, RuleTableModel::ports).toString(), "Any");
    EXPECT_TRUE(cell(1, RuleTableModel::ports, RuleTableModel::isAnyRole).toBool());

    EXPECT_EQ(cell(0, RuleTableModel::action).toString(), "Direct");
    EXPECT_EQ(cell(0, RuleTableModel::action, Qt::ToolTipRole).toString(), "Direct connection");
    EXPECT_EQ(cell(1, RuleTableModel::action, Qt::ToolTipRole).toString(), "Block connection");
    // The text is built from the proxy that the rule refers to by id, so it needs the proxy list
    // as well as the rule.
    EXPECT_EQ(cell(2, RuleTableModel::action).toString(), "Proxy: SOCKS5\n127.0.0.1:1080");
    // Two different causes give a blank cell: a proxy id that is not in the list, and an action
    // word in the wrong case.
    EXPECT_EQ(cell(3, RuleTableModel::action).toString(), "");
    EXPECT_EQ(cell(4, RuleTableModel::action).toString(), "");
    // Returns rule names, not ids. Rule "e" is left out because its action is not "Proxy".
    EXPECT_EQ(model.rulesWithMissingProxy(), std::vector<std::string>{"d"});
}

TEST(RuleTable, MovesSwapNeighboursOnlyAndFollowIds) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies;
    std::vector<kv::ProxyProfile::RuleList::Rule> rules = {makeRule("1", "a"), makeRule("2", "b"), makeRule("3", "c"),
                                                           makeRule("4", "d")};
    RuleTableModel model(rules, proxies);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The move roles are read from the move column, one for each direction, so the first row lacks
    // "up" and the last lacks "down".
    auto canMove = [&](int row, int role) { return model.data(model.index(row, RuleTableModel::move), role).toBool(); };
    EXPECT_FALSE(canMove(0, RuleTableModel::canMoveUpRole));
    EXPECT_TRUE(canMove(0, RuleTableModel::canMoveDownRole));
    EXPECT_TRUE(canMove(2, RuleTableModel::canMoveUpRole));
    EXPECT_FALSE(canMove(3, RuleTableModel::canMoveDownRole));

    EXPECT_FALSE(model.moveUp(0));
    EXPECT_FALSE(model.moveDown(3));
    // Rows 1 and 2 change places, giving 1, 3, 2, 4. The moveUp(3) that follows swaps rows 2 and 3
    // of that new order, giving 1, 3, 4, 2.
    EXPECT_TRUE(model.moveDown(1));
    EXPECT_EQ(ids(rules), (std::vector<std::string>{"1", "3", "2", "4"}));
    EXPECT_TRUE(model.moveUp(3));
    EXPECT_EQ(ids(rules), (std::vector<std::string>{"1", "3", "4", "2"}));

    // The count in the message is the size of the selection, so the unknown "x" is included
    // although only two rows go. Deleting clears that id too.
    model.setSelection({"3", "2", "x"});
    EXPECT_EQ(model.deleteMessage(), "Are you sure you want to remove 3 rules?");
    model.deleteSelected();
    EXPECT_EQ(ids(rules), (std::vector<std::string>{"1", "4"}));
    EXPECT_TRUE(model.selection().empty());
    model.setSelection({"4"});
    EXPECT_EQ(model.deleteMessage(), "Are you sure you want to remove rule d?");
    // After the deletion rule 4 sits at index 1; the index is looked up by id and not remembered
    // from before.
    EXPECT_EQ(model.ruleToEdit()->first, 1u);
    model.setSelection({"gone"});
    EXPECT_EQ(model.deleteMessage(), "Are you sure you want to remove the selected rule?");
    EXPECT_FALSE(model.ruleToEdit());
}

TEST(RuleTable, ToggleAppendAndReplace) {
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies;
    std::vector<kv::ProxyProfile::RuleList::Rule> rules = {makeRule("1", "a"), makeRule("2", "b")};
    RuleTableModel model(rules, proxies);
    kv::testing::CapturedLog log{kv::app::appLog()};
    // Toggling goes through the check state role, as a view's checkbox does, and must reach the
    // rule in the vector.
    EXPECT_TRUE(model.setData(model.index(1, RuleTableModel::enabled), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(rules[1].enabled);
    EXPECT_TRUE(log.has("Updating rule enabled state: b to false"));
    EXPECT_TRUE(model.flags(model.index(0, RuleTableModel::enabled)) & Qt::ItemIsUserCheckable);

    model.append(makeRule("3", "c"));
    // Editing works on a copy, so the table changes only when replace is called; the row keeps its
    // place and its id.
    auto edited = rules[0];
    edited.name = "renamed";
    model.replace(0, edited);
    EXPECT_EQ(ids(rules), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(rules[0].name, "renamed");
    // The text stops inside the rule's description, so further fields may follow without breaking
    // the check.
    EXPECT_TRUE(log.has("add new rule: Rule(id: \"3\""));
    EXPECT_TRUE(log.has("update rule: Rule(id: \"1\", enabled: true, name: \"renamed\""));
}
